// The first key-file dialog and `zxpshell setup` against a private token agent and the real front
// end: dialogs are answered from inside their modal runs, as a user would.
#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/shell/FirstKeyFileDialog.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/Integration.h"
#include "desktop/shell/Setup.h"
#include "frontend-api/Registry.h"
#include "frontend-api/keydialogs/KeyGenWizard.h"
#include "frontend-api/keydialogs/LoginDialog.h"
#include "testing/ReadRest.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <fstream>
#include <sstream>

using namespace zxp::shell;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;
using zxp::zxpapi::testing::TestAgent;
namespace code = zxp::zxpapi::code;
namespace fs = std::filesystem;

namespace {

// The user's file-manager menus in a private folder, installed unless told otherwise: setup says
// "ready" only when they are there.
class PrivateMenus
{
public:
    // ZENTROX_USER_DIR must be set by now, as its value goes straight into a path. The tests here
    // create their TestAgent before this object.
    explicit PrivateMenus(bool installed = true)
    {
        const fs::path root = fs::path(std::getenv("ZENTROX_USER_DIR")) / "xdg";
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) {
            // A variable that was not set gets no entry, which is how the destructor knows to
            // leave it unset.
            if (const char* old = std::getenv(v))
                m_saved.emplace_back(v, old);
        }
        // No desktop session unless a test names one: setup then keeps to its own dialogs.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        // Asked for only after the XDG variables point into the private folder, so that installing
        // and removing do not touch the user's own menus.
        places = *integrationPlaces();
        if (installed) {
            EXPECT_EQ(installIntegration("/usr/bin/true", places), 0);
        }
    }
    // The menu files go first, then the environment. The result of the removal is dropped, since a
    // test may have deleted some of the files itself.
    ~PrivateMenus()
    {
        (void)removeIntegration(places);
        // Everything is unset before the saved values return; otherwise a variable that did not
        // exist before would keep its private value for later tests.
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"})
            ::unsetenv(v);
        for (const auto& [name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    IntegrationPlaces places;

private:
    std::vector<std::pair<std::string, std::string>> m_saved;
};

std::vector<char> readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs<std::vector<char>>(in);
}

std::uint32_t loginWith(std::uint32_t serial, std::u16string_view password)
{
    // The length is counted in UTF-16 units and passed along, because a string_view need not end
    // in a zero.
    return Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size()));
}

// A blank key-file, attached.
std::uint32_t blankKeyFile()
{
    std::uint32_t serial = 0;
    EXPECT_EQ(Zxp_CreateBlankKeyFileToken(), 0u);
    EXPECT_EQ(Zxp_FindFirstToken(&serial), 0u);
    return serial;
}

// Fills both boxes and then lets pending events run, so the status line and the quality can be
// read straight after this returns. They then reflect the pair of passwords, not the first box
// alone.
void type(FirstKeyFileDialog& dlg, const QString& password, const QString& confirm)
{
    dlg.setItemText(FirstKeyFileDialog::NewPassword, password);
    dlg.setItemText(FirstKeyFileDialog::Confirm, confirm);
    QApplication::processEvents();
}

// The machine's password policy: at least `length` characters (0: the machine sets none).
void requireLength(std::uint32_t length)
{
    namespace reg = zxp::feapi::reg;
    // A length of 12 writes the values 1 and 12. A length of 0 writes 0 to both, which also clears
    // a requirement left by an earlier test.
    reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PassphraseConfig", length != 0 ? 0x01 : 0);
    reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PassphraseStrength", length);
}

