// Two users exchange a key by mail through `zxpmail`, each as another user of the machine (own
// places, key-file, token agent and Maildir): Alice attaches a key request to a draft, Bob answers
// it with the key he names, Alice imports the update from his reply and can then read what Bob
// encrypted. Once through the add-in (host version 16) and once through the extension (version 11).
// The library's questions are answered on the command line, as a terminal user answers them.
#include "../../host/tests/TestUtil.h"

#include "clients/zxpapi/tests/TestAgent.h"
#include "mail/host/MailHostSettings.h"
#include "mail/host/plugins/PluginHost.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <set>

namespace zxp::mail::test {
namespace {

namespace fs = std::filesystem;
using zxp::testing::ScopedVariable;

struct User
{
    fs::path root;
    std::uint32_t serial = 0;
    std::string password;
};

// A user's places with a key-file holding one AES key named `keyName`, the integrations registered,
// and a policy that lets the only key be picked without a window.
User makeUser(const fs::path& root, const std::u16string& name, const std::u16string& keyName,
              const std::u16string& identity)
{
    User u{root, 0, platform::toUtf8Lossy(name) + " password"};
    for (const char* sub : {"machine", "user", "run", "Maildir"}) {
        fs::create_directories(root / sub);
        fs::permissions(root / sub, fs::perms::owner_all, fs::perm_options::replace);
    }
    u.serial = zxp::zxpapi::testing::installKeyFileIn(
        root / "user", name, platform::toUtf16Lossy(u.password), [&](zxp::zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(zxp::zxpapi::keyfile::addKey(body, 1, zxp::zxpapi::Algorithm::Aes,
                                                     zxp::zxpapi::keyfile::toName(keyName), 0));
        });
    // The registry lives in the user's places: written while they are this process's.
    ScopedVariable machine("ZENTROX_MACHINE_DIR", (root / "machine").string());
    ScopedVariable user("ZENTROX_USER_DIR", (root / "user").string());
    platform::RegistryKey policy;
    EXPECT_EQ(policy.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
    EXPECT_EQ(policy.writeDword(u"PolicyConfig1", 0x880000), win::ERROR_SUCCESS); // one key, no password
    EXPECT_EQ(policy.writeDword(u"PolicyConfigOptions", 4), win::ERROR_SUCCESS);  // administrators too
    platform::RegistryKey host;
    EXPECT_EQ(host.create(win::HKEY_CURRENT_USER, kMailHostKey), win::ERROR_SUCCESS);
    EXPECT_EQ(host.writeString(u"Identity", identity), win::ERROR_SUCCESS);
    std::string why;
    EXPECT_EQ(plugins::registerAddin(ZXP_ADDIN_LIBRARY, "ZentroxOutlook2007Addin.COMConnect", true, why), S_OK) << why;
    EXPECT_EQ(plugins::registerExtension("Zentrox+", ZXP_EXCH_LIBRARY, true), S_OK);
    return u;
}

struct Outcome
{
    int rc = -1;
    std::string out, err;
};

class KeyExchangeTest : public ::testing::TestWithParam<const char*>
{
protected:
    // zxpmail as `u`, with the host version under test.
    Outcome zxpmail(const User& u, std::vector<std::string> args)
    {
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", u.serial);
        std::vector<std::string> argv{
            ZXP_TEST_USER_PROGRAM,         u.root.string(),  serial,    u.password, ZXP_MAIL_PROGRAM, "--maildir",
            (u.root / "Maildir").string(), "--host-version", GetParam()};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r;
        r.out = runCapture(argv, "/dev/null", {}, &r.rc, &r.err);
        return r;
    }
    // The one message in the user's Drafts.
    static fs::path onlyDraft(const User& u)
    {
        std::vector<fs::path> found;
        for (const char* sub : {"cur", "new"}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(u.root / "Maildir" / ".Drafts" / sub, ec))
                found.push_back(e.path());
        }
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? fs::path() : found[0];
    }
};

TEST_P(KeyExchangeTest, ARequestedKeyArrivesByMailAndOpensTheIssuersMessage)
{
    const fs::path home = freshFolder("keyexchange");
    const User alice = makeUser(home / "alice", u"Alice", u"Alice key", u"Alice <alice@example.org>");
    const User bob = makeUser(home / "bob", u"Bob", u"Bob key", u"Bob <bob@example.org>");

    // Bob's message, which Alice cannot read yet.
    const fs::path secret = home / "secret.eml";
    writeFile(secret, std::string("From: bob@example.org\r\nTo: alice@example.org\r\nSubject: plans\r\n\r\n"
                                  "The boat leaves at dawn.\r\n"));
    Outcome r = zxpmail(bob, {"encrypt", secret.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    r = zxpmail(alice, {"decrypt", secret.string()});
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.out.find("boat"), std::string::npos);
    const bool addin = !std::string_view(GetParam()).starts_with("11");
    // Message Info (the extension's Message Properties) names the missing key, and Request (Request
    // Key) answers Bob with a request for it.
    r = zxpmail(alice, {"message-info", secret.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string serialLabel = addin ? "Encryption Key Serial Number: " : "Serial Number: ";
    if (addin) {
        EXPECT_NE(r.out.find("Encryption Type: AES"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("does not appear to contain this encryption key"), std::string::npos) << r.out;
    } else {
        EXPECT_NE(r.out.find("Algorithm: AES"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Key Name: Key Not Present"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Request Key to: bob@example.org"), std::string::npos) << r.out;
    }
    const std::size_t at = r.out.find(serialLabel);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string keySerial = r.out.substr(at + serialLabel.size(), 12);
    r = zxpmail(alice, {"message-info", secret.string(), "--request"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const fs::path asked = onlyDraft(alice);
    r = zxpmail(alice, {"info", asked.string()});
    EXPECT_NE(r.out.find("To: bob@example.org"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(addin ? "Subject: RE: plans" : "Subject: Re : plans"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Alice.zxr"), std::string::npos) << r.out;
    if (addin) {
        EXPECT_NE(r.out.find("README.txt"), std::string::npos) << r.out;
    }
    {
        const auto bytes = readFile(asked);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("The serial number of the required key is " + keySerial), std::string::npos) << text;
    }

    // Alice's request travels in her draft.
    const fs::path request = home / "request.eml";
    writeFile(request, std::string("From: alice@example.org\r\nTo: bob@example.org\r\nSubject: your key\r\n\r\n"
                                   "Please send me your key.\r\n"));
    r = zxpmail(alice, {"key-request", request.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    r = zxpmail(alice, {"info", request.string()});
    EXPECT_NE(r.out.find("Alice.zxr"), std::string::npos) << r.out;
    // The add-in offers no second request while one is attached (the extension's menu keeps it).
    if (addin) {
        r = zxpmail(alice, {"key-request", request.string()});
        EXPECT_EQ(r.rc, 1);
    }

    // Bob sees who asks and who sent it; naming no key (or one he lacks) sends nothing: no file of
    // his Maildir comes or goes, in Drafts or anywhere else.
    auto mailFiles = [](const User& u) {
        std::set<fs::path> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(u.root / "Maildir", ec); !ec && it != fs::end(it);
             it.increment(ec))
            if (it->is_regular_file())
                files.insert(it->path());
        return files;
    };
    const std::set<fs::path> bobsBefore = mailFiles(bob);
    for (const std::vector<std::string>& choice :
         {std::vector<std::string>{}, std::vector<std::string>{"--key", "No such key"}}) {
        std::vector<std::string> args{"key-issue", request.string()};
        args.insert(args.end(), choice.begin(), choice.end());
        r = zxpmail(bob, args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err.find("Alice (key-file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Sent by: alice@example.org"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Bob key (AES)"), std::string::npos) << r.err;
    }
    EXPECT_EQ(mailFiles(bob), bobsBefore);
    r = zxpmail(bob, {"key-issue", request.string(), "--key", "Bob key"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const fs::path reply = onlyDraft(bob);
    EXPECT_EQ(mailFiles(bob).size(), bobsBefore.size() + 1) << "the one reply, and nothing else";
    ASSERT_FALSE(reply.empty());
    r = zxpmail(bob, {"info", reply.string()});
    EXPECT_NE(r.out.find("To: alice@example.org"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(".zxu"), std::string::npos) << r.out;

    // Alice is asked first, with Bob's address in front of her; only "yes" imports.
    r = zxpmail(alice, {"key-update", reply.string()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("\"Bob key\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Sent by: bob@example.org"), std::string::npos) << r.err;
    r = zxpmail(alice, {"decrypt", secret.string()});
    EXPECT_NE(r.rc, 0) << "declining imported nothing";
    r = zxpmail(alice, {"key-update", reply.string(), "--yes"});
    ASSERT_EQ(r.rc, 0) << r.err;
    r = zxpmail(alice, {"decrypt", secret.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("The boat leaves at dawn."), std::string::npos) << r.out;
    r = zxpmail(alice, {"message-info", secret.string()});
    if (addin) {
        EXPECT_NE(r.out.find("Encryption Key Name: Bob key"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("has a copy of this encryption key"), std::string::npos) << r.out;
    } else {
        EXPECT_NE(r.out.find("Key Name: Bob key"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Request Key to:"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, KeyExchangeTest, ::testing::Values("16.0.0.0", "11.0.8217.0"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param).starts_with("11") ? "Extension" : "AddIn";
                         });

} // namespace
} // namespace zxp::mail::test
