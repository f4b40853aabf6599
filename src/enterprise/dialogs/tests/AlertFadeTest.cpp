#include "enterprise/dialogs/AlertFade.h"
#include "enterprise/dialogs/AlertPopup.h"
#include "ui/SystemLook.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace zxp::enterprise::dialogs {
namespace {

// The window side of the machine: timers by id, the alpha applied, shown or hidden.
struct FakeWindow : AlertFadeWindow
{
    std::map<int, int> timers;
    std::vector<int> applied;
    bool visible = false;
    bool cursor = false;
    int placed = 0;

    void setFadeTimer(int id, int ms) override { timers[id] = ms; }
    void killFadeTimer(int id) override { timers.erase(id); }
    bool fadeTimerRunning(int id) const override { return timers.count(id) != 0; }
    void applyAlpha(int alpha) override { applied.push_back(alpha); }
    void placeWindow() override { ++placed; }
    void showWindow() override { visible = true; }
    void hideWindow() override { visible = false; }
    bool cursorInside() const override { return cursor; }
    bool running(int id) const { return timers.count(id) != 0; }
};

class AlertFadeTest : public ::testing::Test
{
protected:
    // Ticks timer `id` while it runs (at most `limit` times); the number of ticks.
    int tickWhileRunning(int id, int limit = 1000)
    {
        int ticks = 0;
        while (window.running(id) && ticks < limit) {
            fade.OnTimer(id);
            ++ticks;
        }
        return ticks;
    }

