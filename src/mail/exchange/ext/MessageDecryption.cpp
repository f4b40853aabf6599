/*
 * Turns armoured message text into plain text, taken either from a stored message's plain body or
 * from an open editor window. Both routes run alike: the wide text becomes UTF-8, DecodeText
 * decrypts it into a SecureBuffer, and the result is converted for its destination. The stored
 * route writes that into the message and saves it, another only hands it to the caller, and the
 * editor routes put it back into the window or pass it to the viewer. Decrypted text is held in
 * wiping buffers along the way, and a failed conversion ends the work before the destination is
 * written.
 */
#include "mail/exchange/ext/MessageDecryption.h"

#include "base/ByteOrder.h"
#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchText.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/exchange/ext/ReadWatch.h"
#include "platform/SecureBuffer.h"

#include <variant>

namespace zxp::exch {

namespace code = codes::exchange;
using mail::succeeded;
using mail::mapi::SPropValue;
using mail::om::ComPtr;

namespace {

// The plain body as UTF-8, and its decoding.
std::uint32_t decodeBody(MapiMessage* message, const KeyUseRecord* use, bool takePartial, SecureBuffer& plain)
{
    WipedString<char16_t> body;
    {
        // The inner scope releases this stream before decoding starts, so the body is no longer
        // held open when DecryptStoredMessage opens a body property for writing.
        ComPtr<mail::mapi::IStream> stream;
        if (!succeeded(message->OpenProperty(mail::PR_BODY_W, mail::mapi::IID_IStream, 0, stream.put())))
            return code::BodyOpenFailed;
        if (ReadStreamWideText(stream.get(), body.text) != mail::S_OK)
            return code::StreamFailed;
    }
    WipedString<char> utf8;
    if (const std::uint32_t s = WideToUtf8(body.text, utf8.text); s != code::Ok)
        return s;
    return DecodeText(nullptr, utf8.text, false, use, takePartial, plain);
}

} // namespace

std::uint32_t DecryptStoredMessage(MapiMessage* message, ReadWatch* watch, const KeyUseRecord* use, bool takePartial)
{
    if (message == nullptr)
        return code::NoMessage;
    std::vector<SPropValue> mask;
    (void)message->GetProps({mail::PR_STORE_SUPPORT_MASK}, mask);
    const auto* maskValue = mask.empty() ? nullptr : std::get_if<std::int32_t>(&mask[0].value);
    // A store that reports no support mask is treated as taking HTML. Only a mask that is present
    // with STORE_HTML_OK clear sends the text to the plain body instead.
    const bool html = maskValue == nullptr || (static_cast<std::uint32_t>(*maskValue) & mail::STORE_HTML_OK) != 0;

    // The snapshot has to be taken before the body is opened for writing, since it holds the
    // compressed RTF as stored. If it cannot be read or kept, the call ends here with the message
    // untouched.
    if (watch != nullptr) {
        ComPtr<mail::mapi::IStream> rtf;
        if (!succeeded(message->OpenProperty(mail::PR_RTF_COMPRESSED, mail::mapi::IID_IStream, 0, rtf.put())))
            return code::Failed;
        std::string snapshot;
        if (ReadStreamText(rtf.get(), snapshot) != mail::S_OK)
            return code::StreamFailed;
        if (watch->keepSnapshot(std::vector<std::uint8_t>(snapshot.begin(), snapshot.end())) != mail::S_OK)
            return code::Failed;
    }
    SecureBuffer plain;
    if (const std::uint32_t s = decodeBody(message, use, takePartial, plain); s != code::Ok)
        return s;
    WipedString<char> text;
    text.text.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
    // Gives up the decoded buffer as soon as its bytes are copied, so that two plaintext copies do
    // not stay until the function returns.
    plain = SecureBuffer();
    RemoveByte(text.text, '\0');
    WipedString<char> lines;
    lines.text = NormaliseLineEnds(text.text);

    // MAPI_CREATE lets the open succeed when the message does not have the chosen property yet,
    // such as a text-only message that is about to get its first HTML body.
    ComPtr<mail::mapi::IStream> target;
    if (!succeeded(message->OpenProperty(html ? mail::PR_HTML : mail::PR_BODY_W, mail::mapi::IID_IStream,
                                         mail::mapi::MAPI_CREATE | mail::mapi::MAPI_MODIFY, target.put())))
        return code::BodyOpenFailed;
    bool written = false;
    if (html) {
        written = WriteHtmlBody(target.get(), lines.text);
    } else {
        WipedString<char16_t> wide;
        if (const std::uint32_t s = Utf8ToWide(lines.text, wide.text); s != code::Ok)
            return s;
        written = RewriteStreamWide(target.get(), wide.text);
    }
    if (!written)
        return code::StreamFailed;
    (void)message->SetProps({{mail::PR_INTERNET_CPID, std::int32_t{65001}}});
    // Synchronising comes before saving, so a failure here returns without SaveChanges having been
    // called for the new text.
    if (!succeeded(message->Sync(html ? mail::mapi::RTF_SYNC_RTF_CHANGED : mail::mapi::RTF_SYNC_BODY_CHANGED, nullptr)))
        return code::StreamFailed;
    // The message stays open for writing because callers go on using it; readMessage, for one, may
    // save it again.
    return succeeded(message->SaveChanges(mail::mapi::KEEP_OPEN_READWRITE)) ? code::Ok : code::StreamFailed;
}

namespace {

// The window's text: the item's Body for the HTML and Word editors (`viaItem`), else the editor's.
std::optional<std::u16string> editorText(mail::MessageEditor* editor, bool viaItem, mail::om::_MailItem* item)
{
    // A missing item gives no value rather than an empty text, so callers can report an unreadable
    // editor apart from an empty one.
    if (viaItem)
        return item != nullptr ? std::optional(item->Body()) : std::nullopt;
    return StreamOutEditor(editor, false, false);
}

} // namespace

std::uint32_t DecryptEditorText(WindowHandle owner, mail::MessageEditor* editor, const EditorWindowInfo& info,
                                mail::om::_MailItem* item, bool markModified)
{
    const bool viaItem = info.isWord != 0 || info.isHtml != 0;
    WipedString<char16_t> text;
    if (auto got = editorText(editor, viaItem, item))
        text.text = std::move(*got);
    else if (viaItem)
        return code::EditorTextUnreadable;
    if (text.text.empty())
        return code::NoArmouredBody;
    WipedString<char> utf8;
    if (const std::uint32_t s = WideToUtf8(text.text, utf8.text); s != code::Ok)
        return s;
    SecureBuffer plain;
    // The status is not returned at once, because ViewerRequired also comes with text that has to
    // be converted and shown.
    const std::uint32_t status = DecodeText(owner, utf8.text, false, nullptr, false, plain);
    WipedString<char16_t> back;
    if (const std::uint32_t s =
            Utf8ToWide(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), back.text);
        s != code::Ok)
        return s;
    if (status == code::Ok) {
        // `item` cannot be null here: with `viaItem` set, a null item has already led to
        // EditorTextUnreadable.
        if (viaItem)
            (void)item->put_Body(back.text);
        else
            (void)StreamInEditor(editor, back.text, false, false, markModified);
    } else if (status == code::ViewerRequired) {
        // ViewerRequired is still returned after the viewer has shown the text, which tells the
        // caller that the window's own text was not replaced.
        if (services().showViewer(owner, back.text) == -1)
            return code::ViewerFailed;
    }
    return status;
}

