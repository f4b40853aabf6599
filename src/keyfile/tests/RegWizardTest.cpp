// The key-file set-up wizard driven page by page against a real token agent of the test's own: a
// newcomer's set-up, the replacement of a set-up key-file with its backup and restore, and the
// start-up refusals.
// The agent's key-file header first: Qt's keyword macros would rename one of its fields.
#include "clients/zxpapi/tests/TestAgent.h"

#include "keyfile/RegStart.h"
#include "keyfile/RegStrings.h"
#include "keyfile/RegWizard.h"

#include "clients/zxpapi/zxpapi.h"
#include "common/servicecalls/ServiceWait.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/named/NamedObjects.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace zxp::keyfile {
namespace {

using ui::ScriptedPrompts;
using ui::testing::clickControl;
using ui::testing::whenModal;
using zxpapi::testing::TestAgent;

// The fixture's clock starts here and stands still unless a test moves it, so the backup name is
// known in advance: BACKUP_05-03-2017 14-07-09_tokenstore.dat, day first.
constexpr std::time_t kMarch5th2017 = 1488722829; // 05-03-2017 14:07:09 UTC

// Opened in binary so that two key-files can be compared byte for byte as strings.
std::string contents(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

// One handled event may post another, so the queue is run five times. It does not wait for time to
// pass: work that takes longer needs a loop around this call, as before the Finish page.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// Gives -1 when no page is active, so a comparison with a page's id fails in the test instead of
// following a null pointer.
int pageId(RegWizard& w)
{
    return w.GetActivePage() ? static_cast<int>(w.GetActivePage()->resourceId()) : -1;
}

// The result says whether the Next button took the click, not whether the page changed. Callers
// check pageId() afterwards.
bool next(RegWizard& w)
{
    const bool clicked = clickControl(&w, ui::ID_WIZNEXT);
    settle();
    return clicked;
}

// The whole text travels in one key press, so the field handles it as a single insertion at the
// cursor. Nothing is cleared first, and an empty text inserts nothing.
void typeInto(QWidget* edit, const QString& text)
{
    edit->setFocus();
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &press);
    settle();
}

class RegWizardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Backup names carry local time: UTC here, whatever the machine's zone.
        if (const char* tz = std::getenv("TZ"))
            oldZone = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The agent comes up before the token library is initialised, and the set-up object is
        // made last, when both are there for it to use.
        agent.start({});
        ASSERT_EQ(Zxp_Initialise(), 0);
        setup = std::make_unique<KeyFileSetup>(seams());
    }
    void TearDown() override
    {
        // The reverse of SetUp: the set-up object goes first, so that nothing it does on the way
        // out can meet a library already closed. The zone is put back last, and tzset() makes the
        // C library read it again.
        setup.reset();
        Zxp_Uninitialise();
        if (oldZone)
            ::setenv("TZ", oldZone->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    // The set-up's outside world, answered from the fixture. The lambdas read the members when
    // they are called, so a test can change a flag, the clock or onPause after the set-up object
    // was made. They hold `this`, so that object must not outlive the fixture.
    SetupSeams seams()
    {
        SetupSeams s;
        s.waitForServiceStart = [this] { return serviceStarts; };
        s.isServiceRunning = [this] { return serviceRuns; };
        s.bindUser = [] { return 1; };
        s.runKeyFileBackup = [this] { ++backups; };
        // Nothing sleeps here: the length is recorded and the test goes on. It is recorded before
        // onPause runs, so the first pause passes 1, the second 2.
        s.pause = [this](std::chrono::milliseconds d) {
            pauses.push_back(d);
            if (onPause)
                onPause(pauses.size());
        };
        s.now = [this] { return clock; };
        return s;
    }

    // The password page: both fields typed the same, as a user types them.
    static void typePasswords(RegWizard& w, const QString& first, const QString& second)
    {
        // The two texts may differ, as the mismatch cases need. Neither field is emptied first, so
        // a test that types more than once must clear them itself.
        typeInto(w.GetActivePage()->item(ctl::Password), first);
        typeInto(w.GetActivePage()->item(ctl::Confirm), second);
    }

    TestAgent agent; // first: its environment outlives everything else
    ScriptedPrompts prompts;
    // Held by pointer so that it can be made once the agent runs and be destroyed in TearDown
    // before the library is closed.
    std::unique_ptr<KeyFileSetup> setup;
    // For the two service flags 1 is yes and 0 is no; backups counts the starts of the backup
    // program.
    int serviceStarts = 1, serviceRuns = 1, backups = 0;
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void(std::size_t)> onPause; // runs in the n-th pause, as another program would
    std::time_t clock = kMarch5th2017;
    // Empty when TZ was not set at all, which TearDown must tell apart from a TZ set to an empty
    // text: the first is unset again, the second written back.
    std::optional<std::string> oldZone;
};

TEST_F(RegWizardTest, ANewcomerSetsUpAKeyFileAndLogsInWithTheSamePassword)
{
    ASSERT_TRUE(setup->findKeyFileToken()) << "a blank key-file is made for a newcomer";
    EXPECT_FALSE(setup->existingKeyFile());
    const std::uint32_t serial = setup->serial();
    EXPECT_NE(serial & 0x80000000u, 0u);

    // Arranged before runRegWizard, which does not return until the wizard ends. The steps below
    // run inside its modal loop, and the checks on the finished token follow after it.
    whenModal([&](QWidget* modal) {
        auto& w = *static_cast<RegWizard*>(modal);
        settle();
        EXPECT_EQ(pageId(w), page::Welcome);
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_NEXT);
        ASSERT_TRUE(next(w));

        // Name: empty offers nothing; 16 characters at most.
        ASSERT_EQ(pageId(w), page::Name);
        auto* name = w.GetActivePage()->control<QLineEdit>(ctl::NameEdit);
        EXPECT_EQ(name->text(), QStringLiteral("My Key-File"));
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_NEXT) << "no Back on the name page";
        name->clear();
        settle();
        EXPECT_EQ(w.wizardButtons(), 0u);
        // Seventeen characters arrive at once, and the X is the one dropped. The field counts
        // characters, so Ω is one here, while the token's record counts it as two bytes; the name
        // read back at the end is therefore shorter than the one accepted here.
        typeInto(name, QStringLiteral("Ωmega key-file 1X"));
        EXPECT_EQ(name->text(), QStringLiteral("Ωmega key-file 1")) << "a 17th character cannot be typed";
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_NEXT);
        ASSERT_TRUE(next(w));

        // Password: both fields equal, and the policy met, before Next.
        ASSERT_EQ(pageId(w), page::Password);
        // The mismatching texts are both nine characters long and differ only in the last, Đ
        // against D, so comparing lengths or beginnings would not be enough to pass. The equal
        // pair must stay last: the wizard goes on with what it leaves in the fields, and the login
        // at the end uses that password.
        struct Case
        {
            const char* what;
            QString first, second;
            std::uint32_t buttons;
        } cases[] = {
            {"nothing typed", {}, {}, ui::PSWIZB_BACK},
            {"differ after the first character", QStringLiteral("Ωmega-é Đ"), QStringLiteral("Ωmega-é D"),
             ui::PSWIZB_BACK},
            {"the first empty", {}, QStringLiteral("Ωmega-é Đ"), ui::PSWIZB_BACK},
            {"equal", QStringLiteral("Ωmega-é Đ"), QStringLiteral("Ωmega-é Đ"), ui::PSWIZB_BACK | ui::PSWIZB_NEXT},
        };
        for (const Case& c : cases) {
            // Empties what the case before left. The longest text is nine characters and the
            // cursor stands at its end, so twenty backspaces are more than enough; in an empty
            // field they do nothing.
            for (int id : {ctl::Password, ctl::Confirm})
                for (int i = 0; i < 20; ++i)
                    QTest::keyClick(w.GetActivePage()->item(id), Qt::Key_Backspace);
            typePasswords(w, c.first, c.second);
            EXPECT_EQ(w.wizardButtons(), c.buttons) << c.what;
        }
        EXPECT_TRUE(w.GetActivePage()->isItemShown(ctl::AutoLogon)) << "this machine allows automatic login";
        EXPECT_FALSE(w.GetActivePage()->isChecked(ctl::AutoLogon)) << "and it starts unticked";
        // Ticked here so that the automatic login checked at the end of the test has been asked
        // for.
        ASSERT_TRUE(clickControl(w.GetActivePage(), ctl::AutoLogon));
        ASSERT_TRUE(next(w));

        // PEK: ticking makes a code that must be typed again.
        ASSERT_EQ(pageId(w), page::Pek);
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
        ASSERT_TRUE(clickControl(w.GetActivePage(), ctl::PekCheck));
        settle();
        const QString code = w.GetActivePage()->itemText(ctl::PekCode);
        EXPECT_EQ(code.size(), 40);
        for (QChar c : code)
            EXPECT_TRUE(c >= QLatin1Char('A') && c <= QLatin1Char('Z')) << code.toStdString();
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK);
        w.GetActivePage()->setItemText(ctl::PekAgain, code);
        settle();
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
        // The re-entered text still holds the old code, so a new one breaks the match and Next
        // must go away again.
        ASSERT_TRUE(clickControl(w.GetActivePage(), ctl::PekGenerate));
        settle();
        EXPECT_NE(w.GetActivePage()->itemText(ctl::PekCode), code) << "Generate makes a new code";
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK);
        // From here on the set-up runs without a personal code, although one had been made and
        // re-entered. The code left on the page must not hold the user back.
        ASSERT_TRUE(clickControl(w.GetActivePage(), ctl::PekCheck));
        settle();
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT) << "clearing the box allows Next at once";
        ASSERT_TRUE(next(w));

        // Default key: turning it off greys the list and the name.
        ASSERT_EQ(pageId(w), page::DefaultKey);
        ui::PropertyPage* keyPage = w.GetActivePage();
        EXPECT_TRUE(keyPage->isChecked(ctl::KeyCheck));
        EXPECT_EQ(keyPage->itemText(ctl::KeyName), QStringLiteral("My Key"));
        // Clicked off and then on again, so the page is left as it opened and the default key read
        // back after the wizard is really made.
        ASSERT_TRUE(clickControl(keyPage, ctl::KeyCheck));
        EXPECT_FALSE(keyPage->isItemEnabled(ctl::KeyAlgorithm));
        EXPECT_FALSE(keyPage->isItemEnabled(ctl::KeyName));
        ASSERT_TRUE(clickControl(keyPage, ctl::KeyCheck));
        EXPECT_TRUE(keyPage->isItemEnabled(ctl::KeyAlgorithm));
        ASSERT_TRUE(next(w));

        // The key-file is configured between the default key page and Finish, which can take
        // longer than one settle(). The bound of 200 rounds turns a set-up that never ends into a
        // failed check instead of a hang.
        for (int i = 0; i < 200 && pageId(w) != page::Finish; ++i)
            settle();
        ASSERT_EQ(pageId(w), page::Finish);
        EXPECT_EQ(w.GetActivePage()->itemText(ctl::FinishTitle), QStringLiteral("Success"));
        EXPECT_FALSE(w.isItemEnabled(ui::IDCANCEL));
        // Ends the modal loop; the button's id becomes the result of runRegWizard below.
        ASSERT_TRUE(clickControl(&w, ui::ID_WIZFINISH));
    });
    EXPECT_EQ(runRegWizard(*setup), ui::ID_WIZFINISH);
    EXPECT_EQ(backups, 1) << "the backup program starts after a completed set-up";
    EXPECT_TRUE(prompts.shown().empty());

    // Zero means the token is set up. A blank key-file gives another value, which the replacement
    // tests rely on.
    ASSERT_EQ(Zxp_IsTokenSetup(serial), 0u);
    // Room for 16 characters and the closing zero.
    char16_t name[17] = {};
    // In UTF-8 the Ω takes 2 bytes and "mega key-file " 14, which fills the 16 exactly. The 1 that
    // follows would be the 17th byte, so the name comes back ending in a space.
    ASSERT_EQ(Zxp_GetTokenNameW(serial, name, 17), 0u);
    // The record carries 16 bytes of UTF-8: the 16th character no longer fits after the two-byte Ω,
    // and the name is cut before it, never through it.
    EXPECT_EQ(std::u16string(name), u"Ωmega key-file ");
    const std::u16string password = u"Ωmega-é Đ";
    // The length is given in UTF-16 units without a closing zero: nine for this password.
    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u)
        << "the login takes the password the wizard set";
    std::uint8_t slot = 0;
    ASSERT_EQ(Zxp_GetDefaultEncryptionKey(serial, &slot), 0u);
    char16_t keyName[17] = {};
    std::uint32_t algorithm = 0;
    ASSERT_EQ(Zxp_GetEncryptionKeyInformationForSlotW(serial, slot, keyName, 17, nullptr, &algorithm, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(std::u16string(keyName), u"My Key");
    EXPECT_EQ(algorithm, 3u) << "AES";
    EXPECT_TRUE(ZxpFEApi_AutoLogin_IsEnabled(nullptr, nullptr)) << "automatic login was asked for";
}

// Calls configure() directly, without a wizard, and spoils one thing at a time. Losing the
// key-file itself ends the run with a code. A default key or an automatic login that fails is
// reported, but the result stays 0 and the set-up counts as completed.
TEST_F(RegWizardTest, AConfigurationFailureStopsAtTheKeyFileButNotAtTheDefaultKeyOrAutomaticLogin)
{
    using Box = std::pair<std::uint32_t, std::uint32_t>;
    // The progress lines of a run in which no key fails. They are the same with and without a
    // default key; a key that cannot be made adds KeyFailed before Complete.
    const std::vector<std::uint32_t> allLines = {regstr::Configuring, regstr::GeneratingPair, regstr::Complete};
    struct Case
    {
        const char* what;
        // Runs after the token was found and the state filled in, so it changes a set-up that
        // would otherwise succeed.
        std::function<void(WizardState&)> arrange;
        bool fails; // the configuration returns a code and its box shows it
        std::vector<std::uint32_t> lines;
        std::vector<Box> boxes; // when it does not fail
        bool defaultKey, autoLogin;
    } cases[] = {
        {"the key-file is gone before it is configured",
         [](WizardState&) { ASSERT_EQ(Zxp_DisableKeyFileTokenW(nullptr), 0u); },
         true,
         {regstr::Configuring},
         {},
         false,
         false},
        {"the default key cannot be made",
         [](WizardState& s) { s.defaultKeyAlgorithm = 77; },
         false,
         {regstr::Configuring, regstr::GeneratingPair, regstr::KeyFailed, regstr::Complete},
         {},
         false,
         false},
        {"no default key asked for",
         [](WizardState& s) { s.generateDefaultKey = false; },
         false,
         allLines,
         {},
         false,
         false},
        {"automatic login cannot be stored (no crypt core for its record)",
         [](WizardState& s) {
             s.autoLogonRequested = true;
             platform::RegistryKey k;
             ASSERT_EQ(
                 k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl", win::KEY_ALL_ACCESS),
                 win::ERROR_SUCCESS);
             ASSERT_EQ(k.writeDword(u"AppCompatFlags", 1), win::ERROR_SUCCESS);
         },
         false,
         allLines,
         {{regstr::AutoLogonFailed, 0}},
         true,
         false},
        {"a default key and automatic login",
         [](WizardState& s) { s.autoLogonRequested = true; },
         false,
         allLines,
         {},
         true,
         true},
    };
    for (const Case& c : cases) {
        TestAgent caseAgent; // a fresh machine and key-file for each
        caseAgent.start({});
        // Declared after caseAgent and so destroyed before it, while the environment it works in
        // still stands.
        KeyFileSetup caseSetup(seams());
        ASSERT_TRUE(caseSetup.findKeyFileToken()) << c.what;
        WizardState state;
        // The 17 bytes not listed are zero. No password lies behind this digest, and none is
        // needed, since the test never logs in by typing one.
        const std::array<std::uint8_t, 20> digest{1, 2, 3};
        state.passwordDigest = SecureBuffer(digest.data(), digest.size());
        state.keyFileName = u"Case";
        state.defaultKeyName = u"Key";
        state.generateDefaultKey = true;
        c.arrange(state);
        std::vector<std::uint32_t> lines;
        std::vector<Box> boxes;
        // Both reports are collected instead of shown: progress lines by their string id, boxes by
        // string id and error code. Comparing whole lists also checks the order and that nothing
        // extra was said.
        const std::uint32_t result = caseSetup.configure(
            state, [&](std::uint32_t id) { lines.push_back(id); },
            [&](std::uint32_t id, std::uint32_t code) { boxes.emplace_back(id, code); });
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(state.configurationCompleted, !c.fails) << c.what;
        // The box must carry the same code that configure() returned. The rest of the checks are
        // skipped, because there is no set-up token left to ask about.
        if (c.fails) {
            EXPECT_NE(result, 0u) << c.what;
            EXPECT_EQ(boxes, std::vector<Box>{Box(regstr::ConfigureFailed, result)}) << c.what;
            continue;
        }
        EXPECT_EQ(result, 0u) << c.what;
        EXPECT_EQ(boxes, c.boxes) << c.what;
        EXPECT_EQ(Zxp_IsTokenSetup(caseSetup.serial()), 0u) << c.what;
        std::uint8_t slot = 0;
        // The call returns 0 when the token has a default key, so the comparison turns its result
        // into yes or no.
        EXPECT_EQ(Zxp_GetDefaultEncryptionKey(caseSetup.serial(), &slot) == 0, c.defaultKey) << c.what;
        EXPECT_EQ(ZxpFEApi_AutoLogin_IsEnabled(nullptr, nullptr) != FALSE, c.autoLogin) << c.what;
    }
}

TEST_F(RegWizardTest, AKeyPairThatCannotBeMadeIsSaidAndLeavesAutomaticLoginOff)
{
    ASSERT_TRUE(setup->findKeyFileToken());
    WizardState state;
    const std::array<std::uint8_t, 20> digest{4, 5, 6};
    state.passwordDigest = SecureBuffer(digest.data(), digest.size());
    state.keyFileName = u"Pairless";
    state.defaultKeyName = u"Key";
    state.generateDefaultKey = true;
    state.autoLogonRequested = true;
    std::vector<std::uint32_t> lines;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> boxes;
    const std::uint32_t result = setup->configure(
        state,
        [&](std::uint32_t id) {
            // configure() calls this in the middle of its work, so the logout falls between the
            // announcement of the pair and its making, a moment no arrangement made beforehand
            // could hit.
            lines.push_back(id);
            // The token is logged off just before its pair is made: the pair cannot be made.
            if (id == regstr::GeneratingPair) {
                ASSERT_EQ(Zxp_Logout(setup->serial()), 0u);
            }
        },
        [&](std::uint32_t id, std::uint32_t code) { boxes.emplace_back(id, code); });
    // Unlike a key-file that cannot be configured, this returns an error and still counts as
    // completed: the run goes on to its last line. The default key fails as well, but that shows
    // as a line and not as a second box.
    EXPECT_NE(result, 0u);
    ASSERT_EQ(boxes.size(), 1u) << "the pair's failure only";
    EXPECT_EQ(boxes[0], std::make_pair(regstr::PairFailed, result));
    EXPECT_EQ(lines, (std::vector<std::uint32_t>{regstr::Configuring, regstr::GeneratingPair, regstr::KeyFailed,
                                                 regstr::Complete}));
    EXPECT_TRUE(state.configurationCompleted) << "the key-file itself is set up";
    EXPECT_EQ(Zxp_IsTokenSetup(setup->serial()), 0u);
    EXPECT_FALSE(ZxpFEApi_AutoLogin_IsEnabled(nullptr, nullptr)) << "no automatic login without a pair";
}

TEST_F(RegWizardTest, AKeyFileThatCannotBeConfiguredEndsOnTheSetupErrorPage)
{
    ASSERT_TRUE(setup->findKeyFileToken());
    // Queued now because the box opens while the wizard is moving on to Finish, when the test has
    // no chance to answer it.
    prompts.answer(ui::IDOK); // the configuration's own box
    RegWizard w(*setup);
    // Shown without a modal loop, so the test body itself can click through the pages and remove
    // the key-file between two of them.
    w.Create();
    settle();
    ASSERT_TRUE(next(w));
    ASSERT_EQ(pageId(w), page::Name);
    // The name page opens with a name already filled in, so Next works without typing.
    ASSERT_TRUE(next(w));
    ASSERT_EQ(pageId(w), page::Password);
    typePasswords(w, QStringLiteral("set-up password"), QStringLiteral("set-up password"));
    ASSERT_TRUE(next(w));
    ASSERT_EQ(pageId(w), page::Pek);
    ASSERT_TRUE(next(w));
    ASSERT_EQ(pageId(w), page::DefaultKey);
    // The key-file goes away before the set-up reaches it.
    ASSERT_EQ(Zxp_DisableKeyFileTokenW(nullptr), 0u);
    ASSERT_TRUE(next(w));
    for (int i = 0; i < 200 && pageId(w) != page::Finish; ++i)
        settle();
    ASSERT_EQ(pageId(w), page::Finish);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.startsWith(QStringLiteral("Error configuring key-file : 0x")))
        << prompts.shown()[0].text.toStdString();
    EXPECT_EQ(w.GetActivePage()->itemText(ctl::FinishTitle), QStringLiteral("Setup Error"));
    const QString body = w.GetActivePage()->itemText(ctl::FinishText);
    EXPECT_TRUE(body.startsWith(QStringLiteral("Your key-file could not be set up due to the following error\n")))
        << body.toStdString();
    // The fixed sentence alone would satisfy the check on the beginning; the body must be longer
    // than that, so a description of the error has to follow.
    EXPECT_GT(body.size(), QStringLiteral("Your key-file could not be set up due to the following error\n").size())
        << "the error's own words follow";
    EXPECT_FALSE(w.isItemEnabled(ui::IDCANCEL));
    ASSERT_TRUE(clickControl(&w, ui::ID_WIZFINISH));
    EXPECT_EQ(backups, 0) << "nothing to back up";
}

