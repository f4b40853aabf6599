/*
 * Carries key transfers by mail. A request made by the transfer library goes out as a .zxr
 * attachment, on the message being written or on a new mail to a sender. Received attachments are
 * picked by extension, checked for their kind and handed to the library; the updates it returns
 * for requests are collected as .zxu files in one draft reply, while received updates produce no
 * mail. Login comes before the library is asked to make or process a transfer, and its statuses
 * are mapped to this module's codes.
 */
#include "mail/exchange/ext/KeyTransferMail.h"

#include "base/ByteOrder.h"
#include "base/codes/ExchangeCodes.h"
#include "clients/keytransfer/TransferBlob.h"
#include "clients/zxpapi/zxpapi.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/MessageEditors.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/exchange/ext/CommandFolder.h"
#include "mail/exchange/ext/ExchRoot.h"
#include "mail/exchange/ext/StoreAccess.h"
#include "mail/exchange/ext/WindowCommands.h"
#include "mail/host/AttachmentFiles.h"
#include "mail/host/MaildirName.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace zxp::exch {

namespace code = codes::exchange;
using mail::S_OK;
using mail::succeeded;
using mail::mapi::MapiMessage;
using mail::om::ComPtr;

namespace {

// These two library statuses are kept apart from general failure: the first means the user
// cancelled, the second becomes NotFound.
constexpr std::uint32_t kKtwCancelled = 0x401C000A;
constexpr std::uint32_t kKtwKeyNotFound = 0xC01E0013;
// Byte offsets into an opened transfer record, read by IsTransferBlobOfKind: the kind is a 32-bit
// little-endian number at 36, the requester's name fills the 16 bytes from 200 to 215.
constexpr std::size_t kKindAt = 36;
constexpr std::size_t kNameAt = 200;
constexpr std::size_t kNameBytes = 16;
constexpr std::size_t kRecordMinimum = kNameAt + kNameBytes;
constexpr std::uint32_t kEFail = 0x80004005;

using LibraryData = ktw::TransferBlob;

// Replaces the first "%s" by plain text substitution, so a percent sign in an attachment name has
// no effect. A text without the marker comes back unchanged.
std::u16string formatted(std::uint32_t id, std::u16string_view value)
{
    std::u16string text = LoadTextW(id);
    if (const auto at = text.find(u"%s"); at != std::u16string::npos)
        text.replace(at, 2, value);
    return text;
}

// The logged-in token's name and ".zxr", as an attachment name.
std::optional<std::string> requestFileName(std::uint32_t& status)
{
    // Room for 16 characters and a terminator. On failure the caller finds the library's error in
    // status and gets no name.
    std::array<char16_t, 17> name{};
    status = Zxp_GetTokenNameW(state().tokenSerial, name.data(), static_cast<std::uint32_t>(name.size()));
    SetLastStatus(status);
    if (status != 0)
        return std::nullopt;
    // Ends the text even if the call filled all 17 places, because the view built next searches
    // for the NUL.
    name.back() = 0;
    const std::string utf8 = platform::toUtf8Lossy(std::u16string_view(name.data()));
    return mail::safeAttachmentName(utf8 + ".zxr", 0);
}

// Returns true only when all bytes were written and the close succeeded. After a failure a partial
// file may remain at the path.
bool writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    // O_EXCL refuses a name that already exists, a symbolic link included, so nothing is
    // overwritten; mode 0600 keeps the file to the user.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One write may take fewer bytes than offered, so the loop goes on from what was done.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // close() is part of the result because some file systems report a failed write only there.
    return ::close(fd) == 0 && done == bytes.size();
}

