/*
 * Implements a mail item as a message in memory plus an optional reference to its file in the
 * Maildir store. The property, body and attachment setters change the message alone; store writes
 * it to disk and marks it saved. An item without a reference has never been filed, and its first
 * save creates a draft. Sending runs from Send through the application's RunSendEvents, which
 * calls back into RaiseSend, and then to transmit, which files the sent copy and points the item
 * at it. Sinks can cancel writing, closing, sending and opening, and a cancelled step returns
 * E_ABORT before its work is done.
 */
#include "mail/host/om/HostMailItem.h"

#include "mail/host/HtmlText.h"
#include "mail/host/MaildirName.h"
#include "mail/host/Transport.h"
#include "mail/host/om/HostApplication.h"
#include "platform/SecureBuffer.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"

namespace zxp::mail::om {
namespace {

// The object model's text: UTF-16 with CR LF line ends.
std::u16string toModelText(std::string_view utf8)
{
    std::string crlf;
    crlf.reserve(utf8.size());
    // Adds a CR only before an LF that lacks one: "a\nb" becomes "a\r\nb", while "a\r\nb" passes
    // through unchanged. An LF at the very start has no character before it and gets a CR too.
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r'))
            crlf += '\r';
        crlf += utf8[i];
    }
    return platform::toUtf16Lossy(crlf);
}

std::string fromModelText(const std::u16string& text)
{
    return platform::toUtf8Lossy(text);
}

} // namespace

HostMailItem::HostMailItem(HostApplication* application, std::unique_ptr<MimeMessage> message,
                           std::optional<MessageRef> ref, FileIdentity identity, bool readOnly)
    : m_application(application), m_message(std::move(message)), m_ref(std::move(ref)), m_identity(identity),
      m_readOnly(readOnly)
{
    // The item uses the application in events, storing and sending, so it holds a reference until
    // its destructor ends.
    m_application->AddRef();
}

HostMailItem::~HostMailItem()
{
    // Release must come last, because it may destroy the application that the two steps before it
    // still use. The active item is a bare pointer there and has to be cleared before this object
    // is gone.
    unload();
    m_application->clearActiveItem(this);
    m_application->Release();
}

void HostMailItem::unload()
{
    if (m_unloaded)
        return;
    // Both Close and the destructor come here, and the flag keeps Unload to one raise per item. It
    // is set before the sinks run, so a sink that closes the item again does not raise a second
    // Unload.
    m_unloaded = true;
    raise([](ItemEvents* sink) { sink->Unload(); });
}

template <typename Fn> void HostMailItem::raise(Fn&& fn)
{
    // A sink may advise or unadvise while it runs, which would disturb a walk over m_sinks itself.
    const auto sinks = m_sinks;
    for (const auto& [cookie, sink] : sinks)
        fn(sink);
}

HRESULT HostMailItem::QueryInterface(const Guid& iid, void** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID__MailItem)
        return E_NOINTERFACE;
    AddRef();
    *out = static_cast<_MailItem*>(this);
    return S_OK;
}

std::u16string HostMailItem::EntryID()
{
    return m_ref ? platform::toUtf16Lossy(hexFromBin(m_ref->entryId())) : std::u16string();
}

std::u16string HostMailItem::Subject()
{
    return platform::toUtf16Lossy(m_message->subject());
}

HRESULT HostMailItem::put_Subject(const std::u16string& value)
{
    m_message->setSubject(fromModelText(value));
    return S_OK;
}

std::u16string HostMailItem::Body()
{
    return toModelText(m_message->plainBody().value_or(std::string()));
}

HRESULT HostMailItem::put_Body(const std::u16string& value)
{
    // Outlook keeps the HTML form of an HTML item and derives its text; here a new plain body
    // replaces every representation, so no earlier text can stay beside it.
    m_message->setPlainBody(fromModelText(value));
    return S_OK;
}

std::u16string HostMailItem::HTMLBody()
{
    return platform::toUtf16Lossy(m_message->htmlBody().value_or(std::string()));
}

HRESULT HostMailItem::put_HTMLBody(const std::u16string& value)
{
    m_message->setHtmlBody(fromModelText(value));
    return S_OK;
}

HRESULT HostMailItem::putHtmlBodyWithText(const std::u16string& html, const std::u16string& text)
{
    WipedString<char> plain;
    plain.text = fromModelText(text);
    m_message->setHtmlBody(fromModelText(html), std::string_view(plain.text));
    return S_OK;
}

