/*
 * Finds images in a Qt resource bundle by building a resource path from library, type, number and
 * size, then reading the PNG stored there. GraphicsAssets registers the install's bundle at the
 * first look-up and remembers the outcome, so a missing bundle is not searched for again until
 * load() or reset(). The state and the registered path are shared under one mutex; look-ups take
 * it and then call ensureLoadedLocked(), which expects it held. Module images bypass all of this,
 * as their keys are read directly.
 */
#include "ui/resources/GraphicsAssets.h"

#include "platform/Environment.h"

#include <QFile>
#include <QResource>

namespace zxp::ui::res {
namespace fs = std::filesystem;

namespace {

const char* typeFolder(AssetType type)
{
    switch (type) {
    case AssetType::Bitmap:
        return "bitmap";
    case AssetType::Icon:
        return "icon";
    case AssetType::Png:
        return "png";
    case AssetType::Anim:
        return "anim";
    }
    return "";
}

const char* libraryFolder(AssetLibrary library)
{
    switch (library) {
    case AssetLibrary::GraphicsAssets:
        return "assets";
    case AssetLibrary::ShellIcons:
        return "zxphcicn";
    case AssetLibrary::TaskDialog:
        return "zxptaskdialog";
    case AssetLibrary::Enterprise:
        return "zxploy2";
    case AssetLibrary::DiskTool:
        return "zxpsde";
    }
    return "";
}

QImage readImage(const QString& key)
{
    QImage img;
    // The existence check makes a missing key a plain null image, without a load attempt.
    if (QFile::exists(key))
        img.load(key, "PNG");
    return img;
}

} // namespace

fs::path assetBundlePath()
{
    return platform::placePath(platform::Place::InstallDir) / "share" / "zxp" / "ZxpGrAss.rcc";
}

QString assetKey(AssetType type, std::uint32_t id, QSize size, AssetLibrary library)
{
    QString key = QStringLiteral(":/%1/%2/%3")
                      .arg(QString::fromLatin1(libraryFolder(library)), QString::fromLatin1(typeFolder(type)))
                      .arg(id & 0xFFFFu);
    // A default QSize is -1 by -1 and counts as empty, so callers passing {} get the main image's
    // key.
    if (!size.isEmpty())
        key += QStringLiteral("@%1x%2").arg(size.width()).arg(size.height());
    return key + QStringLiteral(".png");
}

QString moduleAssetKey(std::string_view module, AssetType type, std::uint32_t id)
{
    return QStringLiteral(":/res/%1/%2/%3.png")
        .arg(QString::fromUtf8(module.data(), static_cast<qsizetype>(module.size())),
             QString::fromLatin1(typeFolder(type)))
        .arg(id & 0xFFFFu);
}

QImage moduleImage(std::string_view module, AssetType type, std::uint32_t id)
{
    return readImage(moduleAssetKey(module, type, id));
}

GraphicsAssets& GraphicsAssets::instance()
{
    static GraphicsAssets assets;
    return assets;
}

// The caller must hold m_mutex. The mutex is not recursive, so look-ups that already own it call
// this instead of ensureLoaded().
bool GraphicsAssets::ensureLoadedLocked()
{
    // One attempt is made per NotTried state; both outcomes stick, so a bundle installed later is
    // not noticed before reset() or load().
    if (m_state == State::NotTried) {
        QString path = QString::fromStdString(assetBundlePath().string());
        if (QFile::exists(path) && QResource::registerResource(path)) {
            // The path is kept because unregistering needs the same file name again.
            m_registered = path;
            m_state = State::Loaded;
        } else {
            m_state = State::Missing;
        }
    }
    return m_state == State::Loaded;
}

bool GraphicsAssets::ensureLoaded()
{
    std::lock_guard lock(m_mutex);
    return ensureLoadedLocked();
}

bool GraphicsAssets::present() const
{
    std::lock_guard lock(m_mutex);
    return m_state == State::Loaded;
}

bool GraphicsAssets::load(const fs::path& bundle)
{
    std::lock_guard lock(m_mutex);
    // The old bundle goes first, so a failed load leaves nothing registered rather than the
    // earlier images.
    if (!m_registered.isEmpty())
        QResource::unregisterResource(m_registered);
    m_registered.clear();
    QString path = QString::fromStdString(bundle.string());
    if (QFile::exists(path) && QResource::registerResource(path)) {
        m_registered = path;
        m_state = State::Loaded;
        return true;
    }
    m_state = State::Missing;
    return false;
}

void GraphicsAssets::unload()
{
    std::lock_guard lock(m_mutex);
    if (!m_registered.isEmpty())
        QResource::unregisterResource(m_registered);
    m_registered.clear();
    // Missing rather than NotTried, or the next look-up would register the install's bundle again.
    m_state = State::Missing;
}

void GraphicsAssets::reset()
{
    // unload() takes the mutex itself, so it must run before the lock below; the other way round
    // would deadlock.
    unload();
    std::lock_guard lock(m_mutex);
    m_state = State::NotTried;
}

QImage GraphicsAssets::bitmap(std::uint32_t id, AssetLibrary library)
{
    std::lock_guard lock(m_mutex);
    return ensureLoadedLocked() ? readImage(assetKey(AssetType::Bitmap, id, {}, library)) : QImage();
}

QImage GraphicsAssets::png(std::uint32_t id, AssetLibrary library)
{
    std::lock_guard lock(m_mutex);
    return ensureLoadedLocked() ? readImage(assetKey(AssetType::Png, id, {}, library)) : QImage();
}

QByteArray GraphicsAssets::pngBytes(std::uint32_t id, AssetLibrary library)
{
    std::lock_guard lock(m_mutex);
    if (!ensureLoadedLocked())
        return {};
    QFile f(assetKey(AssetType::Png, id, {}, library));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QImage GraphicsAssets::iconImage(std::uint32_t id, AssetLibrary library)
{
    std::lock_guard lock(m_mutex);
    return ensureLoadedLocked() ? readImage(assetKey(AssetType::Icon, id, {}, library)) : QImage();
}

QImage GraphicsAssets::iconImage(std::uint32_t id, QSize size, AssetLibrary library)
{
    std::lock_guard lock(m_mutex);
    // An empty size gives a null image here, although in assetKey it would mean the main image.
    if (!ensureLoadedLocked() || size.isEmpty())
        return {};
    QImage exact = readImage(assetKey(AssetType::Icon, id, size, library));
    if (!exact.isNull())
        return exact;
    QImage main = readImage(assetKey(AssetType::Icon, id, {}, library));
    if (main.isNull() || main.size() == size)
        return main;
    // The aspect ratio is ignored so that the result has exactly the requested size: a 32x32 main
    // image asked for at 20x20 comes back as 20x20.
    return main.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QIcon GraphicsAssets::icon(std::uint32_t id, AssetLibrary library)
{
    std::lock_guard lock(m_mutex);
    if (!ensureLoadedLocked())
        return {};
    QString main = assetKey(AssetType::Icon, id, {}, library);
    // The main image is required: sized files without it give a null icon.
    if (!QFile::exists(main))
        return {};
    QIcon icon;
    icon.addFile(main);
    // Only these edges are probed. A stored 20x20 image is not added here, though iconImage()
    // would find it.
    for (int edge : {16, 24, 32, 48, 64}) {
        QString sized = assetKey(AssetType::Icon, id, QSize(edge, edge), library);
        if (QFile::exists(sized))
            icon.addFile(sized, QSize(edge, edge));
    }
    return icon;
}

std::vector<QImage> cutImageList(const QImage& source, int cell, QRgb maskColour)
{
    std::vector<QImage> images;
    if (source.isNull() || cell <= 0 || source.height() < cell)
        return images;
    // ARGB32 gives one 32-bit QRgb per pixel, which the scan-line cast below relies on.
    QImage strip = source.convertToFormat(QImage::Format_ARGB32);
    // Only whole cells are cut: a strip 70 wide with cell 16 gives cells at 0, 16, 32 and 48, and
    // the last 6 columns are dropped. Rows below the first `cell` are ignored.
    for (int x = 0; x + cell <= strip.width(); x += cell) {
        QImage one = strip.copy(x, 0, cell, cell);
        for (int py = 0; py < cell; ++py) {
            auto* row = reinterpret_cast<QRgb*>(one.scanLine(py));
            for (int px = 0; px < cell; ++px) {
                // Alpha is forced to opaque on both sides, so 0x00FF00FF matches a mask of
                // 0xFFFF00FF. The matching pixel becomes 0, which is fully transparent.
                if ((row[px] | 0xFF000000u) == (maskColour | 0xFF000000u))
                    row[px] = 0;
            }
        }
        images.push_back(std::move(one));
    }
    return images;
}

std::vector<QImage> GraphicsAssets::imageList(std::uint32_t bitmapId, int cell, QRgb maskColour)
{
    // bitmap() locks for itself, so no lock may be held here. A null bitmap yields an empty list.
    return cutImageList(bitmap(bitmapId), cell, maskColour);
}

std::vector<QImage> GraphicsAssets::animationFrames(std::uint32_t id)
{
    std::vector<QImage> frames;
    QImage strip;
    {
        // The lock covers only the look-up; the frames are cut from a local image.
        std::lock_guard lock(m_mutex);
        if (ensureLoadedLocked())
            strip = readImage(assetKey(AssetType::Anim, id));
    }
    // A 128x32 strip gives four 32x32 frames. A null image has height 0, and the edge test then
    // skips the loop, which would otherwise step by 0 without end.
    int edge = strip.height();
    for (int x = 0; edge > 0 && x + edge <= strip.width(); x += edge)
        frames.push_back(strip.copy(x, 0, edge, edge));
    return frames;
}

} // namespace zxp::ui::res
