/*
 * Gives the add-in's tests a host, a key and scripted answers, so that they run without a person
 * at a window. The token agent and its key are made once for a test suite; the host, the doubles
 * and the folders are new for each test. SetUp does not connect the add-in: a test first sets the
 * policy, options and main window it needs and then calls connect(). Messages come in through
 * itemFrom or the host, and what the add-in showed is read back from the scripted services.
 * TearDown disconnects the add-in before its members go.
 */
#pragma once
// The add-in in a fake machine: a real token agent with a logged-in key-file holding one AES key, the
// message-and-file library's front end answered by its test double, the host over a fresh Maildir
// with a recording sendmail, and the add-in's services scripted.
#include "../../host/tests/TestUtil.h"

#include "clients/zxpapi/tests/TestAgent.h"
#include "file-api/ZXPMAFApi.h"
#include "file-api/tests/FakeFrontEnd.h"
#include "mail/addin/AddinServices.h"
#include "mail/addin/AddinSettings.h"
#include "mail/addin/Connection.h"
#include "mail/host/om/HostApplication.h"
#include "mail/host/om/ItemWindowObject.h"
#include "mail/host/om/Ribbon.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "ui/resources/GraphicsAssets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zxp::mail::addin::testing {

namespace fs = std::filesystem;

// One call the add-in made to show something. Message boxes leave the status 0, and error reports
// leave the caption empty.
struct Shown
{
    std::u16string text, caption;
    std::uint32_t status = 0;
};

// Answers the add-in's questions from public fields that a test sets beforehand, and records what
// would have been shown. Boxes and errors pile up during a test, so one that checks several cases
// clears them in between.
class ScriptedServices : public AddinServices
{
public:
    std::uint32_t policy = 0;
    int formatAnswer = 6;
    bool tickAlwaysAllow = false;
    int formatQuestions = 0;
    std::vector<Shown> boxes, errors;

    std::uint32_t policyFlags() override { return policy; }
    int messageBox(WindowHandle, const std::u16string& text, const std::u16string& caption, std::uint32_t) override
    {
        boxes.push_back({text, caption, 0});
        return 1;
    }
    void errorReport(WindowHandle, std::uint32_t status, const std::u16string& text) override
    {
        errors.push_back({text, {}, status});
    }
    int formattedTextQuestion(WindowHandle, WarningSettings& warnings) override
    {
        ++formatQuestions;
        // The answer goes back through the settings as well as the return value: a ticked box
        // turns the format warning off (0), otherwise it stays on (1).
        warnings.formatWarning = tickAlwaysAllow ? 0 : 1;
        return formatAnswer;
    }
    std::optional<fs::path> browseForFolder(WindowHandle, const std::u16string&) override { return folderAnswer; }
    // Without a value until a test sets it, so browsing returns no folder by default.
    std::optional<fs::path> folderAnswer;
    bool isEnterpriseClient() override { return false; }
    int showMessageInfo(WindowHandle, const MessageInfoView&) override { return 0; }
    void reportOutlookVersion(std::uint32_t) override {}
};

// Returns void because the ASSERT macros need it; a failed one leaves this helper only, and the
// calling test runs on.
inline void setUserOption(std::u16string_view name, std::uint32_t value)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, kOutlookKey), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeDword(name, value), win::ERROR_SUCCESS);
}

// The main window as the add-in sees it: with one, stored items are read automatically.
struct ExplorerDouble final : om::RefCounted<om::_Explorer>
{
    HRESULT QueryInterface(const om::Guid& iid, void** out) override
    {
        if (iid != om::IID_IUnknown && iid != om::IID__Explorer)
            return E_NOINTERFACE;
        // The pointer handed out carries its own reference, which the receiver has to release.
        AddRef();
        *out = static_cast<om::_Explorer*>(this);
        return S_OK;
    }
    std::u16string CurrentFolder() override { return u"Inbox"; }
    std::vector<std::u16string> Selection() override { return {}; }
    om::HostWindow Window() override { return window; }
    om::HostWindow window = 0;
};

// The base of the add-in's test suites. The static members hold what a whole suite shares, the
// others what a single test uses.
class AddinTest : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        s_agent = new zxp::zxpapi::testing::TestAgent;
        s_serial = s_agent->installKeyFile(kPassword, [](zxp::zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(zxp::zxpapi::keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes,
                                                     zxp::zxpapi::keyfile::toName(u"k"), 0));
            const auto* slot = body.slot(1);
            ASSERT_NE(slot, nullptr);
            // The ids are known only once the key is in the key-file, so they are kept here for
            // SetUp and for tests that encrypt by themselves.
            s_keyId = slot->keyId;
            s_keySubId = slot->keySubId;
        });
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        // The pointer is cleared because another suite built on this class uses the same static
        // and makes its own agent.
        s_agent = nullptr;
    }

