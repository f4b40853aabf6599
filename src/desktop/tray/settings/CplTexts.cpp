/*
 * Holds the program's built-in texts in one table and serves them in two ways. text goes through
 * the resource module, which may answer with the satellite's string, while builtinText searches
 * the table directly and so does not need the module at all.
 */
#include "desktop/tray/settings/CplTexts.h"

namespace zxp::cpl {
namespace {

// Most of the "not set" entries end in a line break because they are appended one after another to
// a single failure list. FailedInactivityOptions has none: applyOptions adds the option's number
// and the line break itself.
constexpr ui::res::BuiltinString kStrings[] = {
    {txt::EnterPassword, u"Enter your Key-File password"},
    {txt::Enable, u"Enable"},
    {txt::Disable, u"Disable"},
    {txt::FailedSplash, u"- Splash Screen\n"},
    {txt::FailedDoubleClick, u"- Double Click Action\n"},
    {txt::FailedFileAction, u"- Encrypted File Action\n"},
    {txt::FailedEncryptAndSend, u"- Enable Encrypt and Send\n"},
    {txt::NotSet, u"The following were not set :\n\n"},
    {txt::NoChanges, u"Your Administrator has specified that you may not make changes to the Zentrox+ settings"},
    {txt::DisabledByAutoLogin, u"Disabled due to Autologin"},
    {txt::ModeScreenSaver, u"Screensaver"},
    {txt::ModeUserInput, u"User Input"},
    {txt::ModeOff, u"Off"},
    {txt::Pending, u" (Pending)"},
    {txt::CurrentSetting, u"Current Setting : "},
    {txt::NoKeyFileSettings, u"There are no Key-File settings you can change"},
    {txt::ActionLoginLogout, u"Login/Logout Zentrox+"},
    {txt::ActionLogout, u"Logout Zentrox+"},
    {txt::ActionSettings, u"Launch Settings"},
    {txt::ActionKeyManager, u"Launch Key Manager"},
    {txt::ActionKeyTransfer, u"Launch Key Transfer Wizard"},
    {txt::ActionVirtualDisks, u"Launch ZxpVDMan"},
    {txt::FailedUpdater, u"- Enable Updater\n"},
    {txt::FailedLoginBox, u"- Show Login Box\n"},
    {txt::FailedExitWarning, u"- Show timed exit warning\n"},
    {txt::FailedSync, u"- Sync on Login\n"},
    {txt::FailedInactivityMode, u"- Inactivity Mode\n"},
    {txt::PageTitle, u"Settings"},
    {txt::SheetCaption, u"Zentrox+ Settings"},
    {txt::FailedInactivityOptions, u"- Inactivity Options"},
    {txt::ApplicationName, u"Zentrox+"},
    {txt::ActionNothing, u"Do Nothing"},
};

} // namespace

const ui::res::ResourceModule& cplResources()
{
    // Built on first use and kept until the process ends, because the page templates store its
    // address.
    static const ui::res::ResourceModule module("ZxpCpl3uni", kStrings);
    return module;
}

std::u16string text(std::uint32_t id)
{
    return cplResources().string(id);
}

std::u16string builtinText(std::uint32_t id)
{
    // An id without an entry gives an empty string, not an error.
    for (const auto& s : kStrings)
        if (s.id == id)
            return std::u16string(s.text);
    return {};
}

} // namespace zxp::cpl