// Starts from a machine that already has a set-up key-file. Next on the Welcome page then asks for
// that key-file's password before anything is replaced.
class Replacement : public RegWizardTest
{
protected:
    void SetUp() override
    {
        // The base makes the agent and the set-up object first. Only then can the key-file be
        // installed, its token enabled and found by the set-up.
        RegWizardTest::SetUp();
        old = agent.installKeyFile(u"old password");
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        ASSERT_TRUE(setup->findKeyFileToken());
        ASSERT_TRUE(setup->existingKeyFile());
        // Read last, after the token was attached, so these are the bytes the wizard finds and
        // must be able to bring back.
        oldBytes = contents(agent.keyFilePath());
    }

    // Welcome → Next, answering the password box with `password`.
    void proveAndMove(RegWizard& w, const QString& password)
    {
        // Arranged before the click, because next() does not come back until the password box is
        // closed. The click's result is not passed on: a wrong password leads to a page too, and
        // callers check which one.
        whenModal([&](QWidget* box) {
            auto* dialog = dynamic_cast<ui::Dialog*>(box);
            ASSERT_TRUE(dialog);
            EXPECT_FALSE(dialog->isItemEnabled(ui::IDOK)) << "OK waits for a password";
            dialog->setItemText(ctl::AuthPassword, password);
            clickControl(box, ui::IDOK);
        });
        next(w);
    }