OlBodyFormat HostMailItem::BodyFormat()
{
    switch (m_message->bodyFormat()) {
    case mail::BodyFormat::Html:
        return olFormatHTML;
    case mail::BodyFormat::Plain:
        return olFormatPlain;
    default:
        return olFormatPlain; // an item without text is a plain item to be
    }
}

HRESULT HostMailItem::put_BodyFormat(OlBodyFormat value)
{
    if (value == olFormatPlain) {
        // Reporting a plain format is not enough to stop here: if an HTML body is still present,
        // the code goes on to replace it with the plain text.
        if (m_message->bodyFormat() == mail::BodyFormat::Plain && !m_message->htmlBody())
            return S_OK;
        // The text the sender's client wrote beside the HTML is the message's own plain form; without
        // one the text is taken from the HTML, so that switching never leaves the item without it.
        WipedString<char> plain;
        if (auto alternative = m_message->plainBody()) {
            plain.text = std::move(*alternative);
        } else if (auto html = m_message->htmlBody()) {
            plain.text = htmlToText(*html);
            // Without this the local copy of the HTML would be freed with the message text still
            // in it.
            secureWipe(html->data(), html->size());
        }
        m_message->setPlainBody(plain.text);
        return S_OK;
    }
    if (value == olFormatHTML) {
        if (m_message->bodyFormat() == mail::BodyFormat::Html)
            return S_OK;
        // The pre element keeps the spaces and line breaks of the plain text. Escaping one
        // character at a time means no replacement is escaped twice: 1<2 becomes 1&lt;2. The
        // unescaped text goes along to setHtmlBody, so the item keeps its plain form.
        std::string html = "<html><body><pre>";
        for (const char c : m_message->plainBody().value_or(std::string())) {
            switch (c) {
            case '<':
                html += "&lt;";
                break;
            case '>':
                html += "&gt;";
                break;
            case '&':
                html += "&amp;";
                break;
            default:
                html += c;
            }
        }
        html += "</pre></body></html>\n";
        const std::string plain = m_message->plainBody().value_or(std::string());
        m_message->setHtmlBody(html, std::string_view(plain));
        return S_OK;
    }
    return MAPI_E_NO_SUPPORT;
}

std::u16string HostMailItem::To()
{
    return platform::toUtf16Lossy(MimeMessage::formatAddressText(m_message->addresses(AddressField::To)));
}

std::u16string HostMailItem::CC()
{
    return platform::toUtf16Lossy(MimeMessage::formatAddressText(m_message->addresses(AddressField::Cc)));
}

std::u16string HostMailItem::BCC()
{
    return platform::toUtf16Lossy(MimeMessage::formatAddressText(m_message->addresses(AddressField::Bcc)));
}

HRESULT HostMailItem::putAddresses(AddressField field, const std::u16string& value)
{
    const auto list = MimeMessage::parseAddressText(fromModelText(value));
    // Text that does not parse leaves the field's present addresses untouched.
    if (!list)
        return MAPI_E_INVALID_PARAMETER;
    return m_message->setAddresses(field, *list);
}

HRESULT HostMailItem::put_To(const std::u16string& value)
{
    return putAddresses(AddressField::To, value);
}

HRESULT HostMailItem::put_CC(const std::u16string& value)
{
    return putAddresses(AddressField::Cc, value);
}

HRESULT HostMailItem::put_BCC(const std::u16string& value)
{
    return putAddresses(AddressField::Bcc, value);
}

std::u16string HostMailItem::SenderName()
{
    const auto from = m_message->addresses(AddressField::From);
    return from.empty() ? std::u16string() : platform::toUtf16Lossy(from[0].name);
}

std::u16string HostMailItem::SenderEmailAddress()
{
    const auto from = m_message->addresses(AddressField::From);
    return from.empty() ? std::u16string() : platform::toUtf16Lossy(from[0].address);
}

bool HostMailItem::Sent()
{
    if (!m_ref)
        return false;
    // Both tests must pass: a message outside the drafts folder that carries the Maildir draft
    // flag D is still unsent, and so is one inside that folder without the flag. Received mail
    // therefore counts as sent.
    return m_ref->folder != m_application->settings().draftsFolder && !hasFlag(m_ref->flags, 'D');
}

bool HostMailItem::Saved()
{
    // A new item is unsaved even when nothing in it has been changed, because it has no file yet.
    return m_ref.has_value() && !m_message->modified();
}

