// The hidden window's notification icon: state icons, tips, the welcome balloon and the busy
// animation, all on the GUI thread.
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/NoAreaNotice.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "ui/QtText.h"

namespace zxp::tray {

namespace {
// Bundle icons of the state and animation set, by index.
constexpr std::uint32_t kStateIcons[4] = {140, 141, 138, 139};
constexpr std::uint32_t kFirstFrameIcon = 112;
// Bundle icons of the menu, by slot (0: none).
constexpr std::uint32_t kMenuIcons[28] = {105, 145, 144, 141, 150, 140, 139, 111, 151, 152, 107, 241, 240, 148,
                                          146, 246, 220, 242, 235, 149, 202, 0,   237, 244, 246, 247, 219, 146};
} // namespace

std::uint32_t menuIconId(int slot)
{
    return slot >= 0 && slot < static_cast<int>(std::size(kMenuIcons)) ? kMenuIcons[slot] : 0;
}

void HiddenDialog::loadTrayIcons()
{
    for (std::size_t i = 0; i < 4; ++i)
        m_trayIcons[i] = m_calls.loadIcon(kStateIcons[i]);
    for (int frame = 0; frame < kFrameCount; ++frame)
        m_trayIcons[static_cast<std::size_t>(kFirstFrameIndex + frame)] =
            m_calls.loadIcon(kFirstFrameIcon + static_cast<std::uint32_t>(frame));
    ShowTrayIcon(loggedIn() ? kLoggedInIndex : kLoggedOutIndex);
    for (std::size_t slot = 0; slot < m_menuIcons.size(); ++slot)
        m_menuIcons[slot] =
            menuIconId(static_cast<int>(slot)) != 0 ? m_calls.loadIcon(menuIconId(static_cast<int>(slot))) : QIcon();
}

void HiddenDialog::setTrayTip(int index)
{
    std::uint32_t id = 0;
    if (m_busy)
        id = txt::TipBusy;
    else if (index == kLoggedInIndex)
        id = txt::TipLoggedIn;
    else if (index == kLoggedOutIndex)
        id = txt::TipLoggedOut;
    if (id != 0)
        m_icon->setToolTip(ui::qs(trayString(id)));
}

bool HiddenDialog::ShowTrayIcon(int index)
{
    m_stateIndex = index;
    m_shownIndex = index;
    m_icon->setIcon(m_trayIcons[static_cast<std::size_t>(index)]);
    setTrayTip(index);
    if (m_iconAdded && m_icon->isShown())
        return true;
    m_iconAdded = m_icon->show();
    if (m_iconAdded && m_noAreaNotice)
        m_noAreaNotice->DestroyWindow();
    if (!m_iconAdded) {
        // No tray host yet (or none at all, as on a desktop without one): everything else keeps
        // running, and the icon comes as soon as a host does.
        if (!m_noHostLogged) {
            m_noHostLogged = true;
            const std::u16string note = u"No notification area is available in this session yet; the tray keeps "
                                        u"running without its icon.";
            m_calls.log(note);
            // Nothing on screen shows that the tray runs: the terminal it was started from says it.
            m_calls.tellTerminal(note);
        }
        SetTimer(timer::IconRetry, timer::IconRetryMs);
    }
    return m_iconAdded;
}

NoAreaNotice* HiddenDialog::noAreaNotice() const
{
    return m_noAreaNotice && m_noAreaNotice->isVisible() ? m_noAreaNotice.get() : nullptr;
}

void HiddenDialog::showNoAreaNotice()
{
    // Once a run: a user who closed it has read it. It waits for the first retry, since a desktop's
    // notification area often starts a moment after the programs of the login.
    if (m_iconAdded || std::exchange(m_noAreaNoticed, true))
        return;
    m_noAreaNotice = std::make_unique<NoAreaNotice>([this](const QPoint& at) { ShowTrayMenu(at); });
    (void)m_noAreaNotice->Create(true);
}

void HiddenDialog::SetTrayIconState(int index)
{
    m_shownIndex = index;
    m_icon->setIcon(m_trayIcons[static_cast<std::size_t>(index)]);
    setTrayTip(index);
}

void HiddenDialog::OnTaskbarCreated()
{
    m_iconAdded = false;
    KillTimer(timer::IconRetry);
    // The animation's next frame follows by itself while busy; a notice of no notification area
    // goes with the icon's coming.
    ShowTrayIcon(m_stateIndex);
    if (m_iconAdded && m_pendingBalloon != 0)
        ShowBalloon(std::exchange(m_pendingBalloon, 0));
}

void HiddenDialog::ShowBalloon(std::uint32_t stringId)
{
    if (!m_iconAdded) {
        // A host registers the icon a moment after it is asked to; the balloon waits for it.
        m_pendingBalloon = stringId;
        return;
    }
    m_icon->showMessage(ui::qs(trayString(txt::Product)), ui::qs(trayString(stringId)), 10000,
                        m_calls.loadIcon(kProgramIcon));
}

void HiddenDialog::StartBusyAnimation()
{
    // One animation on a timer of this thread: a restart while it runs only starts it over.
    m_busy = true;
    m_frame = 0;
    m_animation.start();
}

void HiddenDialog::animationTick()
{
    if (!m_busy)
        return;
    const int index = kFirstFrameIndex + m_frame;
    m_shownIndex = index;
    m_icon->setIcon(m_trayIcons[static_cast<std::size_t>(index)]);
    setTrayTip(index);
    m_frame = (m_frame + 1) % kFrameCount;
}

void HiddenDialog::StopBusyAnimation()
{
    m_busy = false;
    m_animation.stop();
    SetTrayIconState(m_stateIndex);
}

} // namespace zxp::tray
