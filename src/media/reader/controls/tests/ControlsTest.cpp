/*
 * Drives the reader's two controls directly: the fader through a clock the tests move by hand and
 * explicit Tick calls, the check box through mouse and key events sent straight to it. Fader
 * colours are checked first as plain arithmetic, then as the control's state, then as pixels of a
 * grabbed dialog. Every test builds its own widgets, so none depends on what an earlier one left.
 * Widgets need a QApplication, which has to exist before the first of these tests runs.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>

#include <memory>

#include "media/reader/controls/ImageCheckBox.h"
#include "media/reader/controls/StaticFader.h"

namespace zxp::roam {
namespace {

using namespace std::chrono_literals;

// Half-way from this grey of 210 to the target, red and green are 210 - 105 = 105 and blue is 210
// - 75 = 135, which is the (105, 105, 135) expected below.
const QColor kStart(0xD2, 0xD2, 0xD2);
const QColor kTarget(0, 0, 60);

TEST(StaticFader, ColourAtTick)
{
    // Only the ratio of ticks to duration counts while fading in: 10 of 20 gives the same colour
    // as 50 of 100. Past the end the colour stays at the target, as 250 of 100 shows, and a zero
    // duration goes straight there instead of dividing by zero.
    const struct
    {
        unsigned ticks, duration;
        bool fadeIn;
        QColor colour;
    } cases[] = {
        {0, 100, true, kStart},
        {50, 100, true, QColor(105, 105, 135)},
        {100, 100, true, kTarget},
        {250, 100, true, kTarget},
        {10, 20, true, QColor(105, 105, 135)},
        {0, 0, true, kTarget},
        {0, 100, false, kTarget},
        {50, 100, false, QColor(105, 105, 135)},
        {100, 100, false, kStart},
        // Shorter than a second, a fade-out would start beyond the target: held at black rather
        // than wrapping round to a light colour.
        {0, 50, false, QColor(0, 0, 0)},
        {0, 0, false, QColor(0, 0, 0)},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed text says which row it
    // was.
    for (const auto& c : cases) {
        EXPECT_EQ(StaticFader::ColourAt(kStart, kTarget, c.ticks, c.duration, c.fadeIn), c.colour)
            << c.ticks << " ticks of " << c.duration << (c.fadeIn ? " in" : " out");
    }
}

// Sets up a green dialog with a fader whose time stands still until a test adds to now. The clock
// callback holds this object's address, so a fixture must not be copied or moved.
struct FaderOnDialog
{
    FaderOnDialog()
    {
        dialog.resize(200, 80);
        dialog.setAutoFillBackground(true);
        QPalette palette = dialog.palette();
        // This green differs clearly from both the text's start and target colours, so a single
        // pixel tells background from text.
        palette.setColor(QPalette::Window, QColor(20, 80, 40));
        dialog.setPalette(palette);
        fader = new StaticFader(&dialog);
        fader->setGeometry(10, 10, 180, 40);
        QFont font = fader->font();
        // Large bold strokes are wide enough to contain fully covered pixels. Thin text might show
        // only blends of text and background at its edges, and the colour search would find
        // nothing.
        font.setPixelSize(30);
        font.setBold(true);
        fader->setFont(font);
        fader->SetClock([this] { return now; });
        dialog.show();
    }
    QWidget dialog;
    // Owned by the dialog as its child; deleting it here as well would free it twice.
    StaticFader* fader;
    std::chrono::milliseconds now{5000};
};

TEST(StaticFader, FadeRunsOneSecond)
{
    FaderOnDialog f;
    // Hidden first, so that the visibility check below proves Fade itself showed the control.
    f.fader->hide();
    f.fader->Fade(QStringLiteral("Wrong password"), 100, true, true);
    EXPECT_TRUE(f.fader->isVisible()) << "a fade-in with the hide flag shows the control";
    f.now += 500ms;
    f.fader->Tick();
    EXPECT_TRUE(f.fader->Fading());
    EXPECT_EQ(f.fader->CurrentColour(), QColor(105, 105, 135));
    // Brings the total to 1001 ms, just past the second. Time alone changes nothing the test sees
    // until Tick reads the clock.
    f.now += 501ms;
    f.fader->Tick();
    EXPECT_FALSE(f.fader->Fading());
    EXPECT_TRUE(f.fader->isVisible());
    EXPECT_EQ(f.fader->CurrentColour(), kTarget);

    // This overload takes no text and keeps the one set before; here it fades out with the hide
    // flag set.
    f.fader->Fade(false, 100, true);
    EXPECT_EQ(f.fader->Text(), QStringLiteral("Wrong password"));
    f.now += 1000ms;
    f.fader->Tick();
    EXPECT_TRUE(f.fader->isVisible()) << "ends only once more than a second has passed";
    f.now += 1ms;
    f.fader->Tick();
    EXPECT_FALSE(f.fader->Fading());
    EXPECT_FALSE(f.fader->isVisible());
    EXPECT_EQ(f.fader->CurrentColour(), kStart);
}

TEST(StaticFader, PaintsOverTheDialogBackground)
{
    FaderOnDialog f;
    f.fader->Fade(QStringLiteral("WWW"), 100);
    // Well past the end of the fade, so the text is painted in its final colour.
    f.now += 2000ms;
    f.fader->Tick();
    // The first grab makes the control paint. The snapshot comes only after that paint, so pending
    // events must be processed before it can be expected.
    f.dialog.grab();
    QApplication::processEvents();
    ASSERT_TRUE(f.fader->HasSnapshot()) << "taken after the first paint";
    const QImage shot = f.dialog.grab().toImage();
    EXPECT_EQ(shot.pixelColor(12, 12), QColor(20, 80, 40)) << "the dialog's background stays under the text";
    bool text = false;
    // Searches the fader's rectangle, x 10 to 189 and y 10 to 49, and stops at the first hit. The
    // limits leave some room around (0, 0, 60), while the background (20, 80, 40) fails all three
    // of them.
    for (int y = 10; y < 50 && !text; ++y)
        for (int x = 10; x < 190 && !text; ++x) {
            const QColor c = shot.pixelColor(x, y);
            text = c.red() < 10 && c.green() < 10 && c.blue() > 45 && c.blue() < 75;
        }
    EXPECT_TRUE(text) << "the text is drawn in the target colour";

    f.fader->move(12, 12);
    EXPECT_FALSE(f.fader->HasSnapshot()) << "a move drops the snapshot";
    f.dialog.grab();
    QApplication::processEvents();
    EXPECT_TRUE(f.fader->HasSnapshot());
    EXPECT_EQ(f.dialog.grab().toImage().pixelColor(13, 13), QColor(20, 80, 40)) << "a new snapshot";
    f.fader->resize(100, 40);
    EXPECT_FALSE(f.fader->HasSnapshot()) << "so does a resize";
}

// Delivers the event synchronously. The held argument is the button state after the event, so a
// release passes NoButton, and a move names no button of its own because none changed.
void mouse(QWidget& w, QEvent::Type type, QPoint at, Qt::MouseButtons held)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(at), QPointF(w.mapToGlobal(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

// Goes straight to the widget, so the test needs no keyboard focus.
void key(QWidget& w, QEvent::Type type, int k)
{
    QKeyEvent event(type, k, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

// Each row is a script run on a new, unchecked box; image, check state and number of clicks are
// compared once, after the last step.
TEST(ImageCheckBox, ImagesFollowMouseAndKeys)
{
    enum Step
    {
        Press,
        MoveOut,
        MoveIn,
        Release,
        ReleaseOut,
        DoubleClick,
        SpaceDown,
        SpaceUp,
        OtherKey,
        Disable,
        Enable
    };
    // Qt reports the second press of a double click as its own event type, hence Press, Release,
    // DoubleClick, Release: two toggles end unchecked with two clicks. With space held, a mouse
    // click still toggles, but the image stays pressed because the key is down.
    const struct
    {
        const char* name;
        std::vector<Step> steps;
        int image;
        bool checked;
        int clicks;
    } cases[] = {
        {"press", {Press}, ImageCheckBox::UncheckedPressed, false, 0},
        {"press, out, release outside", {Press, MoveOut, ReleaseOut}, ImageCheckBox::Unchecked, false, 0},
        {"press, out, back, release inside", {Press, MoveOut, MoveIn, Release}, ImageCheckBox::Checked, true, 1},
        {"click", {Press, Release}, ImageCheckBox::Checked, true, 1},
        {"double click counts twice", {Press, Release, DoubleClick, Release}, ImageCheckBox::Unchecked, false, 2},
        {"space held", {SpaceDown}, ImageCheckBox::UncheckedPressed, false, 0},
        {"space", {SpaceDown, SpaceUp}, ImageCheckBox::Checked, true, 1},
        {"space cancelled by another key", {SpaceDown, OtherKey, SpaceUp}, ImageCheckBox::Unchecked, false, 0},
        {"space held over a mouse click", {SpaceDown, Press, Release}, ImageCheckBox::CheckedPressed, true, 1},
        {"disabled unchecked", {Disable}, ImageCheckBox::UncheckedDisabled, false, 0},
        {"disabled checked and back", {Press, Release, Disable, Enable}, ImageCheckBox::Checked, true, 1},
        {"disabled unchecked and back", {Disable, Enable}, ImageCheckBox::Unchecked, false, 0},
    };
    for (const auto& c : cases) {
        QWidget dialog;
        dialog.resize(300, 40);
        auto* box = new ImageCheckBox(&dialog);
        box->setGeometry(5, 5, 200, 20);
        box->SetCaption(QStringLiteral("Don't show again"));
        int clicks = 0;
        box->OnClicked([&clicks](bool) { ++clicks; });
        dialog.show();
        // Positions are relative to the box, which is 200 wide, so x = 250 lies beyond its right
        // edge.
        const QPoint inside(20, 10), outside(250, 10);
        for (Step s : c.steps) {
            switch (s) {
            case Press:
                mouse(*box, QEvent::MouseButtonPress, inside, Qt::LeftButton);
                break;
            case DoubleClick:
                mouse(*box, QEvent::MouseButtonDblClick, inside, Qt::LeftButton);
                break;
            case MoveOut:
                mouse(*box, QEvent::MouseMove, outside, Qt::LeftButton);
                break;
            case MoveIn:
                mouse(*box, QEvent::MouseMove, inside, Qt::LeftButton);
                break;
            case Release:
                mouse(*box, QEvent::MouseButtonRelease, inside, Qt::NoButton);
                break;
            case ReleaseOut:
                mouse(*box, QEvent::MouseButtonRelease, outside, Qt::NoButton);
                break;
            case SpaceDown:
                key(*box, QEvent::KeyPress, Qt::Key_Space);
                break;
            case SpaceUp:
                key(*box, QEvent::KeyRelease, Qt::Key_Space);
                break;
            case OtherKey:
                key(*box, QEvent::KeyPress, Qt::Key_A);
                break;
            case Disable:
                box->setEnabled(false);
                break;
            case Enable:
                box->setEnabled(true);
                break;
            }
        }
        EXPECT_EQ(box->ImageIndex(), c.image) << c.name;
        EXPECT_EQ(box->IsChecked(), c.checked) << c.name;
        EXPECT_EQ(clicks, c.clicks) << c.name;
    }
}

TEST(ImageCheckBox, CaptionBandAndArtwork)
{
    QWidget dialog;
    ImageCheckBox box(&dialog);
    box.SetCaption(QString(70, QLatin1Char('x')));
    EXPECT_EQ(box.Caption().size(), 63);
    EXPECT_EQ(box.BandHeight(), std::max(13, box.fontMetrics().height() + 1));
    EXPECT_GE(box.sizeHint().height(), 13);

    const QImage strip = ImageCheckBox::DefaultStrip();
    EXPECT_EQ(strip.size(), QSize(78, 13));
    EXPECT_EQ(strip.pixel(0, 0), qRgb(255, 0, 255)) << "corners are the transparent key";

    box.SetChecked(true);
    EXPECT_EQ(box.ImageIndex(), ImageCheckBox::Checked);
    box.setEnabled(false);
    box.SetChecked(false);
    EXPECT_EQ(box.ImageIndex(), ImageCheckBox::UncheckedDisabled);
}

// The magenta of the artwork never reaches the screen: the dialog's colour shows there instead.
TEST(ImageCheckBox, MagentaIsTransparent)
{
    QWidget dialog;
    dialog.resize(200, 30);
    dialog.setAutoFillBackground(true);
    QPalette palette = dialog.palette();
    palette.setColor(QPalette::Window, QColor(20, 80, 40));
    dialog.setPalette(palette);
    auto* box = new ImageCheckBox(&dialog);
    box->setGeometry(0, 0, 200, 30);
    box->SetCaption(QStringLiteral("Don't show again"));
    dialog.show();
    const QImage shot = dialog.grab().toImage();
    // The band is centred in the 30 pixel control and the 13 pixel artwork in the band. With a
    // band of 17 that is 6 + 2 = 8, the row of the artwork's transparent corner.
    const int bandTop = (30 - box->BandHeight()) / 2 + (box->BandHeight() - 13) / 2;
    EXPECT_EQ(shot.pixelColor(0, bandTop), QColor(20, 80, 40));
    // The mask drops alpha so that only the colour counts. ASSERT stops at the first magenta pixel
    // instead of reporting up to 6000 of them.
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            ASSERT_NE(shot.pixel(x, y) & 0xFFFFFF, 0xFF00FFu) << x << "," << y;
}

} // namespace
} // namespace zxp::roam
