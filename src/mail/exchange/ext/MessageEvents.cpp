/*
 * Handles the mail client's message events for one window. In a compose window, OnRead loads the
 * draft's saved choices into the window state; OnWriteComplete stores them again on an ordinary
 * save, but between OnSubmit and OnSubmitComplete it encrypts the message or stops the send. In a
 * read window, OnRead leads to readMessage, which notes special attachments and may decrypt the
 * stored message under a ReadWatch. The window state and the watch belong to the root object,
 * while the key choices sit in the shared state() and are wiped when a send is done with them.
 * S_FALSE lets the client carry on with its own handling.
 */
#include "mail/exchange/ext/MessageEvents.h"

#include "base/ByteOrder.h"
#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/exchange/ext/ExchRoot.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/exchange/ext/MessageDecryption.h"
#include "mail/exchange/ext/MessageEncryption.h"
#include "mail/exchange/ext/ReadWatch.h"
#include "mail/host/PropertyHeader.h"

#include <variant>

namespace zxp::exch {

namespace code = codes::exchange;
using mail::S_FALSE;
using mail::S_OK;
using mail::succeeded;
using mail::mapi::MapiMessage;
using mail::mapi::SPropValue;
using mail::om::ComPtr;

namespace {

const mail::PropertyKey& storedParamsName()
{
    // Built once on first use and then shared, so the returned reference stays valid for the life
    // of the process.
    static const mail::PropertyKey key = mail::namedKey(mail::PS_EXTENSION_PROPERTIES, "ZXPStoredParams");
    return key;
}

const mail::PropertyKey& draftKeyName()
{
    static const mail::PropertyKey key = mail::namedKey(mail::PS_EXTENSION_PROPERTIES, "ZXPKey");
    return key;
}

// The host's own mark for a message to be encrypted on sending (`zxpmail sendmail --encrypt`, the
// window's Encrypt on Send), which the add-ins read as well.
const mail::PropertyKey& hostEncryptMarkName()
{
    static const mail::PropertyKey key = mail::namedKey(mail::PS_PUBLIC_STRINGS, "EncryptOnSend");
    return key;
}

// Gives an empty pointer for a null callback or a failed GetObject, which callers test before use.
// The ComPtr releases the reference when the caller is done.
ComPtr<MapiMessage> messageOf(ext::IExchExtCallback* callback)
{
    ComPtr<MapiMessage> message;
    if (callback == nullptr || callback->GetObject(message.put()) != S_OK)
        return {};
    return message;
}

std::optional<mail::PropertyData> readNamed(MapiMessage* message, const mail::PropertyKey& name, std::uint16_t type)
{
    // Looks the name up without creating it, so merely reading a message adds no named property.
    const auto tag = NamedPropertyTag(message, name, type, false);
    if (!tag)
        return std::nullopt;
    std::vector<SPropValue> values;
    (void)message->GetProps({*tag}, values);
    // Callers unpack the result with std::get, which throws on the wrong alternative. This type
    // check is what lets them skip a test of their own.
    if (values.size() != 1 || mail::propType(values[0].ulPropTag) != type)
        return std::nullopt;
    return values[0].value;
}

void writeNamed(MapiMessage* message, const mail::PropertyKey& name, std::uint16_t type, mail::PropertyData value)
{
    // Here the name is created when it does not exist yet. Failures are dropped: losing a stored
    // choice does not stop the save.
    if (const auto tag = NamedPropertyTag(message, name, type, true))
        (void)message->SetProps({{*tag, std::move(value)}});
}

WindowHandle ownerOf(ext::IExchExtCallback* callback)
{
    std::uintptr_t window = 0;
    // The shared owner window stands in when the callback is null, fails or reports no window, so
    // that dialogs still get a parent.
    if (callback != nullptr && succeeded(callback->GetWindow(&window)) && window != 0)
        return reinterpret_cast<WindowHandle>(window);
    return state().owner;
}

bool hasAttachments(MapiMessage* message)
{
    std::vector<SPropValue> values;
    (void)message->GetProps({mail::PR_HASATTACH}, values);
    // The message's own flag decides when it comes back as a boolean; otherwise the attachments
    // are counted.
    if (values.size() == 1)
        if (const auto* b = std::get_if<bool>(&values[0].value))
            return *b;
    return CountAttachmentsWithExtension(message, "") != 0;
}

// The body counts for encryption unless it is missing or empty; a message with only an HTML body
// counts too (its encryption then refuses rather than send the HTML in the clear).
bool hasBody(MapiMessage* message)
{
    ComPtr<mail::mapi::IStream> body;
    const HRESULT opened = message->OpenProperty(mail::PR_BODY_W, mail::mapi::IID_IStream, 0, body.put());
    if (opened == mail::MAPI_E_NOT_FOUND) {
        std::vector<SPropValue> html;
        (void)message->GetProps({mail::PR_HTML}, html);
        return html.size() == 1 && mail::propType(html[0].ulPropTag) == mail::PT_BINARY;
    }
    std::uint64_t size = 0;
    // Only the size is tested, so a body of nothing but spaces still counts here.
    // EncryptStoredMessage looks at the text itself.
    return succeeded(opened) && succeeded(body->Stat(&size)) && size != 0;
}

} // namespace

HRESULT MessageEvents::QueryInterface(const mail::om::Guid& iid, void** out)
{
    if (out == nullptr)
        return mail::MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // COM requires the reference to be added before the pointer is handed out, since the caller
    // will release it.
    if (iid == ext::IID_IExchExtMessageEvents) {
        AddRef();
        *out = static_cast<ext::IExchExtMessageEvents*>(this);
        return S_OK;
    }
    // IUnknown is answered by the root, so that asking for it through this interface gives the
    // same object identity as asking the root.
    if (iid == mail::om::IID_IUnknown && m_root != nullptr)
        return m_root->QueryInterface(iid, out);
    return mail::E_NOINTERFACE;
}

std::uint32_t MessageEvents::Release()
{
    // The count is copied to a local because the member no longer exists once the object has
    // deleted itself.
    const std::uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

HRESULT MessageEvents::OnRead(ext::IExchExtCallback* callback)
{
    // 1 is S_FALSE. It is set again for each message, so that an earlier decryption does not show
    // in the next OnReadComplete; readMessage changes it to S_OK only after decrypting.
    m_readComplete = 1;
    if (m_root == nullptr)
        return S_FALSE;
    if (m_context == ext::EECONTEXT_SENDNOTEMESSAGE)
        return restoreDraftState(callback);
    if (m_context == ext::EECONTEXT_READNOTEMESSAGE)
        return readMessage(callback);
    return S_FALSE;
}

HRESULT MessageEvents::OnReadComplete(ext::IExchExtCallback*, std::uint32_t)
{
    return m_readComplete;
}

HRESULT MessageEvents::OnWrite(ext::IExchExtCallback*)
{
    return S_FALSE;
}

HRESULT MessageEvents::OnCheckNames(ext::IExchExtCallback*)
{
    return S_FALSE;
}

HRESULT MessageEvents::OnCheckNamesComplete(ext::IExchExtCallback*, std::uint32_t)
{
    return S_FALSE;
}

HRESULT MessageEvents::OnSubmit(ext::IExchExtCallback*)
{
    // Tells OnWriteComplete that the coming write belongs to a send and is not a draft being
    // saved.
    m_submitting = true;
    return S_FALSE;
}

HRESULT MessageEvents::OnSubmitComplete(ext::IExchExtCallback*, std::uint32_t)
{
    // Cleared whatever the outcome, so that a save after a failed send is treated as a draft
    // again.
    m_submitting = false;
    return S_FALSE;
}

HRESULT MessageEvents::restoreDraftState(ext::IExchExtCallback* callback)
{
    ComPtr<MapiMessage> message = messageOf(callback);
    if (!message)
        return S_FALSE;
    WindowState& w = m_root->window();
    if (const auto params = readNamed(message.get(), storedParamsName(), mail::PT_LONG)) {
        const auto bits = static_cast<std::uint32_t>(std::get<std::int32_t>(*params));
        // A value at or above the limit is ignored as a whole, not masked. A stored -1 becomes
        // 4294967295 and is refused, which leaves the window's flags as they were.
        if (bits < stored::Limit) {
            auto bit = [bits](std::uint32_t b) { return (bits & b) != 0 ? 1u : 0u; };
            w.encryptedNow = bit(stored::EncryptedNow);
            w.encryptedNow2 = bit(stored::EncryptedNow2);
            w.encryptOnSend = bit(stored::EncryptOnSend);
            w.encryptAttachments = bit(stored::EncryptAttachments);
            w.forceViewer = bit(stored::ForceViewer);
            w.encryptionDisabled = bit(stored::EncryptionDisabled);
        }
    }
    if (const auto key = readNamed(message.get(), draftKeyName(), mail::PT_BINARY)) {
        const auto& bytes = std::get<std::vector<std::uint8_t>>(*key);
        // A key of the wrong length is ignored, so the fixed-size array is never overrun or half
        // filled.
        if (bytes.size() == MessageKeyRef::kSize)
            std::copy(bytes.begin(), bytes.end(), w.messageKey.bytes.begin());
    }
    // Read last because it may only switch encryption on: a mark of true overrides a stored 0,
    // while false or no mark keeps the restored choice.
    if (const auto mark = readNamed(message.get(), hostEncryptMarkName(), mail::PT_BOOLEAN);
        mark && std::get<bool>(*mark))
        w.encryptOnSend = 1;
    return S_FALSE;
}

void MessageEvents::storeDraftState(ext::IExchExtCallback* callback)
{
    const WindowState& w = m_root->window();
    // Must mirror restoreDraftState. A new flag has to be added in both places, and stored::Limit
    // has to stay above all bits combined, or the whole value is dropped on the next read.
    std::uint32_t bits = 0;
    bits |= w.encryptedNow != 0 ? stored::EncryptedNow : 0;
    bits |= w.encryptedNow2 != 0 ? stored::EncryptedNow2 : 0;
    bits |= w.encryptOnSend != 0 ? stored::EncryptOnSend : 0;
    bits |= w.encryptAttachments != 0 ? stored::EncryptAttachments : 0;
    bits |= w.forceViewer != 0 ? stored::ForceViewer : 0;
    bits |= w.encryptionDisabled != 0 ? stored::EncryptionDisabled : 0;
    ComPtr<MapiMessage> message = messageOf(callback);
    if (!message)
        return;
    writeNamed(message.get(), storedParamsName(), mail::PT_LONG, static_cast<std::int32_t>(bits));
    writeNamed(message.get(), draftKeyName(), mail::PT_BINARY,
               std::vector<std::uint8_t>(w.messageKey.bytes.begin(), w.messageKey.bytes.end()));
}

HRESULT MessageEvents::OnWriteComplete(ext::IExchExtCallback* callback, std::uint32_t flags)
{
    if (m_root == nullptr)
        return S_FALSE;
    // Stands before the context test below because that test returns for read windows.
    if (m_context == ext::EECONTEXT_READNOTEMESSAGE && m_root->readWatch() && m_root->window().closePending != 0)
        m_root->readWatch()->dropSnapshot();
    if (m_context != ext::EECONTEXT_SENDNOTEMESSAGE || flags == ext::EEME_COMPLETE_FAILED)
        return S_FALSE;
    // A plain save only records the choices. The body stays readable in the draft and is encrypted
    // when the message is sent.
    if (!m_submitting) {
        storeDraftState(callback);
        return S_FALSE;
    }
    const bool refuse = !encryptForSending(callback);
    // This request holds for one attempt, whether it went through or not, whereas encryptOnSend
    // stays set for a retry. E_ABORT is what stops the client from sending.
    m_root->window().encryptAndSend = 0;
    return refuse ? mail::E_ABORT : S_FALSE;
}

// The send path: true lets the message go (encrypted or as it is), false stops the send.
bool MessageEvents::encryptForSending(ext::IExchExtCallback* callback)
{
    WindowState& w = m_root->window();
    const WindowHandle owner = ownerOf(callback);
    ComPtr<MapiMessage> message = messageOf(callback);
    if (!message)
        return false;
    // The user is asked only when nothing has been decided yet. A key reference on the message
    // takes precedence over the general preference, so at most one question appears; answering no
    // leaves both flags at 0.
    if (w.encryptOnSend == 0 && w.encryptAndSend == 0) {
        std::optional<std::uint32_t> question;
        if (w.messageKey.keyId() != 0)
            question = str::AskEncryptEncrypted;
        else if (w.preferEncrypted != 0)
            question = str::AskEncryptBeforeSend;
        if (question && services().askYesNo(owner, LoadTextW(*question)))
            w.encryptOnSend = 1;
    }
    if (w.encryptOnSend == 0 && w.encryptAndSend == 0 && w.encryptAttachments == 0)
        return true;
    const bool attachments = hasAttachments(message.get());
    if (!attachments)
        w.encryptAttachments = 0;
    const bool encryptBody = (w.encryptOnSend != 0 || w.encryptAndSend != 0) && hasBody(message.get());
    if (w.encryptOnSend == 0 && w.encryptAndSend == 0)
        return true;
    // Login comes after the early returns, so a message that goes out unencrypted does not ask for
    // it.
    if (RequireLogin(owner, true) != code::Ok)
        return false;

    ExchState& s = state();
    // The key choices live only for this send: whatever happens, they are wiped on the way out.
    struct ResetChoices
    {
        // Runs at every return below, including a cancelled picker and a failed encryption. The
        // object has to be declared before the picker fills the choices, and has to outlive
        // EncryptStoredMessage, which still reads them.
        ~ResetChoices()
        {
            state().messageKey.reset();
            state().attachmentKey.reset();
            state().tokenSerial = 0;
        }
    } resetChoices;
    // -1 means no preselected key. It is set again after a failed lookup, in case FindKeySlot
    // wrote to it.
    std::int32_t preset = -1;
    if (w.messageKey.keyId() != 0 && !FindKeySlot(w.messageKey, preset))
        preset = -1;
    // The setting is only the starting value, as the picker may change it. Without attachments the
    // picker gets null pointers for the attachment choices, and the option stays 0.
    std::uint32_t attachOption = attachments ? CurrentSettings().encryptAttachments : 0;
    std::uint32_t keyChosen = 0;
    std::int32_t slot = preset;
    std::int32_t attachmentSlot = preset;
    // A result other than 0 stops the send; the message does not go out unencrypted instead.
    if (services().picker(owner, s.tokenSerial, keyChosen, slot, attachments ? &attachmentSlot : nullptr,
                          s.messageKey.passwordHash(), attachments ? &attachOption : nullptr) != 0)
        return false;
    s.messageKey.setKeyChosen(keyChosen == 1);
    // The slot has to be set before FillKeyChoice, which completes the choice from it. Anything
    // but a chosen key means a password.
    s.messageKey.setSlot(keyChosen == 1 ? static_cast<std::uint32_t>(slot) : kPasswordSlot);
    if (!FillKeyChoice(s.messageKey))
        return false;
    // There is only one password, so attachments take over the message choice whole.
    if (keyChosen != 1) {
        if (attachOption != 0)
            s.attachmentKey = s.messageKey;
        else
            s.attachmentKey.setSlot(0xFFFFFFFFu);
    } else if (attachOption == 0) {
        s.attachmentKey.setSlot(0xFFFFFFFFu);
    } else if (attachmentSlot == slot) {
        // The same slot means the same key, so the filled choice is copied instead of being filled
        // a second time.
        s.attachmentKey = s.messageKey;
    } else {
        s.attachmentKey.setKeyChosen(true);
        s.attachmentKey.setSlot(static_cast<std::uint32_t>(attachmentSlot));
        if (!FillKeyChoice(s.attachmentKey))
            return false;
    }
    if (!encryptBody && attachOption == 0)
        return true; // nothing to encrypt: the message goes as it is
    // One record when one key serves everything that is encrypted; otherwise body and attachments
    // each take their own choice.
    const bool twoKeys = encryptBody && attachOption != 0 && keyChosen == 1 && attachmentSlot != slot;
    std::optional<KeyUseRecord> use;
    // With slot 3 for the body and 5 for the attachments, `use` stays empty and each part reads
    // its own choice from state(). With 3 for both, one record serves both. If only attachments
    // are encrypted, the record comes from their choice.
    if (!twoKeys)
        use = KeyUseFromChoice(encryptBody ? s.messageKey : s.attachmentKey, s.tokenSerial);
    const std::uint32_t status =
        EncryptStoredMessage(owner, message.get(), encryptBody, attachOption != 0, w.changeSubject != 0,
                             w.forceViewer != 0, use ? &*use : nullptr, 0);
    // The error is shown here, and false makes OnWriteComplete answer E_ABORT.
    if (status != code::Ok) {
        ReportError(str::CtxEncryptAll, status);
        return false;
    }
    return true;
}

HRESULT MessageEvents::readMessage(ext::IExchExtCallback* callback)
{
    const WindowHandle owner = ownerOf(callback);
    ComPtr<mail::mapi::MapiSession> session;
    if (callback == nullptr || callback->GetSession(session.put()) != S_OK || !session)
        return S_FALSE;
    ComPtr<MapiMessage> message = messageOf(callback);
    if (!message)
        return S_FALSE;
    // A message that cannot be changed is neither noted nor decrypted.
    std::vector<SPropValue> access;
    (void)message->GetProps({mail::PR_ACCESS}, access);
    const auto* accessBits = access.empty() ? nullptr : std::get_if<std::int32_t>(&access[0].value);
    if (accessBits == nullptr || (static_cast<std::uint32_t>(*accessBits) & mail::MAPI_ACCESS_MODIFY) == 0)
        return S_FALSE;

    const bool autoDecrypt = CurrentSettings().autoDecrypt != 0;
    bool armoured = false;
    // The header is read only with automatic decryption on, so otherwise `armoured` stays false
    // and the function ends after noting the attachments.
    if (autoDecrypt) {
        std::vector<std::uint8_t> key;
        if (ReadMessageHeaderField(message.get(), 128, key) == code::Ok && key.size() == MessageKeyRef::kSize) {
            armoured = true;
            MessageKeyRef ref;
            std::copy(key.begin(), key.end(), ref.bytes.begin());
            std::int32_t slot = -1;
            // The sender's key reference is kept for replies only if the key is at hand and no
            // reply key is there yet. It is saved at once, because the returns below may leave
            // without another save.
            if (FindKeySlot(ref, slot) && !HasReplyKey(message.get()) && SetReplyKey(message.get(), ref) == S_OK)
                (void)message->SaveChanges(mail::mapi::KEEP_OPEN_READWRITE);
        }
    }
    ExtensionProcess& process = extensionProcess();
    if (process.replyOpen) {
        // The flag is good for one message. It is cleared even when automatic decryption is off,
        // so that it cannot affect a later one.
        process.replyOpen = false;
        if (autoDecrypt)
            return S_FALSE; // the message a reply or forward was opened from stays as it is
    }
    WindowState& w = m_root->window();
    // Noted before the decryption tests, so the window knows of these attachments even when the
    // body is left alone.
    w.hasEncryptedAttachments = CountAttachmentsWithExtension(message.get(), ".zxp");
    w.hasKeyRequest = CountAttachmentsWithExtension(message.get(), ".zxr");
    w.hasKeyUpdate = CountAttachmentsWithExtension(message.get(), ".zxu");

    if (!autoDecrypt || !armoured)
        return S_FALSE;
    std::vector<std::uint8_t> flagBytes;
    if (ReadMessageHeaderField(message.get(), 8, flagBytes) != code::Ok || flagBytes.size() < 4)
        return S_FALSE;
    // The first four header bytes are little-endian: 02 00 00 00 loads as 2. Bit 1 is tested
    // before RequireLogin, so a password message does not ask for a login.
    const std::uint32_t flags = loadLe32(flagBytes.data());
    // Password messages and those for the viewer only are left to the window's own commands.
    if ((flags & 2) != 0 || RequireLogin(owner, false) != code::Ok || (flags & 1) != 0)
        return S_FALSE;

    std::unique_ptr<ReadWatch>& watch = m_root->readWatch();
    // The old watch is destroyed first. Assigning the new one directly would build it while the
    // old one still existed.
    watch.reset();
    watch = std::make_unique<ReadWatch>(session.get(), message.get());
    std::vector<SPropValue> entryId;
    (void)message->GetProps({mail::PR_ENTRYID}, entryId);
    // Watching starts only once the entry id is known and accepted. Decryption goes on without it,
    // as the watch still keeps the snapshot.
    if (const auto* id = entryId.empty() ? nullptr : std::get_if<std::vector<std::uint8_t>>(&entryId[0].value);
        id != nullptr && watch->setEntryId(*id) == S_OK)
        (void)watch->watch(true);
    const std::uint32_t status = DecryptStoredMessage(message.get(), watch.get(), nullptr, true);
    if (status != code::Ok) {
        watch.reset(); // the stored message was not changed
        ReportError(str::CtxDecryptMessage, status);
        return S_FALSE;
    }
    // OnReadComplete returns this value, so the client learns there too that the message was
    // handled.
    m_readComplete = S_OK;
    // With automatic saving the decrypted text is meant to stay, so watching ends and the stored
    // original is given up. Without it the watch lives on in the root, still holding the snapshot.
    if (CurrentSettings().autoSave != 0) {
        (void)message->SaveChanges(mail::mapi::KEEP_OPEN_READWRITE);
        (void)watch->watch(false);
        watch->dropSnapshot();
        watch.reset();
    }
    return S_OK;
}

} // namespace zxp::exch
