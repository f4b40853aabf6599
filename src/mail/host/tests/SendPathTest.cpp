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

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class SendPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"neomutt", "msmtp", "timeout"}) {
            if (!test::toolExists(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        int importResult = -1;
        // The Debian package's Python, whatever other Python the PATH finds first.
        test::runCapture({"/usr/bin/python3", "-c", "import aiosmtpd"}, &importResult);
        if (importResult != 0)
            GTEST_SKIP() << "python3-aiosmtpd is not installed";
        home = test::freshFolder("home");
        inbox = test::freshFolder("smtp");
        const int port = freeLoopbackPort();
        server = ::fork();
        if (server == 0) {
            ::execl("/usr/bin/python3", "python3", ZXP_MAIL_TEST_DIR "/smtp_sink.py", std::to_string(port).c_str(),
                    inbox.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !fs::exists(inbox / "ready"); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(inbox / "ready")) << "the SMTP server did not start";

        fs::create_directories(home / "config" / "msmtp");
        test::writeFile(home / "config" / "msmtp" / "config", "account default\nhost 127.0.0.1\nport " +
                                                                  std::to_string(port) +
                                                                  "\nfrom sender@example.org\nauth off\ntls off\n");
        fs::permissions(home / "config" / "msmtp" / "config", fs::perms::owner_read | fs::perms::owner_write);
        test::writeFile(home / "body.txt", std::string("The figures are attached.\n.\nA lone dot above.\n"));
        test::writeFile(home / "figures.bin", std::vector<std::uint8_t>(5000, 0x5A));

        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, kMailHostKey), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeString(u"Sendmail", u"/usr/bin/msmtp"), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeString(u"MailDir", platform::toUtf16Lossy((home / "Maildir").string())), win::ERROR_SUCCESS);
        std::string why;
        ASSERT_EQ(plugins::registerAddin(ZXP_TEST_ADDIN, "Zxp.TestAddin", true, why), S_OK) << why;
    }
    void TearDown() override
    {
        if (server > 0) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
        }
    }
    // neomutt sends one message with zxpmail as its sendmail; its exit code.
    int sendWithNeomutt(const std::string& sendmailCommand, const std::vector<std::string>& environment)
    {
        test::writeFile(home / "muttrc", "set sendmail=\"" + sendmailCommand +
                                             "\"\nset from=\"sender@example.org\"\nset use_from=yes\nset "
                                             "record=\"\"\nset copy=no\nset send_charset=\"utf-8\"\nset tmpdir=\"" +
                                             home.string() + "\"\nset folder=\"" + home.string() + "\"\n");
        std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "ZXP_TEST_ADDIN_LOG=" + (home / "addin.log").string()};
        env.insert(env.end(), environment.begin(), environment.end());
        int rc = -1;
        test::runCapture({"timeout", "60", "neomutt", "-n", "-F", (home / "muttrc").string(), "-s", "Quarterly", "-b",
                          "hidden@example.org", "-a", (home / "figures.bin").string(), "--", "ann@example.org"},
                         home / "body.txt", env, &rc, &lastError);
        return rc;
    }
    std::vector<fs::path> delivered() const
    {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(inbox)) {
            if (entry.path().extension() == ".msg")
                out.push_back(entry.path());
        }
        return out;
    }

    fs::path home, inbox;
    pid_t server = -1;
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
