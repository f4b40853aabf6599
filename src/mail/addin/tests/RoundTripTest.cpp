// Through real clients: neomutt sends a message with an attachment through `zxpmail sendmail
// --encrypt` with the add-in loaded from the registry, msmtp hands it to an aiosmtpd server on
// loopback, and the delivered file decrypts back: the text with `zxpmail decrypt`, the attachment
// through the library. The machine policy leaves one key to use, so no window is needed.
#include "AddinFixture.h"
#include "ItemDoubles.h"

#include "mail/host/MailHostSettings.h"
#include "mail/host/plugins/PluginHost.h"

#include <dlfcn.h>

namespace zxp::mail::addin::testing {
namespace {

// Runs the mail program as a separate process and inspects what reached a loopback SMTP server,
// what it printed or what it left in a file. One token agent, logged in once, serves the whole
// suite, while each test gets fresh folders, its own SMTP peer and rewritten registry values.
// SetUp has to finish before a program is started, since it names the sendmail program, the mail
// folder, the policy and the add-in to load. A separate test at the end loads the add-in library
// into this process and checks what its registration writes and removes.
class RoundTripTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_agent = new zxp::zxpapi::testing::TestAgent;
        // The callback puts a single AES key into the new key file. With no second key to choose
        // from, the policy set in SetUp can do without a key window.
        s_serial = s_agent->installKeyFile(u"round trip", [](zxp::zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(zxp::zxpapi::keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes,
                                                     zxp::zxpapi::keyfile::toName(u"k"), 0));
        });
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        // The login needs the serial returned above and stays in force for the suite, so child
        // processes and direct library calls find the key without a prompt. The 10 is the
        // password's length without its terminator.
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, u"round trip", 10), 0u);
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
    }
    void SetUp() override
    {
        // Checked first, so that a machine without the mail tools skips the test before a server
        // is started or a registry value is written. GTEST_SKIP returns from SetUp, and the test
        // body is then not run.
        if (const std::string missing = test::SmtpPeer::missingTool(); !missing.empty())
            GTEST_SKIP() << missing;
        home = test::freshFolder("home");
        inbox = test::freshFolder("smtp");
        ASSERT_TRUE(peer.start(home, inbox)) << "the SMTP server did not start";
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, kMailHostKey), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeString(u"Sendmail", u"/usr/bin/msmtp"), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeString(u"MailDir", platform::toUtf16Lossy((home / "Maildir").string())), win::ERROR_SUCCESS);
        platform::RegistryKey policy;
        ASSERT_EQ(policy.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
        // Written anew for every test, which also undoes the value that the policy test below puts
        // in its place.
        ASSERT_EQ(policy.writeDword(u"PolicyConfig1", 0x880000), win::ERROR_SUCCESS); // one key, no password
        ASSERT_EQ(policy.writeDword(u"PolicyConfigOptions", 4), win::ERROR_SUCCESS);  // administrators too
        // This is what makes an attachment travel as its own encrypted file: report.bin arrives as
        // report.bin.zxp.
        setUserOption(u"EncryptAttachments", 1);
        std::string why;
        ASSERT_EQ(plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", true, why), S_OK)
            << why;
    }

    static inline zxp::zxpapi::testing::TestAgent* s_agent = nullptr;
    static inline std::uint32_t s_serial = 0;
    fs::path home, inbox;
    // One peer per test with a fresh inbox, so delivered() can be expected to hold exactly the one
    // message a test sent.
    test::SmtpPeer peer;
};

