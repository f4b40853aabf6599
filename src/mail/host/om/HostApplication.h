#pragma once
// The host's side of the object model: the Application and its mail items over the Maildir store and
// the transport. One Application per process; plug-ins reach it through the interfaces of
// ObjectModel.h. Everything runs on the host's one thread, as Outlook's user-interface thread.
#include "mail/host/MailHostSettings.h"
#include "mail/host/MaildirStore.h"
#include "mail/host/om/ObjectModel.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zxp::mail::om {

class HostApplication;

// What the transport did with the last Send (for the command line and the window to report).
struct SendReport
{
    HRESULT result = S_OK;
    int exitCode = 0;
    std::string standardError;
};

class HostApplication final : public RefCounted<_Application>
{
public:
    // A new application over these settings (AddRef'd once for the caller).
    static HostApplication* create(MailHostSettings settings);

    HRESULT QueryInterface(const Guid& iid, void** out) override;
    std::u16string Version() override;
    HRESULT CreateMailItem(_MailItem** out) override;
    HRESULT GetItemFromID(const std::u16string& entryId, _MailItem** out) override;
    HRESULT ActiveInspectorItem(_MailItem** out) override;
    HRESULT AdviseApplicationEvents(ApplicationEvents* sink, std::uint32_t* cookie) override;
    HRESULT UnadviseApplicationEvents(std::uint32_t cookie) override;
    HRESULT ActiveExplorer(_Explorer** out) override;
    HRESULT ActiveInspector(_Inspector** out) override;
    HostWindow ActiveWindow() override;
    HRESULT AdviseInspectorsEvents(InspectorsEvents* sink, std::uint32_t* cookie) override;
    HRESULT UnadviseInspectorsEvents(std::uint32_t cookie) override;
    HRESULT AdviseExplorerEvents(ExplorerEvents* sink, std::uint32_t* cookie) override;
    HRESULT UnadviseExplorerEvents(std::uint32_t cookie) override;

    // An unsaved item over a message that came from elsewhere (the sendmail wrapper's standard input,
    // a file named on the command line).
    HRESULT ItemFromMessage(std::unique_ptr<MimeMessage> message, _MailItem** out);
    // The send path without the transport: the item's Send, then ItemSend; false when one cancelled.
    bool RunSendEvents(_MailItem* item);
    // Raises BeforeItemMove; false when a sink cancelled.
    bool RaiseBeforeItemMove(_MailItem* item, const std::u16string& targetFolder);
    // Raises NewMailEx (the notifications call it for messages arriving in Inbox).
    void RaiseNewMail(const std::u16string& entryIds);
    void RaiseItemLoad(_MailItem* item);
    void RaiseOptionsPagesAdd(PropertyPages* pages);
    void RaiseQuit();

    // The windows, as the mail window reports them. The explorer (held; null when it goes) raises
    // FolderSwitch and SelectionChange through these; an inspector is announced before its window
    // shows (NewInspector), comes to the front when activated, and leaves when it closes.
    void setExplorer(_Explorer* explorer);
    void RaiseFolderSwitch();
    void RaiseSelectionChange();
    void inspectorOpened(_Inspector* inspector);
    void inspectorActivated(_Inspector* inspector);
    void inspectorClosed(_Inspector* inspector);

    const MailHostSettings& settings() const { return m_settings; }
    const MaildirStore& store() const { return m_store; }
    // How olPromptForSave is answered; without one, the item is discarded as a headless host must.
    void setSavePrompt(std::function<SavePromptAnswer(_MailItem*)> prompt) { m_savePrompt = std::move(prompt); }
    SavePromptAnswer promptForSave(_MailItem* item);
    // How PrintOut prints an item: the window side installs it (the host itself draws nothing);
    // without one PrintOut fails with MAPI_E_NO_SUPPORT.
    using ItemPrinter = std::function<HRESULT(_MailItem& item)>;
    void setItemPrinter(ItemPrinter printer) { m_printer = std::move(printer); }
    const ItemPrinter& itemPrinter() const { return m_printer; }
    // How Display shows an item: the window side installs it to open the item's window (which raises
    // the item's Read and Open through HostMailItem::RaiseOpening); without one Display only raises
    // them, as a host without windows can.
    using ItemShower = std::function<HRESULT(_MailItem& item)>;
    void setItemShower(ItemShower shower) { m_shower = std::move(shower); }
    const ItemShower& itemShower() const { return m_shower; }
    void setActiveItem(_MailItem* item);
    void clearActiveItem(_MailItem* item);
    const SendReport& lastSend() const { return m_lastSend; }
    void setLastSend(SendReport report) { m_lastSend = std::move(report); }

private:
    explicit HostApplication(MailHostSettings settings);

    MailHostSettings m_settings;
    MaildirStore m_store;
    std::map<std::uint32_t, ApplicationEvents*> m_sinks;
    std::map<std::uint32_t, InspectorsEvents*> m_inspectorSinks;
    std::map<std::uint32_t, ExplorerEvents*> m_explorerSinks;
    ComPtr<_Explorer> m_explorer;
    std::vector<ComPtr<_Inspector>> m_inspectors; // the one in front last
    std::uint32_t m_nextCookie = 1;
    _MailItem* m_active = nullptr; // not owned: cleared when the item closes or goes
    std::function<SavePromptAnswer(_MailItem*)> m_savePrompt;
    ItemPrinter m_printer;
    ItemShower m_shower;
    SendReport m_lastSend;
};

} // namespace zxp::mail::om
