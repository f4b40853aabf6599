// Install files an administrator prepared, built by a Python script from key-files the token
// library made, and their installation over the user's key-file.
#include "clients/zxpapi/tests/TestAgent.h"

#include "keyfile/Introducer.h"
#include "keyfile/KeyFileInstall.h"

#include "clients/zxpapi/zxpapi.h"
#include "desktop/shell/Integration.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zxp::keyfile {
namespace {

using zxpapi::testing::TestAgent;
namespace ins = install;

// Builds install files by running a Python script over a key-file the token library made, then
// checks how such files are verified and put in the user's place. The fixture prepares two
// key-files: one moved aside as the issued file, and one left in the user's place as the old file.
// Tests compare bytes, registry values and logins against those two. Installs go through seams
// that count pauses and can make a chosen step fail. The tests of backup names, command lines and
// file association need neither Python nor the fixture.
std::vector<std::uint8_t> readBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

bool havePython()
{
    // The shell's exit status decides: importing both modules in one go gives 0 only when the
    // interpreter and the two modules are there. The redirections keep a missing Python from
    // cluttering the test output.
    return std::system("python3 -c 'import hashlib, struct' >/dev/null 2>&1") == 0;
}

// The install file the script makes from `keyFile` for `address`.
std::vector<std::uint8_t> makeInstallFile(const fs::path& keyFile, const fs::path& out, const std::string& address,
                                          const std::string& options = {})
{
    // Paths and address stand in single quotes, so spaces such as the one in "from admin.keyfile"
    // survive the shell; a single quote inside one of them would end the quoting. The options are
    // left bare so that the shell splits them into separate arguments.
    const std::string command = std::string("python3 '") + ZXP_INSTALL_FILE_SCRIPT + "' '" + keyFile.string() + "' '" +
                                out.string() + "' '" + address + "' " + options;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return the bytes. A failed script is recorded and the caller goes on with whatever was
    // written.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readBytes(out);
}

// Gives each test a running agent, an issued key-file outside the user's place, and an enabled old
// key-file inside it. Both come from the token library but have different passwords, so a login
// tells which of them is in use.
class KeyFileInstall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Checked before the agent starts, so a machine without Python skips the test instead of
        // failing it.
        if (!havePython())
            GTEST_SKIP() << "python3 with hashlib and struct is needed to build the install files";
        agent.start({});
        ASSERT_EQ(Zxp_Initialise(), 0);
        // The administrator's key-file, made by the token library, kept outside the user's place.
        agent.installKeyFile(u"new password");
        // The library makes a key-file in the user's place, so the first one has to be moved out
        // before the second is made there. What was created first therefore becomes the new
        // key-file of the tests, with "new password".
        issued = agent.env().userDir() / "issued.dat";
        fs::rename(agent.keyFilePath(), issued);
        oldSerial = agent.installKeyFile(u"old password");
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        // Taken after the token is enabled, so later comparisons are against the file as it stands
        // when a test begins.
        oldBytes = readBytes(agent.keyFilePath());
        // Counts instead of sleeping, which keeps the tests quick and lets them check how often an
        // installation waits.
        seams.pause = [this](std::chrono::milliseconds) { ++pauses; };
    }
    void TearDown() override { Zxp_Uninitialise(); }

    fs::path folder() const { return agent.keyFilePath().parent_path(); }

    void setUserValue(std::u16string_view name, std::u16string_view text)
    {
        platform::RegistryKey k;
        // ASSERT in a helper leaves the helper, not the test that called it; a failure here is
        // recorded while the test body carries on.
        ASSERT_EQ(k.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software", win::KEY_ALL_ACCESS),
                  win::ERROR_SUCCESS);
        ASSERT_EQ(k.writeString(name, text), win::ERROR_SUCCESS);
    }
    std::optional<std::u16string> userValue(std::u16string_view name)
    {
        platform::RegistryKey k;
        // A key that cannot be opened reads as a value that is not there, so callers can test for
        // both with one check.
        if (k.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software") != win::ERROR_SUCCESS)
            return std::nullopt;
        return k.readString(name);
    }

    TestAgent agent;
    fs::path issued;
    // Lets the failure test tell that the token found afterwards is the old one and not merely
    // some token.
    std::uint32_t oldSerial = 0;
    std::vector<std::uint8_t> oldBytes;
    ins::Seams seams;
    int pauses = 0;
};

