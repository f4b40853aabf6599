#pragma once
// The graphics-asset bundle: the suite's shared bitmaps, icons, PNG pictures and animations, kept
// as one Qt resource bundle per install (<install folder>/share/zxp/ZxpGrAss.rcc) and registered at
// run time. Inside it every image is keyed by type and number, as the programs name them:
//     :/assets/bitmap/170.png   :/assets/icon/220.png   :/assets/png/232.png   :/assets/anim/101.png
// Icons may carry further sizes beside the main image (:/assets/icon/108@16x16.png). The shell's
// icon library lives in the same bundle under its own name (:/zxphcicn/icon/1.png), and so do the
// task dialogs' own icons (:/zxptaskdialog/icon/201.png), the enterprise client's pictures
// (:/zxploy2/bitmap/153.png) and the standalone disk encryption tool's icon (:/zxpsde/icon/133.png).
//
// These numbers are a namespace of their own. A program's or library's own images are compiled
// into it (qt_add_resources with the prefix /res/<module>/<type>) and found with moduleImage; the
// two never mix, even where the numbers coincide (icon 149 of the front-end library is not icon
// 149 of the bundle).
#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QRgb>
#include <QSize>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace zxp::ui::res {

enum class AssetType
{
    Bitmap,
    Icon,
    Png,
    Anim,
};

enum class AssetLibrary
{
    GraphicsAssets, // the graphics-asset library
    ShellIcons,     // the shell's icon library
    TaskDialog,     // the task dialogs' own icons (arrows, shield, error, warning, information)
    Enterprise,     // the enterprise client's own pictures (tray icon, pop-up, banner)
    DiskTool,       // the standalone disk encryption tool's own icon
};

// <install folder>/share/zxp/ZxpGrAss.rcc
std::filesystem::path assetBundlePath();

// The resource path of an asset; `size` picks an icon's further size (empty = the main image).
QString assetKey(AssetType type, std::uint32_t id, QSize size = {},
                 AssetLibrary library = AssetLibrary::GraphicsAssets);

// The resource path of a module's own image: :/res/<module>/<type>/<id>.png
QString moduleAssetKey(std::string_view module, AssetType type, std::uint32_t id);
// A module's own image by number (low 16 bits); null when the module has none.
QImage moduleImage(std::string_view module, AssetType type, std::uint32_t id);

// The small-icon size of the desktop (LoadIcon's size).
inline constexpr QSize kSmallIconSize{16, 16};

// Cuts a strip into square cells of `cell` pixels, left to right, and makes every pixel of
// `maskColour` transparent (alpha is ignored when comparing).
std::vector<QImage> cutImageList(const QImage& strip, int cell, QRgb maskColour);

class GraphicsAssets
{
public:
    static GraphicsAssets& instance();

    // Registers the install's bundle on the first call; later calls report what the first found.
    // "The asset library's handle" is exactly this: true when the bundle is registered.
    bool ensureLoaded();
    bool present() const;

    // Registers the given bundle in place of any earlier one; false (and nothing registered) when
    // the file is missing or not a resource bundle.
    bool load(const std::filesystem::path& bundle);
    // Unregisters the bundle; present() stays false until load() or reset().
    void unload();
    // Forgets everything, so that the next ensureLoaded() looks at the install folder again.
    void reset();

    // Each look-up registers the install's bundle first when nothing was tried yet. Missing
    // bundles or ids give a null image (only the low 16 bits of an id count).
    QImage bitmap(std::uint32_t id, AssetLibrary library = AssetLibrary::GraphicsAssets);
    QImage png(std::uint32_t id, AssetLibrary library = AssetLibrary::GraphicsAssets);
    QByteArray pngBytes(std::uint32_t id, AssetLibrary library = AssetLibrary::GraphicsAssets);
    // An icon at the given size: the stored size when there is one, else the main image scaled.
    QImage iconImage(std::uint32_t id, QSize size, AssetLibrary library = AssetLibrary::GraphicsAssets);
    // The main image of an icon at its own size.
    QImage iconImage(std::uint32_t id, AssetLibrary library = AssetLibrary::GraphicsAssets);
    // All stored sizes as one icon (needs a QGuiApplication); null icon when missing.
    QIcon icon(std::uint32_t id, AssetLibrary library = AssetLibrary::GraphicsAssets);
    // A bitmap cut into square cells of `cell` pixels, left to right, with `maskColour` made
    // transparent: the image lists that the token and key lists draw from (bitmap 181).
    std::vector<QImage> imageList(std::uint32_t bitmapId, int cell = 16, QRgb maskColour = 0xFFFF00FF);
    // The frames of an animation, stored side by side as square frames of the strip's height.
    std::vector<QImage> animationFrames(std::uint32_t id);

private:
    GraphicsAssets() = default;
    bool ensureLoadedLocked();

    enum class State
    {
        NotTried,
        Loaded,
        Missing,
    };
    mutable std::mutex m_mutex;
    State m_state = State::NotTried;
    QString m_registered;
};

} // namespace zxp::ui::res
