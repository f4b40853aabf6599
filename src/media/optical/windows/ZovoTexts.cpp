/*
 * Holds the built-in texts in one table and looks them up by number through a single resource
 * module. The dialogs, the refusal boxes and the gallery get a text through zovoText, and
 * zovoTextUtf8 converts the same result for std::string fields. The module is built on the first
 * lookup and shared by all later ones.
 */
#include "media/optical/windows/ZovoTexts.h"

#include "media/optical/BurnWorker.h"
#include "platform/text/Text.h"

namespace zxp::optical {

namespace {

// Some entries are fragments that callers join, so their spaces and line breaks at the ends
// matter. For example NoRecorderText puts NotSupported before RecordersRefused, which reads
// "ERROR: User doesn't have permission to use disc recorders." BlockedByPolicy already starts with
// "ERROR: " and is shown alone. The free-space text carries a %d and ends in "on drive ", so both
// must survive a rewording. Entries 157 to 163 are keyed by bare numbers, and no new name may
// reuse one of them. Names that ZovoTexts.h does not declare, such as CryptCoreFailed, reach this
// table through the other includes.
constexpr ui::res::BuiltinString kStrings[] = {
    {txt::CryptCoreFailed, u"Zentrox+ Cryptographic Core failed to initialize"},
    {txt::Welcome,
     u"With Zentrox+ Optical Media Encryption you can encrypt files onto CDs or DVDs.\n\nAn encrypted disc created "
     u"using Zentrox+ Optical Media Encryption can be used on any Zentrox+ system that has the appropriate "
     u"encryption key or (if enabled) using a password via Zentrox+ Roam."},
    {txt::NotSupported, u"ERROR: "},
    {txt::BlockedByPolicy, u"ERROR: Zentrox+ Optical Media Encryption has been blocked by removable media policy."},
    {txt::BackendMissing,
     u"ERROR: Sorry, Zentrox+ Optical Media Encryption needs the disc burning library libburn, which could not be "
     u"started.\n\nInstall the Debian package libburn4."},
    {txt::RecordersRefused, u"User doesn't have permission to use disc recorders."},
    {txt::NoRecordersOrRefused, u"No disc recorders detected or User doesn't have permission to use disc recorders."},
    {txt::NoRecordersDetected, u"No disc recorders were detected."},
    {txt::FolderEmpty, u"Error: Source folder does not contain any data to Encrypt."},
    {txt::ChooseAnotherFolder, u"\n\nSelect OK to choose a new Source folder location"},
    {txt::NotEnoughFreeSpace,
     u"There is not enough free space to prepare encrypted data for burning.\n\nPlease free %d MB on drive "},
    {txt::StagingNotCreated, u"Failed to create staging folder."},
    {txt::NoInstallFolder, u"Failed to locate Zentrox+ program folder"},
    {txt::RecorderFailed, u"Error: Failed to initialize disc recorder interface.\n\n"},
    {txt::NoBlankDisc, u"User failed to provide a blank disc."},
    {txt::InsertBlankDisc, u"Please insert a blank disc."},
    {txt::Problem, u"Zentrox+ Optical Media Encryption encountered a problem.\n\n"},
    {txt::ClickFinish, u"\n\nClick Finish to exit"},
    {txt::Completed, u"Zentrox+ Optical Media Encryption completed successfully."},
    {157, u"Validating media..."},
    {158, u"Formatting media..."},
    {159, u"Initializing hardware..."},
    {160, u"Calibrating power..."},
    {161, u"Writing data..."},
    {162, u"Finishing writing operation..."},
    {163, u"Write has completed."},
    {txt::Ready, u"Ready"},
    {txt::Encrypting, u"Encrypting"},
    {txt::Enumerating, u"Enumerating files for encryption"},
    {txt::EncryptingToStaging, u"Encrypting files to temporary staging folder"},
    {txt::BurningDisc, u"Burning Disc"},
    {txt::Preparing, u"Preparing..."},
    {txt::WritingToDisc, u"Your encrypted files are being written to disc"},
    {txt::StartingThread, u"Starting thread"},
    {txt::ChooseRecorderSubtitle, u"Select a recorder from the list."},
    {txt::ChooseRecorder, u"Choose Recorder"},
    {txt::SelectRecorder, u"Select the recorder from the list of compatible drives below."},
    {txt::SupportedMedia, u"Supported Media Types"},
    {txt::PasswordPolicy, u"Password Policy"},
    {txt::RoamIntro,
     u"Zentrox+ Roam allows users without Zentrox+ to access your encrypted data through the use of a password."},
    {txt::RoamSubtitle, u"Would you like to enable Zentrox+ Roam?"},
    {txt::Roam, u"Zentrox+ Roam"},
    {txt::SheetTitle, u"Zentrox+ Optical Media Encryption"},
    {txt::AppName, u"Zentrox+"},
    {txt::FolderTitle, u"Folder to Encrypt"},
    {txt::FolderSubtitle, u"Select the folder containing the files you want to encrypt"},
    {txt::KeyTitle, u"Choose Encryption Key"},
    {txt::KeySubtitle, u"Select an Encryption Key to protect your files with."},
    {txt::KeyIntro, u"Select an Encryption Key from the list below and click next."},
    {txt::WelcomeTitle, u"Welcome to Zentrox+ Optical Media Encryption"},
    {txt::FolderMoved, u"Error: The source folder has been renamed or moved"},
    {txt::NoRecorders, u"Error: No disc recorders have been found."},
    {txt::PressNext, u"Press Next to begin the Zentrox+ Optical Media Encryption process."},
    {txt::PathsTooLong,
     u"The following paths are too long to be compaible with the encrypted optical media.  Please reduce their "
     u"length."},
    {txt::CheckingSource, u"Checking source folder structure for compatibility"},
    {txt::FilesTooBig, u"The following files are 4 GB or larger, which an encrypted disc cannot hold:"},
    {txt::FolderLinks,
     u"The following are links to folders, which are not followed onto the disc. Replace them by the folders "
     u"or remove them:"},
    {txt::NotReadable, u"The following could not be read, or are not files or folders:"},
    {txt::FilesNotEncrypted, u"The following files could not be encrypted. Nothing has been written to the disc:"},
    {txt::NoMediaBlock,
     u"The disc's key block could not be made: the encryption key or the key-file is no longer available."},
    {txt::MediaBlockNotWritten, u"The disc's key block could not be written to the staging folder."},
    {txt::DiscTooSmall, u"Error: The disc does not have enough space to hold the requested folder."},
    {txt::FreeSpaceUnknown, u"There was a problem checking disk space free"},
};

} // namespace

// The reference stays valid until static objects are destroyed at exit, so callers may keep it
// while the program runs but must not look up texts from destructors that run later than that.
const ui::res::ResourceModule& zovoResources()
{
    // A function-local static is built on the first call, and the language makes that safe when
    // several threads arrive at once. kStrings has static storage, so the table is there for as
    // long as the module can need it.
    static const ui::res::ResourceModule module("ZxpZovo", kStrings);
    return module;
}

// The text is returned by value, so a caller can append to it without touching the table;
// NoRecorderText joins two results this way.
std::u16string zovoText(std::uint32_t id)
{
    return zovoResources().string(id);
}

// Goes through zovoText, so both forms of a text come from the same lookup. It suits fields kept
// as std::string, such as the sheet's errorText.
std::string zovoTextUtf8(std::uint32_t id)
{
    return platform::toUtf8Lossy(zovoText(id));
}

} // namespace zxp::optical