TEST_F(KeyFileInstall, TheHeadOfAKeyFileTheLibraryMade)
{
    // Each case below changes one thing in a copy of this good file, so a refusal can be put down
    // to that change alone.
    const auto bytes = readBytes(issued);
    EXPECT_TRUE(isKeyFileHead(bytes));
    struct Case
    {
        const char* what;
        // Alters the copy in place. The last case clears the two low bits of byte 38 with the mask
        // 0xFC and leaves the other six, so those two bits alone make the difference.
        std::function<void(std::vector<std::uint8_t>&)> change;
    } cases[] = {
        {"111 bytes", [](auto& b) { b.resize(111); }},
        {"another magic", [](auto& b) { b[0] ^= 1; }},
        {"not set up", [](auto& b) { b[38] &= static_cast<std::uint8_t>(~0x03); }},
    };
    for (const Case& c : cases) {
        auto b = bytes;
        c.change(b);
        EXPECT_FALSE(isKeyFileHead(b)) << c.what;
    }
    auto onlySecondBit = bytes;
    // The counterpart of the "not set up" case: the second of the two low bits is enough without
    // the first.
    onlySecondBit[38] = 0x02;
    EXPECT_TRUE(isKeyFileHead(onlySecondBit));
}

TEST_F(KeyFileInstall, TheInstallFileIsCheckedWhole)
{
    // The size cases are reckoned from this: the header takes 1024 bytes, so a body of 200 bytes
    // would make a file of 1224, and the cases would claim 1225 and 1223. Both must be refused,
    // since the size field has to match the file exactly.
    const std::size_t bodySize = readBytes(issued).size();
    struct Case
    {
        const char* what;
        // The address and extra arguments the script gets; `typed` is what the user enters. They
        // differ on purpose in some cases. An address without @, or one as short as "a@b", gives
        // InvalidAddress even where it equals the one the file was made for, so its form counts
        // apart from the match.
        std::string madeFor, options;
        std::u16string typed;
        ins::Check expected;
    } cases[] = {
        {"the right address in other case", "user@example.org", "", u"User@Example.ORG", ins::Check::Ok},
        {"the right address with non-ASCII letters", "émile@example.org", "", u"ÉMILE@example.org", ins::Check::Ok},
        {"a made-up address", "user@example.org", "", u"other@example.org", ins::Check::WrongAddress},
        {"three characters with @", "a@b", "", u"a@b", ins::Check::InvalidAddress},
        {"no @", "user@example.org", "", u"user.example.org", ins::Check::InvalidAddress},
        {"the body altered by one byte", "user@example.org", "--flip-body-byte", u"user@example.org",
         ins::Check::Corrupt},
        {"a size field below the header", "user@example.org", "--size 1000", u"user@example.org", ins::Check::Corrupt},
        {"a size field past the file", "user@example.org", "--size " + std::to_string(1024 + bodySize + 1),
         u"user@example.org", ins::Check::Corrupt},
        {"a size field short of the file", "user@example.org", "--size " + std::to_string(1024 + bodySize - 1),
         u"user@example.org", ins::Check::Corrupt},
    };
    // One run of the script for every case.
    std::string jobs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path out = agent.env().userDir() / ("case" + std::to_string(i) + ".keyfile");
        jobs += (i == 0 ? "" : " ++ '") + std::string(i == 0 ? "" : out.string() + "' '" + cases[i].madeFor + "' ") +
                (i == 0 ? "" : cases[i].options);
    }
    // The jobs follow the options of case 0, so one command line writes case0.keyfile to
    // case8.keyfile. The returned bytes are not needed, as the loop below reads each file by its
    // number.
    makeInstallFile(issued, agent.env().userDir() / "case0.keyfile", cases[0].madeFor, cases[0].options + jobs);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto file = readBytes(agent.env().userDir() / ("case" + std::to_string(i) + ".keyfile"));
        EXPECT_EQ(ins::check(file, cases[i].typed), cases[i].expected) << cases[i].what;
    }
    // One byte less than the 1024-byte header, with a well-formed address, so the result comes
    // from the length.
    EXPECT_EQ(ins::check(std::vector<std::uint8_t>(1023), u"user@example.org"), ins::Check::Corrupt)
        << "shorter than a header";
}

