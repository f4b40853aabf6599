#pragma once
// Keeps a dialog in which a pre-boot name or password is typed on a keyboard layout the pre-boot
// environment can reproduce: otherwise the same keys would give other characters before the
// system starts. At the dialog's first showing an unsupported layout is replaced (by the pre-boot
// default layout when the session has it, else US) for as long as the dialog is active; every
// 500 ms the active layout is compared with the last one seen, and a change empties the fields,
// locks them while the layout is unsupported, and warns once per switch away from a supported one.
// The user's own layout is given back whenever the dialog is left and when it ends.
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

#include "frontend-api/keydialogs/InputLayouts.h"
#include "ui/Dialog.h"

namespace zxp::commonui {

struct KeyboardCheckOptions
{
    int timerId = 0x4E455755;   // "NEWU"
    bool fallbackToUs = false;  // never the pre-boot default layout
    std::vector<int> fields;    // emptied on every change, locked while unsupported
    std::vector<int> lockedToo; // locked while unsupported, never emptied
    int layoutName = 0;         // the text that names the layout
    int okId = ui::IDOK;        // off after every change (the fields are empty)
    QString caption = QStringLiteral("Zentrox+");
    QString notSupported = QStringLiteral("Not Supported");
    QString setToDefault = QStringLiteral("Your current desktop keyboard layout is not installed for Pre-boot "
                                          "Authentication.\n\nYour keyboard input will be set to %1, the current FDE "
                                          "default.");
    QString setToUs = QStringLiteral("Your current desktop keyboard layout is not installed for Pre-boot "
                                     "Authentication.\n\nYour keyboard input will be set to US.");
    QString chooseAnother =
        QStringLiteral("The desktop keyboard layout you have selected is not installed for Pre-boot "
                       "Authentication.\n\nPlease choose a different desktop keyboard layout to continue.");
    // Whether the dialog is the active window now; unset, Qt's answer.
    std::function<bool()> isActive;
};

class PreBootKeyboardCheck final : public QObject
{
public:
    PreBootKeyboardCheck(ui::Dialog& dialog, KeyboardCheckOptions options,
                         feapi::keys::InputLayouts& layouts = feapi::keys::inputLayouts());
    // A window that is no dialog of its own (a wizard page): `window` is watched, `controls` holds
    // the fields. Unless `startOnShow`, the owner calls start() itself.
    PreBootKeyboardCheck(QWidget& window, ui::ControlHost& controls, KeyboardCheckOptions options,
                         bool startOnShow = true, feapi::keys::InputLayouts& layouts = feapi::keys::inputLayouts());
    ~PreBootKeyboardCheck() override;

    // The check's start (posted at the dialog's first showing; a second call does nothing).
    void start();
    // The dialog's timer handler hands its ticks here; false for another timer.
    bool onTimer(int id);
    // The dialog was activated or left.
    void onActivation(bool active);
    // The dialog ends: the user's own layout comes back.
    void finish();

    // Stops the check as finish() does; the next start() begins it again (a page shown once more).
    void stop();
    // The layout id the pre-boot side should default to: the one the fields were last typed with
    // (US while the fallback is in force). Not the user's own layout, which the check may have
    // replaced and which the pre-boot side may not know.
    std::uint32_t preBootKlid() const;

    bool forcing() const { return m_force; }
    bool switched() const { return m_switched; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool activeNow() const;
    QString nameOf(feapi::keys::LayoutHandle layout) const;
    void tick();

    QWidget& m_window;
    ui::ControlHost& m_dialog;
    KeyboardCheckOptions m_options;
    feapi::keys::InputLayouts& m_layouts;
    feapi::keys::LayoutHandle m_user = nullptr;
    feapi::keys::LayoutHandle m_forced = nullptr;
    feapi::keys::LayoutHandle m_typed = nullptr; // the last supported layout the fields took
    feapi::keys::LayoutHandle m_lastSeen = nullptr;
    bool m_seenAny = false;
    bool m_force = false;
    bool m_switched = false;
    bool m_forceOnReturn = false; // the forced layout was given back when the window lost the focus
    bool m_warn = false;
    bool m_started = false;
    bool m_shown = false;
    bool m_startOnShow = true;
};

} // namespace zxp::commonui
