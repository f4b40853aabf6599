#pragma once
// The add-in's options page (dialog 214), shown in the ribbon's own options sheet and, through the
// AddinConfig class, in the mail window's Tools -> Options; and the "Formatted Text" question
// (dialog 221) asked before a formatted message is made plain text.
#include "mail/addin/AddinSettings.h"
#include "mail/host/om/ObjectModel.h"
#include "ui/PropertySheet.h"
#include "ui/WindowHandle.h"

#include <functional>

namespace zxp::mail::addin {

namespace ctl {
inline constexpr int Defaults = 212;
inline constexpr int EncryptAttachments = 213;
inline constexpr int ChangeSubject = 214;
inline constexpr int ForceViewer = 215;
inline constexpr int AutoDecrypt = 216;
inline constexpr int LeaveEncrypted = 217;
inline constexpr int SaveDecrypted = 218;
inline constexpr int ResetAll = 222;
inline constexpr int AfterDecrypting = 223;
inline constexpr int CreateZXPM = 227;
} // namespace ctl

// What the page shows and how a click changes it, without a window.
class OptionsPageModel
{
public:
    OptionsPageModel() : m_settings(LoadAddinSettings()) {}
    explicit OptionsPageModel(AddinSettings settings) : m_settings(settings) {}

    // A click on one of the page's controls; true when it changed the options. "Reset All" writes
    // the warning switches at once and changes no option.
    bool click(int id);
    bool checked(int id) const;
    bool enabled(int id) const;
    bool changed() const { return m_changed; }
    // Writes the options (SaveAddinSettings) and clears the changed state.
    std::uint32_t apply();
    const AddinSettings& settings() const { return m_settings; }

private:
    AddinSettings m_settings;
    bool m_changed = false;
};

class OptionsPage : public ui::PropertyPage
{
public:
    OptionsPage();
    OptionsPageModel& model() { return m_model; }
    // Called after each change (the mail window's page site enables its Apply button with it).
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }
    // The page's window as a child of `parent` outside a sheet (the mail window's options tab).
    void embed(QWidget* parent);

protected:
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    bool OnApply() override;
    bool OnKillActive() override;

private:
    void refresh();
    OptionsPageModel m_model;
    std::function<void()> m_onChange;
};

// The ribbon's options sheet: the page in a tabbed sheet titled "Zentrox+", over `owner`.
void showOptionsSheet(WindowHandle owner);

// Dialog 221; IDYES or IDNO, and FormatWarning 0 when "Always allow this" was ticked, else 1.
int askFormattedText(WindowHandle owner, WarningSettings& warnings);

// The class behind "ZentroxOutlook2007Addin.AddinConfig": the page as the mail window's
// Tools -> Options tab.
om::IUnknown* createAddinConfig();

} // namespace zxp::mail::addin