    // The key-file and its backups share this folder, so a count of one entry means that the
    // key-file is there alone.
    fs::path folder() const { return agent.keyFilePath().parent_path(); }

    std::uint32_t old = 0;
    std::string oldBytes;
};

TEST_F(Replacement, AWrongPasswordMovesNothing)
{
    RegWizard w(*setup);
    w.Create();
    settle();
    proveAndMove(w, QStringLiteral("wrong password"));
    ASSERT_EQ(pageId(w), page::Finish);
    EXPECT_EQ(w.GetActivePage()->itemText(ctl::FinishTitle), QStringLiteral("Not authorised"));
    EXPECT_EQ(contents(agent.keyFilePath()), oldBytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1) << "no backup made";
}

TEST_F(Replacement, TheOldKeyFileIsBackedUpAndComesBackOnCancel)
{
    {
        // The inner block destroys the wizard before the key-file is looked at again, so the
        // checks after it see what is left once the wizard is gone.
        RegWizard w(*setup);
        w.Create();
        settle();
        proveAndMove(w, QStringLiteral("old password"));
        ASSERT_EQ(pageId(w), page::Name);
        const fs::path backup = folder() / "BACKUP_05-03-2017 14-07-09_tokenstore.dat";
        EXPECT_EQ(contents(backup), oldBytes);
        EXPECT_NE(contents(agent.keyFilePath()), oldBytes) << "a blank key-file takes its place";
        EXPECT_NE(Zxp_IsTokenSetup(setup->serial()), 0u);
        EXPECT_EQ(pauses.size(), 2u) << "the token settles after it is detached and attached";

        // The answer is queued before the click, since the question is asked while the click is
        // being handled.
        prompts.answer(ui::IDYES);
        ASSERT_TRUE(clickControl(&w, ui::IDCANCEL));
        settle();
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text, QStringLiteral("Are you sure you want to exit?"));
    }
    EXPECT_EQ(contents(agent.keyFilePath()), oldBytes) << "the old key-file is back";
    // The backup is gone as well: the old key-file goes back to its place and leaves no second
    // copy behind.
    EXPECT_FALSE(fs::exists(folder() / "BACKUP_05-03-2017 14-07-09_tokenstore.dat"));
    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u) << "and the token is attached again";
    EXPECT_EQ(serial, old);
    EXPECT_EQ(Zxp_IsTokenSetup(old), 0u);
}

