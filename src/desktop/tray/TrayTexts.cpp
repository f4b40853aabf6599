#include "desktop/tray/TrayTexts.h"

namespace zxp::tray {

namespace {

constexpr ui::res::BuiltinString kStrings[] = {
    {txt::Product, u"Zentrox+"},
    {txt::RebootNeeded, u"A Zentrox+ software installation or upgrade has been detected.  You must reboot your machine "
                        u"before starting Zentrox+"},
    {txt::AssetsMissing,
     u"Failed to load the graphical assets library.\n\nThe Zentrox+ software may not be installed correctly."},
    {txt::SubsystemError, u"An error occurred communicating with the Zentrox+ subsystem.\n\nThe Zentrox+ software may "
                          u"not be installed correctly."},
    {txt::WindowError, u"An error occurred creating the Zentrox+ window."},
    {txt::InsertingKeyFile, u"inserting the Key-File"},
    {txt::TipBusy, u"Zentrox+ is busy"},
    {txt::TipLoggedIn, u"Zentrox+ is logged in"},
    {txt::TipLoggedOut, u"Zentrox+ is logged out"},
    {txt::Welcome, u"Zentrox+ has been installed.\nRight-click the Zentrox+ icon to begin protecting your data."},
};

} // namespace

const ui::res::ResourceModule& trayResources()
{
    static const ui::res::ResourceModule module("ZxpFE", kStrings);
    return module;
}

std::u16string trayString(std::uint32_t id)
{
    return trayResources().string(id);
}

} // namespace zxp::tray
