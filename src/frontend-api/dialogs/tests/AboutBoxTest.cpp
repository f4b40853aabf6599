// The About box: what it shows for the installation, the update button's rules and width, and
// the one-at-a-time rule of the export.
#include "frontend-api/dialogs/AboutBox.h"

#include "frontend-api/dialogs/DialogExports.h"
#include "frontend-api/dialogs/WindowFade.h"
#include "frontend-api/tests/FeApiTestSupport.h"
#include "ui/DialogTesting.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTest>

#include <cmath>
#include <vector>

namespace zxp::feapi::testing {
namespace {

using namespace dialogs;
using namespace dialogs::AboutId;

using AboutBox = FeApiTest;

// Opens the About dialog over registry values that the fixture's helpers write, then reads its
// controls, geometry and opacity back. What the dialog posts to itself runs only when a test pumps
// the event queue, so its state right after Create() differs from its state after
// sendPostedEvents(). Tests that force window fading on set the override back to nullopt at their
// end, since it is not tied to one dialog. Where a call blocks in a modal loop, the code that ends
// it is handed to whenModal beforehand.
TEST_F(AboutBox, InstallationTypeVersionAndPicture)
{
    // The major number sits in the high word and the minor in the low one: 4 << 16 | 7 is 0x40007,
    // shown as 4.7. The bug fix has a value of its own, which makes it 4.7.2.
    setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallVersion", 4 << 16 | 7);
    setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallBugFix", 2);
    struct Case
    {
        bool managedClient;
        std::u16string_view description;
        const char* type;
        const char* version;
        std::uint32_t picture;
    };
    // The description picks the picture whatever its case, yet is shown as spelled: "bEtA" gives
    // 236 just as "Beta" does, while "Release" keeps 232. An empty one adds nothing to the
    // version, not even a space.
    const Case cases[] = {
        {false, u"", "Unmanaged Client", "4.7.2", 232},
        {true, u"Beta", "Managed Client", "4.7.2 Beta", 236},
        {false, u"bEtA", "Unmanaged Client", "4.7.2 bEtA", 236},
        {false, u"Release", "Unmanaged Client", "4.7.2 Release", 232},
    };
    for (const Case& c : cases) {
        if (c.managedClient)
            managed();
        setText(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallDescription", c.description);
        AboutDialog dlg;
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.itemText(Type), c.type);
        EXPECT_EQ(dlg.itemText(Version), c.version);
        EXPECT_EQ(dlg.pictureId(), c.picture);
        // The link is still hidden after Create(); it appears once the posted events have run.
        EXPECT_FALSE(dlg.isItemShown(Website));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_TRUE(dlg.fadedIn());
        EXPECT_TRUE(dlg.isItemShown(Website));
        // The third case expects an unmanaged client although the second called managed(), so the
        // settings are wiped after each round and the version is written again for the next.
        clearSettings();
        setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallVersion", 4 << 16 | 7);
        setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallBugFix", 2);
    }
}

// The contrast ratio of two colours as readability guidelines measure it (1 to 21).
double contrast(QColor a, QColor b)
{
    // Each channel, 0 to 1, is made linear before it is weighted. The weights add up to 1, so
    // black gives 0 and white 1.
    auto luminance = [](QColor c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // Taking the larger over the smaller makes the order of the arguments irrelevant. Black on
    // white gives 1.05 / 0.05 = 21, equal colours give 1, and the 0.05 keeps the divisor above
    // zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(AboutBox, TheLinkReadsOnThePictureAndThePictureHasNoHardEdge)
{
    AboutDialog dlg;
    ASSERT_TRUE(dlg.Create());
    const auto* link = qobject_cast<const QLabel*>(dlg.item(Website));
    ASSERT_NE(link, nullptr);
    // The label's own text carries the colour in the #rrggbb form that name() returns, whereas
    // itemText() gives just the words the user reads.
    EXPECT_TRUE(link->text().contains(QColor(kLinkColour).name())) << link->text().toStdString();
    EXPECT_EQ(dlg.itemText(Website), QStringLiteral("Visit Website"));
    // 4.5 is the least ratio the guidelines accept for text of normal size.
    EXPECT_GE(contrast(QColor(kLinkColour), dlg.backgroundColour()), 4.5);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Zentrox+"));
    EXPECT_EQ(ui::testing::cutTexts(&dlg), QStringList{});

    // The picture starts fully opaque, so an alpha below 255 can only come from the blending. Of
    // the three pixels read, (0, 0) is on the left edge, (39, 29) on the bottom edge and (39, 0)
    // on neither.
    QImage picture(40, 30, QImage::Format_ARGB32);
    picture.fill(Qt::white);
    const QImage blended = blendIntoBackground(picture, {10, 10});
    EXPECT_LT(qAlpha(blended.pixel(0, 0)), 32) << "left edge faded out";
    EXPECT_LT(qAlpha(blended.pixel(39, 29)), 32) << "bottom edge faded out";
    EXPECT_EQ(qAlpha(blended.pixel(39, 0)), 255) << "top-right corner kept";
}

// Where the desktop can blend windows the box comes up transparent and blends in.
TEST_F(AboutBox, FadesIn)
{
    setWindowFadeForTesting(true);
    AboutDialog dlg;
    ASSERT_TRUE(dlg.Create());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // True as soon as the blend has been started; the opacity reaches 1.0 later, which is why it
    // is waited for separately.
    EXPECT_TRUE(dlg.fadedIn());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.windowOpacity() == 1.0; }, 60000));