// Presses OK twice inside one modal run: with differing passwords, which must leave the dialog
// open and the key-file untouched, and then with equal ones, which must close it.
TEST(FirstKeyFileDialog, DifferingPasswordsAreSaidAndTheMatchingOneSetsTheKeyFileUp)
{
    TestAgent agent;
    const std::uint32_t serial = blankKeyFile();
    zxp::ui::ScriptedPrompts prompts;
    // One answer for the one message box expected, which comes up inside the first OK click.
    prompts.answer(zxp::ui::IDOK);
    QString statusWhileDiffering;
    // Starts as true so that the check for false after the run fails if the callback never got to
    // read the button.
    bool okWhileEmpty = true;
    // Has to be registered before DoModal, which does not return until the dialog is closed; the
    // callback is the only place where the test can act on the open dialog.
    whenModal([&](QWidget* w) {
        auto* dlg = dynamic_cast<FirstKeyFileDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        okWhileEmpty = dlg->isItemEnabled(zxp::ui::IDOK);
        type(*dlg, QStringLiteral("river stone 7"), QStringLiteral("river stone 8"));
        statusWhileDiffering = dlg->itemText(FirstKeyFileDialog::Status);
        // This click returns with the dialog still open, once the scripted answer has closed the
        // message box.
        ASSERT_TRUE(clickControl(dlg, zxp::ui::IDOK));
        EXPECT_EQ(Zxp_IsTokenSetup(serial), code::NotSetUp) << "nothing set up while they differ";
        type(*dlg, QStringLiteral("river stone 7"), QStringLiteral("river stone 7"));
        EXPECT_TRUE(dlg->itemText(FirstKeyFileDialog::Status).isEmpty());
        ASSERT_TRUE(clickControl(dlg, zxp::ui::IDOK));
    });
    FirstKeyFileDialog dlg(serial);
    ASSERT_EQ(dlg.DoModal(), zxp::ui::IDOK);

    EXPECT_FALSE(okWhileEmpty);
    EXPECT_EQ(statusWhileDiffering, QStringLiteral("The two passwords differ. Type the same password in both boxes."));
    // Exactly one message means that the second OK went through without a complaint.
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, statusWhileDiffering);
    EXPECT_EQ(dlg.targetScore(), 8u) << "no policy here: the key-file minimum length";
    EXPECT_EQ(Zxp_IsTokenSetup(serial), 0u);
    // Here 0 stands for "logged in", so a non-zero result shows that setting the key-file up does
    // not log the user in. The login on the next line is a separate step.
    EXPECT_NE(Zxp_IsTokenLoggedIn(serial), 0u);
    EXPECT_EQ(loginWith(serial, u"river stone 7"), 0u);
}

TEST(FirstKeyFileDialog, APasswordThePolicyRefusesIsExplainedAndTheBarFollowsTheTyping)
{
    TestAgent agent;
    // The policy is in place before the dialog is built, so its target is 12 and not the fallback
    // of 8.
    requireLength(12);
    const std::uint32_t serial = blankKeyFile();
    zxp::ui::ScriptedPrompts prompts;
    prompts.answer(zxp::ui::IDOK);
    // Neither value can be -1 after a real reading, so a callback that did not run cannot pass the
    // checks below.
    int shortQuality = -1, longQuality = -1;
    whenModal([&](QWidget* w) {
        auto* dlg = dynamic_cast<FirstKeyFileDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        EXPECT_TRUE(dlg->isItemShown(FirstKeyFileDialog::QualityBar));
        type(*dlg, QStringLiteral("short"), QStringLiteral("short"));
        shortQuality = dlg->quality();
        // Both boxes agree here, so the refusal can only come from the policy: "short" has 5
        // characters where 12 are needed.
        ASSERT_TRUE(clickControl(dlg, zxp::ui::IDOK));
        EXPECT_EQ(Zxp_IsTokenSetup(serial), code::NotSetUp);
        type(*dlg, QStringLiteral("long enough now"), QStringLiteral("long enough now"));
        longQuality = dlg->quality();
        ASSERT_TRUE(clickControl(dlg, zxp::ui::IDOK));
    });
    FirstKeyFileDialog dlg(serial);
    ASSERT_EQ(dlg.DoModal(), zxp::ui::IDOK);

    EXPECT_EQ(dlg.targetScore(), 12u);
    EXPECT_EQ(shortQuality, 5);
    // "long enough now" has 15 characters, but the quality stops at the target of 12. "short" is
    // below the target and counts in full, as 5.
    EXPECT_EQ(longQuality, 12);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.startsWith(QStringLiteral("The password does not meet the password policy:")))
        << prompts.shown()[0].text.toStdString();
    EXPECT_TRUE(prompts.shown()[0].text.contains(QStringLiteral("12"))) << prompts.shown()[0].text.toStdString();
    EXPECT_EQ(loginWith(serial, u"long enough now"), 0u);
}

