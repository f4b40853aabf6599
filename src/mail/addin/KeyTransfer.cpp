/*
 * Moves key-transfer records between mail items and the key-transfer library, which makes, answers
 * and imports them. Outgoing bytes are written to a private temporary folder and attached together
 * with a README. Incoming bytes are taken from the first attachment with the wanted suffix, read
 * into a SecureBuffer and paired with the serial of the logged-in key-file. The functions share no
 * state between calls. Statuses from the library are returned as they are, while local failures
 * are Windows errors converted to the project's status codes first.
 */
#include "mail/addin/KeyTransfer.h"

#include "base/codes/Codes.h"
#include "clients/keytransfer/TransferBlob.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "mail/addin/AddinServices.h"
#include "mail/addin/AddinTexts.h"
#include "mail/addin/TempFolders.h"
#include "mail/host/AttachmentFiles.h"
#include "mail/outlook/bundle/AttachmentBundle.h"
#include "platform/SecureBuffer.h"
#include "platform/WinError.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <optional>

namespace zxp::mail::addin {

namespace fs = std::filesystem;

namespace {

// Larger than any transfer record: what is bigger is not one and is not read further.
constexpr std::size_t kTransferReadLimit = 4096;

std::uint32_t windowsStatus(std::uint32_t error)
{
    return codes::fromWindowsError(error);
}

// The text shows the plain Windows error number, while the report itself carries the converted
// status.
void reportWindowsError(WindowHandle owner, std::uint32_t textId, std::uint32_t error)
{
    services().errorReport(owner, windowsStatus(error), formatText(textId, error));
}

// The serial of the logged-in key-file; none (and the user told) when no key-file is logged in.
std::optional<std::uint32_t> loggedInKeyFile(WindowHandle owner)
{
    std::uint32_t serial = 0;
    BOOL loggedIn = FALSE;
    // A call that succeeds may still leave loggedIn FALSE, so both are tested before the serial is
    // used.
    if (ZxpFEApi_GetLoggedInToken(&serial, &loggedIn) == 0 && loggedIn)
        return serial;
    services().messageBox(owner, loadText(str::NoKeyFile), loadText(str::ErrorCaption), ui::MB_ICONERROR);
    return std::nullopt;
}

// The first attachment whose name ends in `suffix` (any case), numbered from 1.
std::optional<std::int32_t> firstAttachment(om::_MailItem* item, std::string_view suffix)
{
    const std::int32_t count = item->AttachmentCount();
    // Attachment numbers run from 1 up to and including the count. An attachment whose details
    // cannot be read is passed over and the search goes on.
    for (std::int32_t i = 1; i <= count; ++i) {
        om::AttachmentDetails details;
        if (item->GetAttachment(i, details) == S_OK &&
            bundle::hasSuffixNoCase(platform::toUtf8Lossy(details.fileName), suffix))
            return i;
    }
    return std::nullopt;
}

// The attachment's bytes through a private copy under a name of our own (the sender's name never
// becomes a path); 0 or the Windows error.
std::uint32_t readAttachment(om::_MailItem* item, std::int32_t index, SecureBuffer& out)
{
    const auto folder = CreateUniqueTempFolder();
    if (!folder)
        return win::ERROR_ACCESS_DENIED;
    const fs::path copy = *folder / "transfer";
    // This value stands if either the save or the open fails; only a failing read gets an error of
    // its own.
    std::uint32_t error = win::ERROR_FILE_NOT_FOUND;
    if (item->SaveAttachmentAsWorkingCopy(index, copy) == S_OK) {
        // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and
        // O_CLOEXEC keeps the descriptor from programs started meanwhile.
        const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // One byte over the limit, so that an oversized file can be told by its length: a
            // 5000-byte attachment comes back as 4097 bytes with error 0, a 300-byte one as 300.
            SecureBuffer bytes(kTransferReadLimit + 1);
            std::size_t done = 0;
            ssize_t n = 0;
            // A read may return less than was asked for, so the loop goes on until the buffer is
            // full, the file ends (0) or a read fails (negative). The last value of n then tells
            // failure from the other two.
            while (done < bytes.size() && (n = ::read(fd, bytes.data() + done, bytes.size() - done)) > 0)
                done += static_cast<std::size_t>(n);
            ::close(fd);
            if (n >= 0) {
                bytes.resize(done);
                out = std::move(bytes);
                error = 0;
            } else {
                error = win::ERROR_CANTREAD;
            }
        }
    }
    // Reached on success and on each failure after the folder was made, so the copy does not
    // outlive the call.
    removeTemporary(*folder, plainDeleteTemporary());
    return error;
}

std::string readmeText(std::uint32_t textId)
{
    return platform::toUtf8Lossy(loadText(textId));
}

// Writes `bytes` into the private folder as a new file and attaches it under `displayName`. A file
// that could not be written is never attached; false when the attachment is missing (user told).
bool attachNewFile(WindowHandle owner, om::_MailItem* item, const fs::path& folder, const std::string& displayName,
                   std::span<const std::uint8_t> bytes)
{
    const fs::path file = folder / displayName;
    // Mode 0600 lets only the current user read the file while it waits to be attached. A full
    // disk is reported as such, and other write failures share one code.
    if (const std::error_code ec = replaceFileAtomically(file, bytes, {}, 0600)) {
        reportWindowsError(owner, str::CreateFileFailed,
                           ec.value() == ENOSPC ? win::ERROR_DISK_FULL : win::ERROR_CANTWRITE);
        return false;
    }
    if (item->AddAttachment(file, platform::toUtf16Lossy(displayName)) != S_OK) {
        services().messageBox(owner, loadText(str::AddAttachmentFailed), loadText(str::ErrorCaption), ui::MB_ICONERROR);
        return false;
    }
    return true;
}

// The span borrows the string's memory, so the string must outlive it. That is why attachTransfer
// holds the README in a local variable instead of passing a temporary.
std::span<const std::uint8_t> textBytes(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The transfer file and its README attached to `item` from a private folder, shredded afterwards.
bool attachTransfer(WindowHandle owner, om::_MailItem* item, const std::string& displayName,
                    std::span<const std::uint8_t> bytes, std::uint32_t readmeId)
{
    const auto folder = CreateUniqueTempFolder();
    if (!folder) {
        reportWindowsError(owner, str::CreateFileFailed, win::ERROR_ACCESS_DENIED);
        return false;
    }
    // The transfer file goes first and the README is tried only if that worked. When the README
    // fails, the result is false although the transfer file is already on the item.
    bool attached = attachNewFile(owner, item, *folder, displayName, bytes);
    if (attached) {
        const std::string readme = readmeText(readmeId);
        attached =
            attachNewFile(owner, item, *folder, platform::toUtf8Lossy(loadText(str::ReadmeName)), textBytes(readme));
    }
    // The folder may go only after both attach calls, because they are given paths inside it.
    removeTemporary(*folder, plainDeleteTemporary());
    return attached;
}

// The bytes of the first `suffix` attachment of a received message and the logged-in key-file to
// process them with; a status when either is missing (the user was told).
std::uint32_t receivedTransfer(WindowHandle owner, om::_MailItem* item, std::string_view suffix, SecureBuffer& bytes,
                               std::uint32_t& serial)
{
    if (item == nullptr)
        return windowsStatus(win::ERROR_INVALID_PARAMETER);
    const auto index = firstAttachment(item, suffix);
    // A message without a matching attachment and one whose attachment cannot be read take the
    // same path and differ only in the error number shown.
    const std::uint32_t error = index ? readAttachment(item, *index, bytes) : win::ERROR_FILE_NOT_FOUND;
    if (error != 0) {
        reportWindowsError(owner, str::OpenFileFailed, error);
        return windowsStatus(error);
    }
    // The key-file is looked up last, so a user with neither a usable attachment nor a login hears
    // about the attachment first.
    const auto loggedIn = loggedInKeyFile(owner);
    if (!loggedIn)
        return windowsStatus(win::ERROR_ACCESS_DENIED);
    serial = *loggedIn;
    return 0;
}

// A subject that already starts with "re:" in any case is kept: "Re: Plans" stays, "Plans" becomes
// "RE: Plans" and an empty subject becomes "RE: ". The size test comes first so that the three
// index reads stay in range.
std::u16string replySubject(const std::u16string& subject)
{
    const std::u16string prefix = u"RE: ";
    if (subject.size() >= 3 && (subject[0] == u'R' || subject[0] == u'r') &&
        (subject[1] == u'E' || subject[1] == u'e') && subject[2] == u':')
        return subject;
    return prefix + subject;
}

} // namespace

// Both `received` and `out` must be non-null. `out` is set to null at the start and filled only on
// success, when detach() hands the caller the reference; on each failure the ComPtr releases the
// half-made reply.
HRESULT MakeReply(om::_Application* application, om::_MailItem* received, om::_MailItem** out)
{
    *out = nullptr;
    om::ComPtr<om::_MailItem> reply;
    if (application == nullptr || application->CreateMailItem(reply.put()) != S_OK || !reply)
        return MAPI_E_CALL_FAILED;
    // A message without a sender address still gets a reply, with its recipient left unset.
    const std::u16string sender = received->SenderEmailAddress();
    if (!sender.empty() && reply->put_To(sender) != S_OK)
        return MAPI_E_CALL_FAILED;
    (void)reply->put_Subject(replySubject(received->Subject()));
    // Without a Message-ID the reply is not threaded. References gets the parent's id alone;
    // earlier ids from the parent's own References are not carried over.
    if (const auto id = received->Message().header("Message-ID")) {
        reply->Message().setHeader("In-Reply-To", *id);
        reply->Message().setHeader("References", *id);
    }
    *out = reply.detach();
    return S_OK;
}

std::uint32_t RequestKeyForItem(WindowHandle owner, om::_MailItem* item)
{
    if (item == nullptr)
        return windowsStatus(win::ERROR_INVALID_PARAMETER);
    const auto serial = loggedInKeyFile(owner);
    if (!serial)
        return windowsStatus(win::ERROR_ACCESS_DENIED);
    ktw::TransferBlob request;
    // No input data (null, 0) asks the library for a new request instead of the processing of a
    // received one. A status of 0 without any data is taken as a cancel.
    if (const std::uint32_t made =
            ZXPKTW_ProcessTransferData(*serial, owner, nullptr, 0, &request.data, &request.length);
        made != 0 || request.data == nullptr)
        return made != 0 ? made : ZXPKTW_CANCELLED;
    std::array<char16_t, 17> name{};
    if (const std::uint32_t s = Zxp_GetTokenNameW(*serial, name.data(), static_cast<std::uint32_t>(name.size()));
        s != 0)
        return s;
    // Forces an end within the 17 elements, because the string_view below measures up to the first
    // zero; at most 16 characters are used.
    name.back() = 0;
    // The key-file name becomes both the attachment name and a path component in attachNewFile, so
    // it must pass through safeAttachmentName first.
    const std::string displayName =
        safeAttachmentName(platform::toUtf8Lossy(std::u16string_view(name.data())) + ".zxr", 1);
    // attachTransfer has already shown the precise cause, so the caller gets one general write
    // error.
    return attachTransfer(owner, item, displayName, request.bytes(), str::RequestReadme)
               ? 0
               : windowsStatus(win::ERROR_CANTWRITE);
}

std::uint32_t IssueKeyForRequest(WindowHandle owner, om::_Application* application, om::_MailItem* item)
{
    SecureBuffer request;
    std::uint32_t keyFile = 0;
    if (const std::uint32_t s = receivedTransfer(owner, item, ".zxr", request, keyFile); s != 0)
        return s;
    // The library shows who asks (the name in the request) beside who sent the message.
    const std::u16string sender = item->SenderEmailAddress();
    ktw::TransferBlob update;
    const std::uint32_t answered =
        ZXPKTW_ProcessTransferDataEx(keyFile, owner, request.data(), static_cast<std::uint32_t>(request.size()),
                                     &update.data, &update.length, sender.c_str());
    if (answered != 0 || update.data == nullptr) {
        // A cancel is returned without a report, since it is not an error status. Success without
        // data also counts as a cancel.
        if (codes::isError(answered))
            services().errorReport(owner, answered, loadText(str::ProcessingKeyRequest));
        return answered != 0 ? answered : ZXPKTW_CANCELLED;
    }
    ktw::TransferBlob record;
    // The update is opened only to learn the requester's name for the file name; what gets
    // attached is the update as the library returned it.
    if (const std::uint32_t opened = ZXPKTW_OpenTransferData(&record.data, update.data, update.length); opened != 0) {
        services().errorReport(owner, opened, loadText(str::ProcessingKeyIssue));
        return opened;
    }
    std::array<char16_t, 17> requester{};
    (void)Zxp_GetEncryptionKeyTransferInformationW(record.data, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   requester.data(), static_cast<std::uint32_t>(requester.size()));
    // The array starts zeroed and its last element is forced to zero, so the name always ends. If
    // the ignored call writes nothing, only ".zxu" goes to safeAttachmentName.
    requester.back() = 0;
    const std::string displayName =
        safeAttachmentName(platform::toUtf8Lossy(std::u16string_view(requester.data())) + ".zxu", 1);

    om::ComPtr<om::_MailItem> reply;
    // The reply is created only once the update exists, so a cancelled or refused request leaves
    // no empty mail item behind.
    if (MakeReply(application, item, reply.put()) != S_OK) {
        reportWindowsError(owner, str::ReplyFailed, win::ERROR_OUTOFMEMORY);
        return windowsStatus(win::ERROR_OUTOFMEMORY);
    }
    if (!attachTransfer(owner, reply.get(), displayName, update.bytes(), str::UpdateReadme))
        return windowsStatus(win::ERROR_CANTWRITE);
    // The reply carries a key for someone else: it is shown for the user to send, or, with nobody to
    // show it to, kept in Drafts.
    return (hasDesktop() ? reply->Display() : reply->Save()) == S_OK ? 0 : windowsStatus(win::ERROR_CANTWRITE);
}

std::uint32_t ImportKeyUpdate(WindowHandle owner, om::_MailItem* item)
{
    SecureBuffer update;
    std::uint32_t keyFile = 0;
    if (const std::uint32_t s = receivedTransfer(owner, item, ".zxu", update, keyFile); s != 0)
        return s;
    const std::u16string sender = item->SenderEmailAddress();
    // The output pointers are null because an import sends no record back.
    const std::uint32_t imported = ZXPKTW_ProcessTransferDataEx(
        keyFile, owner, update.data(), static_cast<std::uint32_t>(update.size()), nullptr, nullptr, sender.c_str());
    // A cancel goes back to the caller as a status but raises no error message.
    if (imported != 0 && imported != ZXPKTW_CANCELLED)
        services().errorReport(owner, imported, formatText(str::UpdateFailed, imported));
    return imported;
}

} // namespace zxp::mail::addin