TEST_F(Replacement, ARetryAfterAFailedMoveTakesTheNewTime)
{
    // The first name is taken (the same second once before): the move fails and is retried.
    std::ofstream(folder() / "BACKUP_05-03-2017 14-07-09_tokenstore.dat") << "earlier";
    // Runs when the box about the failed move appears. The clock goes one second on before OK is
    // given, so the retry finds the free name ending in 14-07-10. This works only while the name
    // is made afresh for each attempt.
    prompts.answerWith([this](const ui::Prompt& p) {
        EXPECT_TRUE(p.text.startsWith(QStringLiteral("Your existing key-file could not be deleted.")));
        ++clock;
        return ui::PromptAnswer{ui::IDOK, {}};
    });
    RegWizard w(*setup);
    w.Create();
    settle();
    proveAndMove(w, QStringLiteral("old password"));
    ASSERT_EQ(pageId(w), page::Name);
    EXPECT_EQ(contents(folder() / "BACKUP_05-03-2017 14-07-09_tokenstore.dat"), "earlier") << "never replaced";
    EXPECT_EQ(contents(folder() / "BACKUP_05-03-2017 14-07-10_tokenstore.dat"), oldBytes);
}

TEST_F(Replacement, WithoutThePathOfTheKeyFileNothingIsMoved)
{
    // A recorded key-file place longer than the token library hands out: its path cannot be had.
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software", win::KEY_ALL_ACCESS),
              win::ERROR_SUCCESS);
    // 5016 characters in all: the slash, 5000 letters and the 15 of "/tokenstore.dat". The value
    // is written after the fixture found the token, so the key-file stays attached and just its
    // path cannot be had. Being plain ASCII, the text can be widened character by character.
    const std::string tooLong = "/" + std::string(5000, 'k') + "/tokenstore.dat";
    ASSERT_EQ(k.writeString(u"PathToTokenStore", std::u16string(tooLong.begin(), tooLong.end())), win::ERROR_SUCCESS);
    prompts.answer(ui::IDOK);
    RegWizard w(*setup);
    w.Create();
    settle();
    proveAndMove(w, QStringLiteral("old password"));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, QStringLiteral("Failed to get path to key-file, replacement can not continue."));
    EXPECT_EQ(prompts.shown()[0].icon(), ui::MB_ICONERROR);
    ASSERT_EQ(pageId(w), page::Finish);
    EXPECT_EQ(w.GetActivePage()->itemText(ctl::FinishText),
              QStringLiteral("The existing key-file could not be updated."));
    EXPECT_EQ(contents(agent.keyFilePath()), oldBytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1) << "no backup made";
    // The path is asked for before the token is touched, so a failure there leaves nothing to
    // undo.
    EXPECT_TRUE(pauses.empty()) << "the token was never detached";
}

