/*
 * Checks that pictures come out of the asset bundle by type, number and library, at the right size
 * and with the right transparency, and that they come out empty when there is no usable bundle.
 * The tests share one process-wide GraphicsAssets instance, which the fixture resets before and
 * after each of them. Tests that need a missing bundle first point the install folder at an empty
 * one with ScopedInstallDir and then call reset(), so that the next load looks there. Pictures
 * compiled into a module are reached through moduleImage() and don't depend on the bundle.
 */
#include "ui/resources/GraphicsAssets.h"
#include "ui/resources/tests/ScopedInstallDir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <map>
#include <vector>

using namespace zxp::ui::res;
using zxp::ui::testing::ScopedInstallDir;

namespace {

// Every test starts from the build's own bundle (the test program's folder is the install folder).
class GraphicsAssetsTest : public ::testing::Test
{
protected:
    // The instance outlives a test, so without this a bundle loaded by the test before would still
    // be in place.
    void SetUp() override { GraphicsAssets::instance().reset(); }
    // Runs after the test's own locals are gone, so the install folder is already restored when
    // the instance is cleared for whatever test follows.
    void TearDown() override { GraphicsAssets::instance().reset(); }
    GraphicsAssets& assets = GraphicsAssets::instance();
};

// One picture the bundle has to hold. Type and number are needed together, as they pick both the
// accessor and the key shown on failure.
struct Expected
{
    AssetType type;
    std::uint32_t id;
    QSize size; // empty: any size
};

TEST_F(GraphicsAssetsTest, BundleHoldsEveryNamedAssetAtItsSize)
{
    ASSERT_TRUE(assets.ensureLoaded()) << assetBundlePath();
    // A default QSize is invalid and counts as empty, which makes the loop below skip the size
    // check.
    const QSize any;
    std::vector<Expected> expected = {
        {AssetType::Bitmap, 155, any},      {AssetType::Bitmap, 161, {14, 14}}, {AssetType::Bitmap, 170, any},
        {AssetType::Bitmap, 182, any},      {AssetType::Bitmap, 185, any},      {AssetType::Bitmap, 192, any},
        {AssetType::Bitmap, 199, {14, 14}}, {AssetType::Bitmap, 234, any},      {AssetType::Bitmap, 243, any},
        {AssetType::Bitmap, 763, any},      {AssetType::Bitmap, 764, any},      {AssetType::Icon, 145, {11, 12}},
        {AssetType::Icon, 251, {32, 32}},   {AssetType::Icon, 252, {32, 32}},   {AssetType::Png, 228, any},
        {AssetType::Png, 232, any},         {AssetType::Png, 233, any},         {AssetType::Png, 236, any},
    };
    for (std::uint32_t id : {157, 163, 167, 169, 174, 176, 180, 187})
        expected.push_back({AssetType::Bitmap, id, any});
    for (std::uint32_t id : {105, 107, 108, 111, 138, 139, 140, 141, 144, 146, 148, 149, 150, 151, 152, 193, 194,
                             196, 197, 198, 201, 202, 219, 220, 221, 235, 237, 239, 240, 241, 242, 244, 246, 247})
        expected.push_back({AssetType::Icon, id, any});
    // The run covers 24 icons, 112 to 135 with both ends included.
    for (std::uint32_t id = 112; id <= 135; ++id)
        expected.push_back({AssetType::Icon, id, any});
    for (std::uint32_t id : {207, 208, 209, 210, 211, 212, 213, 214, 215, 217, 218, 248})
        expected.push_back({AssetType::Png, id, any});

    for (const Expected& e : expected) {
        // Whatever is neither a bitmap nor a PNG is asked for as an icon, so an entry of a further
        // type would need its own branch here.
        QImage img = e.type == AssetType::Bitmap ? assets.bitmap(e.id)
                     : e.type == AssetType::Png  ? assets.png(e.id)
                                                 : assets.iconImage(e.id);
        // A missing picture ends the test at once, while a wrong size below is noted and the loop
        // goes on.
        ASSERT_FALSE(img.isNull()) << assetKey(e.type, e.id).toStdString();
        if (!e.size.isEmpty()) {
            EXPECT_EQ(img.size(), e.size) << assetKey(e.type, e.id).toStdString();
        }
    }
}

// The icons the windows show (the encryption page, send options, shred report, pre-boot user and
// password, the detector's windows, the tray's states, the enterprise windows...) each have a
// picture in the bundle: none is a bare badge with its number.
TEST_F(GraphicsAssetsTest, EveryIconTheWindowsShowHasAPicture)
{
    ASSERT_TRUE(assets.ensureLoaded()) << assetBundlePath();
    // The ":/" path lies in Qt's resource tree, where the bundle's files appear once it is loaded,
    // so ensureLoaded() has to come first.
    QFile list(QStringLiteral(":/assets/pictures.txt"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly)) << "the bundle says what its icons show";
    std::map<QString, QString> pictures;
    for (const QByteArray& line : list.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        // A usable line is a key and a picture name with one blank between them. The empty piece
        // after a final newline splits into one part and is passed over.
        if (parts.size() == 2)
            pictures[QString::fromUtf8(parts[0])] = QString::fromUtf8(parts[1]);
    }
    // With an empty map the loop below would pass without having checked anything.
    ASSERT_FALSE(pictures.empty());
    for (const auto& [key, picture] : pictures)
        EXPECT_NE(picture, QStringLiteral("none")) << key.toStdString();

    // The icons to look up, grouped by library. The prefix is the library's path in pictures.txt,
    // so number 133 of the disk tool has the key "/zxpsde/icon/133".
    const struct
    {
        AssetLibrary library;
        QString prefix;
        std::vector<std::uint32_t> ids;
    } used[] = {
        {AssetLibrary::GraphicsAssets,
         QStringLiteral("/assets/icon/"),
         {107, 108, 138, 139, 140, 141, 145, 146, 149, 150, 196, 197, 201, 202, 220, 247, 251, 252}},
        {AssetLibrary::Enterprise, QStringLiteral("/zxploy2/icon/"), {128, 149, 201}},
        {AssetLibrary::ShellIcons, QStringLiteral("/zxphcicn/icon/"), {1}},
        {AssetLibrary::DiskTool, QStringLiteral("/zxpsde/icon/"), {133}},
    };
    for (const auto& u : used) {
        for (std::uint32_t id : u.ids) {
            const QString key = u.prefix + QString::number(id);
            EXPECT_FALSE(assets.iconImage(id, QSize(32, 32), u.library).isNull()) << key.toStdString();
            const auto found = pictures.find(key);
            // Has to stop the test on a miss, because the next line reads through the iterator.
            ASSERT_NE(found, pictures.end()) << key.toStdString() << " has no picture";
            EXPECT_NE(found->second, QStringLiteral("none")) << key.toStdString();
        }
    }
    // These spot checks tie a few numbers to the picture they stand for, which "not none" alone
    // would not show.
    EXPECT_EQ(pictures[QStringLiteral("/assets/icon/197")], QStringLiteral("shredder"));
    EXPECT_EQ(pictures[QStringLiteral("/assets/icon/149")], QStringLiteral("person"));
    EXPECT_EQ(pictures[QStringLiteral("/zxploy2/icon/128")], QStringLiteral("building"));
    // The disk tool's icon is its own, not the busy frame of the same number.
    EXPECT_EQ(pictures[QStringLiteral("/zxpsde/icon/133")], QStringLiteral("drive"));
    EXPECT_NE(assets.iconImage(133, QSize(32, 32), AssetLibrary::DiskTool), assets.iconImage(133, QSize(32, 32)));
}

TEST_F(GraphicsAssetsTest, ListStripCutsIntoSixteenPixelCellsWithTransparency)
{
    QImage strip = assets.bitmap(181);
    // A null strip would make the size checks below meaningless, so the test ends here.
    ASSERT_FALSE(strip.isNull());
    EXPECT_EQ(strip.height(), 16);
    auto cells = assets.imageList(181);
    // the lists use images up to 35
    ASSERT_GE(cells.size(), 36u);
    for (const QImage& cell : cells)
        EXPECT_EQ(cell.size(), QSize(16, 16));
    EXPECT_TRUE(cells[6].hasAlphaChannel());
    // A format with an alpha channel can still be opaque throughout, so a corner that should be
    // background is looked at as well.
    EXPECT_EQ(qAlpha(cells[6].pixel(0, 0)), 0);
}

TEST_F(GraphicsAssetsTest, MaskColourBecomesTransparent)
{
    // RGB32 carries no transparency, so what the cells have of it must come from cutImageList().
    // At 16 pixels a cell, the 32 pixel strip gives two cells.
    QImage strip(32, 16, QImage::Format_RGB32);
    strip.fill(QColor(255, 0, 255));
    strip.setPixel(3, 4, qRgb(10, 20, 30));
    // One step of blue away from the mask colour. It lies at x = 20, which is x = 20 - 16 = 4 in
    // the second cell.
    strip.setPixel(20, 5, qRgb(255, 0, 254));
    auto cells = cutImageList(strip, 16, qRgb(255, 0, 255));
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(qAlpha(cells[0].pixel(0, 0)), 0);
    // qRgb() sets alpha to 255, so this also proves that the pixel stayed opaque.
    EXPECT_EQ(cells[0].pixel(3, 4), qRgb(10, 20, 30));
    EXPECT_EQ(cells[1].pixel(4, 5), qRgb(255, 0, 254)); // near-magenta stays
    // Cells of 17 pixels don't fit a strip 32 wide and 16 high. The answer to that, as to a null
    // image, is an empty list and not a partial cell.
    EXPECT_TRUE(cutImageList(strip, 17, 0).empty());
    EXPECT_TRUE(cutImageList(QImage(), 16, 0).empty());
}

// The size asked for wins over the stored one: icon 145 is 11 by 12 in the bundle and still comes
// out at 16 by 16 on request. The later checks ask without a size, where the picture keeps its
// own, and with a library, which decides what a number means.
TEST_F(GraphicsAssetsTest, IconsComeAtTheAskedSize)
{
    struct Case
    {
        std::uint32_t id;
        QSize asked;
    } const cases[] = {
        {108, {16, 16}}, {108, {32, 32}}, {220, kSmallIconSize}, {251, {48, 48}}, {145, {11, 12}}, {145, {16, 16}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(assets.iconImage(c.id, c.asked).size(), c.asked) << c.id;
    EXPECT_FALSE(assets.icon(146).isNull());
    // An unknown number gives a null icon, not a placeholder.
    EXPECT_TRUE(assets.icon(4321).isNull());
    EXPECT_FALSE(assets.iconImage(1, AssetLibrary::ShellIcons).isNull());
    // same number, other library: separate namespaces
    EXPECT_TRUE(assets.iconImage(1).isNull());
    EXPECT_EQ(assets.iconImage(130, AssetLibrary::TaskDialog).size(), QSize(16, 16)) << "the task dialog's arrow";
    EXPECT_EQ(assets.iconImage(130).size(), QSize(32, 32)) << "a busy frame of the bundle's own library";
    EXPECT_EQ(assets.iconImage(201, kSmallIconSize, AssetLibrary::TaskDialog).size(), kSmallIconSize);
    // The enterprise client's pictures keep their sizes in their own part of the bundle.
    EXPECT_EQ(assets.bitmap(153, AssetLibrary::Enterprise).size(), QSize(306, 76));
    EXPECT_EQ(assets.png(133, AssetLibrary::Enterprise).size(), QSize(299, 31));
    EXPECT_FALSE(assets.pngBytes(133, AssetLibrary::Enterprise).isEmpty());
    // PNG 133 was just found in the enterprise library. Without a library named, the same number
    // finds nothing.
    EXPECT_TRUE(assets.png(133).isNull());
}

TEST_F(GraphicsAssetsTest, ModuleImagesAndBundleImagesAreSeparateNamespaces)
{
    // Module images are found by module name, type and number together; the checks below change
    // one of these at a time and get a null image.
    QImage own = moduleImage("ZxpUiSample", AssetType::Icon, 149);
    QImage bundle = assets.iconImage(149);
    ASSERT_FALSE(own.isNull());
    ASSERT_FALSE(bundle.isNull());
    EXPECT_EQ(own.size(), QSize(14, 14));
    EXPECT_EQ(bundle.size(), QSize(32, 32));
    EXPECT_TRUE(moduleImage("ZxpUiSample", AssetType::Icon, 150).isNull());
    EXPECT_TRUE(moduleImage("OtherModule", AssetType::Icon, 149).isNull());
    // the module's image needs no bundle
    {
        ScopedInstallDir empty;
        // Drops the bundle that the look-up of icon 149 loaded, so that ensureLoaded() has to
        // search the empty folder.
        assets.reset();
        EXPECT_FALSE(assets.ensureLoaded());
        EXPECT_FALSE(moduleImage("ZxpUiSample", AssetType::Icon, 149).isNull());
    }
}

TEST_F(GraphicsAssetsTest, OnlyTheLowSixteenBitsOfAnIdCount)
{
    QImage low = assets.bitmap(170);
    // Two null images compare equal, so without this the comparison below could pass with no
    // picture at all.
    ASSERT_FALSE(low.isNull());
    // 0x7A0000 | 170 is 0x7A00AA, and its low sixteen bits, 0x00AA, are 170 again.
    EXPECT_EQ(assets.bitmap(0x7A0000u | 170u), low);
}

TEST_F(GraphicsAssetsTest, AnimationIsAStripOfSquareFrames)
{
    auto frames = assets.animationFrames(101);
    // With a single frame, front and back would be the same image and the last check could not
    // hold.
    ASSERT_GE(frames.size(), 2u);
    for (const QImage& f : frames)
        EXPECT_EQ(f.width(), f.height());
    // Differing ends show that the frames were cut from different places in the strip.
    EXPECT_NE(frames.front(), frames.back());
}

TEST_F(GraphicsAssetsTest, MissingBundleMeansNoHandleAndEmptyImages)
{
    {
        ScopedInstallDir empty;
        // The order matters: the folder is switched first, then the instance is cleared, and the
        // next load searches the new folder.
        assets.reset();
        EXPECT_FALSE(assets.ensureLoaded());
        EXPECT_FALSE(assets.present());
        EXPECT_TRUE(assets.bitmap(170).isNull());
        EXPECT_TRUE(assets.png(232).isNull());
        EXPECT_TRUE(assets.pngBytes(232).isEmpty());
        EXPECT_TRUE(assets.iconImage(220, kSmallIconSize).isNull());
        EXPECT_TRUE(assets.imageList(181).empty());
    }
    // The real install folder is back once the scope above has closed, and the same instance must
    // be able to load from it after an earlier miss.
    assets.reset();
    EXPECT_TRUE(assets.ensureLoaded());
    EXPECT_FALSE(assets.pngBytes(232).isEmpty());
}

TEST_F(GraphicsAssetsTest, ABundleThatIsNotOneIsRefused)
{
    // This folder holds no bundle of its own, so the look-ups after the refused load can't be
    // answered from a real one.
    ScopedInstallDir install;
    auto junk = install.path() / "junk.rcc";
    // The unnamed stream is destroyed at the end of this statement, which writes the file out and
    // closes it before load() reads it.
    std::ofstream(junk) << "not a resource bundle";
    EXPECT_FALSE(assets.load(junk));
    EXPECT_FALSE(assets.present());
    EXPECT_TRUE(assets.bitmap(170).isNull());
}

} // namespace