// Both conversions give views without copying, so the bytes must outlive the result.
std::string_view asText(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// AddKeyRequest: a new key request and its instructions attached to the message being written,
// through the host's object model, or through MAPI when the host does not offer the item or the
// files for it could not be written.
std::uint32_t addKeyRequest(const CommandSite& site, mail::MessageEditor* editor, MapiMessage* message)
{
    // The top byte of a login refusal is replaced by 0x80, so 0xC01E0013 would become 0x801E0013.
    // RequestKeyCommand recognises that byte and shows no second message.
    if (const std::uint32_t s = RequireLogin(site.owner, true); s != code::Ok)
        return (s & 0x00FFFFFF) | 0x80000000;
    LibraryData blob;
    // Null input of length 0 asks for a new request instead of the answer to a received one.
    const std::uint32_t made =
        ZXPKTW_ProcessTransferData(state().tokenSerial, site.owner, nullptr, 0, &blob.data, &blob.length);
    SetLastStatus(made);
    if (made != 0 || blob.data == nullptr)
        return code::Failed;
    std::uint32_t status = 0;
    const std::optional<std::string> name = requestFileName(status);
    // A failed token name is reported with the library's own status, not with the general Failed.
    if (!name)
        return status;
    const std::string readme = ReadmeBytes(str::RequestReadme);
    const std::string readmeName = platform::toUtf8Lossy(LoadTextW(str::ReadmeName));
    if (ComPtr<mail::om::_MailItem> item = GetCurrentItem(site.callback)) {
        CommandFolder folder("req-");
        if (!folder.valid())
            return code::Failed;
        const std::filesystem::path request = folder.path() / *name;
        const std::filesystem::path help = folder.path() / readmeName;
        // If either file cannot be written, control falls through to the MAPI route below, which
        // attaches the same bytes from memory.
        if (writeFile(request, asText(blob.bytes())) && writeFile(help, readme)) {
            if (item->AddAttachment(request, platform::toUtf16Lossy(*name)) != S_OK)
                return code::Failed;
            if (item->AddAttachment(help, LoadTextW(str::ReadmeName)) != S_OK) {
                // The command reports a failure, so the request it added does not stay behind.
                (void)item->RemoveAttachment(item->AttachmentCount());
                return code::Failed;
            }
            return code::Ok;
        }
    }
    std::uint32_t number = 0;
    if (!AttachBlob(message, number, *name, blob.bytes()))
        return code::Failed;
    // The request is in the message from here on; the instructions only help a reader without us.
    if (AttachBlob(message, number, readmeName, asBytes(readme)))
        services().inform(site.owner, LoadTextW(str::RequestAttached), false);
    // AttachBlob works on the message and not through the editor, so the editor is told of the
    // change here.
    if (editor != nullptr)
        editor->setModified(true);
    return code::Ok;
}

// A matching attachment: the number opens it, the name appears in messages to the user.
struct TransferAttachment
{
    std::uint32_t number = 0;
    std::u16string name;
};

// Expects ext in lower case with its dot. An attachment table that cannot be read gives an empty
// list, which the caller treats like a message without transfers.
std::vector<TransferAttachment> transferAttachments(MapiMessage* message, std::u16string_view ext)
{
    std::vector<TransferAttachment> found;
    std::vector<std::vector<mail::mapi::SPropValue>> rows;
    if (!succeeded(message->GetAttachmentTable(rows)))
        return found;
    for (const auto& row : rows) {
        TransferAttachment a;
        bool named = false;
        for (const auto& v : row) {
            if (v.ulPropTag == mail::PR_ATTACH_NUM) {
                if (const auto* n = std::get_if<std::int32_t>(&v.value))
                    a.number = static_cast<std::uint32_t>(*n);
            } else if (v.ulPropTag == mail::PR_ATTACH_LONG_FILENAME_W) {
                // The value arrives as UTF-8 although the tag is the wide one, so it is converted
                // here.
                if (const auto* s = std::get_if<std::string>(&v.value)) {
                    a.name = platform::toUtf16Lossy(*s);
                    named = true;
                }
            }
        }
        // A row without a long file name has no extension to judge and is left out.
        if (!named)
            continue;
        // The last dot counts. "Bob.ZXR" has it at 3 and 7 - 3 = 4 characters from there, the
        // length of ".zxr", so it matches once lowered; "a.zxr.txt" is compared by ".txt" and
        // fails.
        const auto dot = a.name.rfind(u'.');
        if (dot == std::u16string::npos || a.name.size() - dot != ext.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < ext.size(); ++i) {
            char16_t c = a.name[dot + i];
            // ASCII capitals alone are lowered, by adding 32 ("Z" 90 becomes "z" 122), so the
            // match does not depend on the locale.
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c + 32);
            same = same && c == ext[i];
        }
        if (same)
            found.push_back(std::move(a));
    }
    return found;
}

// Fills out only when Ok is returned; a failure leaves the caller's buffer as it was.
std::uint32_t readAttachment(MapiMessage* message, std::uint32_t number, SecureBuffer& out)
{
    ComPtr<mail::mapi::MapiAttach> attach;
    ComPtr<mail::mapi::IStream> stream;
    if (!succeeded(message->OpenAttach(number, attach.put())) ||
        !succeeded(attach->OpenProperty(mail::PR_ATTACH_DATA_BIN, mail::mapi::IID_IStream, 0, stream.put())))
        return code::Failed;
    // An empty attachment reads whole: it is judged, and named as no request or update, like any
    // other file that is not one.
    std::uint64_t size = 0;
    // When the size cannot be told, the normal read below decides.
    if (succeeded(stream->Stat(&size)) && size == 0) {
        out = SecureBuffer();
        return code::Ok;
    }
    std::string bytes;
    const HRESULT read = ReadStreamText(stream.get(), bytes);
    if (!succeeded(read)) {
        // Whatever part came is not the attachment: it is never judged as a request or an update.
        secureWipe(bytes.data(), bytes.size());
        return code::StreamFailed;
    }
    out = SecureBuffer(bytes.data(), bytes.size());
    // The contents now live in the secure buffer, so the plain copy is wiped before its memory is
    // released.
    secureWipe(bytes.data(), bytes.size());
    return code::Ok;
}

