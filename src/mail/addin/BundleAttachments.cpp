/*
 * Turns the encrypted attachments of a mail item into one bundle attachment and back, working in a
 * new temporary folder for each bundle. Building writes a details text, appends it as the first
 * entry, moves the attachments over one at a time and attaches the result. Expanding goes the
 * other way, entry by entry, and undoes its additions when one fails. A second pair of functions
 * saves the item's attachments to numbered folders and later puts them back in number order.
 * Attachment numbers start at 1 and close up after a removal, so the order of adding and removing
 * matters throughout.
 */
#include "mail/addin/BundleAttachments.h"

#include "mail/addin/MailItemWrapper.h"
#include "mail/addin/TempFolders.h"
#include "mail/host/AttachmentFiles.h"
#include "mail/host/MimeMessage.h"
#include "mail/outlook/bundle/AttachmentBundle.h"
#include "platform/sys/Random.h"
#include "platform/text/Text.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zxp::mail::addin {

namespace fs = std::filesystem;
namespace bundle = zxp::mail::bundle;

namespace {

constexpr std::string_view kEncryptedSuffix = ".zxp";
// Seconds from 1601-01-01 to 1970-01-01, the FILETIME epoch's distance.
constexpr std::int64_t kFileTimeEpochSeconds = 11644473600;

// Gives an empty string when the attachment cannot be read. An empty name ends in no suffix, so
// the searches here pass over such an attachment instead of stopping.
std::string fileNameOf(om::_MailItem* item, std::int32_t index)
{
    om::AttachmentDetails details;
    if (item->GetAttachment(index, details) != S_OK)
        return {};
    return platform::toUtf8Lossy(details.fileName);
}

// A stored item is saved as the steps go; an item from the command line is never filed as a draft.
void saveIfStored(om::_MailItem* item)
{
    if (!item->EntryID().empty())
        (void)item->Save();
}

// Sixteen random bytes as upper-case hex in groups of 4-2-2-2-6 bytes: 32 digits and 4 hyphens,
// which with the terminator take 37 of the buffer's 40 bytes. Without random bytes there is no
// value, and BuildBundleAttachment then makes no bundle.
std::optional<std::string> randomUid()
{
    std::array<std::uint8_t, 16> b{};
    if (!platform::fillRandom(b))
        return std::nullopt;
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(text);
}

// O_EXCL makes this fail when the path already exists, even as a symbolic link, so nothing is
// overwritten. Mode 0600 gives access to the current user alone.
bool writeNewFile(const fs::path& path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as a failure; it is not continued.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close stands first in the expression so that the descriptor is released even after a failed
    // write. An error on closing also makes the result false.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// <folder>/<n>/<name>: a folder of its own for each file, so equal names never meet.
std::optional<fs::path> numberedPath(const fs::path& folder, std::size_t n, const std::string& name)
{
    // mkdir fails on an existing folder, so a number used twice under one parent yields no path
    // rather than a shared folder.
    const fs::path sub = folder / std::to_string(n);
    if (::mkdir(sub.c_str(), 0700) != 0)
        return std::nullopt;
    return sub / name;
}

// Adds the encrypted attachments to the bundle and takes each out of the item once it is in.
HRESULT moveEncryptedAttachmentsToBundle(bundle::BundleHandle& handle, om::_MailItem* item, const fs::path& folder)
{
    HRESULT last = S_OK;
    std::size_t n = 0;
    // The index moves on only past an attachment that stays; after a removal the next one has slid
    // into the same number. With a.zxp, b.txt, c.zxp: a goes at 1 and count drops to 2, b is now 1
    // and is passed over, c is found at 2 and goes, and the loop ends with count 1 and index 2.
    std::int32_t count = item->AttachmentCount();
    for (std::int32_t index = 1; index <= count;) {
        const std::string received = fileNameOf(item, index);
        if (!bundle::hasSuffixNoCase(received, kEncryptedSuffix)) {
            ++index;
            continue;
        }
        const auto path = numberedPath(folder, ++n, safeAttachmentName(received, static_cast<std::size_t>(index)));
        if (!path)
            return MAPI_E_CALL_FAILED;
        if ((last = item->SaveAttachmentAsWorkingCopy(index, *path)) != S_OK)
            return last;
        // An entry that cannot be appended leaves its attachment on the item, and the loop goes on
        // with the next number.
        if (bundle::AppendBundleEntry(handle, *path, bundle::EncryptedAttachment) != codes::Ok) {
            ++index;
            continue;
        }
        if ((last = item->RemoveAttachment(index)) != S_OK)
            return last;
        saveIfStored(item);
        --count;
    }
    return last;
}

HRESULT expandOneBundle(om::_MailItem* item, std::int32_t index, const fs::path& folder)
{
    const fs::path copy = folder / "bundle";
    if (HRESULT hr = item->SaveAttachmentAsWorkingCopy(index, copy); hr != S_OK)
        return hr;
    bundle::BundleHandle handle;
    std::vector<bundle::BundleEntry> entries;
    // Only a bundle read to its end record is taken apart: a damaged one stays as it came.
    if (bundle::OpenBundle(handle, copy) != codes::Ok || bundle::ReadBundleEntries(handle, entries) != codes::Ok)
        return MAPI_E_CALL_FAILED;
    // New attachments land behind the existing ones, so their numbers are known from this count.
    // With 3 before and 2 added, undoing removes 5 and then 4; going downwards keeps the remaining
    // numbers valid.
    const std::int32_t before = item->AttachmentCount();
    std::int32_t added = 0;
    HRESULT hr = S_OK;
    std::size_t n = 0;
    for (const bundle::BundleEntry& entry : entries) {
        // Counts every entry, not just attachments, so the sub-folder number is the entry's place
        // in the bundle. When the details come first, the first attachment goes into folder 2.
        ++n;
        if (!entry.isAttachment())
            continue;
        const std::string name = safeAttachmentName(entry.name, n);
        const auto path = numberedPath(folder, n, name);
        if (!path || bundle::ExtractBundleEntry(handle, entry.dataOffset, entry.dataSize, *path) != codes::Ok)
            hr = MAPI_E_CALL_FAILED;
        else
            hr = item->AddAttachment(*path, platform::toUtf16Lossy(name));
        if (hr != S_OK)
            break;
        ++added;
    }
    // The bundle comes off only after its contents are on. They were added behind it, so index
    // still names the bundle here.
    if (hr == S_OK)
        return item->RemoveAttachment(index);
    // Half an expansion beside the bundle would show attachments twice: the bundle stays alone.
    for (std::int32_t i = before + added; i > before; --i)
        (void)item->RemoveAttachment(i);
    return hr;
}

} // namespace

// Leaves index untouched when nothing matches, so the result must be looked at first.
bool FindAttachmentBySuffix(om::_MailItem* item, std::string_view suffix, std::int32_t* index)
{
    const std::int32_t count = item->AttachmentCount();
    for (std::int32_t i = 1; i <= count; ++i) {
        if (bundle::hasSuffixNoCase(fileNameOf(item, i), suffix)) {
            if (index != nullptr)
                *index = i;
            return true;
        }
    }
    return false;
}

// An existing bundle settles the answer at once, which keeps BuildBundleAttachment from putting a
// second one on the item.
bool CarriesEncryptedContent(om::_MailItem* item)
{
    if (FindAttachmentBySuffix(item, bundle::kBundleSuffix))
        return false;
    return IsBodyEncrypted(item) || FindAttachmentBySuffix(item, kEncryptedSuffix);
}

std::string MessageDetailsText(om::_MailItem* item, const std::string& uid)
{
    std::string out;
    auto line = [&out](std::string_view label, std::string_view value) {
        out.append(label).append(value).append("\r\n");
    };
    line("MessageUID:", uid);
    line("Source:", "Outlook");
    line("Subject:", platform::toUtf8Lossy(item->Subject()));
    const MimeMessage& message = item->Message();
    // Without a date both the stamp and the readable line are left out.
    if (const auto date = message.date()) {
        // The local time as the clock showed it, as a FILETIME without time-zone conversion.
        const QDateTime local = QDateTime::fromSecsSinceEpoch(*date, Qt::LocalTime);
        // FILETIME counts units of 100 ns, hence the factor of ten million. A date of 0 with no
        // offset gives 116444736000000000, written as 019DB1DE for the high half and D53E8000 for
        // the low one. The zero padding keeps the joined text at 16 digits.
        const std::int64_t seconds = *date + local.offsetFromUtc() + kFileTimeEpochSeconds;
        const auto fileTime = static_cast<std::uint64_t>(seconds) * 10000000u;
        char stamp[20];
        std::snprintf(stamp, sizeof stamp, "%08X%08X", static_cast<unsigned>(fileTime >> 32),
                      static_cast<unsigned>(fileTime & 0xFFFFFFFFu));
        line("SentAsFileTime:", stamp);
        const QLocale locale = QLocale::system();
        line("Sent:",
             (locale.toString(local.date(), "ddd',' MMM dd yyyy") + " " + locale.toString(local.time(), "HH':'mm':'ss"))
                 .toStdString());
    }
    line("From:", platform::toUtf8Lossy(item->SenderEmailAddress()));
    if (const std::u16string name = item->SenderName(); !name.empty())
        line("Name:", platform::toUtf8Lossy(name));
    // Blind copies never reach the details: every recipient reads them.
    for (const auto& [field, label] : {std::pair{AddressField::To, "To:"}, std::pair{AddressField::Cc, "CC:"}}) {
        for (const MailAddress& recipient : message.addresses(field)) {
            line(label, recipient.address);
            if (!recipient.name.empty())
                line("Name:", recipient.name);
        }
    }
    // The body goes last because it may hold line breaks of its own: everything after this label
    // belongs to it.
    line("Body:", platform::toUtf8Lossy(item->Body()));
    return out;
}

HRESULT BuildBundleAttachment(om::_MailItem* item, bool justEncrypted, bool plainDelete)
{
    if (item == nullptr)
        return E_POINTER;
    // Nothing to do is a success, not an error. After a fresh encryption only an existing bundle
    // stops the work; otherwise the item must also show encrypted content.
    if (justEncrypted ? FindAttachmentBySuffix(item, bundle::kBundleSuffix) : !CarriesEncryptedContent(item))
        return S_OK;
    const auto folder = CreateUniqueTempFolder();
    if (!folder)
        return MAPI_E_CALL_FAILED;
    HRESULT result = MAPI_E_CALL_FAILED;
    const fs::path details = *folder / std::string(bundle::kDetailsEntryName);
    const fs::path bundlePath = *folder / std::string(bundle::kBundleAttachmentName);
    const auto uid = randomUid();
    bundle::BundleHandle handle;
    if (uid && writeNewFile(details, MessageDetailsText(item, *uid)) &&
        bundle::CreateBundle(handle, bundlePath) == codes::Ok &&
        bundle::AppendBundleEntry(handle, details, bundle::MessageDetails) == codes::Ok) {
        const fs::path attachments = *folder / "attachments";
        result = ::mkdir(attachments.c_str(), 0700) == 0 ? moveEncryptedAttachmentsToBundle(handle, item, attachments)
                                                         : MAPI_E_CALL_FAILED;
        // Closed before attaching, so that AddAttachment does not take up a file that is still
        // open for appending.
        handle.close();
        // Whatever went in is attached: an attachment left the item only after it was appended.
        const HRESULT added = item->AddAttachment(bundlePath, platform::toUtf16Lossy(bundle::kBundleAttachmentName));
        // An earlier error from moving the attachments is kept; the outcome of attaching counts
        // only when the move went well.
        if (result == S_OK)
            result = added;
    }
    removeTemporary(*folder, plainDelete);
    return result;
}

HRESULT ExpandBundleAttachments(om::_MailItem* item, bool plainDelete)
{
    if (item == nullptr)
        return E_POINTER;
    // The numbers are gathered before anything changes, because expanding adds attachments and
    // shifts the later ones.
    std::vector<std::int32_t> bundles;
    const std::int32_t count = item->AttachmentCount();
    for (std::int32_t i = 1; i <= count; ++i)
        if (bundle::hasSuffixNoCase(fileNameOf(item, i), bundle::kBundleSuffix))
            bundles.push_back(i);
    HRESULT last = S_OK;
    std::int32_t removed = 0;
    for (const std::int32_t index : bundles) {
        const auto folder = CreateUniqueTempFolder();
        if (!folder)
            return MAPI_E_CALL_FAILED;
        // Each bundle already taken off lowers the numbers behind it by one. With bundles at 1 and
        // 3, the second is at 2 once the first is gone; had the first failed, it would still be at
        // 3.
        last = expandOneBundle(item, index - removed, *folder);
        if (last == S_OK)
            ++removed;
        removeTemporary(*folder, plainDelete);
    }
    return last;
}

bool SaveAttachmentsToFolder(om::_MailItem* item, fs::path& folder)
{
    // Cleared first, so the caller holds an empty path after every false result.
    folder.clear();
    const std::int32_t count = item->AttachmentCount();
    if (count <= 0)
        return false;
    const auto made = CreateUniqueTempFolder();
    if (!made)
        return false;
    bool hasBundle = false;
    for (std::int32_t i = 1; i <= count; ++i) {
        const std::string received = fileNameOf(item, i);
        hasBundle = hasBundle || bundle::hasSuffixNoCase(received, bundle::kBundleSuffix);
        const auto path =
            numberedPath(*made, static_cast<std::size_t>(i), safeAttachmentName(received, static_cast<std::size_t>(i)));
        // Saved means every one of them: a restore from a partial copy would lose the rest.
        if (!path || item->SaveAttachmentAsWorkingCopy(i, *path) != S_OK) {
            removeTemporary(*made, true);
            return false;
        }
    }
    // Whether there is a bundle is known only after the names have been read, which happens while
    // saving. Without one the copies serve no restore and are removed.
    if (!hasBundle) {
        removeTemporary(*made, true);
        return false;
    }
    folder = *made;
    return true;
}

bool ReplaceAttachmentsFromFolder(om::_MailItem* item, const fs::path& folder, bool plainDelete)
{
    // Keyed by number rather than by text, so folder 10 comes after folder 2 and the original
    // order returns. The directory listing itself promises no order.
    std::map<std::size_t, fs::path> saved;
    std::error_code ec;
    for (const fs::directory_entry& sub : fs::directory_iterator(folder, ec)) {
        if (!sub.is_directory(ec) || sub.is_symlink(ec))
            continue;
        const std::string number = sub.path().filename().string();
        if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        for (const fs::directory_entry& file : fs::directory_iterator(sub.path(), ec))
            if (file.is_regular_file(ec) && !file.is_symlink(ec))
                saved[std::stoul(number)] = file.path();
    }
    // The saved files go on first and the current attachments come off only when all of them are on,
    // so a failure half-way loses nothing.
    const std::int32_t current = item->AttachmentCount();
    std::int32_t added = 0;
    bool ok = true;
    for (const auto& [number, path] : saved) {
        if (item->AddAttachment(path, platform::toUtf16Lossy(path.filename().string())) != S_OK) {
            ok = false;
            break;
        }
        ++added;
    }
    // One loop serves both outcomes. With 2 current and 3 saved, success removes 2 and 1, the old
    // ones; a failure after 1 addition removes only 3, the new one. Counting down keeps the
    // numbers still to come unchanged.
    const std::int32_t from = ok ? current : current + added;
    const std::int32_t to = ok ? 1 : current + 1;
    for (std::int32_t i = from; i >= to; --i)
        ok = item->RemoveAttachment(i) == S_OK && ok;
    // After a failure the folder stays, and with it the saved copies.
    if (ok)
        removeTemporary(folder, plainDelete);
    return ok;
}

} // namespace zxp::mail::addin
