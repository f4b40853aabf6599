#pragma once
// The settings program's start-up and its sheets: one copy per session (a second start brings the
// running sheet forward and ends), the administrator's refusal, the choice between the full and
// the managed sheet, and the full-disk page where disk encryption is in use.
#include "desktop/tray/settings/CplCalls.h"
#include "desktop/tray/settings/FdePage.h"
#include "desktop/tray/settings/SettingsPages.h"
#include "platform/ipc/MessageBus.h"
#include "ui/PropertySheet.h"

#include <memory>
#include <optional>

class QSocketNotifier;

namespace zxp::cpl {

inline constexpr char16_t kInstanceMutex[] = u"zxpcpl_version3_8CDA1C3B-D452-4439-BFC3-3DD065635326";
// The class every dialog window has; the running sheet is found by it and its caption.
inline constexpr char16_t kDialogClass[] = u"#32770";
// The message box caption before the language texts are in use: the program's file name.
inline constexpr char16_t kProgramName[] = u"zxpcpl3uni";

// The message a second start posts to the running sheet.
win::UINT comeForwardMessage();

struct SheetChoice
{
    std::uint32_t policyFlags = 0;
    bool managed = false;
    bool fdePage = false;
    bool showStatus = true; // the managed full-disk page's disk tool group
};

// Reads the state that decides the sheet; nothing when policy forbids changes.
std::optional<SheetChoice> chooseSheet(CplCalls& calls);

class CplSheet : public ui::PropertySheet
{
public:
    CplSheet(CplCalls& calls, const SheetChoice& choice, QWidget* owner = nullptr);
    ~CplSheet() override;

    SettingsPage* settingsPage() const { return m_settings.get(); }
    ManagedPage* managedPage() const { return m_managed.get(); }
    FdePage* fdePage() const { return m_fde.get(); }
    // How often another start asked this sheet to come forward.
    int forwardRequests() const { return m_forwardRequests; }

    bool OnInitDialog() override;
    void OnDestroy() override;

private:
    void comeForward();

    std::unique_ptr<SettingsPage> m_settings;
    std::unique_ptr<ManagedPage> m_managed;
    std::unique_ptr<FdePage> m_fde;
    platform::WindowEndpoint m_endpoint;
    QSocketNotifier* m_notifier = nullptr;
    int m_forwardRequests = 0;
};

class SettingsProgram
{
public:
    explicit SettingsProgram(CplCalls& calls) : m_calls(calls) {}
    ~SettingsProgram();
    SettingsProgram(const SettingsProgram&) = delete;
    SettingsProgram& operator=(const SettingsProgram&) = delete;

    // Takes the one-copy mutex (kept for the life of this object). When another copy holds it,
    // asks that copy's sheet to come forward and returns false: this start ends without a window.
    bool claimInstance();
    // The rest of the start-up, with windows: refusal or the sheet until it closes.
    void run();

private:
    CplCalls& m_calls;
    win::HANDLE m_mutex = nullptr;
};

// Asks the running sheet, found by its caption in this program's language, to come forward;
// false when there is none.
bool bringRunningSheetForward();

} // namespace zxp::cpl
