/*
 * Holds the wording of the manager's boxes, wizard and list, and hands it out by number. One table
 * pairs the ids from the txt names with their texts, managerResources wraps that table as a
 * resource module, and managerText looks a single id up in it. The start's message boxes take both
 * their text and their caption this way. One entry is more than display text: the window title is
 * also what a second start searches for on the message bus, so it comes from a shared constant
 * instead of being spelled out in the table.
 */
#include "media/containers/VdManTexts.h"

namespace zxp::vdman {

namespace {

// Rows with % conversions are format strings, so the kind and order of conversions must match what
// the filling code passes. In %08X%04X the two numbers join without a gap: 0x1A2B and 0x3C give
// 00001A2B003C. The {b+} and {b-} marks come in pairs. Summary rows bring their own blank line,
// except the three about unmounting. The list headings take six consecutive ids from
// ColumnMounted, so no other text may use ColumnMounted + 1 to + 5. Some wordings stand under two
// ids, such as BrowseTitle and CreateTitle, and changing one leaves the other as it was.
constexpr ui::res::BuiltinString kStrings[] = {
    {txt::BrowseTitle, u"Create Virtual Disk File"},
    {txt::DefaultName, u"New Virtual Disk"},
    {txt::ReserveFailed, u"A problem occurred creating the temp file.\nPlease ensure the target location is writable."},
    {txt::NoFileName, u"No filename was specified"},
    {txt::NoFolder,
     u"The selected folder does not exist.\n\nPlease choose an existing folder to create the Virtual Disk in"},
    {txt::NotAFolder, u"The selected path is not valid."},
    {txt::CompressedFolder,
     u"The selected path is a compressed folder.\n\nVirtual Disks cannot be created in compressed folders."},
    {txt::ReplaceQuestion, u"The file specified already exists, are you sure you wish to replace it?"},
    {txt::ExistingLocked,
     u"Unable to access the existing file.\nPlease ensure it is not read-only and not currently mounted."},
    {txt::FolderNotWritable,
     u"Could not write to the selected folder.\nPlease ensure the target location is writable."},
    {txt::NotEnoughSpace,
     u"The disk specified does not have enough free space.\nAt least 11MBs is required to create a mountable volume."},
    {txt::NoFreeSpace, u"Unable to obtain disk free space, unable to proceed"},
    {txt::PathGone, u"The path specified does not exist"},
    {txt::InvalidPath, u"The path specified is invalid"},
    {txt::FatMaximum, u"The Zentrox+ Virtual Disk has a maximum size of 4GB on FAT and FAT32 Volumes."},
    {txt::MinimumSize, u"The minimum volume size is 10MB, and has been set to this."},
    {txt::SummarySparse, u"{b+}New style sparse{b-} not compatible with older versions of Zentrox+\n\n"},
    {txt::SummaryNew, u"{b+}New style{b-} not compatible with older versions of Zentrox+\n\n"},
    {txt::SummaryOld, u"{b+}Old style{b-} compatible with older versions of Zentrox+\n\n"},
    {txt::SummaryFile, u"File : %s{b+}%s{b-}%s\n\n"},
    {txt::SummarySize, u"Size : {b+}%I64u MB{b-}\n\n"},
    {txt::SummaryKey, u"Encryption Key : {b+}%s{b-} (%08X%04X)\n\n"},
    {txt::SummaryPassword, u"A {b+}Password{b-} will be required to mount the Virtual Disk\n\n"},
    {txt::SummaryAnyDrive, u"Drive will mount on the first available drive letter\n\n"},
    {txt::SummaryDrive, u"Drive will attempt to mount as {b+}%s{b-}, or first available drive otherwise\n\n"},
    {txt::SummaryAutomount, u"Drive will be mounted automatically\n\n"},
    {txt::SummaryNoAutomount, u"Drive will {b+}not{b-} be mounted automatically\n\n"},
    {txt::SummaryForced, u"Drive will be unmounted automatically even if files are open"},
    {txt::SummaryUnmount, u"Drive will be unmounted automatically unless files are open"},
    {txt::SummaryNoUnmount, u"Drive will {b+}not{b-} be unmounted automatically"},
    {txt::LoadingKeys, u"...Loading Keys..."},
    {txt::PasswordsNotAutomounted, u"Virtual Disks using Passwords can not be Automounted at Zentrox+ logon."},
    {txt::ChooseKey, u"Choose an encryption key"},
    {txt::HashFailed, u"The password could not be hashed"},
    {txt::CancelQuestion, u"Are you sure you want to cancel creating the Virtual Disk?"},
    {txt::CreationCancelled, u"Operation cancelled\n\n\nThe Virtual Disk has not been created"},
    {txt::CreationFailed, u"Failed to create Virtual Disk\n\n\n"},
    {txt::RetryHint, u"Click Back to review your settings and retry"},
    {txt::WizardTitle, u"Zentrox+ Virtual Disk Wizard"},
    {txt::FileFilter, u"Zentrox+ Virtual Disks"},
    {txt::MountButton, u"Mount"},
    {txt::UnmountButton, u"Unmount"},
    {txt::EnumerateFailed, u"Failed to enumerate Virtual Disk database"},
    {txt::NewNotStored, u"Failed to add the new Virtual Disk to the database"},
    {txt::NewUnreadable, u"Failed to read the new Virtual Disk"},
    {txt::AddFailed, u"Failed to add the Virtual Disk"},
    {txt::UnknownEncryption, u"Unknown encryption type, the options cannot be displayed"},
    {txt::PreferredDriveFailed, u"Failed to set the preferred drive"},
    {txt::RemovableMedia, u"This volume is located on removable media.\nChanges can not be made to it."},
    {txt::LoggedOut, u"Zentrox+ has logged out\n\nZxpVDMan will now close"},
    {txt::PolicyChanged,
     u"Policy has changed.\n\nThe use of Virtual Disks has been disabled.\n\nZxpVDMan will now close"},
    {txt::CreateTitle, u"Create Virtual Disk File"},
    {txt::ImportTitle, u"Import Virtual Disk File"},
    {txt::ColumnMounted, u"Mounted"},
    {txt::ColumnMounted + 1, u"Size"},
    {txt::ColumnMounted + 2, u"Name"},
    {txt::ColumnMounted + 3, u"Encryption"},
    {txt::ColumnMounted + 4, u"Type"},
    {txt::ColumnMounted + 5, u"Location"},
    {txt::AppName, u"Zentrox+"},
    {txt::ReadOnlySuffix, u"(Read-only)"},
    {txt::Unknown, u"Unknown"},
    {txt::KeyNamed, u"Key ( %s )"},
    {txt::KeyNotFound, u"Key not found (%08X%04X)"},
    {txt::KeyFailure, u"%08X (%08X)"},
    {txt::Password, u"Password"},
    {txt::FileNotFound, u"File Not Found"},
    {txt::TypeCompatible, u"Compatible"},
    {txt::TypeSparse, u"Enhanced (Sparse)"},
    {txt::TypeEnhanced, u"Enhanced"},
    {txt::DatabaseUpdateFailed, u"Failed to update Virtual Disk database"},
    {txt::PasswordPrompt, u"A Password is required to mount the Virtual Disk"},
    {txt::InUseElsewhere, u"The virtual disk is already in use\n\nIf you are using the virtual disk the from a network "
                          u"drive, then it may be mounted on another system\n\nWould you like to mount it in read-only "
                          u"mode?"},
    {txt::FileReadOnly, u"The virtual disk file is read-only\n\nIt will be mounted in read-only mode"},
    {txt::WrongPassword, u"The password is incorrect"},
    {txt::MountFailed, u"Failed to mount the Virtual Disk"},
    {txt::UnmountBusy, u"The Virtual Disk is in use.\n\nDo you want to unmount it anyway?"},
    {txt::PasswordFailed, u"Failed to obtain a password for the Virtual Disk"},
    {txt::UnmountFailed, u"Failed to unmount the Virtual Disk"},
    {txt::InvalidCommandLine, u"Invalid command line parameter"},
    {txt::MustLogIn, u"You must be logged in to Zentrox+ to use the ZxpVDMan"},
    {txt::LoginFailed, u"Failed to login to Zentrox+"},
    {txt::WindowTitle, kBuiltinWindowTitle},
    {txt::WindowNotFound, u"Unable to find the ZxpVDMan window"},
    {txt::DisabledByPolicy, u"The use of Virtual Disks is disabled"},
    {txt::RenameFailed, u"Failed to rename Virtual Disk"},
    {txt::RenameExists, u"Cannot rename Virtual Disk\n\nA file already exists with the same name"},
    {txt::DeleteQuestion, u"Do you want to delete the Virtual Disk file or remove it from ZxpVDMan?"},
    {txt::RemoveMissingQuestion, u"The Virtual Disk does not exist\n\nDo you want to remove it from ZxpVDMan?"},
    {txt::DeleteInUse, u"The Virtual Disk cannot be deleted, the file is in use."},
    {txt::DeleteFailed, u"Failed to delete the Virtual Disk"},
    {txt::DeleteButton, u"Delete"},
    {txt::RemoveButton, u"Remove"},
    {txt::OptionsPassword, u"Password"},
    {txt::OptionsKey, u"Encryption Key : %08X%04X"},
    {txt::OptionsAuto, u"Auto"},
    {txt::OptionsInUse, u"In Use"},
    {txt::OptionsMounted, u"The default drive cannot be changed while the Virtual Disk is mounted"},
};

} // namespace

// Callers get a reference to the one module and own nothing. It stays valid until the program's
// static objects are destroyed, so it may be kept between calls, but it should not be used from
// the destructor of another static object that may run later.
const ui::res::ResourceModule& managerResources()
{
    // Built on the first call and reused by later ones; the language makes that first construction
    // happen once even when two threads arrive together. The table it is given is a constant with
    // static storage, so it is there before the module and outlasts it.
    static const ui::res::ResourceModule module("ZxpVDMan", kStrings);
    return module;
}

// The id is a plain number, so callers can compute it: ColumnMounted + 2 gives the Name heading.
// No arguments are taken, so a format row comes back with its conversions unfilled and the caller
// has to fill them. The string is returned by value: a view or c_str() of an unnamed result lasts
// only to the end of the full expression, which is enough for passing the window title to
// handOverToManager but not for keeping it.
std::u16string managerText(std::uint32_t id)
{
    // Going through the function rather than a module at file level means the first lookup builds
    // what it needs, so a text can be asked for at any point of the start without a set-up call.
    return managerResources().string(id);
}

} // namespace zxp::vdman