TEST(FirstKeyFileDialog, AShortPasswordIsRefusedWithThePolicyShownWhereTheMachineSetsNone)
{
    TestAgent agent;
    // Written explicitly so that the test does not depend on a policy set by another test.
    requireLength(0);
    const std::uint32_t serial = blankKeyFile();
    zxp::ui::ScriptedPrompts prompts;
    prompts.answer(zxp::ui::IDOK);
    QString status;
    bool barShown = false;
    whenModal([&](QWidget* w) {
        auto* dlg = dynamic_cast<FirstKeyFileDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        barShown = dlg->isItemShown(FirstKeyFileDialog::QualityBar);
        type(*dlg, QStringLiteral("abc"), QStringLiteral("abc"));
        // Read before OK is clicked: the status line names the broken rule while the user types,
        // not only after a refusal.
        status = dlg->itemText(FirstKeyFileDialog::Status);
        ASSERT_TRUE(clickControl(dlg, zxp::ui::IDOK));
        EXPECT_EQ(Zxp_IsTokenSetup(serial), code::NotSetUp) << "refused";
        // Exactly 8 characters, so this also shows that the minimum length itself is accepted.
        type(*dlg, QStringLiteral("abcdefgh"), QStringLiteral("abcdefgh"));
        EXPECT_TRUE(dlg->itemText(FirstKeyFileDialog::Status).isEmpty());
        ASSERT_TRUE(clickControl(dlg, zxp::ui::IDOK));
    });
    FirstKeyFileDialog dlg(serial);
    ASSERT_EQ(dlg.DoModal(), zxp::ui::IDOK);

    EXPECT_TRUE(barShown);
    EXPECT_EQ(status, QStringLiteral("The password does not meet the password policy: Minimum Length: 8"));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.startsWith(QStringLiteral("The password does not meet the password policy:")));
    EXPECT_TRUE(prompts.shown()[0].text.contains(QStringLiteral("Minimum Length: 8")))
        << prompts.shown()[0].text.toStdString();
    EXPECT_EQ(loginWith(serial, u"abcdefgh"), 0u);
}

TEST(FirstKeyFileDialog, CancelLeavesTheBlankKeyFileAsItWas)
{
    TestAgent agent;
    const std::uint32_t serial = blankKeyFile();
    // The bytes are taken before the dialog opens, to be compared once it has been cancelled with
    // text in both boxes.
    const auto before = readFile(agent.keyFilePath());
    whenModal([&](QWidget* w) {
        auto* dlg = dynamic_cast<FirstKeyFileDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        type(*dlg, QStringLiteral("typed"), QStringLiteral("typed"));
        ASSERT_TRUE(clickControl(dlg, zxp::ui::IDCANCEL));
    });
    FirstKeyFileDialog dlg(serial);
    EXPECT_EQ(dlg.DoModal(), zxp::ui::IDCANCEL);
    EXPECT_EQ(Zxp_IsTokenSetup(serial), code::NotSetUp);
    EXPECT_EQ(readFile(agent.keyFilePath()), before);
}

// ---- zxpshell setup --------------------------------------------------------------------------------

constexpr char16_t kPassword[] = u"first key-file";

// Answers the first key-file dialog. Setup opens its windows one after another inside a single
// call, so the test gets no turn between them; `next` therefore registers the handler for the
// following window while this one is still open.
void answerFirstKeyFile(std::function<void()> next)
{
    whenModal([next](QWidget* w) {
        auto* dlg = dynamic_cast<FirstKeyFileDialog*>(w);
        ASSERT_NE(dlg, nullptr) << "the first key-file dialog";
        type(*dlg, QString::fromStdU16String(kPassword), QString::fromStdU16String(kPassword));
        // Runs before the click, because the following window may come up before control returns
        // to the test. An empty `next` means that no further window is to be answered.
        if (next)
            next();
        ASSERT_TRUE(clickControl(dlg, zxp::ui::IDOK));
    });
}

// Works like answerFirstKeyFile for the login box, and types the same password, so it also fits a
// key-file installed with kPassword.
void answerLogin(std::function<void()> next)
{
    whenModal([next](QWidget* w) {
        auto* box = dynamic_cast<zxp::feapi::keys::LoginDialog*>(w);
        ASSERT_NE(box, nullptr) << "the login box";
        QApplication::processEvents();
        box->setItemText(zxp::feapi::keys::LoginDialog::Password, QString::fromStdU16String(kPassword));
        if (next)
            next();
        ASSERT_TRUE(clickControl(box, zxp::ui::IDOK));
    });
}

