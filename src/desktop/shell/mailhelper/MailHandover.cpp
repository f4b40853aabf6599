/*
 * Packs and unpacks the records of mail requests, makes the private folders that hold the files,
 * and decides whether a request may be served. A sender's list goes through encodeMailFileList();
 * the receiver turns the bytes back with decodeMailFileList() or decodeMailFile() and then asks
 * acceptedList() or acceptedFile(). Decoding checks the shape of a record and not where its paths
 * lead, so the second step must come before any file is touched.
 */
#include "desktop/shell/mailhelper/MailHandover.h"

#include "base/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

namespace zxp::mail {

namespace fs = std::filesystem;

namespace {

// Writes no NUL and checks no bounds: the caller sizes the buffer for the text and fills it with
// zeros, which then end the text.
void putUnits(std::vector<std::uint8_t>& out, std::size_t at, std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        storeLe16(out.data() + at + 2 * i, text[i]);
}

// The UTF-16 text at `at` up to its NUL, which must come within `units`; nullopt otherwise.
std::optional<std::u16string> unitsToNul(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t units)
{
    std::u16string text;
    // Both bytes of a unit must lie inside the span, so a single odd byte at the end is not read.
    for (std::size_t i = 0; i < units && at + 2 * i + 2 <= bytes.size(); ++i) {
        const char16_t c = loadLe16(bytes.data() + at + 2 * i);
        if (c == 0)
            return text;
        text.push_back(c);
    }
    return std::nullopt;
}

// Needed because the checks compare paths as text: "/r/mail/.." has the parent "/r/mail" and would
// pass for a mail folder although it names "/r".
bool hasDotStep(const fs::path& p)
{
    return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == "." || part == ".."; });
}

} // namespace

std::vector<std::uint8_t> encodeMailFileList(const MailFileList& list)
{
    if (list.folder.size() >= kFolderUnits || list.folder.find(u'\0') != std::u16string::npos)
        return {};
    std::u16string names;
    for (const std::u16string& n : list.names) {
        // The view is given its length of 2; without it the literal would end at the NUL and '|'
        // alone would be searched for.
        if (n.empty() || n.find_first_of(std::u16string_view(u"|\0", 2)) != std::u16string::npos)
            return {};
        if (!names.empty())
            names.push_back(u'|');
        names += n;
    }
    // The record's length field is 32 bits wide: a longer list has no record.
    if (names.size() > (UINT32_MAX - kSmallestRecord) / 2)
        return {};
    // For "a.txt" and "b.txt" the names are 11 units with the bar, so the record has 538 + 22 =
    // 560 bytes. The zero fill supplies the reserved field, both NULs and the closing two bytes.
    std::vector<std::uint8_t> out(kSmallestRecord + 2 * names.size(), 0);
    storeLe32(out.data() + 4, static_cast<std::uint32_t>(out.size()));
    storeLe32(out.data() + kRemoveOffset, list.removeAfter);
    putUnits(out, kFolderOffset, list.folder);
    putUnits(out, kNamesOffset, names);
    return out;
}

std::optional<MailFileList> decodeMailFileList(std::span<const std::uint8_t> received)
{
    if (received.size() < kSmallestRecord)
        return std::nullopt;
    const std::uint32_t total = loadLe32(received.data() + 4);
    if (total < kSmallestRecord || total > received.size())
        return std::nullopt;
    // From here on the stated size is the limit, not the received one, so bytes after the record
    // play no part.
    const std::span<const std::uint8_t> record = received.first(total);
    MailFileList list;
    list.removeAfter = loadLe32(record.data() + kRemoveOffset);
    const auto folder = unitsToNul(record, kFolderOffset, kFolderUnits);
    const auto names = unitsToNul(record, kNamesOffset, (total - kNamesOffset) / 2);
    if (!folder || !names)
        return std::nullopt;
    list.folder = *folder;
    std::size_t start = 0;
    // With "a||b" the bars are found at 1 and 2, then min() turns "not found" into the size 4: "a"
    // is taken, the empty piece skipped, "b" taken, and start = 5 ends the loop.
    while (start <= names->size()) {
        const std::size_t bar = std::min(names->find(u'|', start), names->size());
        if (bar > start)
            list.names.push_back(names->substr(start, bar - start));
        start = bar + 1;
    }
    return list;
}

std::optional<std::u16string> decodeMailFile(std::span<const std::uint8_t> received)
{
    return unitsToNul(received, 0, received.size() / 2);
}

bool isPlainFileName(std::u16string_view name)
{
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string_view::npos;
}

fs::path mailRoot()
{
    return platform::placePath(platform::Place::UserState) / "mail";
}

std::optional<fs::path> makeMailFolder(const fs::path& root, int& error)
{
    error = 0;
    // mkdir makes just the last step of the path, so a missing parent is an error. An existing
    // entry is not: the lstat below decides whether it will do, and sees a link as a link.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errno;
        return std::nullopt;
    }
    struct stat st
    {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        error = EACCES; // a link, another account's folder, or one that others can reach
        return std::nullopt;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char name[64];
    // tm_mon counts from 0 and tm_year from 1900; 3 March 2026, 9:41:07 gives "Email 3-3-2026
    // 9-41-7." and the random part.
    std::snprintf(name, sizeof name, "Email %d-%d-%d %d-%d-%d.XXXXXX", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    std::string path = (root / name).string();
    // mkdtemp writes the chosen letters over the X's in this string, so it must be writable, and
    // afterwards holds the real path.
    if (::mkdtemp(path.data()) == nullptr) {
        error = errno;
        return std::nullopt;
    }
    return fs::path(path);
}

std::optional<fs::path> folderPath(std::u16string_view folder)
{
    const auto utf8 = platform::toUtf8(folder);
    if (!utf8 || utf8->empty() || utf8->front() != '/')
        return std::nullopt;
    std::string text = *utf8;
    // A trailing separator would make parent_path() return the folder itself and fail the checks
    // against the root. The size test keeps "/" whole.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text);
}

bool acceptedList(const MailFileList& list, const fs::path& root)
{
    const auto folder = folderPath(list.folder);
    if (!folder || hasDotStep(*folder) || folder->parent_path() != root || list.names.empty())
        return false;
    return std::all_of(list.names.begin(), list.names.end(),
                       [](const std::u16string& n) { return isPlainFileName(n); });
}

bool acceptedFile(std::u16string_view path, const fs::path& root)
{
    const auto file = folderPath(path);
    // Exactly two levels are allowed: root/folder/file passes, root/file and root/folder/sub/file
    // do not.
    if (!file || hasDotStep(*file) || file->parent_path().parent_path() != root)
        return false;
    return isPlainFileName(platform::toUtf16Lossy(file->filename().string()));
}

bool removeAfterMailing(std::uint32_t requestDefault, std::optional<std::uint32_t> machine,
                        std::optional<std::uint32_t> user)
{
    // With a default of 1, 0 from the machine and 1 from the user, the value goes 1, 0, 1 and the
    // files are removed.
    std::uint32_t value = requestDefault;
    if (machine)
        value = *machine;
    if (user)
        value = *user;
    return value != 0;
}

} // namespace zxp::mail
