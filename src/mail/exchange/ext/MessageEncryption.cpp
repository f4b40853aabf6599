/*
 * Encrypts a message in place, body first and attachments after. EncryptStoredMessage replaces the
 * body with one armoured block and passes the block's length on to EncryptMessageAttachments,
 * which walks the attachment table. Attachments by value go through temporary files and back into
 * their own stream, while embedded messages go back into EncryptStoredMessage, so the two
 * functions recurse through nested messages. Without a record from the caller, attachment keys
 * come from the shared state(), which must be filled beforehand. The first failure ends the walk
 * and leaves attachments already handled changed in the open message, which the caller then should
 * not save or submit.
 */
#include "mail/exchange/ext/MessageEncryption.h"

#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/AttachmentFiles.h"
#include "mail/exchange/core/ExchFiles.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"
#include "mail/exchange/core/MessageParts.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <variant>

namespace zxp::exch {

namespace code = codes::exchange;
using mail::succeeded;
using mail::mapi::MapiAttach;
using mail::mapi::SPropValue;
using mail::om::ComPtr;

namespace {

// Compares the whole tag, type included. MAPI reports a property it cannot return under the same
// id with an error type, so such an entry counts as absent. The pointer is into `values` and lasts
// only as long as that vector is unchanged.
const SPropValue* find(const std::vector<SPropValue>& values, std::uint32_t tag)
{
    for (const SPropValue& v : values)
        if (v.ulPropTag == tag)
            return &v;
    return nullptr;
}

const std::string* textOf(const std::vector<SPropValue>& values, std::uint32_t tag)
{
    const SPropValue* v = find(values, tag);
    return v != nullptr ? std::get_if<std::string>(&v->value) : nullptr;
}

// Absence is kept apart from zero, because 0 is a valid attachment number and a valid rendering
// position.
std::optional<std::int32_t> numberOf(const std::vector<SPropValue>& values, std::uint32_t tag)
{
    const SPropValue* v = find(values, tag);
    if (v == nullptr)
        return std::nullopt;
    if (const auto* n = std::get_if<std::int32_t>(&v->value))
        return *n;
    return std::nullopt;
}

// One attachment by value: encrypted (or left) and renamed, its six values written back.
std::uint32_t encryptByValue(MapiAttach* attach, const std::vector<SPropValue>& props, std::uint32_t position,
                             bool encryptAttachments, const KeyUseRecord& use, std::uint32_t flags)
{
    const auto method = numberOf(props, mail::PR_ATTACH_METHOD);
    const auto rendering = numberOf(props, mail::PR_RENDERING_POSITION);
    const std::string* shortName = textOf(props, mail::PR_ATTACH_FILENAME_W);
    // These three are written back below, so the attachment is refused when one is missing. The
    // long name is optional and falls back to the short one.
    if (!method || !rendering || shortName == nullptr)
        return code::NoMemory;
    const std::string* longName = textOf(props, mail::PR_ATTACH_LONG_FILENAME_W);
    const std::string original = longName != nullptr ? *longName : *shortName;

    // Opened for modification because the same stream is read first and later overwritten with the
    // encrypted content.
    ComPtr<IStream> data;
    if (!succeeded(attach->OpenProperty(mail::PR_ATTACH_DATA_BIN, mail::mapi::IID_IStream, mail::mapi::MAPI_MODIFY,
                                        data.put())))
        return code::Failed;
    std::uint64_t size = 0;
    if (!succeeded(data->Stat(&size)))
        return code::StreamFailed;
    bool encrypted = false;
    // An attachment that is left as it is still passes through the code below, since its rendering
    // position may have to move with the new body. The extension tests use the long name where
    // there is one.
    const bool leave = !encryptAttachments || size == 0 || HasExtension(original, ".zxu") ||
                       HasExtension(original, ".zxr") || HasExtension(original, ".zpk");
    if (!leave) {
        bool skipped = false;
        if (const std::uint32_t s = EncryptAttachmentStream(data.get(), size, use, flags, skipped); s != code::Ok) {
            (void)attach->SaveChanges(0);
            return s;
        }
        // Content that already was an encrypted file keeps its names, so it does not get a second
        // ".zxp".
        encrypted = !skipped;
    }
    std::string newShort = *shortName;
    std::string newLong = original;
    if (encrypted) {
        // The short name swaps its extension while the long name keeps it: a long name
        // "Report.doc" becomes "Report.doc.zxp". A short name "README" strips to nothing, which
        // the next test catches, and ends as "README.zxp".
        newShort = StripExtension(newShort, "") + ".zxp";
        if (newShort == ".zxp") // a name without a dot keeps its whole text
            newShort = *shortName + ".zxp";
        newLong += ".zxp";
    }
    // A negative position is how MAPI marks an attachment that is not drawn in the text, so it is
    // kept. Others take the new position counted from the end of the block.
    const std::int32_t newPosition = *rendering >= 0 ? static_cast<std::int32_t>(position) : *rendering;
    std::vector<SPropValue> values{{mail::PR_ATTACH_METHOD, *method},
                                   {mail::PR_RENDERING_POSITION, newPosition},
                                   {mail::PR_ATTACH_FILENAME_W, newShort},
                                   {mail::PR_ATTACH_LONG_FILENAME_W, newLong},
                                   {mail::PR_DISPLAY_NAME_W, newLong}};
    // The tag is written back only when the attachment had one; it goes in right after the method.
    if (const SPropValue* tag = find(props, mail::PR_ATTACH_TAG);
        tag != nullptr && mail::propType(tag->ulPropTag) == mail::PT_BINARY)
        values.insert(values.begin() + 1, *tag);
    if (!succeeded(attach->SetProps(values)))
        return code::Failed;
    // Commits the attachment into its parent message only. The change becomes permanent when the
    // message itself is saved.
    return succeeded(attach->SaveChanges(0)) ? code::Ok : code::Failed;
}

} // namespace

std::uint32_t EncryptStoredMessage(WindowHandle owner, MapiMessage* message, bool encryptBody, bool encryptAttachments,
                                   bool changeSubject, bool forceViewer, const KeyUseRecord* use, std::uint32_t flags)
{
    if (message == nullptr)
        return code::NoMessage;
    // With the body left alone there is no new block to place attachments behind, so positions
    // count from 0.
    if (!encryptBody)
        return EncryptMessageAttachments(owner, message, 0, encryptAttachments, use, flags);

    WipedString<char16_t> body;
    {
        ComPtr<IStream> stream;
        const mail::HRESULT opened = message->OpenProperty(mail::PR_BODY_W, mail::mapi::IID_IStream, 0, stream.put());
        if (opened == mail::MAPI_E_NOT_FOUND) {
            // No plain text at all: an empty message, unless it has an HTML body that would leave
            // in the clear.
            std::vector<SPropValue> html;
            (void)message->GetProps({mail::PR_HTML}, html);
            if (!html.empty() && mail::propType(html[0].ulPropTag) == mail::PT_BINARY)
                return code::BodyOpenFailed;
        } else if (!succeeded(opened)) {
            return code::BodyOpenFailed;
        } else {
            std::uint64_t size = 0;
            if (!succeeded(stream->Stat(&size)))
                return code::StreamFailed;
            // A blank stream is not read at all. `body` then stays empty and is handled below like
            // a missing body.
            if (size > 0 && !IsStreamBlank(stream.get()) && !succeeded(ReadStreamWideText(stream.get(), body.text)))
                return code::StreamFailed;
        }
    }
    // A blank body is not encoded, so attachments are numbered from 0. NothingToEncrypt is a
    // status of its own so that the embedded-message caller can accept it.
    if (body.text.empty() || IsAllSpacesW(body.text)) {
        if (encryptAttachments)
            return EncryptMessageAttachments(owner, message, 0, true, use, flags);
        return code::NothingToEncrypt;
    }

    // The real subject moves into the text before encoding, so it travels encrypted while the
    // visible subject becomes a fixed text. Subject "Plan" with body "Hi" encodes as the prefix,
    // "Plan", an empty line and "Hi". An empty subject is left alone.
    if (changeSubject) {
        std::vector<SPropValue> subject;
        (void)message->GetProps({mail::PR_SUBJECT_W}, subject);
        const std::string* old = textOf(subject, mail::PR_SUBJECT_W);
        if (old != nullptr && !old->empty()) {
            const std::u16string prefix = LoadTextW(str::SubjectPrefix) + platform::toUtf16Lossy(*old) + u"\r\n\r\n";
            body.text.insert(0, prefix);
            if (!succeeded(
                    message->SetProps({{mail::PR_SUBJECT_W, platform::toUtf8Lossy(LoadTextW(str::EncryptedSubject))}})))
                return code::Failed;
        }
    }

    WipedString<char> plain;
    if (const std::uint32_t s = WideToUtf8(body.text, plain.text); s != code::Ok)
        return s;
    std::string armour;
    // No body property has been changed up to here, so a failed conversion or encoding leaves the
    // stored body as it was.
    if (const std::uint32_t s = EncodeBlock(plain.text, forceViewer, use, flags, armour); s != code::Ok)
        return s;

    (void)message->DeleteProps({mail::PR_BODY_HTML_A});
    {
        ComPtr<IStream> html;
        if (!succeeded(message->OpenProperty(mail::PR_HTML, mail::mapi::IID_IStream,
                                             mail::mapi::MAPI_CREATE | mail::mapi::MAPI_MODIFY, html.put())))
            return code::BodyOpenFailed;
        if (!WriteHtmlBody(html.get(), armour))
            return code::StreamFailed;
    }
    // The plain body carries the block too: no representation of the message keeps its plaintext.
    if (!succeeded(message->SetProps({{mail::PR_BODY_W, armour}})))
        return code::StreamFailed;
    (void)message->SetProps({{mail::PR_INTERNET_CPID, std::int32_t{65001}}});
    // The block's length becomes the base for rendering positions, which puts attachments behind
    // the text. With a block of 1200 characters, the drawn attachments in rows 0 and 1 get
    // positions 1200 and 1201.
    return EncryptMessageAttachments(owner, message, static_cast<std::uint32_t>(armour.size()), encryptAttachments, use,
                                     flags);
}

std::uint32_t EncryptMessageAttachments(WindowHandle owner, MapiMessage* message, std::uint32_t positionBase,
                                        bool encryptAttachments, const KeyUseRecord* use, std::uint32_t flags)
{
    if (message == nullptr)
        return code::NoMessage;
    std::vector<std::vector<SPropValue>> rows;
    if (!succeeded(message->GetAttachmentTable(rows)))
        return code::Failed;
    // One key for every attachment and embedded message: the caller's, else the attachment choice,
    // so that each header names the key its content was encrypted with.
    const KeyUseRecord record = use != nullptr ? *use : KeyUseFromChoice(state().attachmentKey, state().tokenSerial);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Attachments are opened by the number in their row, not by the loop index, because MAPI
        // numbers need not be consecutive.
        const auto number = numberOf(rows[i], mail::PR_ATTACH_NUM);
        if (!number)
            return code::Failed;
        ComPtr<MapiAttach> attach;
        if (!succeeded(message->OpenAttach(static_cast<std::uint32_t>(*number), attach.put())))
            return code::Failed;
        std::vector<SPropValue> props;
        (void)attach->GetProps({mail::PR_ATTACH_METHOD, mail::PR_ATTACH_TAG, mail::PR_RENDERING_POSITION,
                                mail::PR_ATTACH_FILENAME_W, mail::PR_ATTACH_LONG_FILENAME_W, mail::PR_DISPLAY_NAME_W},
                               props);
        // An attachment with no readable method, or with a method other than the two below, is
        // passed over unchanged and `status` stays Ok.
        const auto method = numberOf(props, mail::PR_ATTACH_METHOD);
        std::uint32_t status = code::Ok;
        if (method == static_cast<std::int32_t>(mail::ATTACH_BY_VALUE)) {
            status = encryptByValue(attach.get(), props, positionBase + static_cast<std::uint32_t>(i),
                                    encryptAttachments, record, flags);
        } else if (method == static_cast<std::int32_t>(mail::ATTACH_EMBEDDED_MSG)) {
            ComPtr<MapiMessage> embedded;
            if (!succeeded(attach->OpenEmbeddedMessage(mail::mapi::MAPI_MODIFY, embedded.put())))
                return code::Failed;
            // Asks for the body only, without subject change or viewer flag, and hands down the
            // same record so that nested messages use one key. Messages embedded further down are
            // reached through the attachment walk at the end of that call.
            status = EncryptStoredMessage(owner, embedded.get(), true, false, false, false, &record, flags);
            // An embedded message without text has nothing to hide in its body.
            if (status == code::NothingToEncrypt)
                status = code::Ok;
            // The embedded message has to be saved before the attachment that holds it; otherwise
            // the attachment would be committed without the encrypted body.
            if (status == code::Ok && (!succeeded(embedded->SaveChanges(mail::mapi::KEEP_OPEN_READWRITE)) ||
                                       !succeeded(attach->SaveChanges(0))))
                status = code::Failed;
        }
        if (status != code::Ok)
            return status;
    }
    return code::Ok;
}