HRESULT HostMailItem::GetUserProperty(const std::u16string& name, PropertyData& value)
{
    // User properties are looked up by name under PS_PUBLIC_STRINGS. SetUserProperty and
    // DeleteUserProperty build the same key, and all three must agree for a property to be found
    // again.
    const Property* p = m_message->properties().find(namedKey(PS_PUBLIC_STRINGS, fromModelText(name)));
    if (p == nullptr)
        return MAPI_E_NOT_FOUND;
    value = p->value;
    return S_OK;
}

HRESULT HostMailItem::SetUserProperty(const std::u16string& name, OlUserPropertyType type, const PropertyData& value)
{
    std::uint16_t propType = 0;
    switch (type) {
    case olYesNo:
        propType = PT_BOOLEAN;
        break;
    case olNumber:
        propType = PT_LONG;
        break;
    case olText:
        propType = PT_UNICODE;
        break;
    default:
        return MAPI_E_NO_SUPPORT;
    }
    const std::string key = fromModelText(name);
    if (key.empty())
        return MAPI_E_INVALID_PARAMETER;
    Property p{namedKey(PS_PUBLIC_STRINGS, key), propType, value};
    // Formatting serves as the type check, and it runs before the message is touched, so a refused
    // value leaves any earlier property of that name in place.
    if (formatPropertyHeader(p).empty())
        return MAPI_E_INVALID_PARAMETER; // the value is not of the type
    m_message->setProperty(std::move(p));
    return S_OK;
}

HRESULT HostMailItem::DeleteUserProperty(const std::u16string& name)
{
    return m_message->removeProperty(namedKey(PS_PUBLIC_STRINGS, fromModelText(name))) ? S_OK : MAPI_E_NOT_FOUND;
}

std::int32_t HostMailItem::AttachmentCount()
{
    return static_cast<std::int32_t>(m_message->attachments().size());
}

HRESULT HostMailItem::GetAttachment(std::int32_t index, AttachmentDetails& out)
{
    const auto list = m_message->attachments();
    // Callers count attachments from 1 and the message counts from 0. With two attachments, index
    // 2 reads list[1], while 0 and 3 give MAPI_E_NOT_FOUND.
    if (index < 1 || static_cast<std::size_t>(index) > list.size())
        return MAPI_E_NOT_FOUND;
    const AttachmentInfo& info = list[static_cast<std::size_t>(index) - 1];
    out.fileName = platform::toUtf16Lossy(info.fileName);
    out.displayName = out.fileName;
    out.type = static_cast<std::int32_t>(info.method);
    std::size_t size = 0;
    // A size that cannot be found is not an error; out.size then keeps the value the caller passed
    // in.
    if (m_message->attachmentSize(static_cast<std::size_t>(index) - 1, size) == S_OK)
        out.size = static_cast<std::int64_t>(size);
    return S_OK;
}

HRESULT HostMailItem::SaveAttachmentAsFile(std::int32_t index, const std::filesystem::path& path)
{
    return saveAttachment(index, path, true);
}

HRESULT HostMailItem::SaveAttachmentAsWorkingCopy(std::int32_t index, const std::filesystem::path& path)
{
    return saveAttachment(index, path, false);
}

HRESULT HostMailItem::saveAttachment(std::int32_t index, const std::filesystem::path& path, bool sync)
{
    if (index < 1 || static_cast<std::size_t>(index) > m_message->attachments().size())
        return MAPI_E_NOT_FOUND;
    // Decoded straight into the file, which is renamed into place: a symbolic link standing at the
    // path is replaced, never written through.
    AtomicFileWriter::Options options;
    options.sync = sync;
    AtomicFileWriter file;
    if (file.open(path, options))
        return MAPI_E_DISK_ERROR;
    // Leaving here skips commit, so a partly decoded attachment is not renamed into place.
    if (const HRESULT written = m_message->writeAttachment(static_cast<std::size_t>(index) - 1, file.fd());
        written != S_OK)
        return written;
    return file.commit() ? MAPI_E_DISK_ERROR : S_OK;
}

