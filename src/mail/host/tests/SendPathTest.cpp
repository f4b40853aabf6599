// The send path end to end: neomutt in batch mode with zxpmail as its sendmail, the test add-in
// loaded through the registry as the host loads add-ins, msmtp as the transport and an aiosmtpd
// server on loopback as the peer. Bounded: each run of neomutt gets 60 seconds.
#include "TestUtil.h"

#include "mail/host/MailHostSettings.h"
#include "mail/host/MimeMessage.h"
#include "mail/host/exchext/ExtensionHost.h"
#include "mail/host/plugins/PluginHost.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SendPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string missing = test::SmtpPeer::missingTool(); !missing.empty())
            GTEST_SKIP() << missing;
        home = test::freshFolder("home");
        inbox = test::freshFolder("smtp");
        ASSERT_TRUE(peer.start(home, inbox)) << "the SMTP server did not start";
        test::writeFile(home / "body.txt", std::string("The figures are attached.\n.\nA lone dot above.\n"));
        test::writeFile(home / "figures.bin", std::vector<std::uint8_t>(5000, 0x5A));

        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, kMailHostKey), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeString(u"Sendmail", u"/usr/bin/msmtp"), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeString(u"MailDir", platform::toUtf16Lossy((home / "Maildir").string())), win::ERROR_SUCCESS);
        std::string why;
        ASSERT_EQ(plugins::registerAddin(ZXP_TEST_ADDIN, "Zxp.TestAddin", true, why), S_OK) << why;
    }
    // The registry lives as long as the test process: an extension left registered here would be
    // loaded, and listed, by every later test in the same run.
    void TearDown() override { (void)plugins::registerExtension("Zxp.TestExtension", ZXP_TEST_ADDIN, false); }
    // neomutt sends one message with zxpmail as its sendmail; its exit code.
    int sendWithNeomutt(const std::string& sendmailCommand, const std::vector<std::string>& environment)
    {
        std::vector<std::string> env = {"ZXP_TEST_ADDIN_LOG=" + (home / "addin.log").string()};
        env.insert(env.end(), environment.begin(), environment.end());
        return test::sendWithNeomutt(home, sendmailCommand, env,
                                     {"-s", "Quarterly", "-b", "hidden@example.org", "-a",
                                      (home / "figures.bin").string(), "--", "ann@example.org"},
                                     home / "body.txt", &lastError);
    }
    std::vector<fs::path> delivered() const { return peer.delivered(); }

    fs::path home, inbox;
    test::SmtpPeer peer;
    std::string lastError;
};

TEST_F(SendPathTest, NeomuttSendsThroughTheWrapperAndTheAddin)
{
    ASSERT_EQ(sendWithNeomutt(ZXP_MAIL_PROGRAM " sendmail --encrypt", {}), 0) << lastError;
    const auto messages = delivered();
    ASSERT_EQ(messages.size(), 1u);
    const auto bytes = test::readFile(messages[0]);
    const std::string text(bytes.begin(), bytes.end());
    std::unique_ptr<MimeMessage> m;
    ASSERT_EQ(MimeMessage::parse(bytes, m), S_OK);
    EXPECT_EQ(m->subject(), "[checked] Quarterly");
    // SMTP carries CR LF line ends.
    std::string plain = m->plainBody().value_or("");
    std::erase(plain, '\r');
    EXPECT_NE(plain.find("-----BEGIN TEST ARMOUR-----\nThe figures are attached.\n.\nA lone dot"), std::string::npos)
        << plain;
    ASSERT_EQ(m->attachments().size(), 1u);
    std::vector<std::uint8_t> data;
    ASSERT_EQ(m->attachmentData(0, data), S_OK);
    EXPECT_EQ(data, std::vector<std::uint8_t>(5000, 0x5A));
    EXPECT_EQ(text.find("X-Zentrox-Property"), std::string::npos);
    EXPECT_EQ(text.find("Bcc:"), std::string::npos);
    EXPECT_EQ(text.find("hidden@example.org"), std::string::npos);
    const auto rcpt = test::readFile(fs::path(messages[0]).replace_extension(".rcpt"));
    EXPECT_EQ(std::string(rcpt.begin(), rcpt.end()), "ann@example.org\nhidden@example.org");
    const auto log = test::readFile(home / "addin.log");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              "OnConnection 1\nOnStartupComplete\nItemSend\nOnBeginShutdown\nOnDisconnection 0\n");
}