void answerWizard(bool finish)
{
    whenModal([finish](QWidget* w) {
        auto* wizard = dynamic_cast<zxp::feapi::keys::KeyGenWizard*>(w);
        ASSERT_NE(wizard, nullptr) << "the key generation wizard";
        QApplication::processEvents();
        if (!finish) {
            // Closing before a key exists asks first.
            zxp::ui::ScriptedPrompts yes;
            // The script lives only in this branch, so its Yes covers just the question raised by
            // the Cancel click.
            yes.answer(zxp::ui::IDYES);
            ASSERT_TRUE(clickControl(wizard, zxp::ui::IDCANCEL));
            EXPECT_EQ(yes.shown().size(), 1u);
            return;
        }
        // Three Next clicks lead to the page with Finish. Events run after each click so that the
        // new page is ready before the next one.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(clickControl(wizard, zxp::ui::ID_WIZNEXT));
            QApplication::processEvents();
        }
        ASSERT_TRUE(clickControl(wizard, zxp::ui::ID_WIZFINISH));
    });
}

// Starts with no key-file at all and goes through the whole chain in one call: key-file, login,
// wizard.
TEST(SetupVerb, ANewcomerGetsAKeyFileALoginAndAFirstKey)
{
    TestAgent agent;
    PrivateMenus menus;
    ASSERT_FALSE(fs::exists(agent.keyFilePath()));
    // The nesting gives the order of the windows: each inner handler is registered only while the
    // window before it is open.
    answerFirstKeyFile([] { answerLogin([] { answerWizard(true); }); });
    std::ostringstream out, err;
    ASSERT_EQ(runSetup(out, err), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "Your key-file is ready: encrypt files from your file manager's menus.\n");

    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u);
    EXPECT_EQ(Zxp_IsTokenSetup(serial), 0u);
    EXPECT_EQ(Zxp_IsTokenLoggedIn(serial), 0u);
    std::uint8_t slot = 0;
    EXPECT_EQ(Zxp_GetDefaultEncryptionKey(serial, &slot), 0u) << "the first key is the default";
    // The slot starts at 0, so 1 proves that the call filled it in.
    EXPECT_EQ(slot, 1u);

    // Run again, nothing is left to do: no window comes up.
    std::ostringstream again;
    EXPECT_EQ(runSetup(again, err), kExitOk);
}

// Four runs on the same agent. Each of the first three gets one step further before it is
// cancelled, and the steps already done must not be asked for again.
TEST(SetupVerb, EachCancelledStepSaysWhatIsLeftAndTheNextRunCarriesOn)
{
    TestAgent agent;
    PrivateMenus menus;
    std::ostringstream out, err;
    whenModal([](QWidget* w) {
        ASSERT_NE(dynamic_cast<FirstKeyFileDialog*>(w), nullptr);
        clickControl(w, zxp::ui::IDCANCEL);
    });
    EXPECT_EQ(runSetup(out, err), kExitCancelled);
    EXPECT_EQ(out.str(), "The key-file was not set up. Run \"zxpshell setup\" to carry on later.\n");
    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u) << "the blank key-file stays attached";
    EXPECT_EQ(Zxp_IsTokenSetup(serial), code::NotSetUp);

    // The key-file is set up, the login is cancelled.
    out.str({});
    // Setting the key-file up succeeds in this run; only the login box that follows it is
    // cancelled.
    answerFirstKeyFile([] {
        whenModal([](QWidget* w) {
            ASSERT_NE(dynamic_cast<zxp::feapi::keys::LoginDialog*>(w), nullptr);
            clickControl(w, zxp::ui::IDCANCEL);
        });
    });
    EXPECT_EQ(runSetup(out, err), kExitCancelled);
    EXPECT_EQ(out.str(), "You are not logged in to your key-file. Run \"zxpshell setup\" to carry on later.\n");
    // The step that was finished is kept although the run as a whole counts as cancelled.
    EXPECT_EQ(Zxp_IsTokenSetup(serial), 0u);

    // Logged in, the wizard is cancelled.
    out.str({});
    // No handler for the key-file dialog is needed, as that step was done in the run before.
    answerLogin([] { answerWizard(false); });
    EXPECT_EQ(runSetup(out, err), kExitCancelled);
    EXPECT_EQ(out.str(), "Your key-file has no encryption key yet. Run \"zxpshell setup\" to carry on later.\n");
    // 0 means that every slot is free, so the abandoned wizard left no key. After the last run the
    // same call must answer non-zero.
    EXPECT_EQ(Zxp_AreAllEncryptionKeySlotsFree(serial), 0u);

    // The last step only.
    out.str({});
    // The login from the previous run still holds, so the wizard is the only window to answer.
    answerWizard(true);
    EXPECT_EQ(runSetup(out, err), kExitOk);
    EXPECT_NE(Zxp_AreAllEncryptionKeySlotsFree(serial), 0u);
}

