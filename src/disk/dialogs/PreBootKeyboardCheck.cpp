/*
 * Driven by the window's events and a timer: the event filter posts start() and turns activation
 * changes into onActivation(), while the owner passes timer ticks to onTimer(). The calls share a
 * few fields: m_user is the layout to give back, m_forced the one put in its place, and m_switched
 * says that a switch made here is still to be undone. The owner must call finish() or stop() at
 * the end, because the destructor only removes the event filter and gives no layout back.
 */
#include "disk/dialogs/PreBootKeyboardCheck.h"

#include <QEvent>

#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace zxp::commonui {

namespace {
constexpr int kTickMs = 500;
}

PreBootKeyboardCheck::PreBootKeyboardCheck(ui::Dialog& dialog, KeyboardCheckOptions options,
                                           feapi::keys::InputLayouts& layouts)
    : PreBootKeyboardCheck(dialog, dialog, std::move(options), true, layouts)
{}

PreBootKeyboardCheck::PreBootKeyboardCheck(QWidget& window, ui::ControlHost& controls, KeyboardCheckOptions options,
                                           bool startOnShow, feapi::keys::InputLayouts& layouts)
    : m_window(window), m_dialog(controls), m_options(std::move(options)), m_layouts(layouts),
      m_startOnShow(startOnShow)
{
    // The first Show event starts the check, so this object has to be constructed before the
    // window is first shown.
    m_window.installEventFilter(this);
}

PreBootKeyboardCheck::~PreBootKeyboardCheck()
{
    m_window.removeEventFilter(this);
}

bool PreBootKeyboardCheck::activeNow() const
{
    return m_options.isActive ? m_options.isActive() : m_window.isActiveWindow();
}

QString PreBootKeyboardCheck::nameOf(feapi::keys::LayoutHandle layout) const
{
    // A layout without a display name gives an empty string, which leaves the label blank.
    const std::optional<std::u16string> name = feapi::keys::keyboardLayoutDisplayName(m_layouts.klidOf(layout));
    return name ? ui::qs(*name) : QString();
}

void PreBootKeyboardCheck::start()
{
    // A second run would read the forced layout as current() and store it in m_user, losing the
    // user's own. Only stop() clears the flag.
    if (m_started)
        return;
    m_started = true;
    const feapi::keys::LayoutHandle us = m_layouts.usKeyboard();
    // 0 stands for "no default to try" and leads to the US branch below, as does a default that
    // fromKlid() cannot turn into a handle.
    const std::uint32_t loaderDefault = m_options.fallbackToUs ? 0 : m_layouts.loaderDefaultKlid();
    m_switched = false;
    m_force = false;
    m_forceOnReturn = false;
    m_dialog.setItemText(m_options.layoutName, {});
    m_user = m_layouts.current();
    if (m_layouts.isAvailable(m_user)) {
        m_dialog.setItemText(m_options.layoutName, nameOf(m_user));
    } else {
        const feapi::keys::LayoutHandle loader = loaderDefault != 0 ? m_layouts.fromKlid(loaderDefault) : nullptr;
        QString why;
        if (loader != nullptr) {
            m_forced = loader;
            why = m_options.setToDefault.arg(nameOf(loader));
        } else {
            m_forced = us;
            why = m_options.setToUs;
        }
        // m_force is still false here, so an activation change handled while the box is up does
        // not put the layout in place early.
        ui::PromptService::messageBox(&m_window, why, m_options.caption, ui::MB_OK);
        m_dialog.setItemText(m_options.layoutName, nameOf(m_forced));
        m_force = true;
    }
    m_typed = m_force ? m_forced : m_user;
    // m_switched is set only when the activation succeeds, so a failed switch is never "given
    // back".
    if (m_force && m_layouts.activate(m_forced))
        m_switched = true;
    m_warn = true;
    m_dialog.SetTimer(m_options.timerId, kTickMs);
}

