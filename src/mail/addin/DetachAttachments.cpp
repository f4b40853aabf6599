/*
 * Decrypts the .zxp attachments of a mail item into one folder the user picks. DetachAttachments
 * walks the item by index and passes each matching attachment to detachOne, which saves it to a
 * fresh temporary folder and has the library decrypt that copy straight to its final path. A
 * failed attachment does not end the loop, so the rest still get their turn.
 */
#include "mail/addin/DetachAttachments.h"

#include "file-api/ZXPMAFApi.h"
#include "mail/addin/AddinServices.h"
#include "mail/addin/AddinTexts.h"
#include "mail/addin/TempFolders.h"
#include "mail/host/AttachmentFiles.h"
#include "mail/outlook/bundle/AttachmentBundle.h"
#include "platform/WinError.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"

#include <sys/stat.h>

namespace zxp::mail::addin {

namespace fs = std::filesystem;

namespace {

// The library may ask for a password when the file was encrypted with one.
constexpr std::uint32_t kDecryptMayAskPassword = 64;
constexpr std::string_view kEncryptedSuffix = ".zxp";

std::uint32_t detachOne(om::_MailItem* item, std::int32_t index, const std::string& name, const fs::path& folder,
                        bool plainDelete)
{
    // The caller has already matched the suffix, so the subtraction cannot wrap: "report.pdf.zxp"
    // becomes "report.pdf".
    const fs::path target = folder / name.substr(0, name.size() - kEncryptedSuffix.size());
    struct stat st
    {};
    // lstat does not follow links, so even a dangling symbolic link counts as an existing file.
    if (::lstat(target.c_str(), &st) == 0)
        return codes::fromWindowsError(win::ERROR_FILE_EXISTS);
    const auto work = CreateUniqueTempFolder();
    if (!work)
        return codes::fromWindowsError(win::ERROR_ACCESS_DENIED);
    const fs::path copy = *work / name;
    // This status stands when a path does not convert or the save fails, so both cases still reach
    // the cleanup below.
    std::uint32_t status = codes::fromWindowsError(win::ERROR_CANTWRITE);
    const auto wideCopy = platform::toUtf16(copy.string());
    const auto wideTarget = platform::toUtf16(target.string());
    if (wideCopy && wideTarget && item->SaveAttachmentAsWorkingCopy(index, copy) == S_OK)
        status = ZXPMAF_DecryptFileW(nullptr, kDecryptMayAskPassword, wideCopy->c_str(), wideTarget->c_str(), nullptr);
    removeTemporary(*work, plainDelete);
    return status;
}

} // namespace

std::uint32_t DetachAttachments(WindowHandle owner, om::_MailItem* item)
{
    if (item == nullptr)
        return 0;
    const auto folder = services().browseForFolder(owner, loadText(str::DetachFolderTitle));
    if (!folder)
        return 0;
    const bool plainDelete = plainDeleteTemporary();
    std::uint32_t detached = 0;
    const std::int32_t count = item->AttachmentCount();
    // Attachment indexes start at 1, hence the inclusive bound.
    for (std::int32_t i = 1; i <= count; ++i) {
        om::AttachmentDetails details;
        if (item->GetAttachment(i, details) != S_OK)
            continue;
        // The sender's name becomes a file in the user's folder only as a plain base name.
        const std::string name =
            safeAttachmentName(platform::toUtf8Lossy(details.fileName), static_cast<std::size_t>(i));
        // Case is ignored, so "A.ZXP" passes too; detachOne relies on this check.
        if (!bundle::hasSuffixNoCase(name, kEncryptedSuffix))
            continue;
        const std::uint32_t status = detachOne(item, i, name, *folder, plainDelete);
        // A status that is neither zero nor an error is passed over silently and not counted.
        if (status == 0)
            ++detached;
        else if (codes::isError(status))
            services().errorReport(owner, status, loadText(str::AttachmentNotDecrypted));
    }
    if (detached == 1)
        services().messageBox(owner, loadText(str::OneDetached), loadText(str::ProcessComplete),
                              ui::MB_ICONINFORMATION);
    else if (detached > 1)
        services().messageBox(owner, formatText(str::SomeDetached, detached), loadText(str::ProcessComplete),
                              ui::MB_ICONINFORMATION);
    return detached;
}

} // namespace zxp::mail::addin