TEST_F(RoundTripTest, NeomuttSendsEncryptedAndTheDeliveredMessageDecryptsBack)
{
    // Chosen to be hard to carry: letters outside ASCII, and a line with a lone dot, which SMTP
    // would take for the end of the message if it were sent unescaped.
    const std::string body = "Grüße,\nthe figures are attached.\n.\nA lone dot above.\n";
    test::writeFile(home / "body.txt", body);
    std::string report(64 * 1024, '\0');
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<char>(i * 7 + 3);
    test::writeFile(home / "report.bin", report);
    std::string err;
    ASSERT_EQ(test::sendWithNeomutt(home, ZXP_MAIL_PROGRAM " sendmail --encrypt", {},
                                    {"-s", "Quarterly", "-a", (home / "report.bin").string(), "--", "ann@example.org"},
                                    home / "body.txt", &err),
              0)
        << err;
    const auto messages = peer.delivered();
    ASSERT_EQ(messages.size(), 1u);
    const auto bytes = test::readFile(messages[0]);
    const std::string wire(bytes.begin(), bytes.end());
    EXPECT_NE(wire.find("------ZXP BEGIN MSG------"), std::string::npos);
    EXPECT_EQ(wire.find("figures"), std::string::npos);

    // Starts as a failure, so a program that could not be run is not taken for a success.
    int rc = -1;
    const std::string text =
        test::runCapture({ZXP_MAIL_PROGRAM, "decrypt", messages[0].string()}, "/dev/null", {}, &rc, &err);
    ASSERT_EQ(rc, 0) << err;
    // Searched for rather than compared whole, so other output around the text does not matter.
    EXPECT_NE(text.find(body), std::string::npos) << text;

    std::unique_ptr<MimeMessage> m;
    // The attachment takes a second path from the same delivered bytes: it is parsed out here,
    // written to a file because the library call works on paths, and decrypted in this process
    // instead of by the mail program.
    ASSERT_EQ(MimeMessage::parse(bytes, m), S_OK);
    const auto attachments = m->attachments();
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].fileName, "report.bin.zxp");
    std::vector<std::uint8_t> data;
    ASSERT_EQ(m->attachmentData(0, data), S_OK);
    test::writeFile(home / "report.bin.zxp", data);
    // No window and the silent flag: the key has to come from the token already logged in, as
    // nobody could answer a prompt.
    ASSERT_EQ(ZXPMAF_DecryptFileW(nullptr, ZXPMAF_FILE_SILENT,
                                  platform::toUtf16Lossy((home / "report.bin.zxp").string()).c_str(),
                                  platform::toUtf16Lossy((home / "restored.bin").string()).c_str(), nullptr),
              0u);
    const auto restored = test::readFile(home / "restored.bin");
    EXPECT_EQ(std::string(restored.begin(), restored.end()), report);
}

TEST_F(RoundTripTest, APolicyThatEncryptsNewMessagesAppliesToThePlainWrapperToo)
{
    platform::RegistryKey policy;
    ASSERT_EQ(
        policy.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy", win::KEY_READ | win::KEY_WRITE),
        win::ERROR_SUCCESS);
    // 0x890000 is the value from SetUp, 0x880000, with 0x010000 added. The command below has no
    // --encrypt, so this bit alone must bring the encryption about.
    ASSERT_EQ(policy.writeDword(u"PolicyConfig1", 0x890000), win::ERROR_SUCCESS); // + encrypt on send by default
    test::writeFile(home / "plain.eml",
                    std::string("From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\n\r\nby default\r\n"));
    int rc = -1;
    std::string err;
    // No neomutt is in between here, so the test itself points XDG_CONFIG_HOME at the home
    // folder's configuration, where msmtp looks for its settings.
    test::runCapture({ZXP_MAIL_PROGRAM, "sendmail", "b@example.org"}, home / "plain.eml",
                     {"XDG_CONFIG_HOME=" + (home / "config").string()}, &rc, &err);
    ASSERT_EQ(rc, 0) << err;
    const auto messages = peer.delivered();
    ASSERT_EQ(messages.size(), 1u);
    const auto bytes = test::readFile(messages[0]);
    const std::string wire(bytes.begin(), bytes.end());
    EXPECT_NE(wire.find("------ZXP BEGIN MSG------"), std::string::npos);
    EXPECT_EQ(wire.find("by default"), std::string::npos);
}

TEST_F(RoundTripTest, EncryptAndDecryptVerbsWorkOnAFileInPlace)
{
    const fs::path file = home / "note.eml";
    test::writeFile(file, std::string("From: a@example.org\r\nTo: b@example.org\r\nSubject: note\r\n\r\n"
                                      "Pick up the keys at six.\r\n"));
    int rc = -1;
    std::string err;
    test::runCapture({ZXP_MAIL_PROGRAM, "encrypt", file.string()}, "/dev/null", {}, &rc, &err);
    ASSERT_EQ(rc, 0) << err;
    // Kept as the reference for the comparison after decrypting, which must leave these exact
    // bytes in the file.
    const auto stored = test::readFile(file);
    const std::string text(stored.begin(), stored.end());
    EXPECT_NE(text.find("------ZXP BEGIN MSG------"), std::string::npos);
    EXPECT_EQ(text.find("keys at six"), std::string::npos);
    const std::string shown =
        test::runCapture({ZXP_MAIL_PROGRAM, "decrypt", file.string()}, "/dev/null", {}, &rc, &err);
    ASSERT_EQ(rc, 0) << err;
    // The file was written with CRLF but the search ends in a bare LF, so the program must print
    // with plain line feeds; "six.\r\n" would not match.
    EXPECT_NE(shown.find("Pick up the keys at six.\n"), std::string::npos) << shown;
    // Decrypting shows the text and stores nothing; a message that is not armoured is said so.
    EXPECT_EQ(test::readFile(file), stored);
    // The file is already armoured at this point, so encrypting it a second time must end with
    // exit code 1 and say why.
    test::runCapture({ZXP_MAIL_PROGRAM, "encrypt", file.string()}, "/dev/null", {}, &rc, &err);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("was not encrypted"), std::string::npos) << err;
}

