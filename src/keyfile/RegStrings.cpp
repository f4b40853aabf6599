#include "keyfile/RegStrings.h"

namespace zxp::keyfile {

namespace {

using namespace regstr;

constexpr ui::res::BuiltinString kStrings[] = {
    {WizardTitle, u"Zentrox+ Key-File Setup Wizard"},
    {SetupNotPermitted, u"Key-File setup not permitted"},
    {ServiceStartTimeout, u"Timeout waiting for Zentrox+ Service to start"},
    {ProductName, u"Zentrox+"},
    {KeyFileDisabledByAdmin, u"Key-file use has been disabled by the administrator"},
    {NoSubsystem,
     u"The wizard cannot reach the Zentrox+ key-file subsystem. Please make sure that Zentrox+ is correctly "
     u"installed."},
    {ServiceNotRunning, u"Zentrox+ Service is not running"},
    {Success, u"Success"},
    {SuccessText, u"Your key-file has been set up. Log in from the Zentrox+ tray icon to start using Zentrox+."},
    {MoveRetry, u"Your existing key-file could not be deleted.\n\nClick OK to try again, or Cancel to abort"},
    {NoKeyFilePath, u"Failed to get path to key-file, replacement can not continue."},
    {NotAuthorised, u"Not authorised"},
    {NotAuthorisedText, u"You are not authorised to replace the existing key-file."},
    {NotUpdated, u"The existing key-file could not be updated."},
    {SetupError, u"Setup Error"},
    {SetupErrorText, u"Your key-file could not be set up due to the following error"},
    {Error, u"Error"},
    {Configuring, u"Configuring your key-file...."},
    {ConfigureFailed, u"Error configuring key-file : 0x%08X"},
    {GeneratingPair, u"Generate RSA Key Pair...."},
    {PairFailed, u"Error generating RSA Key Pair : 0x%08X"},
    {KeyFailed, u"Failed to generate an encryption key"},
    {Complete, u"Setup Complete."},
    {AutoLogonFailed, u"An error occurred configuring Auto Logon.\n\nYou can set it up again via the Settings app."},
    {ProcessTitle, u"Process"},
    {ProcessSubtitle, u"Processing your request."},
    {NameTitle, u"Key-File Name"},
    {NameSubtitle, u"Set a key-file name"},
    {PasswordTitle, u"Key-File Password"},
    {PasswordSubtitle, u"Set a key-file password"},
    {PekTitle, u"Personal Encryption Key"},
    {PekSubtitle, u"Setup a personal encryption key"},
    {DefaultKeyTitle, u"Default Key"},
    {DefaultKeySubtitle, u"Would you like a default key?"},
    {DefaultKeyFileName, u"My Key-File"},
    {DefaultKeyName, u"My Key"},
    {ConfirmExit, u"Are you sure you want to exit?"},
    {PolicyRefusal,
     u"Policy on this machine prevents the Key-File Setup Wizard from running. Please contact your administrator."},
    {WindowTitle, u"Zentrox+ Key-File Setup Wizard"},
    {DisabledInSettings, u"Key-file has been disabled in the Zentrox+ Settings program"},
    {PasswordsDiffer, u"The two passwords differ."},
    {PolicyNotMet, u"The password does not meet the password policy: %s"},
};

} // namespace

const ui::res::ResourceModule& regResources()
{
    static const ui::res::ResourceModule module("zxpreg", kStrings);
    return module;
}

std::u16string regString(std::uint32_t id)
{
    return regResources().string(id);
}

} // namespace zxp::keyfile
