#pragma once
// The extension's root object: one per context the host opens, installed only under host version
// 11, handing out its sub-objects by interface. Reference counting tears down only at the last
// Release, and every Zxp_Initialise a root made is paired with one Zxp_Uninitialise. The state that
// Outlook's extensions kept in a section shared by all processes stays in this process here:
// settings come from the registry (ExtensionSettings.h), key choices are wiped after every use.
#include "mail/exchange/core/ExchRecords.h"
#include "mail/host/exchext/ExchangeExtension.h"
#include "mail/host/mapi/MapiEntryPoints.h"
#include "platform/named/NamedObjects.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zxp::exch {

namespace ext = mail::exchext;
using mail::HRESULT;
using mail::om::Guid;

// The process's extension state (nothing of it is shared with other processes).
struct ExtensionProcess
{
    bool loaded = false;
    std::uint32_t hostMajor = 0; // the host's major version (11: the extension works)
    bool disabled = false;       // once set, every later Install declines
    bool mapiMissing = false;
    std::uint32_t mapiMissingMask = 0;
    bool firstCompose = false;
    WindowHandle owner = nullptr;
    MessageKeyRef replyKey;        // the key of the message being answered, for the next compose window
    bool replyOpen = false;        // a reply or forward was opened from a read window
    bool wordWarningShown = false; // the Word-editor notice was shown while Word is the editor
};
ExtensionProcess& extensionProcess();

// The load hook's work: MAPI bound over the host's library (a missing function or MAPI itself
// only disables the extension, with a message at every Install), the graphics assets present
// (false: the host does not load the extension), settings loaded and both key choices reset.
bool LoadExtension(const mail::mapi::MapiLibrary* mapi, std::uint32_t profileMapi, std::string_view hostVersion);
void UnloadExtension();

// The per-window state the root's sub-objects read and set.
struct WindowState
{
    std::uint32_t encryptOnSend = 0;
    std::uint32_t encryptAndSend = 0; // the "Encrypt and Send" request; cleared after every send
    std::uint32_t encryptedNow = 0;
    std::uint32_t encryptedNow2 = 0;
    std::uint32_t encryptAttachments = 0;
    std::uint32_t forceViewer = 0;
    std::uint32_t encryptionDisabled = 0;
    std::uint32_t hasEncryptedAttachments = 0;
    std::uint32_t hasKeyRequest = 0;
    std::uint32_t hasKeyUpdate = 0;
    std::uint32_t closePending = 0;
    std::uint32_t attachmentAdded = 0;       // the user attached a file in this window
    std::uint32_t encryptNowUnavailable = 0; // the body editor cannot be encrypted in place
    std::uint32_t decryptedInWindow = 0;     // Decrypt Now left the store encrypted
    std::string savedDraft;                  // entry id (hex) of the draft Encrypt Now stored
    std::uint64_t lastCommandTick = 0;
    MessageKeyRef messageKey;
    // Copies of the settings taken when the root was made.
    std::uint32_t changeSubject = 0;
    std::uint32_t preferEncrypted = 0;
};

class MessageEvents;
class ReadWatch;
class UserEvents;
class AttachEvents;
class PropSheets;
class ExchCommands;

class ExchRoot final : public ext::IExchExt
{
public:
    explicit ExchRoot(std::uint32_t outlookMajor);

    HRESULT QueryInterface(const Guid& iid, void** out) override;
    std::uint32_t AddRef() override { return ++m_refs; }
    std::uint32_t Release() override;
    HRESULT Install(ext::IExchExtCallback* callback, std::uint32_t context, std::uint32_t flags) override;

    std::uint32_t context() const { return m_context; }
    std::uint32_t outlookMajor() const { return m_major; }
    WindowState& window() { return m_window; }
    // The read watch of this window's message (none while nothing is decrypted in the store).
    std::unique_ptr<ReadWatch>& readWatch() { return m_watch; }
    // This compose window set the process's first-compose flag (Encrypt and Send stays off in it and
    // in every later compose window of the process).
    bool setFirstCompose() const { return m_setFirstCompose; }

private:
    ~ExchRoot() override;

    std::uint32_t m_refs = 1;
    std::uint32_t m_context = 0;
    std::uint32_t m_major = 0;
    WindowState m_window;
    MessageEvents* m_events = nullptr; // one reference held (as for each part below)
    UserEvents* m_user = nullptr;
    AttachEvents* m_attach = nullptr;
    PropSheets* m_sheets = nullptr;
    ExchCommands* m_commands = nullptr;
    bool m_setFirstCompose = false;
    bool m_anotherInstance = false;
    platform::NamedSemaphore m_semaphore;
    bool m_initialised = false; // this root's Zxp_Initialise, undone once at the end
    ext::IExchExtCallback* m_callback = nullptr;
    std::unique_ptr<ReadWatch> m_watch;
};

// ExchEntryPoint's work: a new root for the host's major version.
ExchRoot* NewRoot(std::uint32_t outlookMajor);

} // namespace zxp::exch