TEST_F(RoundTripTest, DetachDecryptsTheEncryptedAttachmentsIntoTheNamedFolder)
{
    const fs::path file = home / "figures.eml";
    test::writeFile(file,
                    "From: a@example.org\r\nTo: b@example.org\r\nSubject: figures\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=mixed\r\n\r\n--mixed\r\nContent-Type: text/plain\r\n\r\n"
                    "See attached.\r\n" +
                        attachmentPart("filename=\"report.txt\"", "quarterly figures") + "--mixed--\r\n");
    int rc = -1;
    std::string err;
    // Encrypts the text and, through the EncryptAttachments option, the attached report, which
    // gives detach something to decrypt.
    test::runCapture({ZXP_MAIL_PROGRAM, "encrypt", file.string()}, "/dev/null", {}, &rc, &err);
    ASSERT_EQ(rc, 0) << err;
    const auto stored = test::readFile(file);

    const fs::path out = test::freshFolder("detached");
    test::runCapture({ZXP_MAIL_PROGRAM, "detach", file.string(), "--to", out.string()}, "/dev/null", {}, &rc, &err);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_NE(err.find("1 attachment detached."), std::string::npos) << err;
    const auto plain = test::readFile(out / "report.txt");
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "quarterly figures");
    // Exactly one entry: neither the encrypted form nor a temporary file may stay beside
    // report.txt, which has its plain name back.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    EXPECT_EQ(test::readFile(file), stored) << "the message stays as it was";

    // A file of that name is never replaced; a folder that does not exist is refused.
    test::writeFile(out / "report.txt", "mine");
    // The folder now holds the user's own report.txt. The attachment is reported as not decrypted,
    // and the content read back below must still be "mine".
    test::runCapture({ZXP_MAIL_PROGRAM, "detach", file.string(), "--to", out.string()}, "/dev/null", {}, &rc, &err);
    EXPECT_NE(err.find("could not be decrypted"), std::string::npos) << err;
    const auto mine = test::readFile(out / "report.txt");
    EXPECT_EQ(std::string(mine.begin(), mine.end()), "mine");
    test::runCapture({ZXP_MAIL_PROGRAM, "detach", file.string(), "--to", (out / "none").string()}, "/dev/null", {}, &rc,
                     &err);
    EXPECT_EQ(rc, 1);
}

} // namespace
} // namespace zxp::mail::addin::testing

namespace zxp::mail::addin::testing {
namespace {

// The library's own registration, as the installer calls it.
TEST(AddinRegistration, TheHostsEntryHoldsOnlyTheFriendlyNameAndGoesAtUnregistration)
{
    // RTLD_NOW makes an unresolved symbol fail here rather than in a later call, and RTLD_NODELETE
    // keeps the library mapped for the rest of the process.
    void* library = ::dlopen(ZXP_ADDIN_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto registerServer = reinterpret_cast<om::DllRegisterServerFn>(::dlsym(library, "DllRegisterServer"));
    auto unregisterServer = reinterpret_cast<om::DllRegisterServerFn>(::dlsym(library, "DllUnregisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_NE(unregisterServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);
    platform::RegistryKey entry;
    ASSERT_EQ(entry.open(win::HKEY_CURRENT_USER, kOutlookAddinKey), win::ERROR_SUCCESS);
    // The whole list of names is compared, so one extra value under the host's entry fails the
    // test.
    EXPECT_EQ(entry.valueNames(), std::vector<std::u16string>{u"FriendlyName"});
    EXPECT_EQ(entry.readString(u"FriendlyName"), u"Zentrox+ Outlook 2007 Add-in (X64)");
    platform::RegistryKey server;
    ASSERT_EQ(server.open(win::HKEY_CURRENT_USER,
                          u"Software\\Classes\\CLSID\\" + std::u16string(kConfigClsidText) + u"\\InprocServer32"),
              win::ERROR_SUCCESS);
    // The class must point at the very library whose registration function was called.
    EXPECT_EQ(server.readString(u""), platform::toUtf16Lossy(ZXP_ADDIN_LIBRARY));
    // The handle is closed so that the same object can try to open the key again after
    // unregistration, when it must be gone.
    entry.close();
    ASSERT_EQ(unregisterServer(), S_OK);
    EXPECT_NE(entry.open(win::HKEY_CURRENT_USER, kOutlookAddinKey), win::ERROR_SUCCESS);
    // Opens the class key itself, one level above InprocServer32, so a leftover empty parent would
    // be noticed too.
    EXPECT_NE(server.open(win::HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\" + std::u16string(kConfigClsidText)),
              win::ERROR_SUCCESS);
}

} // namespace
} // namespace zxp::mail::addin::testing