    FakeWindow window;
    AlertFade fade{window};
};

TEST_F(AlertFadeTest, FadesInWaitsAndFadesOutInFortyTwoSteps)
{
    fade.ShowAlert(500, 0, 206, true);
    EXPECT_EQ(window.placed, 1);
    EXPECT_TRUE(window.visible);
    EXPECT_EQ(window.timers, (std::map<int, int>{{AlertFade::kFadeInTimer, 12}}));
    EXPECT_EQ(window.applied, std::vector<int>{0});

    // The activity ends while the pop-up still fades in: the wait starts when the fade-in ends.
    for (int i = 0; i < 10; ++i)
        fade.OnTimer(AlertFade::kFadeInTimer);
    fade.StartAutoHide(2000);
    EXPECT_FALSE(window.running(AlertFade::kAutoHideTimer));
    EXPECT_EQ(tickWhileRunning(AlertFade::kFadeInTimer) + 10, 42);
    EXPECT_EQ(fade.alpha(), 206);
    EXPECT_EQ(window.applied.at(41), 205);
    EXPECT_EQ(window.applied.back(), 206);
    EXPECT_EQ(window.timers, (std::map<int, int>{{AlertFade::kAutoHideTimer, 2000}}));

    // A second StartAutoHide changes nothing.
    fade.StartAutoHide(9000);
    EXPECT_EQ(window.timers.at(AlertFade::kAutoHideTimer), 2000);

    fade.OnTimer(AlertFade::kAutoHideTimer);
    EXPECT_EQ(window.timers, (std::map<int, int>{{AlertFade::kFadeOutTimer, 500 / 41}}));
    window.applied.clear();
    EXPECT_EQ(tickWhileRunning(AlertFade::kFadeOutTimer), 42);
    EXPECT_EQ(window.applied.at(40), 1);
    EXPECT_EQ(window.applied.back(), 0);
    EXPECT_FALSE(window.visible);
    EXPECT_TRUE(window.timers.empty());
    EXPECT_EQ(fade.autoHideMs(), 0u);
    EXPECT_EQ(fade.target(), 0);
}

TEST_F(AlertFadeTest, TheMouseHoldsThePopupUntilItLeaves)
{
    // The cursor arrives in each phase: fading in, shown and waiting, fading out.
    for (int phase = 0; phase < 3; ++phase) {
        SCOPED_TRACE(phase);
        FakeWindow w;
        AlertFade f(w);
        f.ShowAlert(500, 0, 206, true);
        if (phase >= 1) {
            while (w.running(AlertFade::kFadeInTimer))
                f.OnTimer(AlertFade::kFadeInTimer);
            f.StartAutoHide(2000);
        }
        if (phase == 2) {
            f.OnTimer(AlertFade::kAutoHideTimer);
            for (int i = 0; i < 5; ++i)
                f.OnTimer(AlertFade::kFadeOutTimer);
        }
        w.cursor = true;
        f.MouseMove();
        f.MouseMove();
        EXPECT_EQ(f.alpha(), 255);
        EXPECT_EQ(w.timers, (std::map<int, int>{{AlertFade::kMouseTimer, 100}}));
        f.OnTimer(AlertFade::kMouseTimer);
        EXPECT_EQ(f.alpha(), 255);
        EXPECT_TRUE(w.running(AlertFade::kMouseTimer));

        // Waiting to hide while the cursor is over it: the wait starts when it leaves.
        f.StartAutoHide(2000);
        EXPECT_FALSE(w.running(AlertFade::kAutoHideTimer));
        w.cursor = false;
        f.OnTimer(AlertFade::kMouseTimer);
        EXPECT_EQ(f.alpha(), 206);
        EXPECT_EQ(w.timers, (std::map<int, int>{{AlertFade::kAutoHideTimer, 2000}}));
        EXPECT_TRUE(w.visible);
    }
}

TEST_F(AlertFadeTest, StrayTicksAndANewActivityDoNotDisturbTheFade)
{
    fade.ShowAlert(500, 0, 206, true);
    tickWhileRunning(AlertFade::kFadeInTimer);
    fade.StartAutoHide(2000);
    fade.OnTimer(AlertFade::kAutoHideTimer);
    for (int i = 0; i < 3; ++i)
        fade.OnTimer(AlertFade::kFadeOutTimer);
    ASSERT_EQ(fade.alpha(), 191);

    // Ticks of other timers during the fade-out (a late one of a stopped timer, the mouse poll)
    // leave the alpha alone.
    for (int id : {AlertFade::kMouseTimer, AlertFade::kFadeInTimer, AlertFade::kAutoHideTimer, 4711})
        fade.OnTimer(id);
    window.timers[AlertFade::kMouseTimer] = 100;
    fade.OnTimer(AlertFade::kMouseTimer);
    EXPECT_EQ(fade.alpha(), 191);
    EXPECT_TRUE(window.running(AlertFade::kFadeOutTimer));

    // The next activity starts clean: no timer of the last one is left to hide it half-way.
    window.timers[AlertFade::kAutoHideTimer] = 2000;
    window.timers[AlertFade::kFadeOutTimer] = 12;
    fade.ShowAlert(500, 0, 206, true);
    EXPECT_EQ(window.timers, (std::map<int, int>{{AlertFade::kFadeInTimer, 12}}));
    EXPECT_EQ(fade.alpha(), 0);
    EXPECT_EQ(tickWhileRunning(AlertFade::kFadeInTimer), 42);
    EXPECT_TRUE(window.visible);
}

TEST_F(AlertFadeTest, ClicksAndTinyTargetsHideAtOnce)
{
    fade.ShowAlert(500, 0, 206, true);
    fade.OnTimer(AlertFade::kFadeInTimer);
    fade.Click();
    EXPECT_FALSE(window.visible);
    EXPECT_TRUE(window.timers.empty());
    EXPECT_EQ(window.applied.back(), 0);
    // The next activity fades in from 0 again.
    fade.ShowAlert(500, 0, 206, true);
    EXPECT_EQ(fade.alpha(), 0);

    // A target below one step has no fade-out: the auto-hide hides it.
    fade.ShowAlert(500, 0, 4, true);
    tickWhileRunning(AlertFade::kFadeInTimer);
    EXPECT_EQ(fade.alpha(), 4);
    fade.StartAutoHide(2000);
    fade.OnTimer(AlertFade::kAutoHideTimer);
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(window.running(AlertFade::kFadeOutTimer));
}

TEST(KnightRiderTest, TheLitBlockSweepsBackAndForth)
{
    CKnightRider bar;
    bar.count = 20;
    bar.position = -1;
    std::vector<int> seen;
    for (int i = 0; i < 40; ++i) {
        bar.Step();
        seen.push_back(bar.position);
    }
    std::vector<int> expected;
    for (int i = 0; i <= 19; ++i)
        expected.push_back(i);
    for (int i = 18; i >= 0; --i)
        expected.push_back(i);
    expected.push_back(1);
    EXPECT_EQ(seen, expected);
}

TEST(AlertPopupTest, TheClientsPopupFadesOnItsOwnTimersAndHidesOnAClick)
{
    CAlertStyleWinamp look;
    CZXPAlert popup;
    popup.style = &look;
    ASSERT_TRUE(popup.Create(false));
    EXPECT_FALSE(popup.isVisible());
    look.PrepareWindow(&popup);
    EXPECT_FALSE(popup.mask().isEmpty());
    EXPECT_EQ(look.background().size(), QSize(306, 76));

    EXPECT_EQ(popup.labelColour(CZXPAlert::Title), QColor(255, 255, 255));
    ASSERT_NE(popup.bar(), nullptr);
    EXPECT_EQ(popup.bar()->count, 20);
    EXPECT_EQ(popup.bar()->litColour, QColor(30, 137, 229));
    auto* title = qobject_cast<QLabel*>(popup.item(CZXPAlert::Title));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->font().bold());
    // The picture's black is left out, so the face shows through it.
    ASSERT_EQ(popup.picture().size(), QSize(32, 32));
    EXPECT_EQ(qAlpha(popup.picture().pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(popup.picture().pixel(16, 16)), 255);

    popup.ShowAlert(500, 0, 206, true);
    EXPECT_TRUE(popup.isVisible());
    EXPECT_TRUE(popup.bar()->animating());
    int ticks = 0;
    while (popup.fireTimer(AlertFade::kFadeInTimer))
        ++ticks;
    EXPECT_EQ(ticks, 42);
    EXPECT_EQ(popup.fade().alpha(), 206);
    popup.SetLabelColour(CZXPAlert::Status, CZXPAlert::kFailed);
    EXPECT_EQ(popup.labelColour(CZXPAlert::Status), QColor(255, 0, 0));
    popup.StartAutoHide(2000);
    EXPECT_EQ(popup.timerInterval(AlertFade::kAutoHideTimer), 2000);
    ASSERT_TRUE(popup.fireTimer(AlertFade::kAutoHideTimer));
    EXPECT_EQ(popup.timerInterval(AlertFade::kFadeOutTimer), 12);
    EXPECT_FALSE(popup.hasTimer(AlertFade::kAutoHideTimer));

    // A click hides it at once, and with it the bar stops.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), popup.mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&popup, &press);
    EXPECT_FALSE(popup.isVisible());
    EXPECT_FALSE(popup.hasTimer(AlertFade::kFadeOutTimer));
    EXPECT_FALSE(popup.bar()->animating());
    popup.DestroyWindow();
}

TEST(AlertPopupTest, SitsAtTheBottomRightOfTheAvailableArea)
{
    EXPECT_EQ(CAlertDialog::popupPosition(QRect(0, 0, 1920, 1040), QSize(306, 73)), QPoint(1920 - 306 - 1, 1040 - 73));
    EXPECT_EQ(CAlertDialog::popupPosition(QRect(100, 30, 800, 600), QSize(300, 70)), QPoint(100 + 800 - 301, 560));

    CZXPAlert popup;
    ASSERT_TRUE(popup.Create(false));
    popup.ShowAlert(500, 0, 206, true);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(popup.pos(), CAlertDialog::popupPosition(area, popup.size()));
    // Without blending the pop-up keeps its full opacity and only shows and hides.
    EXPECT_EQ(popup.windowOpacity(), 1.0);
    ui::setWindowOpacityForTesting(true);
    popup.fireTimer(AlertFade::kFadeInTimer);
    EXPECT_NEAR(popup.windowOpacity(), 5 / 255.0, 0.01);
    ui::setWindowOpacityForTesting(std::nullopt);
    popup.DestroyWindow();
}

} // namespace
} // namespace zxp::enterprise::dialogs
