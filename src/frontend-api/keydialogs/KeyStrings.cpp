/*
 * Holds the built-in wording of the key dialogs and builds the rich-text tips shown for password
 * policies. The table of id and text pairs feeds one resource module, made on first use, and
 * keyString is the way from an id to its text through that module. Both policyTip overloads end in
 * the same markup helper, which escapes what it is given, so the tip's only live tags are the ones
 * the helper adds. One overload fetches its title and hint itself, the other takes them
 * ready-made.
 */
#include "frontend-api/keydialogs/KeyStrings.h"

#include "frontend-api/ZxpFEApi.h"
#include "ui/QtText.h"

#include <QString>

namespace zxp::feapi::keys {

namespace {

// Each entry ties an id of the str namespace to its fallback text. The entries are not in id
// order, so nothing may assume a sorted table. Texts with placeholders are formats: DeleteQuestion
// with slot 3 reads "slot 03", and MessageKeyChosen needs a name first and a slot number second.
// Changing the kind or order of placeholders here means changing the code that fills them in as
// well.
constexpr ui::res::BuiltinString kStrings[] = {
    {str::LoginNotSetUp,
     u"This key-file must be set up, or restored from a backup, before you can log in. Click Restore to restore "
     u"it from a backup."},
    {str::EmptySlot, u"Empty"},
    {str::SlotHeader, u"Key Slot"},
    {str::NameHeader, u"Name"},
    {str::TypeHeader, u"Type"},
    {str::LengthHeader, u"Length"},
    {str::TerminatorHeader, u"Terminator"},
    {str::InvalidCharacters, u"A key name cannot contain any of the following characters:\n\\ / : * ? \" < > |"},
    // The buttons keep their long-standing meaning: Retry edits the name again, Cancel keeps it.
    {str::DuplicateName,
     u"Another key already has this name.\n\nClick Retry to change the name, or Cancel to use this name anyway."},
    {str::RenameFailed, u"The key could not be renamed."},
    {str::KeyFileNameLabel, u"Key-File Name:"},
    {str::KeyFileNameUnread, u"----------------"},
    {str::SerialLabel, u"Serial Number:"},
    {str::SerialUnread, u"--------"},
    {str::GroupCodeLabel, u"GC:"},
    {str::GroupCodeUnread, u"--------"},
    {str::PasswordPolicy, u"Password Policy"},
    {str::SettingNewPassword, u"setting new password"},
    {str::WasPasswordCorrect, u"Was the password entered correctly?"},
    {str::PasswordChanged, u"Password changed successfully."},
    {str::ErrorWhen, u"An error occurred when %s"},
    {str::NoKeyName, u"Empty"},
    {str::DeleteQuestion, u"Are you sure you want to delete the encryption key in slot %02d?"},
    {str::DeleteFailed, u"An error ocurred deleting the encryption key in slot %02d."},
    {str::KeyFileInvalidCharacters,
     u"A key-file name cannot contain any of the following characters:\n\\ / : * ? \" < > |"},
    {str::PickerCaption, u"Zentrox+ Encryption Key Chooser"},
    {str::ChooseKey, u"Choose an encryption key."},
    {str::ChooseMessageKey, u"Choose an encryption key for the message."},
    {str::NextButton, u"&Next >"},
    {str::OkButton, u"&OK"},
    {str::MessageKeyChosen, u"Message will be encrypted with key \"%s\" from slot %02u"},
    {str::ChooseAttachmentKey, u"Choose an encryption key for the attachments."},
    {str::KeyFileName, u"Name"},
    {str::KeyFileSerial, u"Serial Number"},
    {str::KeyFileComment, u"Comment"},
    {str::DefaultKeyFileName, u"My Key-File"},
    {str::TimeLocked, u"Time Locked"},
    {str::NotSetUp, u"Not set up"},
    {str::EnterPasswordToLogin, u"Enter password to login"},
    {str::RebootToUnlock, u"Reboot to unlock"},
    {str::WrongPassword, u"Was the password entered correctly?"},
    {str::RetriesExceeded,
     u"The retry count has been exceeded and the key-file is now locked. Restart the computer to unlock it."},
    {str::LoginCaption, u"Zentrox+ Login"},
    {str::WizardCaption, u"Zentrox+ Key Generation Wizard"},
    {str::WizardWelcome, u"Welcome"},
    {str::WizardNameTitle, u"Choose Encryption Key Name"},
    {str::WizardTypeTitle, u"Choose Algorithm Type"},
    {str::WizardFinished, u"Finished"},
    {str::KeyFileFull, u"Error: Key-File Is Full."},
    {str::NewKeyName, u"My New Key"},
    {str::NewKeyNameBase, u"My New Key"},
    {str::WhenGenerating, u"when attempting to generate an encryption key"},
    {str::WizardStep, u"Step %d of %d"},
    {str::WizardSlot, u"The generated key will be placed in slot %d."},
    {str::FirstKeyIsDefault, u"The new encryption key will be set as the default encryption key."},
    // As with renaming in the key list, the question says what each button does: OK keeps the name.
    {str::WizardDuplicateName,
     u"Another key already has this name.\n\nClick OK to use this name anyway, or Cancel to choose another name."},
    {str::AboutBlowfish,
     u"Blowfish is a 64-bit block cipher. Choose it only to exchange data with people whose keys use it."},
    {str::AboutTripleDes,
     u"Triple DES applies the DES cipher three times. Choose it only to exchange data with people whose keys use "
     u"it."},
    {str::AboutAes, u"AES with a 256-bit key is the current standard cipher and the recommended choice."},
    {str::AboutUnknown, u"Unknown, Invalid selection."},
    {str::KeyGenerated, u"Key %s was successfully generated into key slot %d."},
    {str::KeyAlsoDefault, u" Key was also set as the current default key."},
    {str::CompleteBeforeShutdown, u"Please complete this step before shutting down or logging off the user."},
    {str::PreBootCaption, u"Zentrox+ Enterprise Deployment Client - Set pre-boot password"},
    {str::PreBootPolicyTitle, u"Password Policy"},
    {str::TransactionInProgress, u"A mandatory Zentrox+ transaction is in progress."},
    {str::LayoutNotSupported, u"Not Supported"},
    {str::ChooseAnotherLayout, u"The desktop keyboard layout you have selected is not supported by Zentrox+.\n\nPlease "
                               u"choose a different keyboard layout to continue."},
    {str::LayoutSetToUs, u"Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour "
                         u"keyboard input will be "
                         u"set to US."},
    {str::LayoutSetToDefault, u"Your current desktop keyboard layout is not installed for Pre-boot "
                              u"Authentication.\n\nYour keyboard input will be "
                              u"set to %s, the current FDE default."},
    {str::LayoutUnsupportedUs,
     u"Your current desktop keyboard layout is not supported by Zentrox+.\n\nYour keyboard input will be set to US."},
    {str::NewPreBootUser, u"  New pre-boot user name being added is:"},
    {str::WizardCloseWithoutKey,
     u"No encryption key has been generated yet.\n\nDo you want to close the wizard anyway?"},
};

} // namespace

// The module is a function-local static, so it is built on the first call, once even when several
// threads ask together, and does not depend on the initialisation order of other source files. The
// returned reference stays valid until the program's static objects are destroyed.
const ui::res::ResourceModule& keyResources()
{
    static const ui::res::ResourceModule module("ZxpFEApi", kStrings);
    return module;
}

// Goes through the module instead of searching kStrings directly, because a direct search would
// miss the texts a satellite supplies.
std::u16string keyString(std::uint32_t id)
{
    return keyResources().string(id);
}

namespace {

// Both parts are escaped before any markup is added. The line breaks have to be replaced after the
// escaping, otherwise the inserted br tags would themselves be escaped and appear as text. A hint
// of "a<b", newline, "c" becomes "a&lt;b<br>c".
QString tipMarkup(const QString& title, const QString& hint)
{
    // The two-argument form of arg fills both places in one pass. With two chained calls, a "%2"
    // inside the title would be taken for the place of the hint.
    return QStringLiteral("<b>%1</b><br>%2")
        .arg(title.toHtmlEscaped(), hint.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
}

} // namespace

// Gets the hint lines from the library's own policy call and the title from the string table.
// Unlike the other overload it has no check for an empty hint, so a tip with at least the title
// always comes back.
QString policyTip(std::uint32_t titleId, std::uint32_t met, std::uint32_t flags, std::uint32_t strength)
{
    // Zero-filled, so the buffer reads as an empty string if the call writes nothing. The 800
    // passed below is this array's length in characters, not bytes, and the two must change
    // together.
    char16_t hint[800] = {};
    ZxpFEApi_GetPassphrasePolicyHintText(met, flags, strength, hint, 800);
    return tipMarkup(ui::qs(keyString(titleId)), ui::qs(hint));
}

QString policyTip(const QString& title, const QString& hint)
{
    // An empty QString makes Qt show no tooltip at all, whereas the markup around an empty hint
    // would still pop up a box with the title alone.
    return hint.isEmpty() ? QString() : tipMarkup(title, hint);
}

} // namespace zxp::feapi::keys