std::uint32_t EncryptAttachmentStream(IStream* stream, std::uint64_t size, const KeyUseRecord& use, std::uint32_t flags,
                                      bool& skipped)
{
    skipped = false;
    // WriteEncryptedFile works from file to file, so the content makes a round trip: stream to
    // source file, source to target, target back to stream.
    const auto source = MakeTempFileName();
    if (!source)
        return code::ReaderOpen;
    // The source file is deleted even after a failed copy, because it may already hold part of the
    // plaintext.
    if (!StreamToFile(stream, size, *source)) {
        DeleteTempFileW(*source);
        return code::ReaderOpen;
    }
    // Content that already is an encrypted file is not wrapped a second time.
    if (HasEncryptedFileSignature(*source)) {
        DeleteTempFileW(*source);
        skipped = true;
        return code::Ok;
    }
    const auto target = MakeTempFileName();
    if (!target) {
        DeleteTempFileW(*source);
        return code::ReaderOpen;
    }
    // These header fields come from the shared attachment choice even when `use` was given by the
    // caller, so that choice must still be filled when this runs.
    const KeyChoice& choice = state().attachmentKey;
    std::uint32_t status =
        WriteEncryptedFile(*source, *target, choice.tokenId(), choice.keyRef(),
                           static_cast<std::uint16_t>(choice.slot()), choice.passwordHash(), flags, &use);
    // The stream is rewritten only once the encrypted file is complete, so a failed encryption
    // leaves the attachment's content as it was.
    if (status == code::Ok && !FileToStream(*target, stream))
        status = code::StreamFailed;
    // Both files go on success and on failure alike; the source holds the attachment in plaintext.
    DeleteTempFileW(*source);
    DeleteTempFileW(*target);
    return status;
}

} // namespace zxp::exch