TEST_F(Replacement, WhenNoBlankKeyFileCanTakeTheOldOnesPlaceTheOldOneComesBack)
{
    // While the token settles after the move, another set-up key-file appears in the old one's place:
    // the blank cannot be made there, and the token cannot be left on a key-file the wizard did not make.
    const fs::path elsewhere = agent.env().root() / "elsewhere";
    // A complete key-file with another name and password, made in a separate folder so that the
    // one in use is not disturbed. Its bytes are what later turns up in the old one's place.
    zxpapi::testing::installKeyFileIn(elsewhere, u"Intruder", u"other password");
    const std::string intruder = contents(elsewhere / "Zenkey" / "Zentrox+" / "tokenstore.dat");
    ASSERT_NE(intruder, oldBytes);
    // The set-up object already exists, but its pause looks onPause up at call time. By the second
    // pause the old key-file lies under its backup name, so this write cannot damage it; at an
    // earlier moment it would overwrite the very bytes the test expects back.
    onPause = [&](std::size_t n) {
        if (n == 2)
            std::ofstream(agent.keyFilePath(), std::ios::binary) << intruder;
    };
    RegWizard w(*setup);
    w.Create();
    settle();
    proveAndMove(w, QStringLiteral("old password"));
    EXPECT_TRUE(prompts.shown().empty()) << "no box of its own";
    ASSERT_EQ(pageId(w), page::Finish);
    EXPECT_EQ(w.GetActivePage()->itemText(ctl::FinishText),
              QStringLiteral("The existing key-file could not be updated."));
    // The old bytes must replace the intruder's, not merely survive in the backup.
    EXPECT_EQ(contents(agent.keyFilePath()), oldBytes) << "the old key-file is back in its place";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1) << "no backup left";
    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u) << "the token is attached again";
    EXPECT_EQ(serial, old);
}