HRESULT HostMailItem::AddAttachment(const std::filesystem::path& source, const std::u16string& displayName)
{
    MessageBytes data;
    // Only an oversized file gets its own result; every other read error, such as a missing
    // permission, is reported as MAPI_E_NOT_FOUND.
    if (const std::error_code ec = MessageBytes::readFile(source, kMaxMessageBytes, data))
        return ec == std::errc::file_too_large ? MAPI_E_TOO_BIG : MAPI_E_NOT_FOUND;
    const std::string name = displayName.empty() ? source.filename().string() : fromModelText(displayName);
    m_message->addAttachmentBytes(name, "application/octet-stream", std::move(data));
    return S_OK;
}

HRESULT HostMailItem::RemoveAttachment(std::int32_t index)
{
    if (index < 1)
        return MAPI_E_NOT_FOUND;
    return m_message->removeAttachment(static_cast<std::size_t>(index) - 1);
}

HRESULT HostMailItem::Save()
{
    bool cancel = false;
    raise([&](ItemEvents* sink) {
        // raise cannot be stopped halfway, so this test passes over the sinks that follow the one
        // that cancelled. Close, RaiseSend and RaiseOpening use the same pattern.
        if (!cancel)
            sink->Write(cancel);
    });
    if (cancel)
        return E_ABORT;
    return store();
}

HRESULT HostMailItem::store()
{
    if (m_readOnly)
        return MAPI_E_NO_ACCESS;
    std::vector<std::uint8_t> bytes = m_message->serialize();
    if (bytes.empty())
        return MAPI_E_CORRUPT_DATA;
    const MaildirStore& store = m_application->store();
    HRESULT result = S_OK;
    if (m_ref) {
        // m_identity goes in as the file's last known identity and is also where the new one is
        // written, ready for the next save.
        result = store.save(*m_ref, bytes, m_identity, &m_identity);
    } else {
        MessageRef ref;
        // The first save files the item as a draft: in Maildir flags D means draft and S means
        // seen. The file is then loaded back to learn its identity, which later saves pass to the
        // store.
        result = store.create(m_application->settings().draftsFolder, bytes, "DS", ref);
        if (result == S_OK) {
            m_ref = ref;
            LoadedFile file;
            if (store.load(*m_ref, file) == S_OK)
                m_identity = file.identity;
        }
    }
    // Only a successful write clears the modified state, so after a failure Saved still returns
    // false and the save can be tried again.
    if (result == S_OK)
        m_message->markSaved(std::move(bytes));
    return result;
}

HRESULT HostMailItem::Close(OlInspectorClose mode)
{
    bool cancel = false;
    raise([&](ItemEvents* sink) {
        if (!cancel)
            sink->Close(cancel);
    });
    if (cancel)
        return E_ABORT;
    // The question is asked only when there are changes to lose. Its answer turns the mode into
    // olSave or olDiscard, so the code below has just those two cases to handle for a modified
    // item.
    if (mode == olPromptForSave && m_message->modified()) {
        switch (m_application->promptForSave(this)) {
        case SavePromptAnswer::Save:
            mode = olSave;
            break;
        case SavePromptAnswer::Discard:
            mode = olDiscard;
            break;
        case SavePromptAnswer::Cancel:
            return E_ABORT;
        }
    }
    if (mode == olSave && m_message->modified()) {
        // Going through Save raises Write as well, so a sink that let Close pass can still stop it
        // here. The item then stays open and Unload is not raised.
        if (const HRESULT saved = Save(); saved != S_OK)
            return saved;
    } else if (m_message->modified()) {
        // Dropped: the working copy goes back to what is stored.
        std::unique_ptr<MimeMessage> stored;
        // An item that was never filed has nothing to go back to. For a filed one, the message and
        // identity are replaced together, and only once the file has both loaded and parsed;
        // otherwise the edited message stays.
        if (m_ref) {
            LoadedFile file;
            if (m_application->store().load(*m_ref, file) == S_OK && MimeMessage::parse(file.bytes, stored) == S_OK) {
                m_message = std::move(stored);
                m_identity = file.identity;
            }
        }
    }
    m_application->clearActiveItem(this);
    unload();
    return S_OK;
}

