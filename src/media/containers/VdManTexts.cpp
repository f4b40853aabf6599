#include "media/containers/VdManTexts.h"

namespace zxp::vdman {

namespace {

constexpr ui::res::BuiltinString kStrings[] = {
    {txt::AppName, u"Zentrox+"},
    {txt::InvalidCommandLine, u"Invalid command line parameter"},
    {txt::MustLogIn, u"You must be logged in to Zentrox+ to use the ZxpVDMan"},
    {txt::LoginFailed, u"Failed to login to Zentrox+"},
    {txt::WindowTitle, kBuiltinWindowTitle},
    {txt::WindowNotFound, u"Unable to find the ZxpVDMan window"},
    {txt::DisabledByPolicy, u"The use of Virtual Disks is disabled"},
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
