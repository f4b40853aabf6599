/*
 * Holds the wizard's built-in English texts in one constant table and hands them out by number. A
 * caller passes a number, usually by its name from wiztxt, to wizardText; that asks the one shared
 * module from wizardResources, which is built from the table when it is first needed. Nothing has
 * to be set up beforehand, and the table is not changed while the program runs. The texts come
 * without any values filled in: where one contains %s, wizardText has no parameter for it, so that
 * is left to the code that asked.
 */
#include "desktop/folder-wizard/WizardTexts.h"

namespace zxp::folderwizard {

namespace {

// Each row pairs a number with one text. Neighbouring literals in a row are joined without
// anything between them, so the space at the end of a piece matters: in 23009 "compression " and
// "is removed" would otherwise run together. The numbers tie a row to its name in wiztxt and to
// its replacement in a satellite, so a row must keep its number when its wording changes. Numbers
// have gaps, such as 23008 and 23064, and some rows, such as 23040, have no name in wiztxt.
constexpr ui::res::BuiltinString kStrings[] = {
    {23006, u"Zentrox+ Encryption Wizard"},
    {23007, u"Zentrox+ Decryption Wizard"},
    {23009, u"This folder is using NTFS compression.  Zentrox+ is not able to encrypt this folder unless compression "
            u"is removed"},
    {23010, u"Zentrox+"},
    {23011,
     u"This folder is using NTFS encryption.  Zentrox+ is not able to encrypt this folder unless this is removed."},
    {23012, u"This is a network folder and cannot be decrypted using Zentrox+"},
    {23013, u"This is a network folder and cannot be encrypted using Zentrox+"},
    {23014, u"This folder is part of a roaming profile and cannot be encrypted"},
    {23015, u"This folder contains the file %s, Zentrox+ considers this a system or program file!\nIf you continue to "
            u"encrypt this folder your system or programs may become unstable!\n\nContinue?"},
    {23016, u"This folder contains files that Zentrox+ considers questionable!\nIf you continue to encrypt this folder "
            u"your system may become unstable!\n\nContinue?"},
    {23017, u"This folder can not be encrypted by Zentrox+.\n\nThis is to protect system components that are required "
            u"for the system to function correctly"},
    {23018, u"The Zentrox+ Folder Encryption Wizard is already open, only one folder at a time can be encrypted"},
    {23019, u"The selected wizard mode is not supported"},
    {23020, u"The Zentrox+ File System Driver indicates that it is running in passive mode.  Folder encryption is not "
            u"possible in this mode"},
    {23021, u"Your are not currently logged in"},
    {23022, u"Failed to open the Zentrox+ Protected Storage driver. Please re-install Zentrox+"},
    {23024, u"Error getting encryption key information."},
    {23025, u"Invalid sig"},
    {23026, u"The selected folder is not protected with Zentrox+"},
    {23027, u"The Folder Encryption Wizard is disabled"},
    {23028, u"Unable to locate a logged in Key-File"},
    {23029, u"Error Initialising Zentrox+ API"},
    {23031, u"The selected folder has already been encrypted with Zentrox+"},
    {23032, u"The selected folder has not been encrypted with Zentrox+"},
    {23033, u" (ZXP Backup)"},
    {23034, u"You already have a backup for this folder named %s.  Please rename or delete this folder before trying "
            u"to encrypt %s"},
    {23035, u"You already have a backup for this folder named %s.  Please rename or delete this folder before trying "
            u"to decrypt %s"},
    {23037, u"Please wait while Zentrox+ encrypts your folder..."},
    {23038, u"Please wait while Zentrox+ decrypts your folder..."},
    {23039, u"Insufficient disk space to complete the operation."},
    {23040, u"The Zentrox+ Encryption Wizard was unable to create a temporary backup folder for your data.  Please "
            u"close all applications and try again."},
    {23041, u"The Zentrox+ Encryption Wizard encountered an open file and was not able to encrypt the folder.  Please "
            u"close all applications and files."},
    {23042, u"The Zentrox+ Encryption Wizard encountered an error whilst scanning the folder. Please check the file "
            u"permissions and filename lengths."},
    {23043, u"The Zentrox+ Decryption Wizard has decrypted the folder.  During this process a backup was created."},
    {23044, u"Leave encrypted backup?"},
    {23045, u"The Zentrox+ Decryption Wizard failed to validate the decrypted copy."},
    {23046, u"The Zentrox+ Decryption Wizard was unable to decrypt the folder."},
    {23047, u"The Zentrox+ Decryption Wizard was unable to create the decrypted folder."},
    {23048, u"The Zentrox+ Decryption Wizard was unable to create a temporary backup folder for your data.  Please "
            u"close all applications and try again."},
    {23049, u"The Zentrox+ Decryption Wizard encountered an open file and was not able to decrypt the folder.  Please "
            u"close all applications and files."},
    {23050, u"The Zentrox+ Decryption Wizard encountered an error whilst scanning the folder. Please check the file "
            u"permissions and filename lengths."},
    {23051, u"The Zentrox+ Encryption Wizard has encrypted the folder.  During this process a backup was created."},
    {23052, u"Leave plain text backup?"},
    {23053, u"The Zentrox+ Encryption Wizard failed to validate the encrypted copy."},
    {23054, u"The Zentrox+ Encryption Wizard was unable to encrypt the folder."},
    {23056, u"Welcome to the Zentrox+ Folder Encryption Wizard.\n\nThis wizard will guide you through the encryption "
            u"of folder:"},
    {23057, u"Welcome to the Zentrox+ Folder Decryption Wizard.\n\nThis wizard will guide you through the decryption "
            u"of folder:"},
    {23058, u"It is important to create a backup copy of your files before encryption.  This will prevent against "
            u"possible data loss due to power, hardware or storage media failure."},
    {23059, u"It is important to create a backup copy of your files before decryption.  This will prevent against "
            u"possible data loss due to power, hardware or storage media failure."},
    {23060, u"Welcome"},
    {23061, u"Encryption Progress"},
    {23062, u"Decryption Progress"},
    {23063,
     u"The Zentrox+ Decryption Wizard has detected the following open file, you should close\nthe application that is "
     u"using it and click retry.  You can also click cancel to abort\nthe decryption process\n\nOpen File:-\n\n%s"},
    {23065,
     u"The Zentrox+ Encryption Wizard has detected the following open file, you should close\nthe application that is "
     u"using it and click retry.  You can also click cancel to abort\nthe encryption process\n\nOpen File:-\n\n%s"},
    {23066, u"The selected folder contains one or more folders that are already encrypted.  Zentrox+ can not encrypt "
            u"the selected folder until it knows what to do."},
    {23067, u"The following folders must be decrypted before this folder can be encrypted:"},
    {23068, u"OK"},
    {23069, u"Close"},
    {23070, u"Retry"},
    {23071, u"Select Encryption Key"},
    {23072, u"The Zentrox+ Encryption Wizard was unable to create the encrypted folder."},
    {23073, u"Please wait..."},
    {23074, u"New Encrypted Folder"},
    {23075, u"Error occurred while cleaning up."},
    {23077, u" (failed)"},
    {23078, u"Select a key from the list below that you would like to protect this folder with:"},
    {23079, u"Key:"},
    {23080, u"Algorithm:"},
    {23081, u"Folder:"},
    {23082, u"Hide folder when encryption key not available"},
    {23083, u"You are now ready to encrypt your folder."},
    {23084, u"Detailed below is a brief summary of the encryption options you have selected.\nPlease verify that these "
            u"details are correct before clicking next to continue."},
    {23085, u"You are now ready to decrypt your folder."},
    {23086, u"Detailed below is a brief summary of the options of this folder.\nPlease verify that these details are "
            u"correct before clicking next to continue."},
    {23087, u"Summary"},
    {23088, u"Folder"},
    {23089, u"Prepare Folder"},
    {23090, u"Encrypting Folder"},
    {23091, u"Encrypting Data"},
    {23092, u"Validating Folder"},
    {23093, u"Decrypting Folder"},
    {23094, u"Decrypting Data"},
    // Texts of this system's own.
    {23200, u"Command line parameters are required:\n\nZxpFldrWizard <command> <\"path to folder\">\n\n  Commands:\n   "
            u"    encrypt\n       decrypt"},
    {23201, u"Unknown command passed on commmand line"},
    {23202, u"Zentrox+ Folder Encryption"},
    {23203, u"< &Back"},
    {23204, u"&Next >"},
    {23205, u"&I have backed up my data and wish to continue"},
    {23206, u"<error no path>"},
    {23207, u"&Finish"},
    {23208, u"Cancel"},
};

} // namespace

// Gives every caller the same module, by reference, so it is not the caller's to delete, and the
// reference stays good until static objects are destroyed at program exit. Code that needs more
// than a single text can work with the module directly. When changing texts, keep the number and
// order of the %s places: 23034 and 23035 have two each, the backup's name first and the folder
// after it, while 23015, 23063 and 23065 have one. A swapped pair would still compile but name the
// wrong folder.
const ui::res::ResourceModule& wizardResources()
{
    // Built on the first call rather than at program start, and the language makes sure that this
    // happens once even if several threads arrive together. kStrings is a compile-time constant,
    // so it is ready however early that call comes and is still there when the module is
    // destroyed. The array is passed whole, so a new row needs no count to be adjusted here.
    static const ui::res::ResourceModule module("ZxpEncWz", kStrings);
    return module;
}

// Returns a string of its own, which the caller may change or keep. The leading spaces of 23033
// and 23077 belong to the text, because these two are made to follow a name: "Data" and 23077 give
// "Data (failed)". The parameter is a plain number, so the names from wiztxt convert without a
// cast, but the compiler will not object to a number that has no row in the table.
std::u16string wizardText(std::uint32_t id)
{
    return wizardResources().string(id);
}

} // namespace zxp::folderwizard
