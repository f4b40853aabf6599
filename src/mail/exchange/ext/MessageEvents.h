#pragma once
// The extension's message events: a compose window's draft state restored when it opens and stored
// when it is saved; on sending, the question, the key choice and the encryption of body and
// attachments, or the refusal that stops the send; a read window's message noted and decrypted.
#include "mail/host/exchext/ExchangeExtension.h"

#include <cstdint>

namespace zxp::exch {

namespace ext = mail::exchext;
using mail::HRESULT;

class ExchRoot;

// The draft state's bit word ("ZXPStoredParams").
namespace stored {
inline constexpr std::uint32_t EncryptedNow = 1;
inline constexpr std::uint32_t EncryptedNow2 = 2;
inline constexpr std::uint32_t EncryptOnSend = 4;
inline constexpr std::uint32_t SignOnSend = 8; // never written, ignored when read
inline constexpr std::uint32_t EncryptAttachments = 16;
inline constexpr std::uint32_t ForceViewer = 32;
inline constexpr std::uint32_t EncryptionDisabled = 64;
inline constexpr std::uint32_t Limit = 128; // a stored word from here on is ignored as a whole
} // namespace stored

class MessageEvents final : public ext::IExchExtMessageEvents
{
public:
    explicit MessageEvents(ExchRoot* root) : m_root(root) {}

    HRESULT QueryInterface(const mail::om::Guid& iid, void** out) override;
    std::uint32_t AddRef() override { return ++m_refs; }
    std::uint32_t Release() override;

    HRESULT OnRead(ext::IExchExtCallback* callback) override;
    HRESULT OnReadComplete(ext::IExchExtCallback* callback, std::uint32_t flags) override;
    HRESULT OnWrite(ext::IExchExtCallback* callback) override;
    HRESULT OnWriteComplete(ext::IExchExtCallback* callback, std::uint32_t flags) override;
    HRESULT OnCheckNames(ext::IExchExtCallback* callback) override;
    HRESULT OnCheckNamesComplete(ext::IExchExtCallback* callback, std::uint32_t flags) override;
    HRESULT OnSubmit(ext::IExchExtCallback* callback) override;
    HRESULT OnSubmitComplete(ext::IExchExtCallback* callback, std::uint32_t flags) override;

    void setContext(std::uint32_t context) { m_context = context; }
    // The root goes: later calls do nothing.
    void detach() { m_root = nullptr; }

private:
    ~MessageEvents() = default;
    HRESULT restoreDraftState(ext::IExchExtCallback* callback);
    HRESULT readMessage(ext::IExchExtCallback* callback);
    void storeDraftState(ext::IExchExtCallback* callback);
    bool encryptForSending(ext::IExchExtCallback* callback);

    ExchRoot* m_root;
    std::uint32_t m_refs = 1; // the root's
    std::uint32_t m_context = 0;
    HRESULT m_readComplete = 1;
    bool m_submitting = false;
};

} // namespace zxp::exch
