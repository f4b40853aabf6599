/*
 * Holds the tool's built-in texts, each under a fixed number, and hands them out as Qt strings. A
 * request goes from sdeText to the one shared resource module, which is built from the table on
 * first use, and the string it finds is converted to QString on the way back. Nothing is
 * substituted here: texts leave with their placeholders in place, and the calling code fills them
 * in. A text's number, the placeholders in it and the code that asks for it therefore form one
 * contract and have to change together.
 */
#include "disk/standalone/ui/SdeTexts.h"

#include "ui/QtText.h"

namespace zxp::sde {

namespace {

// Entries are grouped by use, not sorted by id: 296 is followed by 153, and 300 by 139. Search for
// the id before adding one, since a number that seems to be free in one group may be taken in
// another.
constexpr ui::res::BuiltinString kStrings[] = {
    {134, u"bytes"},
    {135, u"KB"},
    {136, u"MB"},
    {137, u"GB"},
    {138, u"TB"},
    {157, u"Enumeration of disks encountered an error, this will need resolving before trying again."},
    {158, u"No supported disks could be found."},
    {164, u"Username"},
    {168, u"#"},
    {170, u"The Admin Password file could not be generated."},
    {171, u"adminpassword"},
    {172, u"Failed to open file with error 0x%1"},
    {176, u"Password successfully saved to file:\n"},
    {177, u"You must save this file to a remote path, such as a memory stick or network path"},
    {191, u"https://support.zentrox.example/kb/fde-start"},
    {195, u"Zentrox+ Safe Start has already been initiated, please restart your PC to complete the tests."},
    {197, u"For safety reasons you can not overwrite an existing file, please choose a new filename or folder."},
    {198, u"Failed to launch encryption progress application, error %1"},
    {201, u"The text you are trying to paste contains invalid characters."},
    {202, u"The clipboard does not contain anything you can paste into this control."},
    {203, u"Type"},
    {204, u"Admin User"},
    {205, u"Normal user"},
    {206, u"Managed user"},
    {207, u"Auto Login user"},
    {208, u"Limited use user"},
    {209, u"Single sign-on user"},
    {210, u"Type %1 user"},
    {211, u"all %1 user slots in use"},
    {212, u"1 user slot remains of %1 total"},
    {213, u"%1 user slots remain of %2 total"},
    {214, u"attempting to retrieve the user list"},
    {226, u"The user '%1' appears to be managed via an Enterprise Server.\n\nIf you wish to remove this user, you "
          u"should remove it via the Enterprise Server console.\n\nDo you still wish to remove the user?"},
    {227, u"Zentrox+"},
    {228, u"Another instance of this application is already running"},
    {229, u"User '%1' has been removed."},
    {230, u"User '%1' could not be removed."},
    {231, u"Zentrox+ was unable to determine critical system state information."},
    {232, u"The Zentrox+ service not running."},
    {233, u"You must be logged in to Zentrox+ and running under your own user profile."},
    {237, u"This system is not installed on the primary boot drive. Running full-disk encryption may "
          u"result in data corruption and being unable to start your computer.\n\nAs a result, Full Disk "
          u"Encryption can not be started and you should contact Zentrox+ Support for further assistance."},
    {238, u"https://support.zentrox.example/kb/fde-raid"},
    {247, u"Zentrox+ FDE is active."},
    {248, u"The Admin password has been successfully changed."},
    {251, u"The Admin password could not be changed."},
    {255, u"You must have local Administrator rights to start Full Disk Encryption"},
    {258, u"Unable to print Admin Password : Error %1."},
    {261, u"Password File (*.htm)"},
    {263, u"The Boot Disk could not be found. Please contact Zentrox+ Support for further assistance."},
    {264, u"The Boot Disk could not be found, but a Dynamic Disk was detected.\n\nDynamic Disks are not supported "
          u"due to their proprietary technology, as a result Full Disk Encryption can not be started."},
    {272, u"Zentrox+ will restart your PC now.\n\nPlease save any open files and close any running applications "
          u"before clicking OK."},
    {273, u"Zentrox+ is unable to restart your PC for you.\n\nPlease save any open files, close any running "
          u"applications and restart the computer."},
    {274, u"Zentrox+ Safe Start has been completed successfully.\n\nYou will now be taken to the Full Disk "
          u"Encryption setup wizard.\n\nPlease note, if you restart again, without initiating FDE, you will need "
          u"to rerun Safe Start."},
    {278, u"https://support.zentrox.example/kb/safe-start"},
    {284, u"Not Supported"},
    {286, u"Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input "
          u"will be set to %1, the current FDE default."},
    {288,
     u"The desktop keyboard layout you have selected is not installed for Pre-boot Authentication.\n\nPlease choose a "
     u"different desktop keyboard layout to continue."},
    {289, u"Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input "
          u"will be set to US."},
    {292, u"Zentrox+ was unable to find any printers connected to this PC.\nYou can either add a printer and try "
          u"again or print the Admin Password on another PC later."},
    {293, u"Zentrox+ was unable to query for available printers on this PC.\nPlease either try again or print the "
          u"admin password file later."},
    {294, u"Your Admin Password details have been submitted to the printing system.\n\nIf nothing happens, "
          u"please ensure you have at least one printer configured and online."},
    {295, u"The print service state could not be queried, this service must be started in order "
          u"to be able to print."},
    {296, u"The print service is either not running or is in the process of stopping.\n\nPlease "
          u"ensure this is in a started state then try printing again."},
    {153, u"Whole Disk"},
    {155, u"Disk"},
    {161, u"Label"},
    {162, u"Drive"},
    {163, u"Information"},
    {199, u"Encrypted"},
    {200, u"Not Encrypted"},
    {239, u"Encryption of the selected disk or partition failed."},
    {240, u"Decryption of the selected disk or partition failed."},
    {241, u"Encrypting"},
    {242, u"Decrypting"},
    {243, u"Interrupted"},
    {244, u"Paused"},
    {245, u"Unavailable"},
    {297, u"Disk Encryption Status"},
    {300, u"A new Admin password could not be made: the system's random source failed."},
    // The encryption wizard.
    {139, u"The compatibility check has detected the following driver :"},
    {140, u"This product is not compatible with Full Disk Encryption and must be removed before attempting to "
          u"encrypt your disks."},
    {141, u"Unknown or unrecognised driver (0x%1)"},
    {142, u"GNU Grub Boot Loader"},
    {143, u"LILO Boot Loader"},
    {144, u"PGP Whole Disk Encryption Driver"},
    {145, u"SafeBoot Solo Driver"},
    {146, u"SecureStar DriveCrypt Plus Pack Driver"},
    {147, u"WinMagic SecureDoc Driver"},
    {148, u"Pointsec for PC Driver"},
    {149, u"Utimaco SafeGuard Easy Driver"},
    {150, u"DiskCryptor Driver"},
    {151, u"TrueCrypt Driver"},
    {156, u"Performing compatibility checks encountered the following error"},
    {159, u"Disk compatibility checks could not be performed due to the following error"},
    {160, u"General compatibility checks could not be performed due to the following error"},
    {165, u"Password"},
    {167, u"A user with that name has already been added."},
    {175, u"Unable to add user '%1' due to an error"},
    {181, u"{b+}Please check the following information carefully before clicking Next.{b-}\n\n"},
    {182, u"Disk {b+}%u{b-} will be encrypted\nThis disk contains drives {b+}%s{b-}\n\n"},
    {183, u"Drive {b+}%s{b-} will be encrypted\n\n"},
    {184, u"Drives {b+}%s{b-} will be encrypted\n\n"},
    {185, u"Pre-boot authentication user 'admin' will be created.\n\n"},
    {186, u"Password for 'admin' : {b+}%s{b-}\n\n"},
    {187, u"The password for the 'admin' account {b+}MUST{b-} be kept safe as it is required to manage and decrypt "
          u"this PC in the future.\n\n"},
    {188, u"A pre-boot authentication login will be created for the user :\n\n"},
    {189, u"Pre-boot authentication logins will be created for the users :\n\n"},
    {190, u"{b+}%s{b-}\n"},
    {193, u"Disk {b+}%u{b-} will be encrypted\nThis disk contains drive {b+}%s{b-}\n\n"},
    {194, u"You saved a copy of this password to %s\n\n"},
    {215, u"Starting Encryption"},
    {216, u"Encryption started successfully"},
    {217, u"Adding user %1"},
    {218, u"Added successfully"},
    {219, u"Failed adding user %1, error %2"},
    {220, u"Launching FDE Progress App..."},
    {221, u"Encryption failed to start, error %1"},
    {222, u"Complete"},
    {223, u"The user '%1' could not be added."},
    {249, u"Zentrox+ has detected this PC is not running on mains power.\nFull disk encryption will not run whilst "
          u"running on battery power.\n\nDo you wish to continue anyway?"},
    {252, u"Errors have occurred whilst starting encryption, do you wish to see detailed information?"},
    {253, u"User '%1' added successfully."},
    {257, u"Failed to start Full Disk Encryption."},
    {260, u"Disk %1 (%2) contains more than the supported number of partitions and is unavailable for "
          u"encryption.\n\nTo encrypt this disk, please reduce the total partition count to 11 or less."},
    {262, u"Disk %1 (%2) is a Dynamic Disk and is not supported by Zentrox+."},
    {270, u"Unable to enable Safe Start"},
    {271, u"https://support.zentrox.example/kb/safe-start-checks"},
    {275, u"Zentrox+ has detected your PC supports Touch Input.\n\nIf your PC does not have a physical keyboard, you "
          u"will need to attach one during pre-boot authentication."},
    {285,
     u"Your current desktop keyboard layout is not supported by Zentrox+.\n\nYour keyboard input will be set to US."},
    {287, u"The desktop keyboard layout you have selected is not supported by Zentrox+.\n\nPlease choose a different "
          u"keyboard layout to continue."},
    {290, u"The Pre-boot default keyboard will be : {b+}%s{b-}\n\n"},
    {291, u"The username 'admin' can not be used as a normal username, it is reserved and automatically added."},
};

} // namespace

// Every text of the tool is meant to come through this one module, so callers share a single
// instance and get it by reference. The reference stays valid until static objects are destroyed
// at exit; a static object elsewhere that asks for texts in its own destructor could outlive it.
const ui::res::ResourceModule& sdeResources()
{
    // Built on the first call, not at program start, so code that runs during static
    // initialisation can already ask for a text. The language guarantees that simultaneous first
    // calls build it just once. The table has static storage and constant initialisation, so it is
    // ready before this constructor runs and outlives the module.
    static const ui::res::ResourceModule module("zxpsde", kStrings);
    return module;
}

// Looks the text up again on each call and returns a QString of its own, so a caller may chain
// arg() on the result without touching the stored text. With sdeText(229).arg(name), for example,
// only the returned copy has the name in it. An unknown id raises no error here, so a mistyped
// number shows up only as an empty label or message.
QString sdeText(int id)
{
    // Ids are plain int for the callers' convenience, while the module takes unsigned numbers. A
    // negative id wraps to a very large one, -1 to 4294967295, which matches no entry of the table
    // and so counts as an unknown id.
    return ui::qs(sdeResources().string(static_cast<std::uint32_t>(id)));
}

// Goes through the ordinary lookup instead of returning a constant, so a satellite that replaces
// text 227 changes the caption of all message boxes that use this function. The product name is
// also written out inside many other texts, such as 231 and 232, and those do not follow a change
// to 227.
QString productName()
{
    return sdeText(227);
}

} // namespace zxp::sde