// CreateKeyUpdateReply: the reply that carries the updates, unsaved, in Drafts.
ComPtr<MapiMessage> createReply(mail::mapi::MapiSession* session, const std::u16string& subject,
                                const std::u16string& sender)
{
    // Returns null if the message cannot be made or the instructions cannot be attached. A failure
    // to set the subject or the recipient does not stop the reply, since the user still sees the
    // draft.
    ComPtr<MapiMessage> reply;
    if (!succeeded(session->CreateMessage(reply.put())) || !reply)
        return {};
    const std::string readme = ReadmeBytes(str::UpdateReadme);
    std::uint32_t number = 0;
    if (!AttachBlob(reply.get(), number, platform::toUtf8Lossy(LoadTextW(str::ReadmeName)), asBytes(readme)))
        return {};
    std::u16string title = LoadTextW(str::UpdateSubject);
    // The request's subject is added between the opening and closing texts; without one the plain
    // title stands alone.
    if (!subject.empty())
        title += LoadTextW(str::UpdateSubjectOpen) + subject + LoadTextW(str::UpdateSubjectClose);
    mail::om::_MailItem* item = reply->item();
    (void)item->put_Subject(title);
    if (!sender.empty()) {
        mail::MailAddress resolved;
        // An address that does not resolve is not entered, so the draft then opens without a
        // recipient.
        if (succeeded(session->ResolveName(platform::toUtf8Lossy(sender), resolved)))
            (void)item->put_To(sender);
    }
    return reply;
}

// Handles the matching attachments in table order. Requests share one reply, made at the first
// update that needs it; updates are only handed to the library. NotFound comes back when no
// attachment has the wanted extension.
std::uint32_t processTransfers(bool requests, const CommandSite& site, MapiMessage* message,
                               mail::mapi::MapiSession* session)
{
    const std::vector<TransferAttachment> found = transferAttachments(message, requests ? u".zxr" : u".zxu");
    if (found.empty())
        return code::NotFound;
    mail::om::_MailItem* received = message->item();
    const std::u16string sender = received->SenderEmailAddress();
    // The reply's subject carries its own "RE:", so the request's is taken without its prefix.
    const std::u16string subject = NormalizedSubject(message);
    // A failure ends the loop, but the updates already in the reply are not lost with it: the reply
    // is still opened and the run counts as done. Only a cancelled key choice returns at once.
    std::uint32_t result = code::Ok;
    ComPtr<MapiMessage> reply;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const TransferAttachment& a = found[k];
        // On the last attachment there is nothing left to continue with, so a failure there is
        // returned without a question.
        const bool last = k + 1 == found.size();
        SecureBuffer blob;
        if (const std::uint32_t s = readAttachment(message, a.number, blob); s != code::Ok) {
            result = s;
            break;
        }
        const std::span<const std::uint8_t> bytes(blob.data(), blob.size());
        // The extension is only a first filter; the opened record must be of the wanted kind too.
        // A wrong file is named to the user and skipped, and result stays as it was.
        if (!IsTransferBlobOfKind(requests ? kTransferRequest : kTransferUpdate, bytes)) {
            services().inform(site.owner, formatted(requests ? str::InvalidRequest : str::InvalidUpdate, a.name), true);
            continue;
        }
        if (!requests) {
            // No output is asked for, since an update needs no answer.
            const std::uint32_t s = ZXPKTW_ProcessTransferDataEx(state().tokenSerial, site.owner, bytes.data(),
                                                                 static_cast<std::uint32_t>(bytes.size()), nullptr,
                                                                 nullptr, sender.c_str());
            SetLastStatus(s);
            result = s == 0                 ? code::Ok
                     : s == kKtwCancelled   ? code::Cancelled
                     : s == kKtwKeyNotFound ? code::NotFound
                                            : code::Failed;
            continue;
        }
        LibraryData update;
        std::uint32_t s = ZXPKTW_ProcessTransferDataEx(state().tokenSerial, site.owner, bytes.data(),
                                                       static_cast<std::uint32_t>(bytes.size()), &update.data,
                                                       &update.length, sender.c_str());
        SetLastStatus(s);
        std::string requester;
        // The library's output is checked to be an update before it is mailed, and the same call
        // yields the requester's name for the file name.
        if (s == 0 && update.data != nullptr && !IsTransferBlobOfKind(kTransferUpdate, update.bytes(), &requester))
            s = code::Failed;
        // Success without data leaves nothing to attach, so no reply is made for this request.
        if (s == 0 && update.data == nullptr)
            continue;
        if (s != 0) {
            if (s == kKtwCancelled)
                return code::Cancelled;
            if (last) {
                result = s == kKtwKeyNotFound ? code::NotFound : code::Failed;
                break;
            }
            // Yes moves on to the next request, No ends the loop. If the second of three fails and
            // the user declines, the third is not processed, but a reply holding the first update
            // is still opened.
            if (!services().askYesNo(site.owner, formatted(str::RequestFailedContinue, a.name))) {
                result = s == kKtwKeyNotFound ? code::NotFound : code::Cancelled;
                break;
            }
            continue;
        }
        // Made at the first usable update, so a run that yields none leaves no draft behind.
        if (!reply) {
            reply = createReply(session, subject, sender);
            if (!reply) {
                result = code::Failed;
                break;
            }
            // The reply carries keys for someone else: it is never encrypted on sending.
            (void)SetStoredParamsFlag(reply.get(), "ZXPStoredParams", 64);
        }
        std::uint32_t number = 0;
        // Saved after each update, so those already attached survive a later failure.
        // KEEP_OPEN_READWRITE lets the message take the next one.
        if (!AttachBlob(reply.get(), number, UpdateFileName(requester), update.bytes()) ||
            !succeeded(reply->SaveChanges(mail::mapi::KEEP_OPEN_READWRITE))) {
            result = code::StreamFailed;
            break;
        }
    }
    if (reply) {
        // If the saved draft has no id or cannot be opened, the user is told that it is waiting.
        const std::u16string id = reply->item()->EntryID();
        if (id.empty() || !DisplayItemById(session, platform::toUtf8Lossy(id)))
            services().inform(site.owner, LoadTextW(str::NewDraftWaiting), false);
        return code::Ok;
    }
    return result;
}

