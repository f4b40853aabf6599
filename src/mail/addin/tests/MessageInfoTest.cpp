// Message Info against the real message-and-file library and token agent: what dialog 215 shows of
// a plain, a key and a password message, and Request ending it with 256.
#include "AddinFixture.h"

#include "clients/zxpapi/Transforms.h"
#include "mail/addin/MessageInfo.h"
#include "ui/ControlHost.h"
#include "ui/DialogTesting.h"

namespace zxp::mail::addin::testing {
namespace {

// Builds one message for each kind of body, runs it through DescribeMessage and checks the
// returned view, then gives a hand-made view to ShowMessageInfoDialog and checks the controls and
// the result. Encrypted bodies are made with the fixture's s_keyId and s_keySubId, so the serial
// and the key name can be checked against a key that is held. The dialog test needs no message,
// because the view alone decides what is shown.
class MessageInfoTest : public AddinTest
{
protected:
    // A received message whose body is `plain` encrypted with the test key, or with a password.
    om::ComPtr<om::_MailItem> encryptedItem(const std::u16string& plain, bool password)
    {
        // The key form passes 1 and an empty digest, the password form 0 and a filled one. Both
        // carry the key ids, yet a password message must show no serial.
        EncryptionParams params{38, 0, password ? 0u : 1u, s_keyId, s_keySubId, {}};
        if (password) {
            zxp::zxpapi::Digest digest{};
            EXPECT_TRUE(zxp::zxpapi::passwordDigest(u"open sesame", digest));
            std::copy(digest.begin(), digest.end(), params.passphraseDigest);
        }
        std::u16string out(4096, u'\0');
        auto length = static_cast<std::uint32_t>(out.size());
        // `length` goes in as the capacity, 4096 characters, and comes back as the count written,
        // which the resize below relies on.
        EXPECT_EQ(ZXPMAF_EncryptBufferAPIExW(nullptr, ZXPMAF_MSG_USE_PARAMS, plain.c_str(),
                                             static_cast<std::int32_t>(plain.size()), out.data(), &length, nullptr,
                                             &params),
                  0u);
        out.resize(length);
        return itemFrom("From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\n\r\n" + platform::toUtf8Lossy(out) +
                        "\r\n");
    }
};

TEST_F(MessageInfoTest, TheDialogShowsTheKindOfEncryptionAndWhetherTheKeyIsHeld)
{
    char serial[16];
    // Zero-padded upper-case hex, as the dialog prints it: ids 0x1A2B and 3 would give
    // 00001A2B0003.
    std::snprintf(serial, sizeof serial, "%08X%04X", s_keyId, s_keySubId);
    struct Case
    {
        const char* what;
        om::ComPtr<om::_MailItem> item;
        std::u16string type, serial;
        bool showSerial, showKeyRows, canRequest;
    };
    const Case cases[] = {
        {"plain", itemFrom("From: a@example.org\r\nSubject: s\r\n\r\nhello\r\n"), u"Not Encrypted", u"n/a", true, false,
         false},
        {"key", encryptedItem(u"by key", false), u"AES", platform::toUtf16Lossy(serial), true, true, false},
        {"password", encryptedItem(u"by password", true), u"Password", u"n/a", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MessageInfoView v = DescribeMessage(c.item.get());
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.serial, c.serial);
        EXPECT_EQ(v.showSerial, c.showSerial);
        EXPECT_EQ(v.showKeyRows, c.showKeyRows);
        EXPECT_EQ(v.canRequest, c.canRequest);
        EXPECT_FALSE(v.explanation.empty());
    }
    const MessageInfoView held = DescribeMessage(cases[1].item.get());
    EXPECT_EQ(held.keyName, u"k");
    EXPECT_EQ(held.explanation, u"Your Key-File has a copy of this encryption key, with the following details:");
}

TEST_F(MessageInfoTest, RequestIsOfferedOnlyForAMissingKeyAndEndsTheDialogWith256)
{
    MessageInfoView missing;
    missing.type = u"AES";
    missing.serial = u"0123456789AB";
    missing.explanation = u"Your Key-File does not appear to contain this encryption key";
    missing.canRequest = true;
    for (const bool offered : {true, false}) {
        missing.canRequest = offered;
        // Both start at the value that fails the offered pass, so a callback that never ran cannot
        // go unnoticed there.
        bool requestShown = false, keyRowsShown = true;
        zxp::ui::testing::whenModal([&](QWidget* modal) {
            auto* host = dynamic_cast<zxp::ui::ControlHost*>(modal);
            ASSERT_NE(host, nullptr);
            // A click on a control that is not offered returns false, so this both tests for the
            // button and ends the dialog. Without the button, OK has to close it, or the modal
            // call would not return.
            requestShown = zxp::ui::testing::clickControl(modal, 203);
            keyRowsShown = !host->item(210)->isHidden() || !host->item(208)->isHidden();
            if (!requestShown)
                zxp::ui::testing::clickControl(modal, zxp::ui::IDOK);
        });
        EXPECT_EQ(ShowMessageInfoDialog(nullptr, missing), offered ? kRequestKeyResult : 0);
        EXPECT_EQ(requestShown, offered);
        EXPECT_FALSE(keyRowsShown);
    }
}

} // namespace
} // namespace zxp::mail::addin::testing
