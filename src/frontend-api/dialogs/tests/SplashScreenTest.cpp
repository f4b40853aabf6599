// The splash screen: how the picture fits, and what ends it.
#include "frontend-api/dialogs/SplashScreen.h"

#include "frontend-api/dialogs/AboutBox.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "frontend-api/dialogs/WindowFade.h"
#include "frontend-api/tests/FeApiTestSupport.h"

#include <QTest>
#include <QTimer>

namespace zxp::feapi::testing {
namespace {

using namespace dialogs;

TEST(SplashPicture, FitsTheClientArea)
{
    struct Case
    {
        QSize image, client;
        QRect placed;
    };
    const Case cases[] = {
        {{500, 300}, {800, 600}, {150, 150, 500, 300}}, // room enough: centred at its own size
        {{500, 300}, {250, 600}, {0, 225, 250, 150}},   // too narrow: scaled to the width
        {{500, 300}, {800, 150}, {275, 0, 250, 150}},   // too low: scaled to the height
        {{500, 300}, {500, 300}, {0, 0, 500, 300}},     {{0, 0}, {800, 600}, {}}, // no picture: nothing drawn
    };
    for (const Case& c : cases)
        EXPECT_EQ(fitSplashPicture(c.image, c.client), c.placed) << c.client.width() << "x" << c.client.height();
}

using Splash = FeApiTest;

TEST_F(Splash, EveryTextStaysWholeInsideThePicture)
{
    SplashScreen splash;
    EXPECT_EQ(splash.size(), QSize(400, 250)) << "the window is its picture";
    const int m = SplashScreen::kTextMargin;
    const QRect area = splash.rect().adjusted(m, m, -m, -m);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(12);
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(splash.versionLine()), area.width());
    const QRect notice = SplashScreen::noticeRect(area, font);
    const QRect legal = SplashScreen::legalRect(area, notice, font);
    EXPECT_TRUE(area.contains(notice));
    EXPECT_TRUE(area.contains(legal)) << legal.x() << "," << legal.y() << " " << legal.width() << "x" << legal.height();
    EXPECT_LT(legal.bottom(), notice.top());
    EXPECT_GT(legal.top(), area.center().y()) << "clear of the product name";
    const QRect needed =
        QFontMetrics(font).boundingRect(QRect(0, 0, legal.width(), 100000), Qt::TextWordWrap, legalNotice());
    EXPECT_LE(needed.height(), legal.height());
    EXPECT_LE(needed.width(), area.width());
}

TEST_F(Splash, ClickOrKeyClosesItEarly)
{
    for (bool byKey : {false, true}) {
        SplashScreen splash;
        splash.present();
        ASSERT_FALSE(splash.closed());
        if (byKey)
            QTest::keyClick(&splash, Qt::Key_Space);
        else
            QTest::mouseClick(&splash, Qt::LeftButton);
        EXPECT_TRUE(splash.closed());
        EXPECT_FALSE(splash.isVisible());
    }
}

// Where the desktop can blend windows the splash blends in, and out before it is gone.
TEST_F(Splash, FadesInAndOut)
{
    setWindowFadeForTesting(true);
    SplashScreen splash;
    splash.present();
    EXPECT_TRUE(splash.isVisible());
    EXPECT_LT(splash.windowOpacity(), 1.0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return splash.windowOpacity() == 1.0; }, 60000));
    splash.closeSplash();
    EXPECT_TRUE(splash.closed());
    EXPECT_EQ(splash.windowOpacity(), 0.0);
    EXPECT_FALSE(splash.isVisible());
    setWindowFadeForTesting(std::nullopt);
}

// The export shows the splash before it starts the deployment client and only then waits on it:
// the picture the user already sees must not blank and blend in a second time.
TEST_F(Splash, BlendsInOnceWhenShownBeforeItRuns)
{
    setWindowFadeForTesting(true);
    SplashScreen splash;
    splash.present();
    ASSERT_TRUE(QTest::qWaitFor([&] { return splash.windowOpacity() == 1.0; }, 60000));
    double seen = -1;
    QTimer::singleShot(50, &splash, [&] {
        seen = splash.windowOpacity();
        splash.closeSplash();
    });
    splash.run(60000);
    EXPECT_EQ(seen, 1.0);
    EXPECT_TRUE(splash.closed());
    setWindowFadeForTesting(std::nullopt);
}

TEST_F(Splash, ExportReturnsAfterTheTimeAndAgainForASecondSplash)
{
    for (std::uint32_t ms : {0u, 1u})
        EXPECT_EQ(ZxpFEApi_ShowSplashScreen(nullptr, 0, ms), 0u);
    // The picture follows the installation's description, as in the About box.
    setText(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallDescription", u"BETA");
    SplashScreen beta;
    EXPECT_EQ(beta.pictureId(), 236u);
    EXPECT_TRUE(beta.versionText().endsWith("BETA"));
}

} // namespace
} // namespace zxp::feapi::testing
