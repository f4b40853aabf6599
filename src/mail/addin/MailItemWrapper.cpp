/*
 * Follows one mail item through its host events and decrypts its armoured body, by command or on
 * reading. Each event has its own sink, which passes only that event on to the wrapper. After an
 * automatic decryption the wrapper refuses writes and, unless decrypted items are to be saved,
 * keeps the armoured body and the original attachments so that they can be put back. The flags
 * m_handled and m_writeBlocked decide what closing, unloading and restoring do. Unload ends the
 * cycle by dropping the subscriptions and having the connection remove the wrapper.
 */
#include "mail/addin/MailItemWrapper.h"

#include "file-api/ZXPMAFApi.h"
#include "mail/addin/AddinServices.h"
#include "mail/addin/AddinTexts.h"
#include "mail/addin/BundleAttachments.h"
#include "mail/addin/Connection.h"
#include "mail/addin/TempFolders.h"
#include "platform/SecureBuffer.h"
#include "platform/named/NamedObjects.h"

namespace zxp::mail::addin {

namespace {

// The low half of the tag, 0x0003, is the property type and matches kPtLong below.
constexpr std::uint32_t kEditorFormatTag = 0x59090003;
constexpr std::uint16_t kPtLong = 3;
constexpr std::uint32_t kWrongPassphrase = 0xC01E001F;

// Errors are the statuses with both top bits set: 0xC01E001F counts as one, while the picker's
// cancel, 0x401C000A, does not.
bool isError(std::uint32_t status)
{
    return status >= 0xC0000000u;
}

} // namespace

// Separate sinks give each event its own cookie, so one can be dropped while the others stay. The
// m_event test keeps a handler from running for a subscription that is not its own. The owner
// pointer is not counted; the wrapper owns its sinks.
class MailItemWrapper::Sink final : public om::ItemEvents
{
public:
    Sink(MailItemWrapper* owner, Event event) : m_owner(owner), m_event(event) {}
    void Read() override
    {
        if (m_event == EvRead)
            m_owner->OnRead();
    }
    void Write(bool& cancel) override
    {
        if (m_event == EvWrite)
            m_owner->OnWrite(cancel);
    }
    void Open(bool&) override
    {
        if (m_event == EvOpen)
            m_owner->OnOpen();
    }
    void Close(bool&) override
    {
        if (m_event == EvClose)
            m_owner->OnClose();
    }
    void Unload() override
    {
        if (m_event == EvUnload)
            m_owner->OnUnload();
    }

private:
    MailItemWrapper* m_owner;
    Event m_event;
};

// On a null item or an empty body `passphrase` is left untouched, so callers must initialise it.
bool IsBodyEncrypted(om::_MailItem* item, bool* passphrase)
{
    if (item == nullptr)
        return false;
    const std::u16string body = item->Body();
    if (body.empty())
        return false;
    std::uint32_t keyId = 0, isPassphrase = 0;
    std::uint16_t keySubId = 0;
    char16_t algorithm[64] = {};
    const bool armoured = ZXPMAF_GetMsgInfoW(body.c_str(), -1, &keyId, &keySubId, algorithm, 64, &isPassphrase) == 0;
    if (passphrase != nullptr)
        *passphrase = armoured && isPassphrase != 0;
    return armoured;
}

std::int32_t GetMessageEditorFormat(om::_MailItem* item)
{
    const Property* p = item->Message().properties().find(taggedKey(kEditorFormatTag));
    // A value of another type is treated like a missing one, which also keeps std::get below from
    // throwing.
    if (p == nullptr || !std::holds_alternative<std::int32_t>(p->value))
        return 0;
    return std::get<std::int32_t>(p->value);
}

void SetMessageEditorFormatPlain(om::_MailItem* item)
{
    item->Message().setProperty({taggedKey(kEditorFormatTag), kPtLong, PropertyData{std::int32_t{1}}});
}

bool sameItem(om::_MailItem* a, om::_MailItem* b)
{
    if (a == nullptr || b == nullptr)
        return false;
    if (a == b)
        return true;
    const std::u16string ida = a->EntryID();
    return !ida.empty() && ida == b->EntryID();
}

MailItemWrapper::MailItemWrapper(CCOMConnect* connection, om::_MailItem* item, bool suppressReading)
    : m_connection(connection), m_item(item)
{
    // advise() skips a slot whose cookie is not kNotConnected, so the slots must be marked free
    // before the first call. Write is not subscribed here; OnRead adds it after an automatic
    // decryption.
    m_cookies.fill(kNotConnected);
    m_item->AddRef();
    advise(EvOpen);
    advise(EvClose);
    // A new message being composed has no entry id and is never decrypted automatically.
    if (!suppressReading && !m_item->EntryID().empty())
        advise(EvRead);
    advise(EvUnload);
}

MailItemWrapper::~MailItemWrapper()
{
    // Unsubscribing needs the item, so it comes before the Release below. The sinks themselves go
    // after this body, when no cookie refers to them any more.
    for (std::size_t e = 0; e < kEventCount; ++e)
        unadvise(static_cast<Event>(e));
    m_savedEncryptedBody.clear();
    if (!m_savedAttachments.empty())
        removeTemporary(m_savedAttachments, plainDeleteTemporary());
    m_item->Release();
}

void MailItemWrapper::advise(Event e)
{
    if (m_cookies[e] != kNotConnected)
        return;
    m_sinks[e] = std::make_unique<Sink>(this, e);
    std::uint32_t cookie = 0;
    // On failure the sink is dropped and the slot stays free, so a later advise() for the same
    // event can try again.
    if (m_item->AdviseItemEvents(m_sinks[e].get(), &cookie) == S_OK)
        m_cookies[e] = cookie;
    else
        m_sinks[e].reset();
}

void MailItemWrapper::unadvise(Event e)
{
    if (m_cookies[e] == kNotConnected)
        return;
    (void)m_item->UnadviseItemEvents(m_cookies[e]);
    m_cookies[e] = kNotConnected;
    // The sink may be running (a handler unadvising its own event): it stays until the wrapper goes.
}

bool MailItemWrapper::IsPlainTextConverted()
{
    // The high half of the version word must exceed 14: 0x000F0000 gives 15 and passes, 0x000E0000
    // gives 14 and does not.
    return (m_connection->versionWord() >> 16) > 14 && m_item->BodyFormat() == om::olFormatPlain &&
           GetMessageEditorFormat(m_item) == 2;
}

// The answer is cached because finding it means reading and parsing the whole body. DecryptItem
// refreshes the same fields, so after it has decrypted the body this returns false without another
// look.
bool MailItemWrapper::QueryEncryption(bool* passphrase, bool refresh)
{
    if (refresh || !m_encryptionKnown) {
        m_bodyEncrypted = IsBodyEncrypted(m_item, &m_passphrase);
        m_encryptionKnown = true;
    }
    if (passphrase != nullptr)
        *passphrase = m_passphrase;
    return m_bodyEncrypted;
}

std::int64_t MailItemWrapper::DecryptItem(bool automatic, bool silent)
{
    if (IsPlainTextConverted())
        return kDecryptShownAsPlain;
    m_bodyEncrypted = IsBodyEncrypted(m_item, &m_passphrase);
    m_encryptionKnown = true;
    m_connection->InvalidateRibbonControls(false, true);
    if (!m_bodyEncrypted)
        return 0;
    platform::NamedMutex guard;
    // Anything but success returns kDecryptBusy instead of waiting. The guard lives to the end of
    // the function, so it also covers replacing the body and saving.
    if (guard.create(kDecryptGuard, true) != win::ERROR_SUCCESS)
        return kDecryptBusy;
    m_connection->settings() = LoadAddinSettings();
    const AddinSettings fresh = m_connection->settings();
    const std::u16string armoured = m_item->Body();
    if (armoured.empty())
        return 0;
    WipedString<char16_t> plain;
    // The buffer has one character more than the armoured text: 1000 characters give 1001. The
    // library gets that size in `length` and returns the text length there; the min below keeps
    // the result inside the buffer.
    plain.text.assign(armoured.size() + 1, u'\0');
    auto length = static_cast<std::uint32_t>(plain.text.size());
    // The library's password prompt and viewer belong to the mail window in front, looked up now:
    // the user may have moved to another window since the item was opened.
    const WindowHandle owner = m_connection->ownerWindow();
    const std::uint32_t status = ZXPMAF_DecryptBufferAPIW(
        owner, 0, armoured.c_str(), static_cast<std::int32_t>(armoured.size()), plain.text.data(), &length);
    if (status != 0) {
        // Silent mode hides errors except a wrong passphrase. Statuses that are not errors, such
        // as a cancel, are never reported here.
        if (isError(status) && (status == kWrongPassphrase || !silent))
            services().errorReport(owner, status, loadText(str::NotDecrypted));
        return status;
    }
    plain.text.resize(std::min<std::size_t>(length, plain.text.size()));
    m_bodyEncrypted = false;
    m_passphrase = false;
    if (!automatic) {
        m_manuallyDecrypted = true;
        m_handled = true;
    }
    m_connection->InvalidateRibbonControls(false, true);
    (void)m_item->put_Body(plain.text);
    // This must run before the bundle is expanded, because it keeps the attachments as they were
    // received. A copy saved earlier is not overwritten.
    if (automatic && !fresh.on(Option::AutoSave)) {
        m_savedEncryptedBody = armoured;
        if (m_savedAttachments.empty())
            (void)SaveAttachmentsToFolder(m_item, m_savedAttachments);
    }
    (void)ExpandBundleAttachments(m_item, plainDeleteTemporary());
    // During an automatic decryption this save still goes through, because OnRead sets the write
    // block only after this function has returned 0.
    if (fresh.on(Option::AutoDecrypt) && fresh.on(Option::AutoSave))
        (void)m_item->Save();
    return 0;
}

void MailItemWrapper::OnRead()
{
    // Automatic decryption gets a single chance per wrapper, so the subscription is dropped before
    // any of the checks.
    unadvise(EvRead);
    if (!m_handled && !m_connection->IsDecryptedElsewhere(this, m_item))
        return;
    if (m_item->EntryID().empty())
        return;
    m_connection->settings() = LoadAddinSettings();
    if (!m_connection->settings().on(Option::AutoDecrypt))
        return;
    m_handled = true;
    if (!m_encryptionKnown) {
        (void)QueryEncryption(nullptr, true);
        m_connection->InvalidateRibbonControls(false, true);
    }
    if (m_bodyEncrypted && DecryptItem(true, true) == 0) {
        m_autoDecrypted = true;
        m_writeBlocked = true;
        m_connection->WatchItemFolder(m_item);
        advise(EvWrite);
    }
}

void MailItemWrapper::OnWrite(bool& cancel)
{
    if (m_writeBlocked)
        cancel = true;
}

void MailItemWrapper::OnOpen()
{
    m_isOpen = true;
    // An unsent or forwarded message gets its bundle back as separate attachments.
    if (!m_item->Sent() && m_item->AttachmentCount() > 0)
        (void)ExpandBundleAttachments(m_item, plainDeleteTemporary());
}

void MailItemWrapper::OnClose()
{
    m_isOpen = false;
    m_connection->InvalidateRibbonControls(false, true);
    // Closing from here raises Close again: the inner call only passes through.
    if (m_closing || !m_handled || !m_writeBlocked)
        return;
    m_closing = true;
    // An extra reference keeps the item alive while the nested Close runs.
    om::ComPtr<om::_MailItem> keep(m_item);
    m_item->AddRef();
    // Three cases: without an automatic decryption the user is asked about saving; after one, the
    // item is closed with its changes discarded; if the user also decrypted by hand, nothing is
    // done here. A failed discard falls back to putting the armoured body back.
    if (!m_autoDecrypted) {
        (void)m_item->Close(om::olPromptForSave);
    } else if (!m_manuallyDecrypted) {
        if (m_item->Close(om::olDiscard) != S_OK)
            RestoreEncryptedItem();
    }
    m_closing = false;
}

void MailItemWrapper::OnUnload()
{
    if (m_handled && m_writeBlocked && m_connection->settings().on(Option::AutoDecrypt) && !m_manuallyDecrypted &&
        !m_closing) {
        // The item goes from memory as it is stored: the decrypted body was only ever in memory.
        m_savedEncryptedBody.clear();
    }
    m_connection->StopWatchingFolder(m_item, false);
    for (std::size_t e = 0; e < kEventCount; ++e)
        unadvise(static_cast<Event>(e));
    // Keep this call last: once the connection has dropped the wrapper, its members must not be
    // touched.
    m_connection->removeWrapper(this);
}

void MailItemWrapper::RestoreEncryptedItem()
{
    if (!m_handled || !m_writeBlocked || m_savedEncryptedBody.empty())
        return;
    (void)m_item->put_Body(m_savedEncryptedBody);
    // Clearing the saved body makes a restore happen once; a second call returns at the check
    // above.
    m_savedEncryptedBody.clear();
    // The path is forgotten only after a successful replacement. Otherwise it stays set and the
    // destructor removes the folder.
    if (!m_savedAttachments.empty() && ReplaceAttachmentsFromFolder(m_item, m_savedAttachments, plainDeleteTemporary()))
        m_savedAttachments.clear();
    // What the store holds is the armoured body already; the working copy now equals it again.
    m_writeBlocked = false;
    (void)m_item->Save();
    // The block is lifted only for the Save above, which OnWrite would otherwise cancel.
    m_writeBlocked = true;
}

} // namespace zxp::mail::addin