// Shared body of both processing commands. It needs the callback's message and session, and
// site.root must not be null because the window state is updated through it.
std::uint32_t processCommand(bool requests, const CommandSite& site)
{
    ComPtr<MapiMessage> message;
    ComPtr<mail::mapi::MapiSession> session;
    if (site.callback == nullptr || site.callback->GetObject(message.put()) != S_OK || !message ||
        site.callback->GetSession(session.put()) != S_OK || !session) {
        services().inform(site.owner, LoadTextW(str::NotNow), true);
        return code::Failed;
    }
    // Returned without ReportError, since RequireLogin has already told the user about a refusal.
    if (const std::uint32_t login = RequireLogin(site.owner, true); login != code::Ok)
        return login;
    const std::uint32_t status = processTransfers(requests, site, message.get(), session.get());
    if (status != code::Ok)
        (void)ReportError(requests ? str::CtxProcessRequest : str::CtxProcessUpdate, status);
    // Counted again after success and failure alike, so the window's state follows what the
    // message holds now.
    WindowState& w = site.root->window();
    if (requests)
        w.hasKeyRequest = CountAttachmentsWithExtension(message.get(), ".zxr");
    else
        w.hasKeyUpdate = CountAttachmentsWithExtension(message.get(), ".zxu");
    return status;
}

} // namespace

// Has the library open the blob and compares the kind in the resulting record. A blob that does
// not open is simply not of that kind. requester is written only on a match, and may be null if
// the name is not needed.
bool IsTransferBlobOfKind(std::uint32_t kind, std::span<const std::uint8_t> blob, std::string* requester)
{
    LibraryData record;
    const std::uint32_t s = ZXPKTW_OpenTransferData(&record.data, blob.data(), static_cast<std::uint32_t>(blob.size()));
    if (s != 0 || record.data == nullptr)
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(record.data);
    if (loadLe32(bytes + kKindAt) != kind)
        return false;
    if (requester != nullptr) {
        // At most the field's 16 bytes, whether or not a NUL ends them, cut between characters.
        std::size_t length = 0;
        // "bob" followed by a NUL gives length 3; a name that fills the field stops at 16.
        while (length < kNameBytes && bytes[kNameAt + length] != 0)
            ++length;
        std::string name(reinterpret_cast<const char*>(bytes + kNameAt), length);
        *requester = platform::toUtf8Lossy(platform::toUtf16Lossy(name));
    }
    (void)kRecordMinimum;
    return true;
}

