/*
 * Checks that windows can be saved as picture files, singly, as a gallery of named entries, or on
 * request through an environment variable. Each test writes into its own ScopedInstallDir folder
 * and reads the results back from disk.
 */
#include "ui/Screenshot.h"
#include "ui/resources/tests/ScopedInstallDir.h"
#include "ui/tests/SampleDialog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QSet>

using namespace zxp::ui;
using namespace zxp::ui::testing;

namespace {

TEST(Screenshot, RendersADialogThatIsNotOnScreen)
{
    ScopedInstallDir scratch;
    SampleDialog dlg;
    ASSERT_TRUE(dlg.Create());
    dlg.hide();
    // The "shots" folder is not made here, so saveScreenshot has to create it.
    QString path = QString::fromStdString((scratch.path() / "shots" / "sample.png").string());
    ASSERT_TRUE(saveScreenshot(&dlg, path));
    QImage shot(path);
    ASSERT_FALSE(shot.isNull());
    // The picture is in device pixels: at a ratio of 2 it is twice the dialog's size each way.
    EXPECT_EQ(shot.size(), dlg.size() * dlg.devicePixelRatio());
    // not a blank picture: the controls were drawn
    QSet<QRgb> colours;
    // Sampling every second pixel both ways reads about a quarter of them, enough to find more
    // than ten colours.
    for (int y = 0; y < shot.height(); y += 2) {
        for (int x = 0; x < shot.width(); x += 2)
            colours.insert(shot.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 10);
    EXPECT_FALSE(dlg.isVisible());
    dlg.DestroyWindow();
}

TEST(Screenshot, GalleryWritesTheNamedWindows)
{
    ScopedInstallDir scratch;
    QString folder = QString::fromStdString((scratch.path() / "gallery").string());
    std::vector<GalleryEntry> entries = {
        {"sample",
         [] {
             auto d = std::make_unique<SampleDialog>();
             d->Create();
             return std::unique_ptr<QWidget>(std::move(d));
         }},
        {"blank", [] { return std::make_unique<QWidget>(); }},
    };
    // The name list is a filter: "blank" is not in it and must leave no file.
    QStringList written = renderGallery(entries, folder, {"sample"});
    ASSERT_EQ(written.size(), 1);
    EXPECT_TRUE(QFileInfo(written[0]).fileName() == "sample.png");
    EXPECT_FALSE(QImage(written[0]).isNull());
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath("blank.png")));

    // An unknown name gives exit code 2; with no names, the run below writes all entries.
    EXPECT_EQ(runGallery(entries, {"prog", "--out", folder, "nosuch"}), 2);
    EXPECT_EQ(runGallery(entries, {"prog", "--out", folder}), 0);
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath("blank.png")));
}

TEST(Screenshot, OnlyWhenAskedFor)
{
    ScopedInstallDir scratch;
    QWidget w;
    w.resize(20, 20);
    // Cleared first, since the variable may be set in the environment the tests run in.
    qunsetenv("ZXP_SCREENSHOT_DIR");
    EXPECT_FALSE(screenshotIfRequested(&w, "w"));
    QString folder = QString::fromStdString(scratch.path().string());
    qputenv("ZXP_SCREENSHOT_DIR", folder.toUtf8());
    EXPECT_TRUE(screenshotIfRequested(&w, "w"));
    qunsetenv("ZXP_SCREENSHOT_DIR");
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath("w.png")));
}

} // namespace