bool PreBootKeyboardCheck::onTimer(int id)
{
    if (id != m_options.timerId)
        return false;
    // The timer rests while tick() runs, since tick() may open a message box and further ticks
    // must not pile up behind it.
    m_dialog.KillTimer(id);
    tick();
    m_dialog.SetTimer(id, kTickMs);
    return true;
}

void PreBootKeyboardCheck::tick()
{
    if (!activeNow())
        return;
    const feapi::keys::LayoutHandle now = m_layouts.current();
    // m_seenAny makes the first tick count as a change even when the layout is the same, so the
    // fields get their first locked or unlocked state.
    if (m_seenAny && now == m_lastSeen)
        return;
    m_seenAny = true;
    m_lastSeen = now;
    for (const int id : m_options.fields)
        m_dialog.wipeText(id);
    const bool supported = m_layouts.isAvailable(now);
    if (supported) {
        // The layout this check put in place is not the user's own: the user's stays the one given
        // back, since the switch holds for the whole session.
        if (!(m_switched && now == m_forced)) {
            m_user = now;
            // A layout the user picked is theirs to keep: nothing is given back or forced again.
            m_switched = false;
            m_forceOnReturn = false;
        }
        // Whatever is typed from now on is typed with this layout, forced or the user's own.
        m_typed = now;
        // From here preBootKlid() answers with m_typed instead of US.
        m_force = false;
        m_dialog.setItemText(m_options.layoutName, nameOf(now));
        m_warn = true;
    } else {
        // m_switched and m_typed stay as they are: leaving the window still restores m_user, and
        // preBootKlid() does not report the unsupported layout.
        m_force = false;
        m_dialog.setItemText(m_options.layoutName, m_options.notSupported);
    }
    for (const int id : m_options.fields)
        m_dialog.enableItem(id, supported);
    for (const int id : m_options.lockedToo)
        m_dialog.enableItem(id, supported);
    m_dialog.enableItem(m_options.okId, false);
    // Going from a supported layout to unsupported B and then to unsupported C warns at B only; a
    // supported layout in between sets m_warn again.
    if (!supported && m_warn) {
        m_warn = false;
        ui::PromptService::messageBox(&m_window, m_options.chooseAnother, m_options.caption, ui::MB_OK);
    }
}

void PreBootKeyboardCheck::onActivation(bool active)
{
    if (!active) {
        // The switch holds for the whole desktop: while the user works elsewhere their own layout
        // is back, and the one put in place here comes again with the window.
        if (m_switched) {
            m_layouts.activate(m_user);
            m_switched = false;
            m_forceOnReturn = true;
        }
        return;
    }
    // When the forced layout is back before the next tick, tick() finds m_lastSeen unchanged and
    // leaves the typed text alone.
    if (m_started && (m_force || m_forceOnReturn) && m_layouts.activate(m_forced))
        m_switched = true;
    m_forceOnReturn = false;
}

void PreBootKeyboardCheck::finish()
{
    // m_started stays set, so start() does nothing after finish() alone. A repeated call restores
    // nothing twice, as m_switched is cleared.
    m_dialog.KillTimer(m_options.timerId);
    m_forceOnReturn = false;
    if (m_switched) {
        m_layouts.activate(m_user);
        m_switched = false;
    }
}

void PreBootKeyboardCheck::stop()
{
    finish();
    m_started = false;
}

std::uint32_t PreBootKeyboardCheck::preBootKlid() const
{
    constexpr std::uint32_t kUsEnglish = 1033;
    // m_typed is null until start() has run, which also gives US.
    return m_force || m_typed == nullptr ? kUsEnglish : m_layouts.klidOf(m_typed);
}

bool PreBootKeyboardCheck::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &m_window) {
        // Only the first Show counts; activation changes before it are ignored.
        if (event->type() == QEvent::Show && !m_shown) {
            m_shown = true;
            // Posted rather than called, because start() may open a message box, which should not
            // come up inside the show event.
            if (m_startOnShow)
                m_dialog.post([this] { start(); });
        } else if (event->type() == QEvent::ActivationChange && m_shown) {
            onActivation(activeNow());
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace zxp::commonui
