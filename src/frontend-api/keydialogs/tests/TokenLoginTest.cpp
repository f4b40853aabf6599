// The key dialogs against a real key-file and token agent: the password's digest is the one the
// key-file keeps, and what other processes do reaches open dialogs as token events.
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/keydialogs/KeyGenWizard.h"
#include "frontend-api/keydialogs/KeyManagerDialog.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/keydialogs/LoginDialog.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
using namespace zxp::ui;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;
using zxp::zxpapi::testing::TestAgent;

namespace {

constexpr std::u16string_view kPassword = u"Pässword 1";

TEST(TokenLogin, TypedPasswordLogsInAndAWrongOneIsReported)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ScriptedPrompts prompts;
    prompts.answer(IDOK);
    std::uint32_t out = 0;
    whenModal([&](QWidget* w) {
        auto* box = dynamic_cast<LoginDialog*>(w);
        ASSERT_NE(box, nullptr);
        QApplication::processEvents();
        box->setItemText(LoginDialog::Password, QStringLiteral("wrong"));
        ASSERT_TRUE(clickControl(box, IDOK));
        box->setItemText(LoginDialog::Password, QString::fromStdU16String(std::u16string(kPassword)));
        ASSERT_TRUE(clickControl(box, IDOK));
    });
    EXPECT_EQ(runLogin(nullptr, serial, &out), 0u);
    EXPECT_EQ(out, serial);
    EXPECT_EQ(Zxp_IsTokenLoggedIn(serial), 0u);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.startsWith(QString::fromStdU16String(keyString(str::WrongPassword))));
}

TEST(TokenLogin, LoginOutsideTheBoxClosesIt)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    std::uint32_t out = 0;
    whenModal([&](QWidget* w) {
        auto* box = dynamic_cast<LoginDialog*>(w);
        ASSERT_NE(box, nullptr);
        QApplication::processEvents();
        ASSERT_EQ(Zxp_LoginWithPasswordW(serial, kPassword.data(), static_cast<std::uint32_t>(kPassword.size())), 0u);
        // The event comes from the library's event thread; the box ends when it is handled.
        const bool ended = zxp::zxpapi::testing::waitFor([&] {
            QApplication::processEvents();
            return box->endCode() >= 0;
        });
        EXPECT_TRUE(ended);
        if (!ended)
            clickControl(box, IDCANCEL);
    });
    EXPECT_EQ(runLogin(nullptr, serial, &out), 0u);
    EXPECT_EQ(out, serial);
}

} // namespace

namespace {

int runKeyPeer(const std::vector<std::string>& args)
{
    const std::string program = (zxp::testing::testExecutableDir() / "zxpkeydialogs_peer").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A key made by another process shows up in an open key manager through the token events.
TEST(TokenKeyManager, KeyCreatedElsewhereAppears)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(u"Password 1");
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, u"Password 1", 10), 0u);
    KeyManagerDialog dlg(serial);
    ASSERT_TRUE(dlg.Create());
    QApplication::processEvents();
    ASSERT_NE(dlg.keyList(), nullptr);
    ASSERT_GE(dlg.keyList()->topLevelItemCount(), 3);
    char serialText[16];
    std::snprintf(serialText, sizeof serialText, "%08X", serial);
    ASSERT_EQ(runKeyPeer({serialText, "Password 1", "3", "From afar"}), 0);
    EXPECT_TRUE(zxp::zxpapi::testing::waitFor([&] {
        QApplication::processEvents();
        return dlg.keyList()->topLevelItem(2)->text(1) == QStringLiteral("From afar");
    }));
    dlg.DestroyWindow();
}

// The wizard makes its key through the token library: the first key of a fresh key-file, which
// becomes the default, under the proposed name.
TEST(TokenKeyGenWizard, CreatesTheFirstKeyAsTheDefault)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(u"Password 1");
    ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, u"Password 1", 10), 0u);
    ASSERT_EQ(Zxp_AreAllEncryptionKeySlotsFree(serial), 0u);
    KeyGenWizard w(serial, 1);
    ASSERT_TRUE(w.Create());
    QApplication::processEvents();
    for (int page = 0; page < 3; ++page) {
        ASSERT_TRUE(clickControl(&w, ID_WIZNEXT)) << page;
        QApplication::processEvents();
    }
    EXPECT_TRUE(w.generated());
    EXPECT_EQ(Zxp_FindEncryptionKeyByNameW(serial, u"My New Key", nullptr, nullptr, nullptr), 0u);
    std::uint8_t defaultSlot = 0;
    EXPECT_EQ(Zxp_GetDefaultEncryptionKey(serial, &defaultSlot), 0u);
    EXPECT_EQ(defaultSlot, 1);
    // A second wizard for the same slot finds it taken and closes without a word.
    ScriptedPrompts prompts;
    KeyGenWizard again(serial, 1);
    again.Create();
    QApplication::processEvents();
    EXPECT_EQ(again.endCode(), IDCANCEL);
    EXPECT_TRUE(prompts.shown().empty());
    w.DestroyWindow();
}

} // namespace
