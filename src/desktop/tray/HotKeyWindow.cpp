// The tray's side of the clipboard hot keys: registered at start-up and after the settings or the
// key-file change, handed to the text encryption tool while it runs, acting only while someone is
// logged in and the keys are switched on.
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"

namespace zxp::tray {

void HiddenDialog::setUpHotKeys()
{
    platform::desktop::DesktopAutomation* desktop = m_options.desktop;
    if (desktop == nullptr)
        desktop = platform::desktop::X11Desktop::instance();
    if (desktop == nullptr) {
        // Without any desktop (a service session, offscreen) there is nobody to press a key.
        if (platform::desktop::sessionKind() == platform::desktop::SessionKind::Wayland &&
            !std::exchange(m_hotKeysUnavailableLogged, true)) {
            m_calls.log(u"Clipboard hot keys: a Wayland session lets no program grab keys or type into other "
                        u"programs' windows; none of the nine hot keys is offered.");
        }
        return;
    }
    std::array<std::u16string, hotkeys::kHotKeyCount> texts;
    for (std::size_t i = 0; i < texts.size(); ++i)
        texts[i] = trayString(static_cast<std::uint32_t>(179 + std::min<std::size_t>(i, 7)));
    hotkeys::HotKeyCalls& calls = m_options.hotKeyCalls ? *m_options.hotKeyCalls : hotkeys::libraryHotKeyCalls();
    m_hotKeys = std::make_unique<hotkeys::ClipboardHotKeys>(calls, *desktop, std::move(texts), handle());
    // A pressed key reaches the window's own loop, as any other message does.
    desktop->onHotKey = [this](int id) { post([this, id] { OnHotKey(id); }); };
}

void HiddenDialog::LoadAndRegisterHotKeys()
{
    if (!m_hotKeys || m_calls.policyTest(m_serial, kPolicyNoHotKeys))
        return;
    (void)hotkeys::ReadHotKeySettings(m_hotKeySettings);
    m_hotKeys->LoadHotKeyTable(m_hotKeySettings);
    // A combination another program holds is silently left out.
    (void)m_hotKeys->RegisterHotKeys();
}

void HiddenDialog::ReloadHotKeys()
{
    if (!m_hotKeys)
        return;
    m_hotKeys->UnregisterHotKeys();
    LoadAndRegisterHotKeys();
}

void HiddenDialog::OnHotKey(int id)
{
    // Keys stay registered while nobody is logged in or they are switched off, and then do nothing.
    if (!m_hotKeys || !loggedIn() || !m_hotKeySettings.enabled() || hotkeys::IsTextToolRunning())
        return;
    m_hotKeys->OnClipboardHotKey(id);
}

} // namespace zxp::tray
