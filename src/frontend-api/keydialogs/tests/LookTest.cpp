// What a person sees of the key dialogs: every text shows whole, and each window is named by the
// system's strings. The windows are those the key gallery renders, over a key-file with keys of
// every algorithm.
#include "frontend-api/keydialogs/ChangePasswordDialog.h"
#include "frontend-api/keydialogs/KeyGenWizard.h"
#include "frontend-api/keydialogs/KeyManagerDialog.h"
#include "frontend-api/keydialogs/LoginDialog.h"
#include "frontend-api/keydialogs/PickerDialog.h"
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

constexpr std::uint32_t kSerial = 0x4A21C0DE;

class KeyDialogLook : public ::testing::Test
{
protected:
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

template <typename T, typename... Args> std::unique_ptr<Dialog> shown(Args... args)
{
    auto d = std::make_unique<T>(args...);
    d->Create();
    QApplication::processEvents();
    return d;
}

TEST_F(KeyDialogLook, EveryTextShowsWholeUnderItsTitle)
{
    static std::uint32_t keyChosen = 0;
    static std::int32_t slot = 0;
    static std::uint8_t digest[20];
    static std::uint32_t attachments = 1;
    struct Case
    {
        const char* label;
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
        EXPECT_EQ(cutTexts(d.get()), QStringList{});
    }
}

// The banner strips along the top of the login box and the key chooser show the suite's picture,
// not an empty band of one colour; their first pixel is the colour the band's brush takes.
TEST_F(KeyDialogLook, TheBannersShowAPicture)
{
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
        const QImage shown = banner->pixmap().toImage();
        ASSERT_FALSE(shown.isNull());
        EXPECT_EQ(shown.size(), banner->size());
        EXPECT_EQ(shown.pixel(0, 0), brush);
        // Pixels that stand out from the band's colour: a picture has a good share of them.
        const QColor base(brush);
        int standing = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                const QColor px(shown.pixel(x, y));
                if (std::abs(px.red() - base.red()) + std::abs(px.green() - base.green()) +
                        std::abs(px.blue() - base.blue()) >
                    120)
                    ++standing;
            }
        EXPECT_GT(standing, shown.width() * shown.height() / 50)
            << standing << " of " << shown.width() * shown.height() << " pixels show anything";
    }
    res::GraphicsAssets::instance().reset();
}

} // namespace
