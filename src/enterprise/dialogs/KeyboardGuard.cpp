/*
 * Keeps the session on a keyboard layout the pre-boot loader can use while a password dialog is
 * open. Start picks and activates the first layout, Tick follows later changes by the user, and
 * Activated and Close hand a switched session back to m_current. The host is only told what to
 * show, lock or focus.
 */
#include "enterprise/dialogs/KeyboardGuard.h"

#include "enterprise/dialogs/EsResources.h"
#include "ui/QtText.h"

namespace zxp::enterprise::dialogs {

namespace {
// Numbers in the table behind esString.
constexpr std::uint32_t kNotSupported = 63;
constexpr std::uint32_t kSetToUs = 64;
constexpr std::uint32_t kNotInstalledUs = 164;
constexpr std::uint32_t kNotInstalledDefault = 165;
} // namespace

QString KeyboardGuard::nameOf(LayoutHandle layout)
{
    return layout != 0 ? m_layouts.displayName(m_layouts.klidOf(layout)) : QString();
}

void KeyboardGuard::Start()
{
    m_us = m_layouts.usKeyboard();
    if (m_config.rule == Rule::LoaderDefault)
        m_loaderDefault = m_layouts.loaderDefaultKlid();
    m_switched = false;
    m_forced = false;
    m_host.setLayoutName(QString());
    m_current = m_layouts.active();
    if (m_layouts.availableToLoader(m_current)) {
        m_host.setLayoutName(nameOf(m_current));
    } else if (m_config.rule == Rule::FdeStart) {
        // The US layout is taken without asking whether the loader has a map for it.
        m_forcedLayout = m_us;
        m_host.setLayoutName(nameOf(m_forcedLayout));
        m_host.message(esString(kSetToUs), KeyboardGuardHost::Icon::Information);
        m_forced = true;
    } else {
        // A handle of 0 means the session lacks the loader's default, which leads to US and a text
        // without a layout name.
        m_forcedLayout = m_layouts.fromKlid(m_loaderDefault);
        QString text;
        if (m_forcedLayout == 0) {
            m_forcedLayout = m_us;
            text = esString(kNotInstalledUs);
        } else {
            const QString name = nameOf(m_forcedLayout);
            text = ui::formatText(esString(kNotInstalledDefault), {ui::u16(name)});
        }
        m_host.setLayoutName(nameOf(m_forcedLayout));
        m_host.message(text, KeyboardGuardHost::Icon::Warning);
        m_forced = true;
    }
    m_host.focusFirst();
    if (m_forced) {
        m_layouts.activate(m_forcedLayout);
        m_switched = true;
    }
    m_warnAgain = true;
    // Set last, so an Activated call that arrives during the first Start's message returns at
    // once.
    m_running = true;
    m_host.startGuardTimer(m_config.timerId, kPeriodMs);
}

void KeyboardGuard::Tick()
{
    if (!m_running)
        return;
    // Stopped for the length of the tick, so that no second tick starts while a message is up.
    m_host.stopGuardTimer(m_config.timerId);
    const LayoutHandle active = m_layouts.active();
    // m_lastSeen begins at 0, so the first active tick handles even an unchanged layout as new and
    // clears the passwords.
    if (m_host.dialogActive() && active != m_lastSeen) {
        m_lastSeen = active;
        m_host.clearPasswords();
        if (m_layouts.availableToLoader(active)) {
            m_current = active;
            m_forced = false;
            m_host.setLayoutName(nameOf(active));
            m_warnAgain = true;
            m_host.enableEntries(true);
            m_host.disableOk();
            m_host.focusAfterTick(true);
        } else {
            m_forced = false;
            m_host.setLayoutName(esString(kNotSupported));
            m_host.enableEntries(false);
            m_host.disableOk();
            m_host.focusAfterTick(false);
            // m_warnAgain is set again only by a supported layout; going from one unsupported
            // layout to another stays silent.
            if (m_warnAgain) {
                m_host.message(esString(m_config.tickMessage), m_config.tickIcon);
                m_warnAgain = false;
            }
        }
    }
    m_host.startGuardTimer(m_config.timerId, kPeriodMs);
}

void KeyboardGuard::Activated(bool active)
{
    if (!m_running)
        return;
    if (active && m_forced) {
        m_layouts.activate(m_forcedLayout);
        m_switched = true;
    } else if (!active && m_switched) {
        m_layouts.activate(m_current);
        m_switched = false;
    }
}

void KeyboardGuard::Close()
{
    // Every way out gives the session back the layout recorded as current.
    m_host.stopGuardTimer(m_config.timerId);
    m_running = false;
    if (m_switched) {
        m_layouts.activate(m_current);
        m_switched = false;
    }
}

} // namespace zxp::enterprise::dialogs