TEST_F(SendPathTest, ACancellingAddinStopsTheSendWithTempfail)
{
    EXPECT_NE(sendWithNeomutt(ZXP_MAIL_PROGRAM " sendmail", {"ZXP_TEST_ADDIN_MODE=cancel"}), 0);
    EXPECT_TRUE(delivered().empty());
    // Directly, the wrapper's own exit code is EX_TEMPFAIL with the reason on standard error.
    int rc = -1;
    std::string err;
    test::writeFile(home / "plain.eml", std::string("From: a@example.org\nTo: b@example.org\nSubject: x\n\nbody\n"));
    test::runCapture({ZXP_MAIL_PROGRAM, "sendmail", "-oi", "b@example.org"}, home / "plain.eml",
                     {"ZXP_TEST_ADDIN_MODE=cancel", "XDG_CONFIG_HOME=" + (home / "config").string()}, &rc, &err);
    EXPECT_EQ(rc, 75);
    EXPECT_NE(err.find("cancelled"), std::string::npos) << err;
    EXPECT_TRUE(delivered().empty());
}

TEST_F(SendPathTest, HostVersion11SendsThroughTheExtensionsMessageEvents)
{
    ASSERT_EQ(plugins::registerExtension("Zxp.TestExtension", ZXP_TEST_ADDIN, true), S_OK);
    test::writeFile(home / "plain.eml",
                    std::string("From: a@example.org\nTo: b@example.org\nBcc: c@example.org\nSubject: x\n\nbody\n"));
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                          "ZXP_TEST_ADDIN_LOG=" + (home / "ext.log").string()};
    int rc = -1;
    std::string err;
    test::runCapture({ZXP_MAIL_PROGRAM, "--host-version", "11.0.8217.0", "sendmail", "-t"}, home / "plain.eml", env,
                     &rc, &err);
    ASSERT_EQ(rc, 0) << err;
    const auto messages = delivered();
    ASSERT_EQ(messages.size(), 1u);
    const auto bytes = test::readFile(messages[0]);
    std::unique_ptr<MimeMessage> m;
    ASSERT_EQ(MimeMessage::parse(bytes, m), S_OK);
    std::string plain = m->plainBody().value_or("");
    std::erase(plain, '\r');
    EXPECT_EQ(plain, "EXTENSION ARMOUR\nbody\n");
    EXPECT_EQ(m->header("Subject").value_or(""), "x"); // the add-in is not loaded under version 11
    // -t became explicit recipients, the Bcc one included, and the header is gone.
    const auto rcpt = test::readFile(fs::path(messages[0]).replace_extension(".rcpt"));
    EXPECT_EQ(std::string(rcpt.begin(), rcpt.end()), "b@example.org\nc@example.org");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("Bcc"), std::string::npos);
    const auto log = test::readFile(home / "ext.log");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              "Install 6 000D2019\nOnSubmit\nOnWrite\nOnWriteComplete\nOnSubmitComplete 0\n");

    // An extension that refuses in OnSubmit stops the send: nothing is handed on.
    std::vector<std::string> cancelling = env;
    cancelling.push_back("ZXP_TEST_ADDIN_MODE=cancel");
    test::runCapture({ZXP_MAIL_PROGRAM, "--host-version", "11.0.8217.0", "sendmail", "-t"}, home / "plain.eml",
                     cancelling, &rc, &err);
    EXPECT_EQ(rc, 75);
    EXPECT_EQ(delivered().size(), 1u);
}

} // namespace
} // namespace zxp::mail

namespace zxp::mail {
namespace {

TEST(AddinRegistrationTest, InstalledIntegrationsRegisterAndUnregister)
{
    namespace fs = std::filesystem;
    const fs::path install = test::freshFolder("install");
    const char* saved = std::getenv("ZENTROX_INSTALL_DIR");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);
    std::vector<std::string> problems;
    EXPECT_EQ(plugins::registerInstalledIntegrations(true, problems), 0); // nothing installed: nothing to do
    fs::copy_file(ZXP_TEST_ADDIN, install / "libzxpExch.so");
    EXPECT_EQ(plugins::registerInstalledIntegrations(true, problems), 1);
    EXPECT_TRUE(problems.empty());
    std::vector<std::string> listProblems;
    const auto entries = exchext::listExtensions(listProblems);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].library, install / "libzxpExch.so");
    // A library others may write is never registered (nor loaded).
    fs::permissions(install / "libzxpExch.so", fs::perms::others_write, fs::perm_options::add);
    std::string why;
    EXPECT_FALSE(plugins::mayLoadLibrary(install / "libzxpExch.so", why));
    EXPECT_NE(why.find("others may write"), std::string::npos) << why;
    EXPECT_EQ(plugins::registerInstalledIntegrations(false, problems), 1);
    EXPECT_TRUE(exchext::listExtensions(listProblems).empty());
    if (saved != nullptr)
        ::setenv("ZENTROX_INSTALL_DIR", previous.c_str(), 1);
    else
        ::unsetenv("ZENTROX_INSTALL_DIR");
}

} // namespace
} // namespace zxp::mail