TEST_F(Replacement, GivingUpTheMoveLeavesTheOldKeyFileAttached)
{
    // Takes the name the backup would get, so the move fails as in the retry test, but here the
    // user gives up. This file stays, so the folder's entries are not counted at the end.
    std::ofstream(folder() / "BACKUP_05-03-2017 14-07-09_tokenstore.dat") << "earlier";
    prompts.answer(ui::IDCANCEL);
    RegWizard w(*setup);
    w.Create();
    settle();
    proveAndMove(w, QStringLiteral("old password"));
    ASSERT_EQ(pageId(w), page::Finish);
    EXPECT_EQ(w.GetActivePage()->itemText(ctl::FinishText),
              QStringLiteral("The existing key-file could not be updated."));
    std::uint32_t serial = 0;
    EXPECT_EQ(Zxp_FindFirstToken(&serial), 0u) << "the token is not left detached";
    EXPECT_EQ(contents(agent.keyFilePath()), oldBytes);
}

class StartUp : public RegWizardTest
{
protected:
    // Without a value the key is still created, which gives the case of a key that is there but
    // lacks the entry. An entry written earlier is not removed, so a case that needs it absent
    // must start on a fresh machine.
    void machineValue(std::u16string_view key, std::u16string_view name, std::optional<std::uint32_t> value)
    {
        platform::RegistryKey k;
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, key, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
        if (value) {
            ASSERT_EQ(k.writeDword(name, *value), win::ERROR_SUCCESS);
        }
    }
};

