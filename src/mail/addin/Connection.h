#pragma once
// CCOMConnect: the add-in object the mail host creates. It connects through IDTExtensibility2, serves
// the ribbon documents and answers their callbacks by dispatch id, keeps one MailItemWrapper per
// loaded mail item, the per-item marks, the folder watch, and listens to the host's application
// events through sinks of its own, each connected at most once and all undone at disconnection.
#include "mail/addin/AddinIds.h"
#include "mail/addin/AddinSettings.h"
#include "mail/host/om/ObjectModel.h"
#include "mail/host/om/Ribbon.h"
#include "ui/WindowHandle.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace zxp::mail::addin {

class MailItemWrapper;

class CCOMConnect final : public om::IDTExtensibility2, public om::IRibbonExtensibility, public om::IRibbonCallbacks
{
public:
    CCOMConnect();

    // IUnknown (one identity for the three interfaces).
    HRESULT QueryInterface(const om::Guid& iid, void** out) override;
    std::uint32_t AddRef() override { return ++m_refs; }
    std::uint32_t Release() override;

    HRESULT OnConnection(om::_Application* application, om::ext_ConnectMode mode, om::IUnknown* addInInst) override;
    HRESULT OnAddInsUpdate() override { return S_OK; }
    HRESULT OnStartupComplete() override { return S_OK; }
    HRESULT OnBeginShutdown() override { return S_OK; }
    HRESULT OnDisconnection(om::ext_DisconnectMode mode) override;
    HRESULT GetCustomUI(const std::u16string& ribbonId, std::u16string* xml) override;
    HRESULT GetIDsOfNames(const std::u16string& name, std::int32_t* dispid) override;
    HRESULT Invoke(std::int32_t dispid, om::RibbonCall& call) override;

    // The sinks of the host's events, by row: ItemSend, NewInspector, OptionsPagesAdd, ItemLoad,
    // Quit, BeforeItemMove (of the watched item), FolderSwitch.
    enum SinkRow : std::size_t
    {
        SinkItemSend,
        SinkNewInspector,
        SinkOptionsPagesAdd,
        SinkItemLoad,
        SinkQuit,
        SinkBeforeItemMove,
        SinkFolderSwitch,
        kSinkCount,
    };
    std::uint32_t sinkCookie(SinkRow row) const { return m_cookies[row]; }
    // "major << 16 | minor" of the version text, at most its first 64 characters read.
    static std::uint32_t parseVersion(const std::u16string& version);

    // Tracking.
    MailItemWrapper* FindWrapper(const MailItemWrapper* except, om::_MailItem* item);
    bool IsDecryptedElsewhere(const MailItemWrapper* asking, om::_MailItem* item);
    void SetItemFlag(om::_MailItem* item, std::u16string_view name, bool value);
    // The mark's value, or `fallback` when the item has no wrapper or no such mark.
    int GetItemFlag(om::_MailItem* item, std::u16string_view name, int fallback = 0);
    void WatchItemFolder(om::_MailItem* item);
    void StopWatchingFolder(om::_MailItem* item, bool force);
    void RestoreAutoDecryptedItems();
    void removeWrapper(MailItemWrapper* wrapper);
    const std::vector<MailItemWrapper*>& wrappers() const { return m_wrappers; }
    bool loggedOut() const { return m_loggedOut.load(); }

    // Handlers of the events (the sinks call them).
    void OnItemSend(om::_MailItem* item, bool& cancel);
    void OnItemLoad(om::_MailItem* item);
    void OnQuit();
    void OnBeforeItemMove(om::_MailItem* item, bool& cancel);
    void OnFolderSwitch() { RestoreAutoDecryptedItems(); }
    void OnNewInspector();
    void OnOptionsPagesAdd(om::PropertyPages* pages);
    // What the token library's thread calls: a logout is noted and the restore queued to the GUI thread.
    static void tokenEvent(std::uint32_t serial, std::uint32_t event, void* context);

    // Ribbon commands on an item (the control's inspector item; null without one).
    void EncryptNow(om::_MailItem* item);
    void EncryptAndSend(om::_MailItem* item);
    void DecryptNow(om::_MailItem* item);
    void InvalidateRibbonControls(bool compose, bool read);

    AddinSettings& settings() { return m_settings; }
    std::uint32_t versionWord() const { return m_version; }
    om::_Application* application() const { return m_application; }
    bool noExplorer() const { return m_noExplorer; }
    // The window in front, owner of the next message (none on the command line).
    WindowHandle ownerWindow() const;

private:
    class AppSink;
    ~CCOMConnect();
    HRESULT connectSink(SinkRow row);
    void disconnectSink(SinkRow row);
    void disconnectAll();
    void dropWrappers();
    void buryEnded();
    void pruneRibbons();
    void releaseRibbons();
    bool answer(std::int32_t dispid, om::RibbonCall& call);
    // Request, Process Key Request, Process Key Update and Message Info, answering their outcome;
    // nullopt for every other callback.
    std::optional<HRESULT> keyTransferCommand(std::int32_t dispid, om::RibbonCall& call);

    std::atomic<std::uint32_t> m_refs{1};
    om::_Application* m_application = nullptr; // AddRef'd while connected
    // Every ribbon that loaded (main, compose and read windows each have one), held so an invalidation
    // never reaches one that went; one only this object still holds is let go.
    std::vector<om::IRibbonUI*> m_ribbons;
    std::array<std::uint32_t, kSinkCount> m_cookies{};
    std::array<std::unique_ptr<AppSink>, kSinkCount> m_sinks;
    std::vector<MailItemWrapper*> m_wrappers; // owned
    std::vector<MailItemWrapper*> m_ended;    // owned, unlisted, freed at the next outside entry
    MailItemWrapper* m_watched = nullptr;
    AddinSettings m_settings;
    std::uint32_t m_version = 0;
    bool m_noExplorer = false;
    bool m_tokenCallback = false;
    std::atomic<bool> m_loggedOut{false};
    // Shared with calls queued to the GUI thread: cleared when this object goes.
    std::shared_ptr<std::atomic<CCOMConnect*>> m_self;
};

} // namespace zxp::mail::addin
