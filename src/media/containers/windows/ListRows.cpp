/*
 * Turns one container entry into the texts and icon of its list row, and orders two entries by a
 * column. describeRow asks the RowFacts callbacks about the file, its drive and its key, stores
 * the answers in the entry and returns the cells. compareEntries then sorts by those stored texts,
 * so an entry has to be described before the encryption, type and location columns can order it.
 * realRowFacts supplies the callbacks that query the running system and the token library.
 */
#include "media/containers/windows/ListRows.h"

#include "clients/zxpapi/zxpapi.h"
#include "media/containers/PathSplit.h"
#include "media/containers/VdManTexts.h"
#include "platform/text/Text.h"
#include "ui/resources/Format.h"

#include <array>
#include <fstream>
#include <string_view>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

namespace zxp::vdman {

namespace {

// The one key lookup failure with a text of its own, naming the key's ids; other failures show the
// status and last error instead.
constexpr std::uint32_t kKeyNotHeld = 0xC01C0002;
constexpr std::uint32_t kProtectedByKey = 1;
constexpr std::uint32_t kProtectedByPassword = 2;

char16_t lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Compares unit by unit with ASCII letters lowered. When one text is the start of the other, the
// shorter sorts first: "ab" before "ABC".
int compareIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const char16_t x = lower(a[i]), y = lower(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Case-sensitive, by code unit value: "Zoo" sorts before "apple" because Z is 0x5A and a is 0x61.
int compareUnits(std::u16string_view a, std::u16string_view b)
{
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::u16string nameOf(std::u16string_view path)
{
    const auto parts = splitPath(path);
    return parts ? parts->fileName : std::u16string();
}

// Sets the unusable flag as a side effect and does not clear it, so a mark the caller has already
// made survives. The file is checked first: for a missing file the token is not asked for the
// key's name.
std::u16string encryptionText(ListEntry& entry, const std::string& file, const RowFacts& facts)
{
    const VirtualDiskInfo& info = entry.info;
    if (!facts.exists(file)) {
        entry.unusable = true;
        return managerText(txt::FileNotFound);
    }
    if (info.protection == kProtectedByKey) {
        std::u16string name;
        std::uint32_t lastError = 0;
        const std::uint32_t status = facts.keyName(info.keyId, info.keySubId, name, lastError);
        if (status == 0)
            return ui::res::formatText(managerText(txt::KeyNamed), {name});
        entry.unusable = true;
        if (status == kKeyNotHeld)
            return ui::res::formatText(managerText(txt::KeyNotFound), {info.keyId, info.keySubId});
        return ui::res::formatText(managerText(txt::KeyFailure), {status, lastError});
    }
    if (info.protection == kProtectedByPassword)
        return managerText(txt::Password);
    entry.unusable = true;
    return managerText(txt::Unknown);
}

} // namespace

// The drive type has to be stored before the image is chosen, because the disc icon depends on it.
// A container on a disc gets that icon even when it is also mounted read-only.
RowCells describeRow(ListEntry& entry, const RowFacts& facts)
{
    const std::u16string_view path = fieldText(entry.info.path);
    const std::string file = platform::toUtf8Lossy(path);
    const auto parts = splitPath(path);
    entry.driveType = facts.driveType(file);

    RowCells row;
    if (entry.info.mounted != 0) {
        entry.image = entry.driveType == kDriveDisc ? ImageMountedFromDisc
                      : entry.readOnly              ? ImageMountedReadOnly
                                                    : ImageMounted;
        row.cells[ColumnMounted] = std::u16string(fieldText(entry.info.mountPoint));
        if (entry.readOnly)
            row.cells[ColumnMounted] += u" " + managerText(txt::ReadOnlySuffix);
    } else {
        entry.image = ImageNotMounted;
    }
    // The shift divides by 1,048,576 and rounds down: 10,485,760 bytes show as "10 MB", and
    // 1,000,000 bytes as "0 MB". A size of zero bytes shows the text for unknown instead.
    const std::uint64_t megabytes = entry.info.volumeBytes >> 20;
    row.cells[ColumnSize] = entry.info.volumeBytes == 0
                                ? managerText(txt::Unknown)
                                : ui::res::formatText(u"%u MB", {static_cast<std::uint32_t>(megabytes)});
    row.cells[ColumnName] = parts ? parts->fileName : std::u16string();

    entry.encryptionText = encryptionText(entry, file, facts);
    row.cells[ColumnEncryption] = entry.encryptionText;

    // The extension decides first, in either case of letters; the sparse check runs only for files
    // that do not end in "mnt".
    if (parts && compareIgnoringCase(parts->extensionWithoutDot(), u"mnt") == 0)
        entry.typeText = managerText(txt::TypeCompatible);
    else
        entry.typeText = managerText(facts.sparse(file) ? txt::TypeSparse : txt::TypeEnhanced);
    row.cells[ColumnType] = entry.typeText;

    entry.locationText = parts ? parts->folder() : std::u16string();
    row.cells[ColumnLocation] = entry.locationText;
    return row;
}

int compareEntries(const ListEntry& a, const ListEntry& b, int column)
{
    switch (column) {
    case ColumnMounted: {
        // Containers that are not mounted sort after every mount point.
        const std::u16string_view x = a.info.mounted != 0 ? fieldText(a.info.mountPoint) : u"~";
        // "~" is 0x7E, above the ASCII letters, digits and slashes, so mount points beginning with
        // one of those come first.
        const std::u16string_view y = b.info.mounted != 0 ? fieldText(b.info.mountPoint) : u"~";
        return compareIgnoringCase(x, y);
    }
    case ColumnSize:
        return a.info.volumeBytes < b.info.volumeBytes ? -1 : (a.info.volumeBytes > b.info.volumeBytes ? 1 : 0);
    case ColumnName:
        return compareUnits(nameOf(fieldText(a.info.path)), nameOf(fieldText(b.info.path)));
    case ColumnEncryption:
        return compareUnits(a.encryptionText, b.encryptionText);
    case ColumnType:
        return compareUnits(a.typeText, b.typeText);
    case ColumnLocation:
        return compareUnits(a.locationText, b.locationText);
    default:
        return 0;
    }
}

// The serial is captured by value, so the returned callbacks do not depend on the caller's
// variable.
RowFacts realRowFacts(std::uint32_t serial)
{
    RowFacts facts;
    facts.exists = [](const std::string& path) {
        struct stat st
        {};
        return ::stat(path.c_str(), &st) == 0;
    };
    facts.sparse = [](const std::string& path) {
        struct stat st
        {};
        // st_blocks counts units of 512 bytes whatever the file system's block size. A file of
        // 1,048,576 bytes with 8 blocks occupies 4096 bytes and counts as sparse; with 2048 blocks
        // it does not.
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
    };
    facts.driveType = [](const std::string& path) {
        struct statfs fsInfo
        {};
        if (::statfs(path.c_str(), &fsInfo) == 0 && (fsInfo.f_type == 0x9660 || fsInfo.f_type == 0x15013346))
            return kDriveDisc; // iso9660, udf
        struct stat st
        {};
        if (::stat(path.c_str(), &st) != 0)
            return kDriveFixed;
        // The block device's own flag, or its whole disk's for a partition.
        const std::string device =
            "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        // The entry under /sys/dev/block is a link to the device's directory, and the parent of a
        // partition's directory is its disk. The first flag that can be read decides; a file
        // system without such a device counts as fixed.
        for (const char* flag : {"/removable", "/../removable"}) {
            std::ifstream in(device + flag);
            char c = 0;
            if (in.get(c))
                return c == '1' ? kDriveRemovable : kDriveFixed;
        }
        return kDriveFixed;
    };
    facts.keyName = [serial](std::uint32_t keyId, std::uint16_t keySubId, std::u16string& name,
                             std::uint32_t& lastError) {
        // Room for 16 units and a terminator. The last unit is zeroed after the call, so the
        // assignment to name stops inside the buffer.
        std::array<char16_t, 17> buffer{};
        const std::uint32_t status =
            Zxp_GetEncryptionKeyInformationW(serial, keyId, keySubId, nullptr, buffer.data(), buffer.size(), nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        // The last error is fetched right after a failed call, before another library call could
        // replace it.
        lastError = status == 0 ? 0 : Internal_Zxp_GetLastError();
        buffer.back() = u'\0';
        name = buffer.data();
        return status;
    };
    return facts;
}

} // namespace zxp::vdman