HRESULT HostMailItem::Copy(_MailItem** out)
{
    if (out == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    // The clone carries no store reference, so the copy is a new unsaved item even when this one
    // is filed. ItemFromMessage raises ItemLoad for it.
    auto copy = m_message->clone();
    if (!copy)
        return MAPI_E_CORRUPT_DATA;
    return m_application->ItemFromMessage(std::move(copy), out);
}

HRESULT HostMailItem::Delete()
{
    if (!m_ref)
        return S_OK;
    const MaildirStore& store = m_application->store();
    const std::string& trash = m_application->settings().trashFolder;
    // Deleting takes two stages: an item elsewhere moves to the trash folder, and one already
    // there is removed for good. Sinks see the difference as an empty target folder, and a cancel
    // leaves the file where it is.
    const bool hard = m_ref->folder == trash;
    if (!m_application->RaiseBeforeItemMove(this, hard ? std::u16string() : platform::toUtf16Lossy(trash)))
        return E_ABORT;
    const HRESULT result = m_ref->folder == trash ? store.hardDelete(*m_ref) : store.move(*m_ref, trash);
    // A reference that does not name the trash folder after the move is dropped, and the item then
    // counts as unfiled.
    if (result == S_OK && m_ref->folder != trash)
        m_ref.reset();
    return result;
}

HRESULT HostMailItem::Move(const std::u16string& folder)
{
    if (!m_ref)
        return MAPI_E_NOT_FOUND;
    const std::string target = platform::toUtf8Lossy(folder);
    // The folder is checked before the sinks are asked, so they do not hear of a move to a folder
    // the store rejects.
    if (!m_application->store().folderPath(target))
        return MAPI_E_INVALID_PARAMETER;
    if (!m_application->RaiseBeforeItemMove(this, folder))
        return E_ABORT;
    return m_application->store().move(*m_ref, target);
}

bool HostMailItem::RaiseSend()
{
    bool cancel = false;
    raise([&](ItemEvents* sink) {
        if (!cancel)
            sink->Send(cancel);
    });
    return !cancel;
}

HRESULT HostMailItem::Send()
{
    if (!m_application->RunSendEvents(this))
        return E_ABORT;
    return transmit();
}

HRESULT HostMailItem::transmit()
{
    SendmailArgs args;
    args.recipients = m_message->recipients();
    SendOutcome outcome;
    const HRESULT sent = sendThrough(m_application->settings().sendmail, args, *m_message, outcome);
    // The report is recorded for failures too, before the early return, so the exit code and error
    // text of the transport can still be read from lastSend.
    m_application->setLastSend({sent, outcome.exitCode, outcome.standardError});
    if (sent != S_OK)
        return sent; // the item stays as it is
    const std::vector<std::uint8_t> bytes = m_message->serialize();
    MessageRef filed;
    // The message has already gone out by this point. MAPI_E_DISK_ERROR therefore means sent but
    // not filed, and a caller that sends again on it would deliver the message twice.
    if (m_application->store().create(m_application->settings().sentFolder, bytes, "S", filed) != S_OK)
        return MAPI_E_DISK_ERROR;
    // The draft is removed only after the sent copy exists, so one of the two is on disk
    // throughout. A failed removal is ignored, since the message has been both sent and filed.
    if (m_ref && m_ref->folder == m_application->settings().draftsFolder)
        (void)m_application->store().hardDelete(*m_ref);
    m_ref = filed;
    m_message->markSaved(bytes);
    return S_OK;
}

void HostMailItem::RaiseRead()
{
    raise([](ItemEvents* sink) { sink->Read(); });
}

HRESULT HostMailItem::Display()
{
    if (const auto& show = m_application->itemShower())
        return show(*this);
    return RaiseOpening();
}

HRESULT HostMailItem::RaiseOpening()
{
    // Read comes first and cannot be cancelled. Open can be, and the item becomes the active one
    // only if no sink cancels it.
    raise([](ItemEvents* sink) { sink->Read(); });
    bool cancel = false;
    raise([&](ItemEvents* sink) {
        if (!cancel)
            sink->Open(cancel);
    });
    if (cancel)
        return E_ABORT;
    m_application->setActiveItem(this);
    return S_OK;
}

HRESULT HostMailItem::PrintOut()
{
    const auto& printer = m_application->itemPrinter();
    return printer ? printer(*this) : MAPI_E_NO_SUPPORT;
}

HRESULT HostMailItem::AdviseItemEvents(ItemEvents* sink, std::uint32_t* cookie)
{
    if (sink == nullptr || cookie == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *cookie = m_nextCookie++;
    m_sinks[*cookie] = sink;
    return S_OK;
}

HRESULT HostMailItem::UnadviseItemEvents(std::uint32_t cookie)
{
    return m_sinks.erase(cookie) == 1 ? S_OK : MAPI_E_NOT_FOUND;
}

} // namespace zxp::mail::om
