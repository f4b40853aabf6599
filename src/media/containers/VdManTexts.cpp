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
    {txt::InvalidCommandLine, u"Invalid command line parameter"},
    {txt::MustLogIn, u"You must be logged in to Zentrox+ to use the ZxpVDMan"},
    {txt::LoginFailed, u"Failed to login to Zentrox+"},
    {txt::WindowTitle, kBuiltinWindowTitle},
    {txt::WindowNotFound, u"Unable to find the ZxpVDMan window"},
    {txt::DisabledByPolicy, u"The use of Virtual Disks is disabled"},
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