protected:
    static constexpr std::u16string_view kPassword = u"addin test";

    void SetUp() override
    {
        // The front end double picks the logged-in key for both text and attachments, so that what
        // is encrypted in a test can be decrypted again.
        frontEnd.serial = s_serial;
        frontEnd.pickedKeyId = s_keyId;
        frontEnd.pickedKeySubId = s_keySubId;
        frontEnd.pickedAttachmentKeyId = s_keyId;
        frontEnd.pickedAttachmentKeySubId = s_keySubId;
        // The test's name goes into the folder names, so that tests do not meet in one Maildir or
        // one sendmail folder.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        MailHostSettings settings;
        settings.maildir = test::freshFolder(name + "-maildir");
        sendmailDir = test::freshFolder(name + "-sendmail");
        fs::copy_file(ZXP_MAIL_TEST_DIR "/fake_sendmail.py", sendmailDir / "sendmail");
        test::writeFile(sendmailDir / "fake_sendmail.cfg", (sendmailDir / "out").string() + "\n0\n\n");
        settings.sendmail = sendmailDir / "sendmail";
        app = om::ComPtr<om::HostApplication>(om::HostApplication::create(settings));
    }
    void TearDown() override
    {
        // Disconnecting comes before the reference is dropped, while the host and the scripted
        // services still exist. A test that has already let its add-in go has left the pointer
        // empty and is passed over.
        if (addin) {
            (void)addin->OnDisconnection(om::ext_dm_HostShutdown);
            addin = {};
        }
        // Another test's registry values never leak into the next.
        platform::RegistryKey software;
        if (software.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client", win::KEY_READ | win::KEY_WRITE) ==
            win::ERROR_SUCCESS)
            (void)software.deleteTree(u"Outlook");
        // The asset bundle a working dialog or ribbon image registered is let go, as a program's
        // end does; left registered, the dynamic resource root outlives Qt's list of them at exit.
        ui::res::GraphicsAssets::instance().reset();
    }
    // The main window is open (the add-in then reads stored items automatically).
    void openExplorer()
    {
        om::ComPtr<ExplorerDouble> explorer(new ExplorerDouble());
        app->setExplorer(explorer.get());
    }
    // The item's compose (or read) window's ribbon, without a window on screen.
    om::ComPtr<om::RibbonHost> ribbonOf(om::_MailItem* item, bool compose = true)
    {
        om::ComPtr<om::ItemInspector> inspector(new om::ItemInspector(item, compose));
        om::ComPtr<om::RibbonHost> ribbon;
        EXPECT_EQ(om::RibbonHost::create(static_cast<om::IDTExtensibility2*>(addin.get()),
                                         compose ? om::kComposeRibbon : om::kReadRibbon, inspector.get(), ribbon.put()),
                  S_OK);
        return ribbon;
    }
    void connect()
    {
        // The member is set before the assertion, so that TearDown disconnects the add-in even
        // when connecting fails.
        addin = om::ComPtr<CCOMConnect>(new CCOMConnect());
        ASSERT_EQ(addin->OnConnection(app.get(), om::ext_cm_Startup, nullptr), S_OK);
    }
    // A message read from text (CR LF line ends expected), as the sendmail wrapper reads one.
    om::ComPtr<om::_MailItem> itemFrom(const std::string& mime)
    {
        std::unique_ptr<MimeMessage> message;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(MimeMessage::parse(std::vector<std::uint8_t>(mime.begin(), mime.end()), message), S_OK);
        om::ComPtr<om::_MailItem> item;
        EXPECT_EQ(app->ItemFromMessage(std::move(message), item.put()), S_OK);
        return item;
    }
    // Gives the plain text as UTF-8, or an empty string when decryption fails; only the status
    // tells that from a message that is really empty.
    std::string decrypt(const std::u16string& armoured, std::uint32_t* status = nullptr)
    {
        std::u16string out(armoured.size() + 16, u'\0');
        // The length goes in as the buffer's capacity in characters and comes back as the length
        // of the text, to which the buffer is then cut.
        auto length = static_cast<std::uint32_t>(out.size());
        const std::uint32_t s =
            ZXPMAF_DecryptBufferAPIW(nullptr, ZXPMAF_MSG_NEVER_PROMPT, armoured.c_str(),
                                     static_cast<std::int32_t>(armoured.size()), out.data(), &length);
        if (status != nullptr)
            *status = s;
        if (s != 0)
            return {};
        out.resize(length);
        return platform::toUtf8Lossy(out);
    }
    // The search goes on one character after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa", at 0 and at 1.
    static std::size_t count(const std::u16string& text, std::u16string_view what)
    {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::u16string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    static inline zxp::zxpapi::testing::TestAgent* s_agent = nullptr;
    static inline std::uint32_t s_serial = 0;
    static inline std::uint32_t s_keyId = 0;
    static inline std::uint16_t s_keySubId = 0;

    // The order of these members matters. Each double is declared before the scope object that
    // installs it, so it is built first and destroyed after the scope has ended; the add-in comes
    // last and is released before the host and the doubles.
    zxp::maf::testing::FakeFrontEnd frontEnd;
    zxp::maf::ScopedFrontEnd useFrontEnd{frontEnd};
    ScriptedServices scripted;
    ScopedServices useServices{scripted};
    fs::path sendmailDir;
    om::ComPtr<om::HostApplication> app;
    om::ComPtr<CCOMConnect> addin;
};

} // namespace zxp::mail::addin::testing
