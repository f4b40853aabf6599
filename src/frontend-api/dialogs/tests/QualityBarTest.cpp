// The quality bar: the ramp's bands as a pure function, and what the widget and the exports paint.
#include "frontend-api/dialogs/QualityBar.h"

#include "frontend-api/dialogs/DialogExports.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace zxp::feapi::dialogs {
namespace {

constexpr QRgb kRed = qRgb(255, 0, 0);
constexpr QRgb kOrange = qRgb(255, 160, 0);
constexpr QRgb kGreen = qRgb(0, 255, 0);

int total(const std::vector<GradientElement>& e)
{
    return std::accumulate(e.begin(), e.end(), 0, [](int s, const GradientElement& x) { return s + x.length; });
}

TEST(QualityBar, FilledWidth)
{
    struct Case
    {
        int value, minimum, maximum, width, filled;
    };
    const Case cases[] = {
        {0, 0, 100, 300, 0},
        {50, 0, 100, 300, 150},
        {100, 0, 100, 300, 300},
        {250, 0, 100, 300, 300},
        {1, 0, 3, 100, 33},
        {-5, 0, 100, 300, 0}, // below the minimum: nothing, not a negative width
        {5, 7, 7, 300, 0},
        {7, 7, 7, 300, 0},                       // an empty range: an empty bar, no division by zero
        {5, 10, 0, 300, 0},                      // a reversed range too
        {15, 10, 20, 100, 50},                   // the fill counts from the minimum
        {INT_MAX, INT_MIN, INT_MAX, 1000, 1000}, // no overflow in the range
    };
    for (const Case& c : cases)
        EXPECT_EQ(qualityFilledWidth(c.value, c.minimum, c.maximum, c.width), c.filled)
            << c.value << " in " << c.minimum << ".." << c.maximum;
}

TEST(QualityBar, RampOverTheWholeWidth)
{
    const int width = 300;
    // Half way: red to orange over the first third, then orange half way to yellow, up to the middle.
    const auto half = qualityBarElements(50, 0, 100, width);
    ASSERT_FALSE(half.empty());
    EXPECT_EQ(total(half), 150);
    // A band narrower than its steps drops the steps that get no pixel, so red starts within a step.
    EXPECT_EQ(qRed(half.front().colour), 255);
    EXPECT_LT(qGreen(half.front().colour), 3);
    int x = 0;
    QRgb atThird = 0, last = 0;
    for (const auto& e : half) {
        if (x < 100)
            atThird = e.colour;
        x += e.length;
        last = e.colour;
    }
    EXPECT_EQ(qRed(atThird), 255);
    EXPECT_GT(qGreen(atThird), 150); // nearly orange at the end of the first band
    EXPECT_LT(qGreen(atThird), 160);
    EXPECT_EQ(qRed(last), 255);
    EXPECT_NEAR(qGreen(last), 207, 3); // orange half way to yellow
    EXPECT_EQ(qBlue(last), 0);

    EXPECT_TRUE(qualityBarElements(0, 0, 100, width).empty());
    const auto full = qualityBarElements(100, 0, 100, width);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0], (GradientElement{kGreen, width}));
}

TEST(QualityBar, BandsHaveNoMoreStepsThanTheirColoursDiffer)
{
    const QRgb stops[] = {kRed, kOrange};
    const auto wide = gradientElements(stops, 1000, 0, 1000);
    EXPECT_EQ(wide.size(), 160u);
    EXPECT_EQ(total(wide), 1000);
    std::set<QRgb> colours;
    for (const auto& e : wide)
        colours.insert(e.colour);
    EXPECT_EQ(colours.size(), 160u);
    EXPECT_EQ(gradientElements(stops, 1000, 0, 1000, 10).size(), 10u);
    // A clipped run starts and ends where asked.
    EXPECT_EQ(total(gradientElements(stops, 1000, 250, 600)), 350);
    const QRgb one[] = {kGreen};
    EXPECT_EQ(gradientElements(one, 40, 0, 30), (std::vector<GradientElement>{{kGreen, 30}}));
}

TEST(QualityBar, WidgetPaintsFaceRampAndGreen)
{
    QualityBar bar;
    bar.resize(102, 12);
    const QRgb face = bar.palette().color(QPalette::Button).rgb();
    // The first steps of a narrow band get no pixel, so the bar starts a few shades into the ramp.
    const auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) < 8 && std::abs(qGreen(a) - qGreen(b)) < 8 &&
               std::abs(qBlue(a) - qBlue(b)) < 8;
    };
    struct Case
    {
        int value;
        QRgb left, right;
    };
    for (const Case& c :
         {Case{0, face, face}, Case{50, kRed, face}, Case{100, kGreen, kGreen}, Case{500, kGreen, kGreen}}) {
        EXPECT_EQ(bar.SetQuality(c.value), std::min(c.value, 100));
        const QImage image = bar.grab().toImage();
        EXPECT_TRUE(near(image.pixel(1, 6), c.left)) << c.value;
        EXPECT_EQ(image.pixel(100, 6), c.right) << c.value;
    }
}

TEST(QualityBar, AttachedBarFollowsTheExports)
{
    QLabel label;
    label.resize(102, 12);
    EXPECT_EQ(ZxpFEApi_PWQuality_Attach(nullptr), nullptr);
    ZxpQualityHandle h = ZxpFEApi_PWQuality_Attach(ui::toHandle(&label));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ZxpFEApi_PWQuality_GetQuality(h), 0);
    EXPECT_EQ(ZxpFEApi_PWQuality_SetRange(h, 0, 6), 0);
    EXPECT_EQ(ZxpFEApi_PWQuality_SetQuality(h, 9), 6);
    EXPECT_EQ(ZxpFEApi_PWQuality_GetQuality(h), 6);
    EXPECT_EQ(label.grab().toImage().pixel(50, 6), kGreen);
    ZxpFEApi_PWQuality_Detach(h);
    EXPECT_NE(label.grab().toImage().pixel(50, 6), kGreen);
    ZxpFEApi_PWQuality_Detach(nullptr);
    EXPECT_EQ(ZxpFEApi_PWQuality_SetQuality(nullptr, 5), 0);
    EXPECT_EQ(ZxpFEApi_PWQuality_GetQuality(nullptr), 0);
}

} // namespace
} // namespace zxp::feapi::dialogs
