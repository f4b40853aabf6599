/*
 * Holds the built-in English wording of the detector's window, menus, messages and errors, and
 * hands it out by number. A request enters through detectorText, which asks the one module that
 * detectorResources builds from the table on first use, so no call has to prepare anything.
 * Because the module also carries the satellite's name, the wording a caller gets may differ from
 * the table. Many texts are printf-style patterns; they leave here unfilled, and the caller
 * supplies the values.
 */
#include "media/drive-detector/core/DetectorTexts.h"

namespace zxp::rdd {

namespace {

// Rows are found by their number, not their position: the order is loose and numbers are skipped,
// 236 and 240 among them. The placeholders are a contract with the code that fills them, so a new
// wording must keep their kind and order. "Drive %c: (%s)" takes a character and then a string;
// "%.2f%%" shows 12.5 as "12.50%"; "%08X%04X" prints 0x1234 and 0x56 as "000012340056". An
// ampersand, as in "N&ever", marks the access key by the Windows convention. Equal wording under
// several numbers, such as 235 and 237, lets each be replaced separately; the two rows for 290
// must stay alike.
constexpr ui::res::BuiltinString kStrings[] = {
    {txt::StateOutOfRange, u"ERROR State Out Of Range!"},
    {234, u"Not Known"},
    {235, u"Not Encrypted"},
    {237, u"Not Encrypted"},
    {238, u"Not Encrypted"},
    {239, u"Encryption Info Is Corrupt"},
    {241, u"Unable To read drive"},
    {242, u"Secure Dir problem"},
    {243, u"Failed To encrypt"},
    {244, u"Blocked"},
    {245, u"Read Only"},
    {246, u"Read Only : Encrypted"},
    {248, u"Encrypted - Key Not Available"},
    {249, u"Has No File System"},
    {250, u"File System Not supported"},
    {251, u"Encrypted - Login To Access Drive"},
    {252, u"Not Supported - Multiple Partition Disk"},
    {253, u"Encrypted - Password Required"},
    {254, u"Encrypted - Zentrox+ Roam Disabled"},
    {255, u"Encrypted - Zentrox+ Roam data not valid"},
    {256, u"No Media In Drive"},
    {txt::DeviceNotSupported, u"Device Not Supported"},
    {258, u"Device Not Supported"},
    {259, u"Not Encrypted - (Drive In Exclusions List)"},
    {260, u"Encrypted"},
    {txt::Working, u"Working..."},
    {txt::Unavailable, u"Unavailable"},
    {txt::Encrypting, u"Encrypting %.2f%%  %s"},
    {txt::Decrypting, u"Decrypting %.2f%%  %s"},
    {txt::EncryptionPaused, u"Encryption Paused"},
    {txt::DecryptionPaused, u"Decryption Paused"},
    {txt::FileSystemNotSupported, u"File System %s not supported"},
    {txt::PartitionedDrive, u"Partitioned drive not supported (Disk %d)"},
    {txt::MountedAs, u"%s - Mounted as %s"},
    {txt::MenuSetup, u"Setup Encryption"},
    {txt::MenuPauseEncryption, u"Pause Encryption"},
    {txt::MenuPauseDecryption, u"Pause Decryption"},
    {txt::MenuResumeEncryption, u"Resume Encryption"},
    {txt::MenuResumeDecryption, u"Resume Decryption"},
    {txt::MenuRemoveEncryption, u"Remove Encryption"},
    {txt::MenuDecrypt, u"Decrypt"},
    {txt::ColumnDrive, u"Drive"},
    {txt::ColumnTitle, u"Title"},
    {txt::ColumnCapacity, u"Capacity"},
    {txt::ColumnStatus, u"Status"},
    {txt::RemovableDisk, u"Removable Disk"},
    {txt::LocalDisk, u"Local Disk"},
    {104, u"&Configure"},
    {105, u"This will DELETE all encrypted files!\n\nNon encrypted files will remain\n\nAre you Sure?"},
    {106, u"Encryption has now been removed from the drive. Data on the drive will no longer be encrypted."},
    {107, u"There are a number of possible reasons why the drive is not supported.\n\n\t* The drive has hardware "
          u"encryption\n\t* The USB device has multiple drives\n\t* The drive is of an unknown type"},
    {108, u"&Don't show again for this drive"},
    {110, u"Drive %c: (%s) is not supported"},
    {111, u"The drive cannot be used.\n\nPlease try scanning the drive for errors."},
    {112, u"Drive %c: (%s) is Encrypted but the Key Information is corrupt"},
    {113, u"The drive needs to be formatted before it can be used"},
    {114, u"Drive %c: (%s) has no File System"},
    {115, u"Drive %c: (%s) File System not supported"},
    {116, u"The drive uses the '%s' File System which is not supported"},
    {117, u"Removable drives with more than 1 partition are not supported."},
    {118, u"The following volumes reside on the same physical drive and cannot be encrypted.\n\n"},
    {119, u"The drive is now available and can be used as normal"},
    {120, u"Drive %c: (%s) Encryption has now been setup"},
    {121, u"The drive is protected with:\n\n  - A Zentrox+ Roam password\n\n  - An Encryption Key\n\tName\t\t: "
          u"%S\n\tSerial Number\t: %08X%04X\n\nWould you like to login to Zentrox+ now?"},
    {122,
     u"The removable drive has been blocked.\n\nYour Administrator has specified that removable drives cannot be used"},
    {123, u"Access to Drive %c: (%s) is blocked"},
    {124, u"The removable drive has been set to Read Only.\n\nYour Administrator has specified that data cannot be "
          u"written to removable drives"},
    {125, u"Access to Drive %c: (%s) is Read Only"},
    {126, u"Removable Drive %c: (%s) has been connected"},
    {127, u"Encrypt Drive %c: (%s)"},
    {128, u"Your Administrator has specified that removable drives must be Encrypted.\n\nWould you like to enable "
          u"encryption for the drive?\n\nIf you choose No, access to the drive will be blocked. You can enable "
          u"encryption later by opening Removable Media Encryption from the Zentrox+ Tray Menu."},
    {129, u"Your Administrator has specified that removable drives should be Encrypted.\n\nWould you like to enable "
          u"encryption for the drive?\n\nIf you choose No, you will not be able to write to the drive. You can enable "
          u"encryption later by opening Removable Media Encryption from the Zentrox+ Tray Menu."},
    {138, u"Encryption will now start for the drive.\n\n** DO NOT REMOVE DURING ENCRYPTION **\n\nYou will not be able "
          u"to use it until encryption has completed\n\nEncrypt Now?"},
    {139, u"Drive %c: (%s) is being Encrypted"},
    {140, u"Message options set to Default"},
    {141, u"Message options have been reset to Default. All Messages will be shown."},
    {142, u"The Drive has now been encrypted. You may now use the drive as normal, all data written will be encrypted"},
    {143, u"Encryption Complete for Drive %c: (%s)"},
    {144, u"The Drive has now been decrypted. Data on the drive is no longer secure"},
    {145, u"Decryption Complete for Drive %c: (%s)"},
    {146, u"Would you like to Resume Encryption?"},
    {147, u"Resume Encryption for Drive %c: (%s)"},
    {148, u"Would you like to Resume Decryption?"},
    {149, u"Resume Decryption for Drive %c: (%s)"},
    {150, u"The drive must complete encryption before it can be accessed\n\nLeave the drive Paused (it can be resumed "
          u"later) or Resume now?"},
    {151, u"Encryption on Drive %c: (%s) Paused"},
    {152, u"The drive must be completely decrypted before it can be used\n\nLeave the drive Paused (it can be resumed "
          u"later) or Resume Decryption?"},
    {153, u"Decryption on Drive %c: (%s) Paused"},
    {154, u"Would you like to enable Zentrox+ Roam?"},
    {155, u"Zentrox+ Roam allows users without Zentrox+ access to your encrypted data\n\nYou will be asked to set a "
          u"password and the Zentrox+ Roam application will be copied to the encrypted drive."},
    {156, u"Removable Media Encryption is not available in a remote session"},
    {157, u"Would you like to enable encryption for this drive?\n\n\nIf you choose No, the drive can be encrypted "
          u"later. Simply select the drive in the main window and click encrypt."},
    {158, u"Display Message Failed!"},
    {160, u"This will DELETE all files from the Drive!\n\nOnce Encryption is removed the drive will have to be "
          u"formatted before it can be used\n\nAre you Sure?"},
    {161, u"Decrypting the Drive will remove the encryption from all files.\n\nNo data will be lost but files on the "
          u"drive will no longer be secure.\n\n** DO NOT REMOVE THE DRIVE DURING DECRYPTION **\n\nYou will not be able "
          u"to use the drive until decryption is complete.\n\nAre you Sure?"},
    {165, u"Please remove the write protection and try again."},
    {168, u"There is a problem locating the secure directory.\n\nThis drive will not be accessible"},
    {169, u"Encryption cannot be removed from the drive as this time.\n\nPlease close all files on the drive before "
          u"removing encryption."},
    {170, u"Zentrox+ Roam password has been changed."},
    {171, u"Zentrox+ Roam has been enabled.\n\nThis drive can now be accessed on any PC using the Zentrox+ application "
          u"and password."},
    {172, u"Zentrox+ Roam has been removed.\n\nThis drive will only be accessible on a PC with Zentrox+ installed and "
          u"the correct encryption key."},
    {173, u"The Zentrox+ Roam program files on the drive are out of date\n\nTo update these files simply reset your "
          u"password from the configure Zentrox+ Roam window\n\nWould you like to do that now?"},
    {175, u"Remove Encryption from Drive %c: (%s)"},
    {176, u"Encryption Removed from Drive %c: (%s)"},
    {177, u"Zentrox+ Roam password for Drive %c: (%s)"},
    {178, u"Zentrox+ Roam enabled on Drive %c: (%s)"},
    {179, u"Zentrox+ Roam removed from Drive %c: (%s)"},
    {180, u"Zentrox+ Roam update for Drive %c: (%s)"},
    {182, u"Decrypt Drive %c: (%s)"},
    {184, u"Drive %c: (%s) cannot be accessed"},
    {185, u"Drive %c: (%s) is Write Protected"},
    {186, u"File Encryption cannot be setup on the drive as there is not enough free space.\n\nAn additional %d bytes "
          u"are required."},
    {187, u"Insufficient space on Drive %c: (%s)"},
    {188, u"Zentrox+ Roam cannot be setup on the drive as there is not enough free space.\n\nAn additional %d bytes "
          u"are required."},
    {189, u"File open on Drive %c: (%s)"},
    {190, u"Drive %c: (%s)"},
    {191, u"The system is reporting that this drive may have a disk error.\n\n\nIt is recommended that you quit this "
          u"process "
          u"and use a disk checking tool such as fsck to scan the drive and fix any errors before proceeding with "
          u"encryption."},
    {192, u"Drive %c: (%s) is Encrypted with a Key that is not available."},
    {193,
     u"If you require access to the drive you must obtain the key.\n\nKey Name    \t: %S\nSerial Number\t: %08X%04X"},
    {194, u"Please login to Zentrox+ to enable encryption for this drive\n\nWould you like to login now?"},
    {195, u"Drive %c: (%s) is not Encrypted"},
    {197, u"You must login to Zentrox+ to access the encrypted data on this drive\n\nWould you like to login now?"},
    {198, u"Drive %c: (%s) is encrypted"},
    {200, u"Please login to Zentrox+ to start decryption for this drive\n\nWould you like to login now?"},
    {201, u"Please login to Zentrox+ to start decryption for this drive"},
    {202, u"Encrypted folders already exist on the drive. These folders must be decrypted before it can be used on "
          u"this system"},
    {203, u"Drive %c: (%s) cannot be setup for encryption"},
    {204, u"There are a number of possible reasons for this error:\n\n\t* The drive has hardware encryption\n\t* "
          u"Software is blocking access to the drive\n\t* The drive is faulty\n\nFollow the link below for more "
          u"information on possible causes."},
    {205, u"Unable to read from Drive %c: (%s)"},
    {206, u"More Information"},
    {210, u"Drive %c: (%s)"},
    {233, u"Removing Encryption From %c"},
    {287, u"Drive %c: (%s)"},
    {288, u"Encrypts the entire storage device, including any existing files.\n\nThe encrypted device may only be "
          u"accessed from a PC with Zentrox+ installed and having the correct encryption key."},
    {289, u"Encrypts the entire storage device, including any existing files.\n\nThe encrypted device may only be "
          u"accessed from a PC with Zentrox+ installed and having the correct encryption key.\n\nYour security policy "
          u"prevents you from removing the encryption without formatting the drive and erasing any stored data."},
    {290,
     u"Creates an encrypted area on the disk.\n\nExisting files will remain unencrypted and can be accessed providing "
     u"your policy allows.\n\nThe encrypted area may be accessed from:\n\n      A PC with Zentrox+ installed and "
     u"having the correct encryption key.\n\n      Any PC, by using the Zentrox+ Roam application and password.\n"},
    {291, u"Creates an encrypted area on the disk.\n\nExisting files will remain unencrypted and can be accessed "
          u"providing your policy allows.\n\nThe encrypted area may only be accessed from a PC with Zentrox+ installed "
          u"and having the correct encryption key."},
    {332, u"The drive needs to be setup for encryption before it can be used\n\nSetup for Encryption Now?"},
    {341, u"Zentrox+ Removable Media Encryption"},
    {342, u"&Yes"},
    {343, u"&No"},
    {344, u"N&ever"},
    {359, u"Zentrox+ Roam"},
    {261, u"&Pause"},
    {262, u"Encrypting Full Disk"},
    {263, u"Decrypting Full Disk"},
    {264, u"File"},
    {265, u"&Remove"},
    {266, u"Full Disk - Paused"},
    {267, u"&Resume"},
    {268, u"Full Disk"},
    {269, u"&Decrypt"},
    {270, u"Unknown"},
    {271, u"&Encrypt"},
    {272, u"&Password"},
    {273, u"This drive was unlocked using a Zentrox+ Roam password"},
    {274, u"A password is required to access this drive. Click to enter the password"},
    {275, u"Zentrox+ Roam is not enabled for this drive."},
    {276, u"Zentrox+ Roam is enabled for this drive."},
    {277, u"Zentrox+ Roam is not enabled. Click configure to enable and set a password."},
    {278, u"This encrypted drive is not Zentrox+ Roam compatible"},
    {279, u"Too many password attempts. Disconnect the drive and try again."},
    {280, u"The Zentrox+ Roam password is disabled due to too many incorrect attempts"},
    {286, u"Zentrox+ Roam encryption data is not valid"},
    {281,
     u"Zentrox+ Roam has been disabled for this drive due to too many incorrect password attempts.\n\nThe drive can "
     u"still be accessed using the original encryption key"},
    {282, u"You only have 1 more password attempt. If you enter the password incorrectly the drive will be disabled. "
          u"The drive will still be accessed using the original encryption key"},
    {283, u"You have %d password attempts."},
    {284, u"Incorrect password."},
    {285, u"Incorrect password.\n\nYou have %d password attempts."},
    {324, u"Checking Password..."},
    {325, u"Enabling Zentrox+ Roam"},
    {326, u"Updating Zentrox+ Roam"},
    {328, u"Please enter the password to access Drive %c:"},
    {329, u"Enter Password"},
    {330, u"Unable to Check Password"},
    {331, u"Failed to get drive password information : Error Code x%02X"},
    {215, u"Failed to locate Zentrox+ program folder"},
    {216, u"Failed to Calculate Free Space for Drive %c:"},
    {217, u"Failed to copy Zentrox+ Roam files to drive %c:"},
    {218, u"Failed to set Zentrox+ Roam password for Drive %c:"},
    {219, u"Failed to remove Zentrox+ Roam password from Drive %c:"},
    {159, u"Unable to Connect to the Zentrox+ Service"},
    {207, u"Failed to Initialise Service API"},
    {208, u"Unable to Access Zentrox+ FS Driver"},
    {209, u"Unable to Create Notification Thread"},
    {211, u"Encrypted Drive Available"},
    {212, u"Removable Drives Paused"},
    {213, u"Encryption/Decryption has been paused as Zentrox+ has been logged out"},
    {214, u"Unable to Enumerate Available Drives"},
    {290, u"Creates an encrypted area on the disk.\n\nExisting files will remain unencrypted and can be accessed "
          u"providing your policy allows.\n\nThe encrypted area may be accessed from:\n\n      A PC with Zentrox+ "
          u"installed and having the correct encryption key.\n\n      Any PC, by using the Zentrox+ Roam "
          u"application and password.\n"},
    {345, u"Close"},
    {346, u"Reset Message Defaults"},
    {361, u"0"},
    // Where "More Information" of an unreadable drive leads; an installation's language library
    // may name another page.
    {360, u"https://www.zentrox.com/support/removable-drives"},
    {315, u"Failed to write encryption media block for Drive %c:"},
    {316, u"Failed to Remove Drive Encryption\n\nYou may need to format the drive to remove encryption"},
    {317, u"Failed To Resume"},
    {318, u"Failed to Pause Encryption"},
    {319, u"Failed to Start Encryption for Drive %c:"},
    {320, u"Failed to Write Encryption Media Block for Drive %c:"},
    {321, u"Failed to create secure directory Drive %c:"},
    {322, u"Failed to Create Encryption Block Data for Drive %c:"},
    {323, u"Failed To Start Decryption"},
    {333, u"Failed to write encryption media block"},
    {334, u"Choose a Password for Zentrox+ Roam"},
    {220, u"Enable Zentrox+ Roam"},
    {221, u"To Enable Zentrox+ Roam enter a password of your choice and click Enable."},
    {222, u"&Enable"},
    {223, u"Remove Zentrox+ Roam"},
    {224, u"To remove Zentrox+ Roam and its password from the drive click Remove."},
    {225, u"&Remove"},
    {226, u"Disable Zentrox+ Roam after "},
    {228, u"Change Zentrox+ Roam Password"},
    {229, u"To change the Zentrox+ Roam password enter a new password of your choice and click Change."},
    {230, u"&Change"},
    {231, u"Drive %c: (%s)"},
    {232, u"Configure Zentrox+ Roam"},
    {335, u"Enter a password"},
    {336, u"Confirm the password"},
    {337, u"&Show Typing"},
    {338, u"password attempts"},
    {339, u"OK"},
    {340, u"Cancel"},
    {349, u"Password Policy"},
    // The desktop has no format dialog of its own to hand the drive to: the detector asks and
    // formats the volume as FAT with its old label.
    {362, u"The drive must be formatted before it can be used again.\n\nAll data on the drive will be lost.\n\n"
          u"Format the drive now?"},
    {363, u"Format Drive %c: (%s)"},
    {364, u"Failed to Format Drive %c:"},
    {txt::Days, u"days"},
    {txt::Day, u"day"},
    {txt::And, u"and"},
    {txt::Hour, u"hour"},
    {txt::Hours, u"hours"},
    {txt::Minute, u"minute"},
    {txt::Minutes, u"minutes"},
    {txt::Second, u"second"},
    {txt::Seconds, u"seconds"},
};

} // namespace

// Every caller gets a reference to the same module, so the table is handed over once and nothing
// is copied per request. The reference stays good until the static objects are destroyed at
// program exit and may be kept until then. Statics go in reverse order of their completion: an
// object with static lifetime that was finished before the first call here outlives the module, so
// its destructor must not ask for a text. It is const, so callers can look texts up but not
// exchange the module.
const ui::res::ResourceModule& detectorResources()
{
    // Being local to the function, the module is built by the first call and not at program start,
    // so a static object in another source file can already ask for texts in its constructor. The
    // language guarantees a single construction: threads that arrive during it wait for it to
    // finish. The table is constexpr with static storage, so it is complete before any code runs
    // and its literals last as long as the program, whether the module copies the rows or only
    // points to them. The name "ZxpRdd" ties the module to its satellite; changing it would part
    // the two.
    static const ui::res::ResourceModule module("ZxpRdd", kStrings);
    return module;
}

// The result is a string of the caller's own, which it may change or keep. No values are taken
// here, so a pattern comes back as a pattern: number 299 gives the built-in "Partitioned drive not
// supported (Disk %d)", and the caller has to put the disk number in. Plurals are also left to the
// caller, since "day" and "days", "hour" and "hours", "minute" and "minutes", "second" and
// "seconds" are separate numbers. For texts shown as they are, such as "Working...", the result is
// ready for use.
std::u16string detectorText(std::uint32_t id)
{
    // The lookup goes through the module and not straight to the table, since reading the table
    // directly would pass over a replaced text. The number is handed on without a check: what
    // comes back for one that has no row, such as 236, is decided by the module alone, so a new
    // text needs its row before code asks for it. Each call looks the text up again, and the first
    // one also pays for building the module.
    return detectorResources().string(id);
}

} // namespace zxp::rdd
