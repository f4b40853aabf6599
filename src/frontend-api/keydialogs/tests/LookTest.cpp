// What a person sees of the key dialogs: every text shows whole, and each window is named by the
// system's strings. The windows are those the key gallery renders, over a key-file with keys of
// every algorithm.
#include "frontend-api/dialogs/QualityBar.h"
#include "frontend-api/keydialogs/ChangePasswordDialog.h"
#include "frontend-api/keydialogs/KeyGenWizard.h"
#include "frontend-api/keydialogs/KeyManagerDialog.h"
#include "frontend-api/keydialogs/LoginDialog.h"
#include "frontend-api/keydialogs/PickerDialog.h"
#include "frontend-api/keydialogs/PreBootPasswordDialog.h"
#include "frontend-api/keydialogs/testing/QuietLayouts.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "ui/DialogTesting.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
using namespace zxp::feapi::testing;
using namespace zxp::ui;
using zxp::ui::testing::cutTexts;

namespace {

// Opens the key dialogs over one faked token and checks what they draw: window titles, cut texts,
// banner pictures, the password quality bar, the lock indicators and the key manager's icon. The
// fixture fills the fake token before each test, and a table in each test lists the dialogs with a
// function that builds each one on demand. The tests then read back texts, tool tips and pixels
// from the live window. Graphics come from one shared asset store, so a test that compares
// pictures loads the bundle before it builds a dialog and resets the store at its end.
constexpr std::uint32_t kSerial = 0x4A21C0DE;

class KeyDialogLook : public ::testing::Test
{
protected:
    // Slot index 2 stays empty between filled ones, so the lists are drawn with a gap as well as
    // with keys of different algorithms and lengths. Only index 0 is marked as the default.
    void SetUp() override
    {
        FakeToken& t = fake.tokens[kSerial];
        t.name = u"Office key-file";
        t.keys[0] = FakeKey{.name = u"Finance", .isDefault = true};
        t.keys[1] = FakeKey{.name = u"Projects", .algorithm = 2, .keyLength = 168};
        t.keys[3] = FakeKey{.name = u"Archive 2019", .algorithm = 1, .keyLength = 448, .terminator = 3};
    }
    FakeTokenCalls fake;
};

// Builds the dialog without running it modally, so the test keeps control and can inspect it. The
// round of events after Create lets work the dialog has queued for its start run before anything
// is measured. The caller owns the result, and the window goes away with the pointer.
template <typename T, typename... Args> std::unique_ptr<Dialog> shown(Args... args)
{
    auto d = std::make_unique<T>(args...);
    d->Create();
    QApplication::processEvents();
    return d;
}

TEST_F(KeyDialogLook, EveryTextShowsWholeUnderItsTitle)
{
    // Static, so that the lambdas below can name these without capturing them, and so that the
    // addresses given to the picker stay valid for as long as any dialog exists.
    static std::uint32_t keyChosen = 0;
    static std::int32_t slot = 0;
    static std::uint8_t digest[20];
    static std::uint32_t attachments = 1;
    struct Case
    {
        const char* label;
        // A function rather than a finished dialog: each window is built inside its own round of
        // the loop and destroyed at the end of it, so no two cases are open together.
        std::function<std::unique_ptr<Dialog>()> make;
        QString title;
    };
    const Case cases[] = {
        {"login", [] { return shown<LoginDialog>(kSerial, nullptr); }, "Zentrox+ Login"},
        {"key manager", [] { return shown<KeyManagerDialog>(kSerial); }, "Zentrox+ Encryption Key Manager"},
        {"change password", [] { return shown<ChangePasswordDialog>(kSerial); }, "Zentrox+ Password Change"},
        {"picker",
         [] {
             return shown<PickerDialog>(kSerial,
                                        PickerOutputs{.keyChosen = &keyChosen,
                                                      .slot = &slot,
                                                      .passwordDigest = digest,
                                                      .encryptAttachments = &attachments},
                                        false);
         },
         "Zentrox+ Encryption Key Chooser"},
        {"key generation wizard", [] { return shown<KeyGenWizard>(kSerial, std::uint8_t{2}); },
         "Zentrox+ Key Generation Wizard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::unique_ptr<Dialog> d = c.make();
        EXPECT_EQ(d->windowTitle(), c.title);
        // Comparing with an empty list, instead of testing for emptiness, makes a failure print
        // the texts that were cut.
        EXPECT_EQ(cutTexts(d.get()), QStringList{});
    }
}

// The banner strips along the top of the login box and the key chooser show the suite's picture,
// not an empty band of one colour; their first pixel is the colour the band's brush takes.
TEST_F(KeyDialogLook, TheBannersShowAPicture)
{
    // Must come before the dialogs are made, as they take their pictures from this store. Without
    // the bundle the comparisons below would mean nothing, hence the assertion.
    ASSERT_TRUE(res::GraphicsAssets::instance().load(ZXP_ASSET_BUNDLE));
    const QRgb brush = res::GraphicsAssets::instance().bitmap(170).pixel(0, 0);
    static std::uint32_t keyChosen = 0;
    static std::int32_t slot = 0;
    static std::uint8_t digest[20];
    static std::uint32_t attachments = 1;
    struct Case
    {
        const char* label;
        std::function<std::unique_ptr<Dialog>()> make;
        // Control id of the label that carries the strip; each dialog class has its own.
        int banner;
    };
    const Case cases[] = {
        {"login", [] { return shown<LoginDialog>(kSerial, nullptr); }, LoginDialog::Banner},
        {"picker",
         [] {
             return shown<PickerDialog>(kSerial,
                                        PickerOutputs{.keyChosen = &keyChosen,
                                                      .slot = &slot,
                                                      .passwordDigest = digest,
                                                      .encryptAttachments = &attachments},
                                        false);
         },
         PickerDialog::Banner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::unique_ptr<Dialog> d = c.make();
        const auto* banner = d->control<QLabel>(c.banner);
        ASSERT_NE(banner, nullptr);
        ASSERT_TRUE(banner->isVisible());
        // From here to the end of the round this image hides the helper template of the same name;
        // the lambdas above were written outside that scope and still reach the helper.
        const QImage shown = banner->pixmap().toImage();
        ASSERT_FALSE(shown.isNull());
        EXPECT_EQ(shown.size(), banner->size());
        EXPECT_EQ(shown.pixel(0, 0), brush);
        // Pixels that stand out from the band's colour: a picture has a good share of them.
        const QColor base(brush);
        int standing = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                // The distance is the sum of the three channel differences. A pixel 50 away in
                // each channel scores 150 and counts; one 40 away in each scores exactly 120 and
                // does not.
                const QColor px(shown.pixel(x, y));
                if (std::abs(px.red() - base.red()) + std::abs(px.green() - base.green()) +
                        std::abs(px.blue() - base.blue()) >
                    120)
                    ++standing;
            }
        // More than a fiftieth of the area, or 2 percent, must stand out: a strip of 400 by 60 has
        // 24000 pixels and needs at least 481. A band of one colour scores 0 and fails.
        EXPECT_GT(standing, shown.width() * shown.height() / 50)
            << standing << " of " << shown.width() * shown.height() << " pixels show anything";
    }
    res::GraphicsAssets::instance().reset();
}

// Each dialog that asks for a new password measures it with the quality bar (a red-to-green ramp,
// not a plain progress bar), and the policy tip is on the bar and its caption as soon as the dialog
// opens, before anything is typed; typing moves the bar and renews the tip.
TEST_F(KeyDialogLook, NewPasswordsAreMeasuredByTheQualityBarWithThePolicyTipFromTheStart)
{
    // Length 8, upper and lower case letters.
    fake.tokens[kSerial].passwordFlags = 0x0D;
    // The least length that goes with the length bit in the flags.
    fake.tokens[kSerial].passwordStrength = 8;
    zxp::feapi::keys::testing::QuietLayouts layouts;
    static std::uint32_t keyChosen = 0;
    static std::int32_t slot = 0;
    static std::uint8_t digest[20];
    struct Case
    {
        const char* label;
        std::function<std::unique_ptr<Dialog>()> make;
        // The accessor belongs to the concrete classes, not to Dialog, so each row brings its own
        // cast. The cast holds only because a row's function is given the dialog that the same row
        // built.
        std::function<dialogs::QualityBar*(Dialog&)> bar;
        int password;
        int caption;
        int barId;
    };
    const Case cases[] = {
        {"change password", [] { return shown<ChangePasswordDialog>(kSerial); },
         [](Dialog& d) { return static_cast<ChangePasswordDialog&>(d).qualityBar(); },
         ChangePasswordDialog::NewPassword, ChangePasswordDialog::PolicyCaption, ChangePasswordDialog::QualityBar},
        {"picker",
         [] {
             auto d = shown<PickerDialog>(
                 kSerial, PickerOutputs{.keyChosen = &keyChosen, .slot = &slot, .passwordDigest = digest}, false);
             // The token has keys, so the chooser opens on the key list; the password page with
             // its bar has to be switched to first.
             static_cast<PickerDialog&>(*d).switchMode(1);
             return d;
         },
         [](Dialog& d) { return static_cast<PickerDialog&>(d).qualityBar(); }, PickerDialog::Password,
         PickerDialog::QualityCaption, PickerDialog::QualityBar},
        {"pre-boot password",
         [] {
             // This dialog gets its policy through its options instead of the token. The values
             // repeat those set on the fake token, so the same expectations fit all three rows.
             return shown<PreBootPasswordDialog>(
                 PreBootOptions{.policyGiven = true, .policyFlags = 0x0D, .policyStrength = 8});
         },
         [](Dialog& d) { return static_cast<PreBootPasswordDialog&>(d).qualityBar(); }, PreBootPasswordDialog::Password,
         PreBootPasswordDialog::QualityLabel, PreBootPasswordDialog::Quality},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::unique_ptr<Dialog> d = c.make();
        dialogs::QualityBar* bar = c.bar(*d);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(d->item(c.barId), bar);
        EXPECT_TRUE(d->isItemShown(c.barId));
        // Kept as the reference for the later check that typing has changed the tip.
        const QString atOpen = bar->toolTip();
        EXPECT_TRUE(atOpen.contains(QStringLiteral("Password Policy"))) << atOpen.toStdString();
        EXPECT_EQ(d->item(c.caption)->toolTip(), atOpen);
        EXPECT_EQ(bar->quality(), 0);

        // Three lower case letters miss both the length and the upper case requirement, yet must
        // give some quality. The bar is read straight after the text is set, with no events in
        // between, so it has to follow the change directly.
        d->setItemText(c.password, QStringLiteral("abc"));
        const int weak = bar->quality();
        EXPECT_GT(weak, 0);
        // A weak password shows only the red end of the ramp.
        const QImage weakLook = bar->grab().toImage();
        // Two pixels in from the left at half height, where even a short filled part reaches.
        const QColor left(weakLook.pixel(2, weakLook.height() / 2));
        EXPECT_GT(left.red(), 200);
        EXPECT_LT(left.green(), 120);
        // Ten characters with both cases meet all three requirements, so the quality must rise and
        // the tip must differ from the one at opening.
        d->setItemText(c.password, QStringLiteral("Abcdefghij"));
        EXPECT_GT(bar->quality(), weak);
        EXPECT_NE(bar->toolTip(), atOpen); // the requirements now met are marked
        EXPECT_EQ(d->item(c.caption)->toolTip(), bar->toolTip());
    }
}

// The lock indicators beside the password edits show the suite's pictures, and the key manager
// carries its own icon.
TEST_F(KeyDialogLook, TheLockIndicatorsAndTheKeyManagerIconShowTheSuitesPictures)
{
    auto& assets = res::GraphicsAssets::instance();
    ASSERT_TRUE(assets.load(ZXP_ASSET_BUNDLE));
    struct Case
    {
        const char* label;
        std::function<std::unique_ptr<Dialog>()> make;
        int id;
        // Number of the expected picture in the asset store.
        std::uint32_t bitmap;
    };
    const Case cases[] = {
        {"change password, Caps Lock", [] { return shown<ChangePasswordDialog>(kSerial); },
         ChangePasswordDialog::CapsLock, 764},
        {"change password, Num Lock", [] { return shown<ChangePasswordDialog>(kSerial); },
         ChangePasswordDialog::NumLock, 763},
        {"login, Caps Lock", [] { return shown<LoginDialog>(kSerial, nullptr); }, LoginDialog::CapsLock, 764},
        {"login, Num Lock", [] { return shown<LoginDialog>(kSerial, nullptr); }, LoginDialog::NumLock, 763},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::unique_ptr<Dialog> d = c.make();
        const auto* indicator = d->control<QLabel>(c.id);
        ASSERT_NE(indicator, nullptr);
        const QImage expected = assets.bitmap(c.bitmap);
        ASSERT_FALSE(expected.isNull());
        // QImage equality also compares the pixel format, and the trip through a pixmap may change
        // it, so the label's image is converted to the format of the expected one first.
        EXPECT_EQ(indicator->pixmap().toImage().convertToFormat(expected.format()), expected);
    }
    {
        SCOPED_TRACE("key manager");
        const std::unique_ptr<Dialog> d = shown<KeyManagerDialog>(kSerial);
        const QIcon expected = assets.icon(145);
        ASSERT_FALSE(expected.isNull());
        ASSERT_FALSE(d->windowIcon().isNull());
        // QIcon has no comparison of its own, so both icons are rendered at the same size and the
        // resulting pixels are compared.
        EXPECT_EQ(d->windowIcon().pixmap(QSize(12, 12)).toImage(), expected.pixmap(QSize(12, 12)).toImage());
    }
    // The store outlives this test, so it is emptied again for whichever test runs next in the
    // process.
    assets.reset();
}

} // namespace