// After `zxpshell remove` the key-file may be ready, but encrypting from the file manager is not.
TEST(SetupVerb, SaysWhenTheMenusAreMissingOrPartlyThere)
{
    TestAgent agent;
    PrivateMenus menus;
    answerFirstKeyFile([] { answerLogin([] { answerWizard(true); }); });
    std::ostringstream out, err;
    ASSERT_EQ(runSetup(out, err), kExitOk) << err.str();

    ASSERT_EQ(removeIntegration(menus.places), 0);
    out.str({});
    // The key-file steps are complete, so no window is answered here. Missing menus count as a
    // failure, not as a cancelled run.
    EXPECT_EQ(runSetup(out, err), kExitFailed);
    EXPECT_EQ(out.str(), "Your key-file is ready. Zentrox+ is not in your file manager's menus: run \"zxpshell "
                         "install\" to add it.\n");

    ASSERT_EQ(installIntegration("/usr/bin/true", menus.places), 0);
    const auto files = integrationFiles(menus.places);
    // Stops the test before front() is called on an empty list.
    ASSERT_FALSE(files.empty());
    // Taking away one file of a full installation gives the half-installed state, which has a
    // message of its own.
    fs::remove(files.front());
    out.str({});
    EXPECT_EQ(runSetup(out, err), kExitFailed);
    EXPECT_NE(out.str().find("only partly"), std::string::npos) << out.str();
}

TEST(SetupVerb, AKeyFileThatIsThereIsUsedNotReplaced)
{
    TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    // Compared again at the end: neither the login nor the cancelled wizard may change the stored
    // key-file.
    const auto before = readFile(agent.keyFilePath());
    answerLogin([] { answerWizard(false); });
    std::ostringstream out, err;
    EXPECT_EQ(runSetup(out, err), kExitCancelled);
    std::uint32_t found = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&found), 0u);
    EXPECT_EQ(found, serial);
    EXPECT_EQ(readFile(agent.keyFilePath()), before);
}

// With a display named, setup hands the first step to the `zxpreg` program in the install folder
// instead of opening its own dialog. The script here leaves a marker file, which proves that it
// was started.
TEST(SetupVerb, OnADesktopTheSetUpWizardHasTheBlankKeyFile)
{
    TestAgent agent;
    agent.start({}); // the agent comes from the test's folder, not the install folder below
    PrivateMenus menus;
    // An install folder whose set-up wizard only says that it ran and sets nothing up.
    const fs::path install = fs::path(std::getenv("ZENTROX_USER_DIR")) / "install";
    fs::create_directories(install);
    const fs::path ran = install / "ran";
    // The stream closes at the end of the statement, so the script is complete before it is made
    // executable and run. The single quotes keep a path with spaces in one piece.
    std::ofstream(install / "zxpreg") << "#!/bin/sh\necho ran > '" << ran.string() << "'\n";
    fs::permissions(install / "zxpreg", fs::perms::owner_all);
    ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);
    ::setenv("DISPLAY", ":987", 1);

    // DISPLAY had to be set after PrivateMenus was built, as its constructor clears it; its
    // destructor puts the old value back. ZENTROX_INSTALL_DIR is not among the variables it saves,
    // so the test unsets that one itself.
    std::ostringstream out, err;
    EXPECT_EQ(runSetup(out, err), kExitCancelled) << "no first key-file dialog comes up: the wizard had the step";
    EXPECT_TRUE(fs::exists(ran));
    EXPECT_EQ(out.str(), "The key-file was not set up. Run \"zxpshell setup\" to carry on later.\n");
    std::uint32_t serial = 0;
    // The script made no key-file, so finding one shows that setup had attached the blank one
    // itself.
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u);
    EXPECT_EQ(Zxp_IsTokenSetup(serial), code::NotSetUp);
    ::unsetenv("ZENTROX_INSTALL_DIR");
}

} // namespace