    // Run modally, the blend leaves the box up until the user ends it.
    AboutDialog modal;
    bool upAfterBlend = false;
    // Must be set up before DoModal(), which does not return until the box is ended. The callback
    // notes the state first and clicks OK last, as the click takes the box down.
    ui::testing::whenModal([&](QWidget*) {
        upAfterBlend = QTest::qWaitFor([&] { return modal.fadedIn() && modal.windowOpacity() == 1.0; }, 60000) &&
                       modal.isVisible();
        ui::testing::clickControl(&modal, ui::IDOK);
    });
    EXPECT_EQ(modal.DoModal(), ui::IDOK);
    EXPECT_TRUE(upAfterBlend);
    setWindowFadeForTesting(std::nullopt);
}

// Nothing of the box is seen before its blend starts: it comes up fully transparent, as the splash
// screen does, whether it runs modally or not.
TEST_F(AboutBox, IsInvisibleUntilItsBlendStarts)
{
    setWindowFadeForTesting(true);
    // An event filter sees the show event before the dialog handles it, so the opacity noted is
    // the one the window comes up with. Returning false lets the event go on to the dialog.
    class ShowWatch : public QObject
    {
    public:
        std::vector<qreal> opacities; // at each show
        bool eventFilter(QObject* watched, QEvent* e) override
        {
            if (e->type() == QEvent::Show)
                opacities.push_back(static_cast<QWidget*>(watched)->windowOpacity());
            return false;
        }
    };
    for (const bool modal : {false, true}) {
        SCOPED_TRACE(modal ? "modal" : "modeless");
        AboutDialog dlg;
        // Declared after the dialog and so destroyed before it; Qt drops a filter whose object is
        // gone.
        ShowWatch watch;
        dlg.installEventFilter(&watch);
        if (modal) {
            ui::testing::whenModal([&](QWidget*) {
                (void)QTest::qWaitFor([&] { return dlg.windowOpacity() == 1.0; }, 60000);
                ui::testing::clickControl(&dlg, ui::IDOK);
            });
            EXPECT_EQ(dlg.DoModal(), ui::IDOK);
        } else {
            ASSERT_TRUE(dlg.Create());
            QCoreApplication::sendPostedEvents();
            EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.windowOpacity() == 1.0; }, 60000));
        }
        ASSERT_FALSE(watch.opacities.empty());
        // Only the first show matters here, since a later one could find the blend under way.
        EXPECT_EQ(watch.opacities.front(), 0.0);
        EXPECT_TRUE(dlg.fadedIn());
    }
    setWindowFadeForTesting(std::nullopt);
}

TEST_F(AboutBox, UpdateButtonRules)
{
    struct Case
    {
        bool managedClient, updaterAllowed, offline;
        bool shown;
    };
    // An unmanaged client shows the button unless it is offline, even with AllowUpdater at 0. A
    // managed one needs both the policy and a connection.
    const Case cases[] = {
        {false, false, false, true}, {false, false, true, false}, // offline standalone
        {true, true, false, true},   {true, false, false, false},
        {true, true, true, false}, // the updater is never allowed offline
    };
    for (const Case& c : cases) {
        clearSettings();
        if (c.managedClient)
            managed();
        if (c.offline)
            offline();
        setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"AllowUpdater", c.updaterAllowed ? 1 : 0);
        AboutDialog dlg;
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.isItemShown(CheckUpdates), c.shown) << c.managedClient << c.updaterAllowed << c.offline;
    }
}

TEST_F(AboutBox, NarrowUpdateCaptionKeepsTheOkWidthAndRightEdge)
{
    AboutDialog dlg;
    ASSERT_TRUE(dlg.Create());
    const QRect ok = dlg.item(ui::IDOK)->geometry();
    const QRect update = dlg.item(CheckUpdates)->geometry();
    // The button's place in dialog units, turned into pixels. The button may be narrower than
    // this, but only by moving its left edge: the right edge stays, and the width never falls
    // below that of OK.
    const QRect planned = dlg.mapDialogRect({196, 176, 80, 14});
    EXPECT_EQ(update.right(), planned.right());
    EXPECT_GE(update.width(), ok.width());
    EXPECT_LE(update.width(), planned.width());
}

TEST_F(AboutBox, NoticeTextsAndFont)
{
    // The height grows in proportion to the argument: 12 at 96 gives 12 * 144 / 96 = 18 at 144.
    EXPECT_EQ(noticeFontHeight(96), 12);
    EXPECT_EQ(noticeFontHeight(144), 18);
    EXPECT_EQ(5 * noticeFontHeight(144), 90);
    const QString legal = legalNotice();
    EXPECT_FALSE(legal.contains(QStringLiteral("  ")));
    EXPECT_TRUE(legal.startsWith(QStringLiteral("Zentrox+")));
}

TEST_F(AboutBox, ASecondAboutBoxIsRefusedWhileOneIsOpen)
{
    // Starts at the value a successful call returns, so the check at the end holds only if the
    // nested call has written its refusal.
    std::uint32_t second = 0;
    ui::testing::whenModal([&](QWidget* box) {
        // Called from inside the first box's modal loop. It has to return at once; the click that
        // follows then ends the first box.
        second = ZxpFEApi_AboutBox(nullptr, 0);
        ui::testing::clickControl(box, ui::IDOK);
    });
    EXPECT_EQ(ZxpFEApi_AboutBox(nullptr, 0), 0u);
    EXPECT_EQ(second, code::AlreadyOpen);
}

} // namespace
} // namespace zxp::feapi::testing