// The name was read from a transfer record and not chosen here, so it passes through
// safeAttachmentName before it becomes a file name.
std::string UpdateFileName(const std::string& requester)
{
    return mail::safeAttachmentName(requester + ".zxu", 0);
}

// Gives UTF-16 text, low byte first, after the byte order mark FF FE. "A" (0x0041) becomes 41 00
// whatever the machine's own byte order.
std::string ReadmeBytes(std::uint32_t textId)
{
    const std::u16string text = LoadTextW(textId);
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// Works only with an open editor window and its message. The detailed status ends here: the caller
// gets 0 or kEFail.
std::uint32_t RequestKeyCommand(const CommandSite& site)
{
    EditorWindowInfo info;
    mail::EditorHost* editors = site.editors();
    mail::MessageEditor* editor = editors != nullptr ? FindEditorWindow(*editors, info) : nullptr;
    ComPtr<MapiMessage> message;
    if (editor == nullptr || site.callback == nullptr || site.callback->GetObject(message.put()) != S_OK || !message) {
        services().inform(site.owner, LoadTextW(str::RequestNotGenerated), true);
        return kEFail;
    }
    const std::uint32_t status = addKeyRequest(site, editor, message.get());
    if (status == code::Ok)
        return 0;
    // Login refusals were said already.
    if ((status & 0xFF000000) != 0x80000000)
        services().inform(site.owner, LoadTextW(str::RequestNotGenerated), true);
    return kEFail;
}

// Unlike RequestKeyCommand, both processing commands return the detailed status.
std::uint32_t ProcessKeyRequestCommand(const CommandSite& site)
{
    return processCommand(true, site);
}

std::uint32_t ProcessKeyUpdateCommand(const CommandSite& site)
{
    return processCommand(false, site);
}

// Builds and saves a mail to the sender with a new request attached, without showing it.
// entryIdHex is filled only after the save, so the caller can open the mail by it.
std::uint32_t RequestKeyFromSender(mail::mapi::MapiSession* session, const MessagePropertiesInfo& info,
                                   std::string& entryIdHex)
{
    entryIdHex.clear();
    if (session == nullptr)
        return code::NoDraftsFolder;
    if (const std::uint32_t s = RequireLogin(nullptr, true); s != code::Ok)
        return s;
    LibraryData blob;
    const std::uint32_t made =
        ZXPKTW_ProcessTransferData(state().tokenSerial, nullptr, nullptr, 0, &blob.data, &blob.length);
    SetLastStatus(made);
    // Cancelling is no error: Ok comes back with an empty entryIdHex, so the caller must test the
    // id before using it.
    if (made == kKtwCancelled)
        return code::Ok;
    if (made != 0 || blob.data == nullptr)
        return code::Failed;
    std::uint32_t status = 0;
    const std::optional<std::string> name = requestFileName(status);
    if (!name)
        return code::Failed;
    ComPtr<MapiMessage> message;
    if (!succeeded(session->CreateMessage(message.put())) || !message)
        return code::Failed;
    mail::om::_MailItem* item = message->item();
    (void)item->put_Subject(LoadTextW(str::RequestSubject) + info.subject.value_or(u""));
    // At most the first 12 characters of the serial are quoted; a shorter one is used whole. The
    // array must hold a NUL, because the view looks for its end.
    std::u16string serial(info.serial.data(),
                          std::min<std::size_t>(12, std::u16string_view(info.serial.data()).size()));
    std::u16string body = LoadTextW(str::RequestBody1) + LoadTextW(str::RequestBody2) + LoadTextW(str::RequestBody3) +
                          serial + LoadTextW(str::RequestBody4);
    // The limit counts UTF-16 units and cuts from the end, so the closing text is lost first.
    if (body.size() > 450)
        body.resize(450);
    (void)item->put_Body(body);
    std::uint32_t number = 0;
    if (!AttachBlob(message.get(), number, *name, blob.bytes()))
        return code::Failed;
    mail::MailAddress resolved;
    // Without a sender that resolves there is nobody to ask, so the function stops before Save and
    // stores no draft.
    if (!info.sender || !succeeded(session->ResolveName(platform::toUtf8Lossy(*info.sender), resolved)) ||
        item->put_To(*info.sender) != S_OK || item->Save() != S_OK)
        return code::Failed;
    // Read after Save because an item gets its entry id when it is first stored.
    const std::u16string id = item->EntryID();
    if (id.empty())
        return code::Failed;
    entryIdHex = platform::toUtf8Lossy(id);
    return code::Ok;
}

} // namespace zxp::exch