TEST_F(KeyFileInstall, InstallingKeepsEachOldKeyFileUnderAFreeName)
{
    // Both settings belong to the old key-file: a stored automatic login and a recorded place.
    // They are set beforehand so that their absence after the installation proves they were
    // removed.
    setUserValue(u"wlcblob", u"credential");
    setUserValue(u"PathToTokenStore", agent.keyFilePath().u16string());
    const auto file = makeInstallFile(issued, agent.env().userDir() / "a.keyfile", "user@example.org");
    ASSERT_EQ(ins::check(file, u"user@example.org"), ins::Check::Ok);

    // The body is the key-file without the install header, which is why the installed file can be
    // compared byte for byte with the issued one below.
    const ins::Outcome first = ins::installBody(ins::body(file), agent.keyFilePath(), seams);
    ASSERT_TRUE(first.installed);
    EXPECT_EQ(first.backup, folder() / "tokenstore backup.dat");
    EXPECT_EQ(readBytes(folder() / "tokenstore backup.dat"), oldBytes);
    EXPECT_EQ(readBytes(agent.keyFilePath()), readBytes(issued));
    EXPECT_FALSE(userValue(u"wlcblob")) << "the old automatic login goes";
    EXPECT_FALSE(userValue(u"PathToTokenStore")) << "the default place counts again";
    // Counted before the second installation, which goes through the same seam and would raise the
    // number.
    EXPECT_EQ(pauses, 2);

    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u) << "the token is attached again";
    const std::u16string password = u"new password";
    // Shows that the library works with the new contents and not with something it kept from the
    // old file. The length is given in UTF-16 units, without a terminator.
    EXPECT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);

    // By now the key-file in place is the issued one, so this run moves that aside. The plain
    // backup name is taken by the first run, which leads to "(2)" and leaves the user's original
    // untouched.
    const ins::Outcome second = ins::installBody(ins::body(file), agent.keyFilePath(), seams);
    ASSERT_TRUE(second.installed);
    EXPECT_EQ(second.backup, folder() / "tokenstore backup (2).dat");
    EXPECT_EQ(readBytes(folder() / "tokenstore backup.dat"), oldBytes) << "the first backup is kept";
}

TEST_F(KeyFileInstall, AFailureAtAnyStepLeavesTheOldKeyFileInPlaceAndUsable)
{
    setUserValue(u"wlcblb_opt", u"1");
    const auto file = makeInstallFile(issued, agent.env().userDir() / "a.keyfile", "user@example.org");
    // The three steps run on the same folder and key-file without a new set-up in between. That
    // works because each failure has to restore the starting state, so a leftover from one step
    // also shows up in the next.
    for (const ins::Step step : {ins::Step::WriteNew, ins::Step::MoveOldAside, ins::Step::PutNewInPlace}) {
        SCOPED_TRACE(static_cast<int>(step));
        // Fails just the step under test; `step` is captured by value, so the function does not
        // depend on the loop variable.
        seams.fail = [step](ins::Step s) { return s == step; };
        const ins::Outcome outcome = ins::installBody(ins::body(file), agent.keyFilePath(), seams);
        EXPECT_FALSE(outcome.installed);
        EXPECT_EQ(readBytes(agent.keyFilePath()), oldBytes);
        EXPECT_EQ(userValue(u"wlcblb_opt"), std::optional<std::u16string>(u"1")) << "the settings as they were";
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder()))
            ++files;
        // The one file is the key-file itself. A second would be a backup that was not moved back
        // or a new file that was not cleaned up.
        EXPECT_EQ(files, 1u) << "no backup and no half-written file left";
        std::uint32_t serial = 0;
        ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u);
        EXPECT_EQ(serial, oldSerial);
        const std::u16string password = u"old password";
        EXPECT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
        // Ends the login so that the next step starts logged out, as the first one did.
        Zxp_Logout(serial);
    }

    // A body that is no key-file is never put in place.
    std::vector<std::uint8_t> notAKeyFile(200, 0x41);
    // Takes the injected failure away, so that the refusal below comes from the body and not from
    // the seam left by the last loop turn.
    seams.fail = {};
    EXPECT_FALSE(ins::installBody(notAKeyFile, agent.keyFilePath(), seams).installed);
    EXPECT_EQ(readBytes(agent.keyFilePath()), oldBytes);
}

