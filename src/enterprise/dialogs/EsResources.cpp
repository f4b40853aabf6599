#include "enterprise/dialogs/EsResources.h"

#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::enterprise::dialogs {

namespace {

constexpr ui::res::BuiltinString kStrings[] = {
    {kAppTitle, u"Zentrox+ Enterprise Deployment Client"},
    {11, u"Password Policy"},
};

} // namespace

const ui::res::ResourceModule& esResources()
{
    static const ui::res::ResourceModule module("zxploy2", kStrings);
    return module;
}

QString esString(std::uint32_t id)
{
    return ui::qs(esResources().string(id));
}

QImage esBitmap(std::uint32_t id)
{
    return ui::res::GraphicsAssets::instance().bitmap(id, ui::res::AssetLibrary::Enterprise);
}

QIcon esIcon(std::uint32_t id)
{
    return ui::res::GraphicsAssets::instance().icon(id, ui::res::AssetLibrary::Enterprise);
}

} // namespace zxp::enterprise::dialogs
