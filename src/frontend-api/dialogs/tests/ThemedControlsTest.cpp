// The themed controls: highlight reports of the combo, the static's colours, the rounded button's
// colour sets, hover and caption.
#include "frontend-api/dialogs/ThemedControls.h"

#include "ui/Dialog.h"
#include "ui/DialogTesting.h"

#include <QAbstractItemView>
#include <QTest>

#include <gtest/gtest.h>

namespace zxp::feapi::dialogs {
namespace {

using namespace ui;

// Puts one combo, one static and one button in a small dialog, has the theme functions turn each
// into its themed control, and then drives that control with signals, mouse events or a screen
// grab. The ids 10, 11 and 12 link this table to the tests. What the controls report back arrives
// in the host's list of commands.
constexpr Control kControls[] = {
    {.id = 10, .kind = ControlKind::ComboBox, .rect = {5, 5, 80, 60}},
    {.id = 11, .kind = ControlKind::Static, .text = u"Version:", .rect = {5, 25, 80, 10}},
    {.id = 12, .kind = ControlKind::Button, .text = u"Check for Updates...", .rect = {5, 40, 80, 14}},
};
constexpr DialogTemplate kTemplate{.id = 7, .caption = u"t", .size = {100, 60}, .controls = kControls};

// Notes each command before passing it on, so the tests see what the controls sent while the
// dialog still handles it as usual.
class Host : public Dialog
{
public:
    Host() : Dialog(kTemplate) {}
    std::vector<std::pair<int, Notification>> commands;
    void OnCommand(int id, Notification code) override
    {
        commands.emplace_back(id, code);
        Dialog::OnCommand(id, code);
    }
};

TEST(ThemedControls, ComboReportsEveryHighlightedItem)
{
    Host dlg;
    ASSERT_TRUE(dlg.Create());
    QComboBox* combo = themeCombo(dlg, 10);
    ASSERT_NE(combo, nullptr);
    for (const char* t : {"a", "b", "c"})
        dlg.addString(10, QString::fromLatin1(t));
    // Drops whatever filling the combo may have reported, so that only the highlights are counted.
    dlg.commands.clear();
    // Emitting the signal directly stands in for moving through the open list. Merely highlighting
    // an item must be reported as a selection change.
    for (int i : {0, 1, 2})
        emit combo->highlighted(i);
    EXPECT_EQ(dlg.commands.size(), 3u);
    for (const auto& c : dlg.commands)
        EXPECT_EQ(c, std::make_pair(10, Notification::SelectionChanged));
}

TEST(ThemedControls, StaticDrawsTransparentlyOverItsParent)
{
    Host dlg;
    dlg.setStyleSheet(QStringLiteral("QDialog { background: rgb(10, 200, 30); }"));
    ASSERT_TRUE(dlg.Create());
    ThemedStatic* label = themeStatic(dlg, 11);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(dlg.itemText(11), "Version:");
    label->setTextColour(QColor(0xA4, 0xA4, 0xA4));
    // Near the right end of the top row, away from the short left-hand text, so the pixel shows
    // background and not a letter.
    const QPoint corner = label->geometry().topLeft() + QPoint(label->width() - 2, 1);
    EXPECT_NE(dlg.grab().toImage().pixel(corner), qRgb(10, 200, 30));
    label->setTransparent(true);
    EXPECT_EQ(dlg.grab().toImage().pixel(corner), qRgb(10, 200, 30));
}

TEST(ThemedControls, RoundedButtonColourSets)
{
    struct Case
    {
        bool pressed, hover;
        QColor fill;
    };
    const Case cases[] = {
        {false, false, QColor(0xF0, 0xFA, 0xFF)},
        {false, true, QColor(0xD2, 0xF0, 0xFF)},
        {true, true, QColor(0x84, 0xD7, 0xFF)}, // pressed wins over hover
        {true, false, QColor(0x84, 0xD7, 0xFF)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoundedButton::colours(c.pressed, c.hover).fill, c.fill) << c.pressed << c.hover;
}

TEST(ThemedControls, RoundedButtonHoverCaptionAndClicks)
{
    Host dlg;
    ASSERT_TRUE(dlg.Create());
    RoundedButton* button = themeButton(dlg, 12);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->shownCaption(), "Check for Updates...");
    // 60 characters are more than the button shows; shownCaption() is cut to kMaxCaption.
    button->setText(QString(60, QLatin1Char('x')));
    EXPECT_EQ(button->shownCaption().size(), RoundedButton::kMaxCaption);

    QTest::mouseMove(button, button->rect().center());
    EXPECT_TRUE(button->hovering());
    // Sent by hand, so the end of hovering does not depend on where the real pointer is.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(button->hovering());

    // Emptied first, so the single entry expected below is from this click.
    dlg.commands.clear();
    ASSERT_TRUE(testing::clickControl(&dlg, 12));
    ASSERT_EQ(dlg.commands.size(), 1u);
    EXPECT_EQ(dlg.commands[0], std::make_pair(12, Notification::Clicked));
}

} // namespace
} // namespace zxp::feapi::dialogs