TEST_F(StartUp, RefusalsSayWhy)
{
    constexpr std::u16string_view kToken = u"System\\CurrentControlSet\\Services\\VZXPToken\\Parameters";
    constexpr std::u16string_view kPolicy = u"Software\\Zentrox\\Client\\Policy";
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        QString text;
    } cases[] = {
        {"service did not start", [this] { serviceStarts = 0; },
         QStringLiteral("Timeout waiting for Zentrox+ Service to start\n\n") +
             QString::fromStdU16String(common::serviceStartAdvice())},
        {"key without KFOptions", [&] { machineValue(kToken, u"KFOptions", std::nullopt); },
         QStringLiteral("Key-file use has been disabled by the administrator")},
        {"KFOptions bit 0 clear", [&] { machineValue(kToken, u"KFOptions", 2); },
         QStringLiteral("Key-file use has been disabled by the administrator")},
        {"switched off in the settings",
         [&] {
             // Bit 0 is set, so the administrator's switch lets the start through and the refusal
             // can come only from the user's own setting. The value 2 in the case before shows
             // that this bit counts, not whether the number is zero.
             machineValue(kToken, u"KFOptions", 1);
             platform::RegistryKey k;
             ASSERT_EQ(
                 k.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\System\\Settings", win::KEY_ALL_ACCESS),
                 win::ERROR_SUCCESS);
             ASSERT_EQ(k.writeDword(u"dwFlagsEx", 0x10), win::ERROR_SUCCESS);
         },
         QStringLiteral("Key-file has been disabled in the Zentrox+ Settings program")},
        {"policy without its own text",
         [&] {
             machineValue(kPolicy, u"PolicyConfigOptions", 4); // policy holds for administrators too
             machineValue(kPolicy, u"PolicyConfig1", kPolicyNoKeyFileSetup);
         },
         QString::fromStdU16String(setupRefusalText())},
        {"service not running", [this] { serviceRuns = 0; },
         QStringLiteral("Zentrox+ Service is not running\n\n") +
             QString::fromStdU16String(common::serviceStartAdvice())},
    };
    for (const Case& c : cases) {
        TestAgent caseAgent; // a machine of its own for each refusal
        // The flags and the recorded prompts belong to the fixture and outlast a case. Without
        // this reset a service stopped in the first case would refuse all later ones, and the
        // count of one prompt would include earlier boxes.
        serviceStarts = serviceRuns = 1;
        prompts.clear();
        c.arrange();
        // A refused start returns 0, where a finished wizard returns ID_WIZFINISH.
        EXPECT_EQ(runRegProgram(seams()), 0) << c.what;
        ASSERT_EQ(prompts.shown().size(), 1u) << c.what;
        EXPECT_EQ(prompts.shown()[0].text, c.text) << c.what;
        EXPECT_EQ(prompts.shown()[0].icon(), ui::MB_ICONERROR) << c.what;
    }
    // The policy case above takes its expected text from this same function, so it would accept
    // any wording. The words themselves are fixed here.
    EXPECT_EQ(QString::fromStdU16String(setupRefusalText()),
              QStringLiteral("Policy on this machine prevents the Key-File Setup Wizard from running. Please contact "
                             "your administrator."))
        << "no text of the administrator's: the built-in one, never an empty box";
}

TEST_F(StartUp, ASecondStartFlashesTheFirstAndEnds)
{
    platform::NamedMutex first;
    // Created and owned here under the name the program uses for its single instance, so the start
    // below takes itself for the second one.
    ASSERT_EQ(first.create(kInstanceMutex, true), win::ERROR_SUCCESS);
    ASSERT_TRUE(setup->findKeyFileToken());
    // The first instance's window, shown without a modal loop so that the second start can run in
    // the same test.
    RegWizard w(*setup);
    w.Create();
    settle();
    EXPECT_EQ(runRegProgram(seams()), 0);
    // The request may reach the window only after the second start has returned, so events are run
    // for up to 400 rounds of 5 ms, about two seconds. The loop ends at the first request.
    for (int i = 0; i < 400 && w.flashRequests() == 0; ++i) {
        settle();
        QTest::qWait(5);
    }
    EXPECT_EQ(w.flashRequests(), 1);
    EXPECT_TRUE(prompts.shown().empty()) << "the second start shows nothing of its own";
}

} // namespace
} // namespace zxp::keyfile