TEST(KeyFileInstallNames, BackupNamesSkipAnythingThatIsThere)
{
    const zxp::testing::ScopedTestEnvironment env;
    const fs::path dir = env.userDir() / "names";
    fs::create_directories(dir);
    EXPECT_EQ(ins::freeBackupName(dir), dir / "tokenstore backup.dat");
    std::ofstream(dir / "tokenstore backup.dat") << "x";
    // A check that follows links would report this name as free, since its target does not exist.
    // The expected "(3)" shows that the link itself counts as taken.
    fs::create_symlink(dir / "nowhere", dir / "tokenstore backup (2).dat"); // dangling, still taken
    EXPECT_EQ(ins::freeBackupName(dir), dir / "tokenstore backup (3).dat");
}

TEST(Introducer, TheCommandLineAsTheFileManagerPassesIt)
{
    using Kind = IntroducerCommand::Kind;
    // The cases fix these rules: option letters match in either case, a path keeps its spaces and
    // quotes as passed, a bare "/open:" takes the next argument as its path, and "/u" followed by
    // "/i" registers.
    struct Case
    {
        std::vector<std::string> args;
        Kind kind;
        std::optional<std::string> open;
    } cases[] = {
        {{}, Kind::Dialog, std::nullopt},
        {{"/open:/home/a b/\"x\".keyfile"}, Kind::Dialog, "/home/a b/\"x\".keyfile"},
        {{"/open:", "/home/a b/x.keyfile"}, Kind::Dialog, "/home/a b/x.keyfile"},
        {{"/OPEN:rel.keyfile"}, Kind::Dialog, "rel.keyfile"},
        {{"/i"}, Kind::Register, std::nullopt},
        {{"/U"}, Kind::Unregister, std::nullopt},
        {{"/u", "/i"}, Kind::Register, std::nullopt},
    };
    for (const Case& c : cases) {
        const IntroducerCommand got = parseIntroducerArguments(c.args);
        EXPECT_EQ(got.kind, c.kind) << ::testing::PrintToString(c.args);
        EXPECT_EQ(got.open, c.open) << ::testing::PrintToString(c.args);
    }
}

