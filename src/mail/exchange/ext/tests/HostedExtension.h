#pragma once
// The extension library registered as the host loads it (a separate copy with its own state), a
// key-file with one key that the administrator's policy picks without asking, so no key choice
// needs a window, and a sendmail that keeps what it is given in out.eml.
#include "InteropFixture.h"

#include "mail/host/MailHostSettings.h"
#include "mail/host/plugins/PluginHost.h"
#include "platform/registry/RegistryKey.h"

#include <sys/stat.h>

namespace zxp::exch::testing {

class HostedExtensionTest : public InteropTest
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
            s_keys[0] = {slot->keyId, slot->keySubId};
        });
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        ASSERT_EQ(Zxp_LoginWithPasswordW(s_serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
    }

protected:
    void SetUp() override
    {
        InteropTest::SetUp();
        // The programs find the graphics assets beside them in the build's bin folder.
        // The administrator's policy: pick the only key without asking, no passwords.
        zxp::platform::RegistryKey policy;
        ASSERT_EQ(policy.create(zxp::win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"),
                  zxp::win::ERROR_SUCCESS);
        ASSERT_EQ(policy.writeDword(u"PolicyConfig1", 0x880000), zxp::win::ERROR_SUCCESS);
        ASSERT_EQ(policy.writeDword(u"PolicyConfigOptions", 4), zxp::win::ERROR_SUCCESS); // for administrators too
        ASSERT_EQ(zxp::mail::plugins::registerExtension("Zentrox+", ZXP_EXCH_LIBRARY, true), zxp::mail::S_OK);
        // A sendmail that keeps what it is given.
        sendmail = dir() / "sendmail.sh";
        writeAll(sendmail, "#!/bin/sh\ncat > '" + (dir() / "out.eml").string() + "'\n");
        ::chmod(sendmail.c_str(), 0700);
        zxp::platform::RegistryKey host;
        ASSERT_EQ(host.create(zxp::win::HKEY_CURRENT_USER, zxp::mail::kMailHostKey), zxp::win::ERROR_SUCCESS);
        ASSERT_EQ(host.writeString(u"Sendmail", w(sendmail)), zxp::win::ERROR_SUCCESS);
        fs::create_directories(dir() / "Maildir");
    }

    fs::path sendmail;
};

} // namespace zxp::exch::testing
