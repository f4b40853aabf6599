#pragma once
// The keyboard guard of the dialogs that take a pre-boot password: the pre-boot loader knows only
// the layouts it has maps for, so while such a dialog is up the guard makes the session type with
// one of them. It checks the active layout when the dialog first shows and every 500 ms while it
// is active, forces a supported layout when the one in use is not (the loader's default, else US;
// the full-disk start confirmation always US), empties and locks the password boxes while an
// unsupported layout is chosen, warns once per such spell, and gives the session back the layout
// it records as current when the dialog is deactivated or ends (OK and Cancel alike).
//
// No widgets and no layout calls of its own: the layouts come through KeyboardLayouts and the
// dialog's side through KeyboardGuardHost, so tests run it on fakes tick by tick.
#include <QString>

#include <cstdint>

namespace zxp::enterprise::dialogs {

using LayoutHandle = std::uintptr_t;

class KeyboardLayouts
{
public:
    virtual ~KeyboardLayouts() = default;
    virtual LayoutHandle usKeyboard() = 0;
    virtual std::uint32_t loaderDefaultKlid() = 0;
    // 0 when the session has no such layout.
    virtual LayoutHandle fromKlid(std::uint32_t klid) = 0;
    // The loader has a map for it.
    virtual bool availableToLoader(LayoutHandle layout) = 0;
    virtual std::uint32_t klidOf(LayoutHandle layout) = 0;
    virtual LayoutHandle active() = 0;
    virtual void activate(LayoutHandle layout) = 0;
    // Empty when it has none.
    virtual QString displayName(std::uint32_t klid) = 0;
};

class KeyboardGuardHost
{
public:
    enum class Icon
    {
        Information,
        Warning,
    };
    virtual ~KeyboardGuardHost() = default;
    virtual void setLayoutName(const QString& name) = 0; // control 1080
    virtual void clearPasswords() = 0;
    virtual void enableEntries(bool enable) = 0;
    virtual void disableOk() = 0;
    virtual void focusFirst() = 0;
    // After a tick: the entry (supported) or the dialog itself (unsupported), as the dialog keeps it.
    virtual void focusAfterTick(bool supported) = 0;
    virtual void message(const QString& text, Icon icon) = 0;
    virtual bool dialogActive() const = 0;
    virtual void startGuardTimer(int id, int milliseconds) = 0;
    virtual void stopGuardTimer(int id) = 0;
};

class KeyboardGuard
{
public:
    enum class Rule
    {
        LoaderDefault, // force the loader's default layout, else US
        FdeStart,      // force US
    };
    struct Config
    {
        int timerId;
        Rule rule;
        std::uint32_t tickMessage; // string shown when an unsupported layout is chosen
        KeyboardGuardHost::Icon tickIcon;
    };
    static constexpr int kPeriodMs = 500;
    // The four letters of each dialog read as one big-endian number.
    static constexpr int kAddUserTimer = 0x41444446;     // "ADDF"
    static constexpr int kConfirmTimer = 0x434F4E46;     // "CONF"
    static constexpr int kSsoPasswordTimer = 0x53574650; // "SWFP"
    static constexpr int kSsoSetupTimer = 0x53534F53;    // "SSOS"

    KeyboardGuard(KeyboardLayouts& layouts, KeyboardGuardHost& host, Config config)
        : m_layouts(layouts), m_host(host), m_config(config)
    {}

    // The dialog's first show, its timer, its (de)activation and its end through OK or Cancel.
    void Start();
    void Tick();
    void Activated(bool active);
    void Close();

    bool forced() const { return m_forced; }
    bool switched() const { return m_switched; }
    bool warnAgain() const { return m_warnAgain; }
    LayoutHandle currentLayout() const { return m_current; }
    LayoutHandle forcedLayout() const { return m_forcedLayout; }
    // The layout id a dialog returns as the pre-boot keyboard.
    std::uint32_t currentKlid() { return m_layouts.klidOf(m_current); }

private:
    QString nameOf(LayoutHandle layout);

    KeyboardLayouts& m_layouts;
    KeyboardGuardHost& m_host;
    Config m_config;
    LayoutHandle m_lastSeen = 0;
    LayoutHandle m_us = 0;
    LayoutHandle m_forcedLayout = 0;
    LayoutHandle m_current = 0;
    std::uint32_t m_loaderDefault = 0;
    bool m_warnAgain = false;
    bool m_switched = false;
    bool m_forced = false;
    bool m_running = false;
};

} // namespace zxp::enterprise::dialogs