TEST(Introducer, ARegistrationThatFailsIsShownWithTheSystemsError)
{
    // The folder is built straight from the variable, so ZENTROX_USER_DIR has to be set when the
    // test runs. Clearing it first keeps an earlier run's registration from affecting this one.
    const fs::path root = fs::path(std::getenv("ZENTROX_USER_DIR")) / "association";
    fs::remove_all(root);
    fs::create_directories(root / "config");
    const shell::IntegrationPlaces good{root / "data", root / "config"};
    // A data folder that is a file: nothing can be written beneath it.
    std::ofstream(root / "blocked") << "a file";
    const shell::IntegrationPlaces blocked{root / "blocked", root / "config"};
    const fs::path introducer = root / "bin" / "zxpkfi";
    using Kind = IntroducerCommand::Kind;
    // The cases run in order on shared folders: the first registers in the good place, and the
    // last removes that registration again.
    struct Case
    {
        const char* what;
        Kind kind;
        shell::IntegrationPlaces places;
        bool windows; // a display to show the box on
        int exitCode;
        QString says; // empty: no box
    } cases[] = {
        {"registered", Kind::Register, good, true, 0, QString()},
        {"cannot be registered", Kind::Register, blocked, true, 1,
         QStringLiteral("Error registering file extension.\nError 00000002")},
        {"cannot be registered, no display", Kind::Register, blocked, false, 1, QString()},
        {"cannot be removed", Kind::Unregister, blocked, true, 1, QString()},
        {"removed", Kind::Unregister, good, true, 0, QString()},
    };
    for (const Case& c : cases) {
        ui::ScriptedPrompts prompts;
        bool windowsAsked = false;
        const int exitCode = runAssociationCommand(
            c.kind,
            [&](std::string* error) {
                return c.kind == Kind::Register ? shell::installKeyFileAssociation(introducer, c.places, error)
                                                : shell::removeKeyFileAssociation(c.places, error);
            },
            [&] {
                // Records that a display was wanted before saying whether there is one, so the
                // case without a display still counts as asked.
                windowsAsked = true;
                return c.windows;
            });
        EXPECT_EQ(exitCode, c.exitCode) << c.what;
        if (c.says.isEmpty()) {
            EXPECT_TRUE(prompts.shown().empty()) << c.what;
            // Asked exactly when a registration fails. The case without a display is asked, gets
            // false and still ends with 1 and no box; a failed removal ends with 1 without asking.
            EXPECT_EQ(windowsAsked, c.kind == Kind::Register && c.exitCode != 0)
                << c.what << ": windows start only for a box";
            continue;
        }
        ASSERT_EQ(prompts.shown().size(), 1u) << c.what;
        EXPECT_EQ(prompts.shown()[0].text, c.says) << c.what;
        EXPECT_EQ(prompts.shown()[0].caption, QStringLiteral("Zentrox+")) << c.what;
        EXPECT_EQ(prompts.shown()[0].icon(), ui::MB_ICONERROR) << c.what;
    }
}

TEST_F(KeyFileInstall, TheIntroducerAsksBeforeItReplacesAndNamesTheBackup)
{
    // The dialog finds its target by itself, so this makes sure that it is the agent's key-file
    // before anything is replaced.
    ASSERT_EQ(IntroducerDialog::target(), agent.keyFilePath());
    const fs::path file = agent.env().userDir() / "from admin.keyfile";
    makeInstallFile(issued, file, "user@example.org");
    ui::ScriptedPrompts prompts;
    IntroducerDialog dialog(file.string(), seams);
    ASSERT_TRUE(dialog.Create());
    EXPECT_FALSE(dialog.isItemEnabled(IntroducerDialog::Install)) << "no address yet";

    // Well formed but not the address the file was made for. The user gets the same message as for
    // a malformed one.
    dialog.setItemText(IntroducerDialog::Address, QStringLiteral("someone@example.org"));
    ASSERT_TRUE(ui::testing::clickControl(&dialog, IntroducerDialog::Install));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text,
              QStringLiteral("An invalid email address was entered.  Please check and try again."));

    dialog.setItemText(IntroducerDialog::Address, QStringLiteral("USER@example.org"));
    // Answers have to be queued before the click, because the question is asked and answered while
    // the click is being handled.
    prompts.answer(ui::IDNO);
    ASSERT_TRUE(ui::testing::clickControl(&dialog, IntroducerDialog::Install));
    // The list keeps growing over the dialog's life: the refused address is entry 0 and the
    // question is entry 1.
    ASSERT_EQ(prompts.shown().size(), 2u);
    EXPECT_TRUE(prompts.shown()[1].text.contains(QString::fromStdString(agent.keyFilePath().string())));
    EXPECT_TRUE(
        prompts.shown()[1].text.contains(QString::fromStdString((folder() / "tokenstore backup.dat").string())));
    EXPECT_EQ(readBytes(agent.keyFilePath()), oldBytes) << "No keeps the key-file";
    // A dialog that has not ended has the end code -1; after Yes below it becomes IDOK.
    EXPECT_EQ(dialog.endCode(), -1) << "and the introducer stays open";

    prompts.answer(ui::IDYES);
    ASSERT_TRUE(ui::testing::clickControl(&dialog, IntroducerDialog::Install));
    EXPECT_EQ(dialog.endCode(), ui::IDOK);
    EXPECT_EQ(readBytes(agent.keyFilePath()), readBytes(issued));
    EXPECT_EQ(readBytes(folder() / "tokenstore backup.dat"), oldBytes);
}

} // namespace
} // namespace zxp::keyfile