std::uint32_t DecryptEditorTextForReply(WindowHandle owner, mail::MessageEditor* editor, bool takePartial,
                                        const EditorWindowInfo& info, mail::om::_MailItem* item, MessageKeyRef* key)
{
    const bool viaItem = info.isWord != 0;
    WipedString<char16_t> text;
    if (auto got = editorText(editor, viaItem, item)) {
        text.text = std::move(*got);
    } else if (viaItem) {
        // Said once; the caller is told it failed, so that nothing goes on as if it had worked.
        services().inform(owner, LoadTextW(str::BodyUnreadable), true);
        return code::BodyNotAccessible;
    }
    if (text.text.empty())
        return code::NoArmouredBody;
    WipedString<char> utf8;
    if (const std::uint32_t s = WideToUtf8(text.text, utf8.text); s != code::Ok)
        return s;
    std::vector<std::uint8_t> field;
    // The key reference is optional: `key` is left alone unless the field has exactly the expected
    // size. It is copied before decryption, so the caller has it even when a later step fails.
    if (key != nullptr && ReadArmouredHeaderField(utf8.text, 128, field) == code::Ok &&
        field.size() == MessageKeyRef::kSize)
        std::copy(field.begin(), field.end(), key->bytes.begin());
    if (const std::uint32_t s = ReadArmouredHeaderField(utf8.text, 8, field); s != code::Ok)
        return s;
    // Bit 0 of the little-endian flags means viewer only. Bytes 01 00 00 00 load as 1 and stop
    // here, before anything is decrypted; 02 00 00 00 load as 2 and go on.
    if (field.size() >= 4 && (loadLe32(field.data()) & 1) != 0)
        return code::ViewerRequired;
    SecureBuffer plain;
    if (const std::uint32_t s = DecodeText(owner, utf8.text, takePartial, nullptr, false, plain); s != code::Ok)
        return s;
    WipedString<char16_t> back;
    if (const std::uint32_t s =
            Utf8ToWide(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), back.text);
        s != code::Ok)
        return s;
    if (viaItem)
        (void)item->put_Body(back.text);
    else
        (void)StreamInEditor(editor, back.text, false, false, false);
    return code::Ok;
}

std::uint32_t DecryptBodyToText(MapiMessage* message, std::u16string& out, const KeyUseRecord* use, bool takePartial)
{
    if (message == nullptr)
        return code::NoMessage;
    SecureBuffer plain;
    if (const std::uint32_t s = decodeBody(message, use, takePartial, plain); s != code::Ok)
        return s;
    // `out` is first touched here, so a failed read or decryption leaves the caller's string as it
    // was.
    return Utf8ToWide(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), out);
}

} // namespace zxp::exch
