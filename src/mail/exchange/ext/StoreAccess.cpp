/*
 * Turns the extension's requests into calls on the host's MAPI store and its object model. A
 * message is reached by its window or by an entry id in hexadecimal text: the draft search turns
 * that text into bytes for the store, while the object model takes it widened to UTF-16.
 * Interfaces sit in ComPtr holders, so an early return releases what was already obtained. Failure
 * comes back as false, an empty pointer or a status code, and it is left to the caller to tell the
 * user.
 */
#include "mail/exchange/ext/StoreAccess.h"

#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/host/MaildirName.h"
#include "mail/host/PropertyHeader.h"
#include "platform/text/Text.h"

#include <QPrinter>
#include <QTextDocument>

namespace zxp::exch {

namespace code = codes::exchange;
using mail::S_OK;
using mail::succeeded;
using mail::om::ComPtr;

bool FindDraftsFolderId(MapiSession* session, std::vector<std::uint8_t>& folderId)
{
    if (session == nullptr)
        return false;
    folderId = session->draftsFolderId();
    return !folderId.empty();
}

// The meaning of the result depends on `remove`. Without it the answer is 1 or 0, so hexadecimal
// text that cannot be read counts as not found; with it the same text gives NoMemory.
std::uint32_t FindOrDeleteDraft(MapiSession* session, bool remove, std::string_view entryIdHex)
{
    const auto wanted = mail::binFromHex(entryIdHex);
    if (!wanted)
        return remove ? code::NoMemory : 0;
    std::vector<std::uint8_t> drafts;
    std::vector<std::vector<std::uint8_t>> ids;
    if (!FindDraftsFolderId(session, drafts) || session->GetContents(drafts, ids) != S_OK)
        return 0;
    for (const auto& id : ids) {
        // Ids are compared through the session and not byte by byte here. The first match ends the
        // search, whichever way its deletion goes.
        if (!MapiSession::CompareEntryIDs(id, *wanted))
            continue;
        if (!remove)
            return 1;
        return session->DeleteMessage(id) == S_OK ? code::Ok : code::Failed;
    }
    return remove ? code::DraftNotFound : 0;
}

bool AttachBlob(MapiMessage* message, std::uint32_t& number, const std::string& fileName,
                std::span<const std::uint8_t> data)
{
    ComPtr<mail::mapi::MapiAttach> attach;
    // Method 1 is MAPI's attachment by value, so the bytes live in the message itself. Rendering
    // position -1 gives it no place in the body text.
    if (message == nullptr || !succeeded(message->CreateAttach(attach.put())) ||
        !succeeded(attach->SetProps({{mail::PR_ATTACH_METHOD, std::int32_t{1}},
                                     {mail::PR_RENDERING_POSITION, std::int32_t{-1}},
                                     {mail::PR_ATTACH_FILENAME_W, fileName},
                                     {mail::PR_ATTACH_LONG_FILENAME_W, fileName}})))
        return false;
    ComPtr<mail::mapi::IStream> stream;
    // The order matters: the bytes go into the stream before the attachment is saved. The message
    // itself is not saved here, which stays with the caller.
    if (!succeeded(attach->OpenProperty(mail::PR_ATTACH_DATA_BIN, mail::mapi::IID_IStream,
                                        mail::mapi::MAPI_CREATE | mail::mapi::MAPI_MODIFY, stream.put())) ||
        !RewriteStream(stream.get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size())) ||
        !succeeded(attach->SaveChanges(mail::mapi::KEEP_OPEN_READWRITE)))
        return false;
    std::vector<mail::mapi::SPropValue> values;
    (void)attach->GetProps({mail::PR_ATTACH_NUM}, values);
    // A missing number, or one of another type, gives 0 and still counts as success, because the
    // attachment is already saved.
    const auto* n = values.empty() ? nullptr : std::get_if<std::int32_t>(&values[0].value);
    number = n != nullptr ? static_cast<std::uint32_t>(*n) : 0;
    return true;
}

bool SetStoredParamsFlag(MapiMessage* message, std::string_view name, std::int32_t value)
{
    // A named property has no fixed tag, so the tag is resolved against this message before the
    // value can be set.
    const auto tag =
        NamedPropertyTag(message, mail::namedKey(mail::PS_EXTENSION_PROPERTIES, name), mail::PT_LONG, true);
    return tag && succeeded(message->SetProps({{*tag, value}}));
}

bool IsOutlookHost(mail::exchext::IExchExtCallback* callback)
{
    ComPtr<MapiSession> session;
    return callback != nullptr && callback->GetSession(session.put()) == S_OK && session &&
           session->application() != nullptr;
}

ComPtr<mail::om::_MailItem> GetCurrentItem(mail::exchext::IExchExtCallback* callback)
{
    ComPtr<mail::exchext::IOutlookExtCallback> outlook;
    ComPtr<mail::om::_MailItem> item;
    if (callback == nullptr ||
        callback->QueryInterface(mail::exchext::IID_IOutlookExtCallback, outlook.putVoid()) != S_OK || !outlook ||
        outlook->GetObject(item.put()) != S_OK)
        return {};
    return item;
}

namespace {

ComPtr<mail::om::_MailItem> itemById(MapiSession* session, std::string_view entryIdHex)
{
    ComPtr<mail::om::_MailItem> item;
    if (session == nullptr ||
        session->application()->GetItemFromID(platform::toUtf16Lossy(entryIdHex), item.put()) != S_OK)
        return {};
    return item;
}

// Headers and text come from the message, so markup in them must print as typed: a subject of a<b
// goes in as a&lt;b.
QString htmlEscaped(const std::u16string& text)
{
    return QString::fromStdU16String(text).toHtmlEscaped();
}

} // namespace

bool DisplayItemById(MapiSession* session, std::string_view entryIdHex)
{
    ComPtr<mail::om::_MailItem> item = itemById(session, entryIdHex);
    return item && item->Display() == S_OK;
}

// All four values go in through one arg() call, so a %1 inside a subject is not substituted again.
bool PrintDecryptedCopy(MapiSession* session, std::string_view entryIdHex, std::u16string_view text, QPrinter* printer)
{
    ComPtr<mail::om::_MailItem> item = itemById(session, entryIdHex);
    if (!item)
        return false;
    // The copy is a document in memory, printed and dropped: no decrypted message is ever saved.
    QString html = QStringLiteral("<p><b>From:</b> %1<br><b>To:</b> %2<br><b>Subject:</b> %3</p><pre>%4</pre>")
                       .arg(htmlEscaped(item->SenderEmailAddress()), htmlEscaped(item->To()),
                            htmlEscaped(item->Subject()), htmlEscaped(std::u16string(text)));
    QTextDocument document;
    document.setHtml(html);
    // Overwrites this string's plain text once the document has taken it in; the document holds
    // its own until it is destroyed at return.
    html.fill(QChar(u' '));
    QPrinter fallback;
    QPrinter& target = printer != nullptr ? *printer : fallback;
    // An unusable printer, the default one included, ends here with false before anything is
    // printed.
    if (!target.isValid())
        return false;
    document.print(&target);
    return true;
}

} // namespace zxp::exch
