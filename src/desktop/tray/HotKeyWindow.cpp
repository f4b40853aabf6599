// The tray's side of the clipboard hot keys: registered at start-up and after the settings or the
// key-file change, handed to the text encryption tool while it runs, acting only while someone is
// logged in and the keys are switched on.
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "platform/desktop/PortalShortcuts.h"

namespace zxp::tray {

void HiddenDialog::setUpHotKeys()
{
    platform::desktop::DesktopAutomation* desktop = m_options.desktop;
    if (desktop == nullptr)
        desktop = platform::desktop::X11Desktop::instance();
    const bool wayland = platform::desktop::sessionKind() == platform::desktop::SessionKind::Wayland;
    if (desktop == nullptr && wayland) {
        // No program may type into another's window there, but the desktop may bind named keys
        // for it: the three that act on the clipboard alone can work through its portal.
        if (auto portal = platform::desktop::PortalShortcuts::create(m_options.bus)) {
            portal->onBound = [this](bool bound, const QString& note) {
                m_calls.log(bound ? std::u16string(u"Clipboard hot keys: the desktop bound the clipboard keys.")
                                  : u"Clipboard hot keys: the desktop did not bind the clipboard keys: " +
                                        note.toStdU16String());
            };
            m_calls.log(u"Clipboard hot keys: a Wayland session lets no program type into other programs' windows; "
                        u"the three clipboard keys are offered through the desktop's global shortcuts portal.");
            desktop = portal.get();
            m_portalDesktop = std::move(portal);
        }
    }
    if (desktop == nullptr) {
        // Without any desktop (a service session, offscreen) there is nobody to press a key.
        if (wayland && !std::exchange(m_hotKeysUnavailableLogged, true)) {
            m_calls.log(u"Clipboard hot keys: a Wayland session lets no program grab keys or type into other "
                        u"programs' windows, and this desktop offers no global shortcuts portal; none of the nine "
                        u"hot keys is offered.");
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
