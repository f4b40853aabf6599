#pragma once
// The text encryption tool's main dialog: three pages of buttons (the window in front before the
// tool, its selection, the clipboard), the nine global hot keys while it runs, and the settings
// dialog. It stays on top; a second start brings it forward over the message bus.
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/text-encryption/SettingsDialog.h"
#include "desktop/text-encryption/TxtEncCalls.h"
#include "platform/desktop/Desktop.h"
#include "platform/ipc/MessageBus.h"
#include "ui/Dialog.h"
#include "ui/PropertySheet.h"

#include <array>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTabWidget;

namespace zxp::txtenc {

inline constexpr int IDC_TABS = 1000;
inline constexpr int IDC_SETTINGS = 1016;
inline constexpr int kPollTimer = 1;
inline constexpr int kPollMs = 250;
// The class every dialog window has; a second start finds the running one by it and the title.
inline constexpr char16_t kDialogClass[] = u"#32770";
inline constexpr char16_t kWindowPosValue[] = u"WindowPos";

// The message a second start posts to the running dialog.
win::UINT comeForwardMessage();

// One page of buttons; its clicks go to the main dialog.
class ToolPage : public ui::PropertyPage
{
public:
    ToolPage(const ui::DialogTemplate& t, std::function<void(int id)> onButton);
    void start();
    void OnCommand(int id, ui::Notification code) override;

private:
    std::function<void(int id)> m_onButton;
};

struct ToolOptions
{
    TxtEncCalls* calls = nullptr;
    hotkeys::HotKeyCalls* hotKeyCalls = nullptr;
    // The desktop that types and grabs keys; null where there is none (Wayland, offscreen): then
    // only the clipboard page acts. A desktop that only binds keys (a Wayland desktop's
    // global-shortcuts portal) serves the clipboard keys and no more.
    platform::desktop::DesktopAutomation* desktop = nullptr;
    // How long the window the buttons act on may take to come to the front.
    int focusWaitMs = 1500;
};

class TextToolDialog : public ui::Dialog
{
public:
    explicit TextToolDialog(const ToolOptions& options, QWidget* owner = nullptr);
    ~TextToolDialog() override;

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnTimer(int id) override;
    void OnDestroy() override;

    ToolPage* page(int index) const { return m_pages[static_cast<std::size_t>(index)].get(); }
    QTabWidget* tabs() const { return m_tabs; }
    platform::desktop::WindowId previousWindow() const { return m_previous; }
    hotkeys::ClipboardHotKeys& hotKeys() { return *m_hotKeys; }
    const hotkeys::HotKeySettings& settings() const { return m_settings; }
    int forwardRequests() const { return m_forwardRequests; }
    // What the settings dialog changes here.
    SettingsHost settingsHost();

    // Runs when an action of a button or a key ended (tests wait for it).
    std::function<void()> onActionEnded;
    // Runs with the settings dialog before it is shown (tests act there as the user would).
    std::function<void(SettingsDialog&)> onSettingsShown;

    // A button of the pages: which hot-key action it runs, the texts of its failures.
    struct Button;

private:
    void onButton(int page, int id);
    void startWindowAction(const Button& button, ToolPage* from);
    void awaitFront(const Button& button, ToolPage* from, platform::desktop::WindowId target, int waitedMs);
    void endButtonAction();
    void registerKeys();
    void openSettings();
    void writeWindowPos();
    void comeForward();

    ToolOptions m_options;
    platform::desktop::DesktopAutomation& m_desktop;
    std::array<std::unique_ptr<ToolPage>, 3> m_pages;
    QTabWidget* m_tabs = nullptr;
    std::unique_ptr<hotkeys::ClipboardHotKeys> m_hotKeys;
    hotkeys::HotKeySettings m_settings;
    platform::desktop::WindowId m_previous = 0;
    bool m_buttonAction = false;
    platform::WindowEndpoint m_endpoint;
    QSocketNotifier* m_notifier = nullptr;
    int m_forwardRequests = 0;
    QObject m_context;
};

} // namespace zxp::txtenc
