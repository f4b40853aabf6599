/*
 * Checks how the banner control loads PNG pictures and paints them. Small pictures are encoded in
 * memory, while the real banner comes from the resource library. The tests compare pixels of the
 * painted control with the loaded image and follow what a failed load does to the picture already
 * held.
 */
#include "enterprise/dialogs/ImageStatic.h"
#include "enterprise/dialogs/EsResources.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace zxp::enterprise::dialogs {
namespace {

using ui::res::AssetLibrary;

// PNG is lossless, so the fill colour can be compared exactly after decoding.
QByteArray pngOf(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST(ImageStaticTest, TheBannerIsDrawnUnscaledAtTheTopLeft)
{
    CGDIPlusStatic banner;
    banner.resize(400, 60);
    // The control fills itself with magenta first, so any pixel the picture does not cover shows
    // up.
    banner.setAutoFillBackground(true);
    QPalette palette = banner.palette();
    palette.setColor(QPalette::Window, Qt::magenta);
    banner.setPalette(palette);
    ASSERT_TRUE(banner.InitGraphics());
    EXPECT_FALSE(banner.hasImage());

    ASSERT_TRUE(banner.LoadPngResource(AssetLibrary::Enterprise, u"PNG", kBannerPng));
    EXPECT_EQ(banner.image().size(), QSize(299, 31));
    const QImage drawn = banner.grab().toImage();
    EXPECT_EQ(drawn.pixel(0, 0), banner.image().pixel(0, 0));
    // With 299 by 31 pixels the last one is at (298, 30); column 299 and row 31 are the first
    // outside it. A scaled or centred picture would fail here.
    EXPECT_EQ(drawn.pixel(298, 30), banner.image().pixel(298, 30));
    EXPECT_EQ(drawn.pixel(299, 0), QColor(Qt::magenta).rgb());
    EXPECT_EQ(drawn.pixel(0, 31), QColor(Qt::magenta).rgb());
}

TEST(ImageStaticTest, LoadingAgainReplacesThePictureAndAMissingOneKeepsIt)
{
    CGDIPlusStatic banner;
    banner.InitGraphics();
    ASSERT_TRUE(banner.LoadPngData(pngOf({10, 5}, qRgb(1, 2, 3))));
    ASSERT_TRUE(banner.LoadPngData(pngOf({20, 8}, qRgb(4, 5, 6))));
    EXPECT_EQ(banner.image().size(), QSize(20, 8));
    EXPECT_EQ(banner.image().pixel(0, 0), qRgb(4, 5, 6));

    // Not found: the earlier picture stays.
    EXPECT_FALSE(banner.LoadPngResource(AssetLibrary::Enterprise, u"PNG", 60000));
    // The id exists, but not under this type, so it counts as not found.
    EXPECT_FALSE(banner.LoadPngResource(AssetLibrary::Enterprise, u"GIF", kBannerPng));
    EXPECT_EQ(banner.image().size(), QSize(20, 8));
    // Found but not a picture: none is left.
    EXPECT_FALSE(banner.LoadPngData(QByteArray("\x89PNG\r\n\x1a\n-broken", 16)));
    EXPECT_FALSE(banner.hasImage());

    // An image path that cannot be read gives an empty picture.
    banner.imagePath = QStringLiteral("/nonexistent/banner.png");
    EXPECT_TRUE(banner.InitGraphics());
    EXPECT_FALSE(banner.hasImage());
}

} // namespace
} // namespace zxp::enterprise::dialogs
