#include "media/containers/VdManTexts.h"

namespace zxp::vdman {

namespace {

constexpr ui::res::BuiltinString kStrings[] = {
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

const ui::res::ResourceModule& managerResources()
{
    static const ui::res::ResourceModule module("ZxpVDMan", kStrings);
    return module;
}

std::u16string managerText(std::uint32_t id)
{
    return managerResources().string(id);
}

} // namespace zxp::vdman
