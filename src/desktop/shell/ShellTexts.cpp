#include "desktop/shell/ShellTexts.h"

namespace zxp::shell {

namespace {

constexpr ui::res::BuiltinString kStrings[] = {
    {txt::FilesDecrypted, u"Your files have been decrypted."},
    {txt::DeleteEncryptedVersions, u"Would you like to delete the encrypted versions?"},
    {txt::FileDecrypted, u"Your file has been decrypted."},
    {txt::DeleteEncryptedVersion, u"Would you like to delete the encrypted version?"},
    {txt::Product, u"Zentrox+"},
    {txt::ProcessFiles, u"Proc&ess files with Zentrox+..."},
    {txt::DecryptFiles, u"D&ecrypt files with Zentrox+..."},
    {txt::DecryptFile, u"D&ecrypt file with Zentrox+..."},
    {txt::EncryptFiles, u"&Encrypt files with Zentrox+..."},
    {txt::EncryptFile, u"&Encrypt file with Zentrox+..."},
    {txt::EncryptOrDecrypt, u"Encrypt or Decrypt file"},
    {txt::SomeNeedPassword, u"Some files need to be decrypted with a password."},
    {txt::DecryptTitle, u"Decrypt File"},
    {txt::EncryptTitle, u"Encrypt File"},
    {txt::NotDecrypted, u"The file \"%s\" could not be decrypted."},
    {txt::SeveralNotDecrypted, u"%u of the selected files could not be decrypted. The last error encountered was:"},
    {txt::NotEncrypted, u"The file \"%s\" could not be encrypted."},
    {txt::SeveralNotEncrypted, u"%u of the selected files could not be encrypted. The last error encountered was:"},
    {txt::BothDirectionsFailed, u"There were problems encrypting and decrypting several of the selected files. "
                                u"Please select fewer files for more specific errors."},
    {txt::ErrorCaption, u"Encrypt/Decrypt Error"},
    {txt::DecryptFileHelp, u"Decrypt file"},
    {txt::ProcessFilesHere, u"Process files here..."},
    {txt::DecryptFilesHere, u"Decrypt files here..."},
    {txt::DecryptFileHere, u"Decrypt file here..."},
    {txt::EncryptFilesHere, u"Encrypt files here..."},
    {txt::EncryptFileHere, u"Encrypt file here..."},
    {txt::NotDecryptedError, u"The file \"%s\" could not be decrypted, and returned error:\n\n%s"},
    {txt::SeveralNotDecryptedError,
     u"%u of the selected files could not be decrypted. The last error encountered was:\n\n%s."},
    {txt::NotEncryptedError, u"The file \"%s\" could not be encrypted, and returned error:\n\n%s"},
    {txt::SeveralNotEncryptedError,
     u"%u of the selected files could not be encrypted. The last error encountered was:\n\n%s"},
    {txt::TipType, u"Type:"},
    {txt::TipEncryptedSize, u"Encrypted Size:"},
    {txt::TipOriginalSize, u"Original Size:"},
    {txt::TipMethodPassword, u"Method: Password\n"},
    {txt::TipMethodKey, u"Method: Encryption Key\n"},
    {txt::TipAlgorithm, u"Algorithm:"},
    {txt::TipKeySerial, u"Key Serial:"},
    {txt::TipEncryptedOn, u"Encrypted On:"},
    {txt::NotLoggedIn, u"Unable to decrypt file because you are not logged in to Zentrox+."},
    {txt::NoMemory, u"Unable to decrypt file due to memory restrictions"},
    {txt::NoValidName, u"Unable to decrypt file as a valid filename could not be obtained"},
    {txt::NotWritable, u"The selected location is not writable."},
    {txt::EnterDecryptPassword, u"Please enter decrypt password"},
    {txt::UnknownKey, u"<unknown>"},
    {txt::DecryptToFolderVerb, u"Decrypt to folder..."},
    {txt::TypeName, u"Zentrox+ Encrypted File"},
    {txt::ChooseFolder, u"Choose the folder to decrypt into"},
    {txt::InstallDone, u"Zentrox+ is now part of your file manager's menus."},
    {txt::RemoveDone, u"Zentrox+ has been removed from your file manager's menus."},
    {txt::InstallFailed, u"The file manager integration could not be written: %s"},
    {txt::ShowInfo, u"Encryption details..."},
    {txt::OpenVerb, u"Open with Zentrox+"},
    {txt::FirstKeyFileIntro, u"Your key-file keeps your encryption keys. Choose the password that protects it; "
                             u"you will type it each time you log in to Zentrox+."},
    {txt::PasswordsDiffer, u"The two passwords differ. Type the same password in both boxes."},
    {txt::PolicyNotMet, u"The password does not meet the password policy:\n\n%s"},
    {txt::SetUpFailed, u"The key-file could not be set up"},
    {txt::SetUpCancelled, u"The key-file was not set up."},
    {txt::LoginCancelled, u"You are not logged in to your key-file."},
    {txt::KeyCancelled, u"Your key-file has no encryption key yet."},
    {txt::SetUpDone, u"Your key-file is ready: encrypt files from your file manager's menus."},
    {txt::AttachFailed, u"The key-file could not be opened: %s"},
    {txt::NotUsable, u"The key-file cannot be used by this version of Zentrox+."},
    {txt::SetUpLater, u"Run \"zxpshell setup\" to carry on later."},
    {txt::KeyFileReady, u"Your key-file is ready."},
    {txt::MenusInstalled, u"Zentrox+ is in your file manager's menus: encrypt files from there."},
    {txt::MenusMissing, u"Zentrox+ is not in your file manager's menus: run \"zxpshell install\" to add it."},
    {txt::MenusPartial, u"Zentrox+ is only partly in your file manager's menus: run \"zxpshell install\" to mend it."},
    {txt::NoDeleteRights, u"You do not have sufficient access rights to delete encrypted folders."},
    {txt::ConfirmDeleteFolder, u"This will delete your data.  Encrypted folders that are deleted will not be placed in "
                               u"the recycle bin.\n\nDo you wish to continue?"},
    {txt::DecryptFolderItem, u"Decrypt folder with Zentrox+..."},
    {txt::EncryptFolderItem, u"E&ncrypt with Zentrox+..."},
    {txt::FolderCommandRefused, u"Folder encryption is not available to you: it is turned off by your policy or "
                                u"for your key-file."},
    {txt::FolderCommandOneFolder, u"Choose exactly one folder for the folder encryption wizard."},
    {txt::FolderNotEncrypted, u"%s is not an encrypted folder."},
    {txt::FolderDeleteFailed, u"The encrypted folder %s could not be deleted."},
    {txt::WizardNotStarted, u"The Zentrox+ folder encryption wizard could not be started."},
    {txt::FolderWizardVerb, u"Encrypt or decrypt folder with Zentrox+..."},
    {txt::DeleteFolderVerb, u"Delete encrypted folder..."},
    {txt::ProcessingKeyRequest, u"processing key request"},
    {txt::SaveUpdateTitle, u"Choose Location To Save File"},
    {txt::AllFiles, u"All Files"},
    {txt::UpdateFiles, u"Zentrox+ Update Files"},
    {txt::IssueVerb, u"Issue"},
    {txt::UpdateVerb, u"Update"},
    {txt::KeyRequestType, u"Zentrox+ key request"},
    {txt::KeyUpdateType, u"Zentrox+ key update"},
    {txt::EncryptedFolders, u"%u encrypted folders"},
    {txt::EncryptedFolder, u"%u encrypted folder"},
    {txt::OtherFolders, u"%u non-encrypted folders"},
    {txt::OtherFolder, u"%u non-encrypted folder"},
    {txt::EncryptedFiles, u"%u encrypted files"},
    {txt::EncryptedFile, u"%u encrypted file"},
    {txt::OtherFiles, u"%u non-encrypted files"},
    {txt::OtherFile, u"%u non-encrypted file"},
    {txt::MixedType, u"Mixed encryption key and password"},
    {txt::VariousKeys, u"(various keys)"},
    {txt::VariousAlgorithms, u"(various algorithms)"},
    {txt::Between, u"Between"},
    {txt::And, u"and"},
    {txt::Combined, u"(combined)"},
    {txt::KeyType, u"Encryption Key"},
    {txt::PasswordType, u"Password"},
    {txt::PropertiesVerb, u"Zentrox+ properties..."},
    {txt::ExtractHere, u"Extract here..."},
    {txt::ExtractByName, u"Extract By Archive Name"},
    {txt::Archiver, u"Zentrox+ Archiver"},
    {txt::ArchiveType, u"Zentrox+ archive"},
    {txt::NoEncryptedSelected, u"Neither the selected files nor the folder are encrypted."},
};

} // namespace

const ui::res::ResourceModule& shellResources()
{
    static const ui::res::ResourceModule module("ZxpShlExt", kStrings);
    return module;
}

std::u16string text(std::uint32_t id)
{
    return shellResources().string(id);
}

} // namespace zxp::shell
