/*
 * Drives the real PIN dialog with simulated key presses and tests its digit generator on its own.
 * The dialog tests hand a callback to `whenModal` before calling `DoModal`, since the keys must
 * arrive while the modal call is still running; the result code then tells how the dialog ended.
 */
#include "desktop/tray/PinDialog.h"
#include "ui/DialogTesting.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace zxp::tray {
namespace {

using ui::testing::whenModal;

QLineEdit* box(QWidget* dialog, int index)
{
    return qobject_cast<QLineEdit*>(ui::findControl(dialog, PinDialog::kFirstBox + index));
}

TEST(PinDialogTest, AWrongDigitGoesWithABeepAndFourRightOnesEndIt)
{
    PinDialog dialog;
    int beeps = 0;
    dialog.beep = [&] { ++beeps; };
    bool checked = false;
    whenModal([&](QWidget* modal) {
        const auto digits = dialog.digits();
        QLineEdit* first = box(modal, 0);
        ASSERT_NE(first, nullptr);
        // The labels show the digits to type.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(dialog.itemText(PinDialog::kFirstLabel + i), QString::number(digits[std::size_t(i)]));
        // The program's icon stands beside the request.
        const auto* icon = qobject_cast<QLabel*>(ui::findControl(modal, PinDialog::kIcon));
        ASSERT_NE(icon, nullptr);
        EXPECT_FALSE(icon->pixmap().isNull());
        first->setFocus();
        // The modulo keeps the key a digit that differs from the expected one: 3 gives '4', and 9
        // wraps to '0'.
        const char wrong = static_cast<char>('0' + (digits[0] + 1) % 10);
        QTest::keyClicks(first, QString(QChar(wrong)));
        EXPECT_EQ(first->text(), QString());
        EXPECT_EQ(beeps, 1);
        EXPECT_EQ(modal->focusWidget(), first);
        for (int i = 0; i < 4; ++i)
            QTest::keyClicks(box(modal, i), QString::number(digits[std::size_t(i)]));
        // A failed ASSERT inside the lambda leaves only the lambda, so this flag, set last, proves
        // that the whole callback ran.
        checked = true;
    });
    EXPECT_EQ(dialog.DoModal(), ui::IDOK);
    EXPECT_TRUE(checked);
}

TEST(PinDialogTest, EscapeCancels)
{
    PinDialog dialog;
    whenModal([&](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    EXPECT_EQ(dialog.DoModal(), ui::IDCANCEL);
}

TEST(PinDialogTest, DigitsAreSpreadOverZeroToNine)
{
    std::array<int, 10> seen{};
    for (int i = 0; i < 1000; ++i) {
        const auto digits = drawPinDigits();
        ASSERT_TRUE(digits.has_value());
        for (int d : *digits) {
            ASSERT_GE(d, 0);
            ASSERT_LE(d, 9);
            ++seen[std::size_t(d)];
        }
    }
    // 4000 draws: about 400 each; far outside these bounds only when the draw is skewed.
    for (int count : seen) {
        // With an even draw the standard deviation is about 19, so both bounds lie more than seven
        // deviations from 400.
        EXPECT_GT(count, 250);
        EXPECT_LT(count, 550);
    }
}

} // namespace
} // namespace zxp::tray
