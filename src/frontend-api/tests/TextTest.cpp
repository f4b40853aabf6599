// Log lines, passphrase scores and error texts: the texts the library writes and shows.
#include "FeApiTestSupport.h"

#include "base/Version.h"

#include "frontend-api/ErrorText.h"
#include "frontend-api/Library.h"
#include "frontend-api/LogFile.h"
#include "frontend-api/Passphrase.h"
#include "frontend-api/Resources.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"
#include "ui/PromptScript.h"

#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace zxp::feapi::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Hands out a path whose parent folder exists while the entry itself does not, so a test sees just
// what it writes.
fs::path scratch(const char* name)
{
    const fs::path p = platform::placePath(platform::Place::UserState) / name;
    fs::create_directories(p.parent_path());
    fs::remove(p);
    return p;
}

TEST(LogText, WideFormatting)
{
    struct Case
    {
        std::u16string got, expected;
    };
    const char16_t wide[] = u"w\u00e9";
    // %s takes 16-bit text, while %S and %hs take narrow text, here UTF-8: the bytes c3 a9 become
    // one character. A star reads its number from the arguments, so %*d with 4 and 1 gives three
    // spaces and a 1. A null text prints as "(null)", and a lone or unknown % is copied as it
    // stands.
    const Case cases[] = {
        {formatWide(u"%d|%5d|%-4d|%05u", -3, 42, 7, 9u), u"-3|   42|7   |00009"},
        {formatWide(u"0x%08X %x %lld %I64u", 0xC01C0002u, 255u, -5ll, 18446744073709551615ull),
         u"0xC01C0002 ff -5 18446744073709551615"},
        {formatWide(u"[%s] [%S] [%hs] [%.2s] [%4s]", wide, "n\xc3\xa9", "h", u"abc", u"z"),
         u"[w\u00e9] [n\u00e9] [h] [ab] [   z]"},
        {formatWide(u"%c%c %%", u'x', 0x263A), u"x\u263A %"},
        {formatWide(u"%*d|%.*s", 4, 1, 1, u"xy"), u"   1|x"},
        {formatWide(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {formatWide(u"trailing %"), u"trailing %"},
        {formatWide(u"%q stays"), u"%q stays"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST(LogText, LinesEndInCrLfAndAreCut)
{
    const fs::path log = scratch("logs/a.log");
    const std::u16string path = platform::toUtf16Lossy(log.string());
    ASSERT_NE(ZxpFEApi_Log(path.c_str(), u"a\nb"), 0);
    ASSERT_NE(ZxpFEApi_Log(path.c_str(), u"a\r\nb%d", 1), 0);
    // Each \n becomes \r\n whether or not a \r precedes it, so the second text ends up with two.
    // Nothing is added between calls either: the second text starts directly after the b.
    EXPECT_EQ(readFile(log), std::string("a\r\nba\r\r\nb1"));

    fs::remove(log);
    // Longer than a log line may be; 1023 characters remain of the 2000.
    const std::u16string longText(2000, u'x');
    ASSERT_NE(ZxpFEApi_Log(path.c_str(), u"%s", longText.c_str()), 0);
    EXPECT_EQ(readFile(log).size(), 1023u);

    // An unpaired surrogate cannot become a narrow text: nothing written, result 0.
    fs::remove(log);
    const char16_t broken[] = {u'a', 0xD800, 0};
    EXPECT_EQ(ZxpFEApi_Log(path.c_str(), u"%s", broken), 0);
    EXPECT_FALSE(fs::exists(log));
    // A file that cannot be opened loses the line but the text was fine.
    EXPECT_NE(ZxpFEApi_Log(u"/nonexistent-folder/x.log", u"line"), 0);
    // A cut never leaves half a surrogate pair behind.
    EXPECT_EQ(cutText(u"ab\U0001F600", 3), u"ab");
}

TEST(LogText, ALogInASharedFolderTakesOnlyTheCallersOwnPlainFile)
{
    // Another account prepares the shared log folder: a link to the caller's own file, a file
    // of its own, a pipe. None of them receives the caller's line.
    const fs::path dir = scratch("shared");
    fs::create_directories(dir);
    const fs::path own = dir / "own.txt";
    std::ofstream(own) << "mine";
    struct Case
    {
        const char* what;
        fs::path log;
    };
    fs::create_symlink(own, dir / "link.log");
    std::ofstream(dir / "foreign.log") << "";
    // Only root can give the file to another account. For other users that case is skipped, and
    // the size check below still holds because nothing writes to the file.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "foreign.log").c_str(), 4242, 4242), 0);
    }
    // Nobody reads from this pipe, so an ordinary open for writing would wait for ever and hang
    // the test.
    ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0666), 0);
    const Case cases[] = {
        {"link", dir / "link.log"}, {"foreign file", dir / "foreign.log"}, {"pipe", dir / "pipe.log"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!root && std::string_view(c.what) == "foreign file")
            continue; // only root can hand a file to another account
        // The result is true although the line goes nowhere: as with a file that cannot be opened,
        // only the text itself can make logging fail.
        EXPECT_TRUE(appendLogText(c.log, u"secret line"));
    }
    EXPECT_EQ(readFile(own), "mine");
    EXPECT_EQ(fs::file_size(dir / "foreign.log"), 0u);

    // A new log is the caller's alone, whatever the umask lets through.
    const mode_t old = ::umask(0);
    EXPECT_TRUE(appendLogText(dir / "new.log", u"line"));
    ::umask(old);
    EXPECT_EQ(readFile(dir / "new.log"), "line");
    EXPECT_EQ(fs::status(dir / "new.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogText, LogFolder)
{
    char16_t buffer[512] = {};
    ASSERT_EQ(ZxpFEApi_GetLogFolderLocation(buffer, 512), 0u);
    const std::u16string folder(buffer);
    // Only the end is fixed, as the beginning depends on the environment. The closing separator
    // lets the file name be appended directly.
    EXPECT_TRUE(folder.ends_with(u"/Zenkey/Zentrox+/"));
    ASSERT_EQ(ZxpFEApi_MakeLogFilePath(buffer, 512, u"x.log"), 0u);
    EXPECT_EQ(std::u16string(buffer), folder + u"x.log");
    // Four units cannot hold the path, and the call reports that; it does not return a cut folder
    // name.
    EXPECT_EQ(ZxpFEApi_GetLogFolderLocation(buffer, 4), codes::windowsFailure(win::ERROR_INSUFFICIENT_BUFFER));
}

using StartupLog = FeApiTest;

TEST_F(StartupLog, PolicyTurnsItOnWithItsOwnLines)
{
    const fs::path folder = platform::placePath(platform::Place::UserState) / "startup";
    fs::remove_all(folder);
    fs::create_directories(folder);
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"LogStartup", 1);
    setText(HKEY_LOCAL_MACHINE, reg::kPolicy, u"LogStartupLocation", platform::toUtf16Lossy(folder.string()));
    // Comes after the policy and the location are set, so that the library starts over and picks
    // them up. The second reset, once the log has been read, keeps this logging out of later
    // tests.
    Library::resetForTesting();
    startupLogf(false, u"value %08X\n", 0x1234u);
    (void)ZxpFEApi_KeepSettingsWithTokenStore();
    const std::string text = readFile(folder / "ZentroxStartup.log");
    Library::resetForTesting();
    // "hh:mm.ss " before the hyphens and the ctor line, which carries the date.
    ASSERT_GE(text.size(), 9u + 79 + 2);
    EXPECT_EQ(text.substr(2, 1), ":");
    EXPECT_EQ(text.substr(5, 1), ".");
    // The time stamp "hh:mm.ss " takes positions 0 to 8, so the hyphens begin at 9; 79 of them and
    // the line end make 81 characters.
    EXPECT_EQ(text.substr(9, 81), std::string(79, '-') + "\r\n");
    EXPECT_NE(text.find(" ctor "), std::string::npos);
    EXPECT_NE(text.find("value 00001234\r\n"), std::string::npos);
    // The policy KeepSettingsWithTokenstore was not set in this test, so the logged result is the
    // one for an absent value.
    EXPECT_NE(text.find("ZxpFEApi_KeepSettingsWithTokenStore() returning 0xC01C0002.\r\n"), std::string::npos);
}

TEST_F(StartupLog, VersionNumbersAndText)
{
    std::uint32_t version = 1, bugFix = 1, build = 1;
    // Starts as true so that the check after the call proves it was cleared.
    bool built = true;
    EXPECT_EQ(formatVersionText(built), std::u16string(kVersionString, kVersionString + std::strlen(kVersionString)))
        << "without an installation the build's own version shows";
    EXPECT_FALSE(built);
    // A missing output pointer gives NotFound as well, and the other outputs are left as they
    // were.
    EXPECT_EQ(ZxpFEApi_GetVersion(nullptr, &bugFix, &build), code::NotFound);
    EXPECT_EQ(bugFix, 1u);
    EXPECT_EQ(ZxpFEApi_GetVersion(&version, &bugFix, &build), code::NotFound);
    // The upper 16 bits are the major number and the lower 16 the minor one: 0x00040001 is 4.1,
    // and with bug fix 2 the text begins "4.1.2".
    setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallVersion", 0x00040001);
    setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallBugFix", 2);
    setText(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallDescription", u"Beta");
    EXPECT_EQ(ZxpFEApi_GetVersion(&version, &bugFix, &build), 0u);
    EXPECT_EQ(version, 0x00040001u);
    EXPECT_EQ(bugFix, 2u);
    // A missing build number reads as 0 and is left out of the text; once it is 77 the text ends
    // in ".77".
    EXPECT_EQ(build, 0u);
    bool beta = false;
    EXPECT_EQ(formatVersionText(beta), u"4.1.2 Beta");
    EXPECT_TRUE(beta);
    setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallBuild", 77);
    setText(HKEY_LOCAL_MACHINE, reg::kClient, u"InstallDescription", u"");
    EXPECT_EQ(formatVersionText(beta), u"4.1.2.77");
    EXPECT_FALSE(beta);
}

TEST(Passphrase, TargetScores)
{
    struct Case
    {
        std::uint32_t flags, strength, target, flagsOut, strengthOut;
    };
    // Strength packs the minimum length in its low half and the minimum quality in bits in its
    // high half, so (20 << 16) | 6 gives a target of 26. Each character class in 0x3C adds one
    // point. A policy asking for four classes needs at least four characters: 0x3C with strength 0
    // becomes 0x3D with length 4, and a length of 2 is raised to 4, for a target of 4 + 4 = 8.
    const Case cases[] = {
        {0x3C, 0, 4, 0x3D, 4},  {0x3D, 2, 8, 0x3D, 4},
        {0x3D, 8, 12, 0x3D, 8}, {0x03, (20u << 16) | 6, 26, 0x03, (20u << 16) | 6},
        {0x40, 8, 0, 0x40, 8},  {0x10, 0, 1, 0x11, 1},
    };
    for (const Case& c : cases) {
        std::uint32_t flags = c.flags, strength = c.strength;
        // With 0xFFFFFFFF the policy comes in through the two pointers and goes out corrected; the
        // serials used further down have it looked up.
        EXPECT_EQ(ZxpFEApi_GetTargetPassphraseScore(0xFFFFFFFF, &flags, &strength), c.target) << std::hex << c.flags;
        EXPECT_EQ(flags, c.flagsOut);
        EXPECT_EQ(strength, c.strengthOut);
    }
}

TEST(Passphrase, StrengthEstimates)
{
    struct Case
    {
        std::u16string text;
        std::uint32_t bits;
    };
    // The estimate is the length times log2 of the pool, rounded down: 3 * 4.70 gives 14. A
    // character above 0xFF adds nothing to the pool but still counts in the length, which is why
    // the last mixed text gives 2 * 4.70, rounded down to 9.
    const Case cases[] = {
        {u"abc", 14},    // floor(log2(26) * 3)
        {u"abc1", 20},   // rows 3 and 7: floor(log2(36) * 4)
        {u":", 2},       // pool 7
        {u"\u00e9", 7},  // pool 128
        {u"\u4e2d", 0},  // above 0xFF: no pool
        {u"a\u4e2d", 9}, // pool 26, length 2
        {u"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strengthEstimate(c.text), c.bits) << std::string(c.text.begin(), c.text.end());
}

TEST(Passphrase, CandidateScores)
{
    struct Case
    {
        std::u16string text;
        std::uint32_t flags, strength, score, met;
    };
    // Points are given for partial progress, while a bit in met needs the whole requirement: "abc"
    // against a length of 8 scores 3 with no bit set. Against 20 bits of quality it scores its
    // estimate of 14. "ab" meets only the lowercase class, bit 0x08.
    const Case cases[] = {
        {u"abc", 0x01, 8, 3, 0},       {u"abcdefgh", 0x01, 8, 8, 0x01},     {u"abc", 0x02, 20u << 16, 14, 0},
        {u"Ab1!", 0x3C, 0, 4, 0x3C},   {u"ab", 0x3C, 0, 1, 0x08},           {u"AB", 0x08, 0, 0, 0},
        {u"", 0x3F, 0x00100004, 0, 0}, {u"\u00e9\u00c9", 0x0C, 0, 2, 0x0C}, // letters beyond ASCII count as their case
    };
    for (const Case& c : cases) {
        std::uint32_t met = 0xFF;
        EXPECT_EQ(ZxpFEApi_CalculatePassphraseScore(c.text.c_str(), c.flags, c.strength, &met), c.score)
            << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(met, c.met);
    }
    // Far above the minimum of 8, yet the score is 0, because a text of this size is not scored at
    // all. The null pointer shows that the met flags are optional.
    const std::u16string huge(65536, u'a');
    EXPECT_EQ(ZxpFEApi_CalculatePassphraseScore(huge.c_str(), 0x01, 8, nullptr), 0u);
}

TEST(Passphrase, HintText)
{
    char16_t buffer[256] = {};
    // The first argument holds what is met and the second what is required. 0x21 asks for length
    // and symbols, and only the length is met, so the Symbols line is listed without an OK.
    ZxpFEApi_GetPassphrasePolicyHintText(0x01, 0x21, 8, buffer, 256);
    EXPECT_EQ(std::u16string(buffer), u"Minimum Length: 8\t\tOK\r\nSymbols\t\t\t\t\r\n");
    ZxpFEApi_GetPassphrasePolicyHintText(0x3F, 0x3F, (99u << 16) | 8, buffer, 256);
    const std::u16string all(buffer);
    EXPECT_TRUE(all.starts_with(u"Minimum Length: 8\t\tOK\r\nMinimum Quality: 99 bits\tOK\r\nUppercase"));
    EXPECT_TRUE(all.ends_with(u"Symbols\t\t\t\tOK\r\n"));
    // Ten units hold nine characters and the terminator. With a size of 0 not even the terminator
    // is written, which the x below shows.
    ZxpFEApi_GetPassphrasePolicyHintText(0, 0x3F, 8, buffer, 10);
    EXPECT_EQ(std::u16string(buffer), u"Minimum L");
    buffer[0] = u'x';
    ZxpFEApi_GetPassphrasePolicyHintText(0x01, 0x21, 8, buffer, 0);
    EXPECT_EQ(buffer[0], u'x');
    ZxpFEApi_GetPassphraseScoreText(0, 0, buffer, 9);
    EXPECT_EQ(std::u16string(buffer), u"Password");
}

using Passphrases = FeApiTest;

TEST_F(Passphrases, PolicyComesFromKeyFileOrMachine)
{
    tokens.tokens[7].passwordFlags = 0x01;
    tokens.tokens[7].passwordStrength = 6;
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PassphraseConfig", 0x3C);
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PassphraseStrength", 0);
    std::uint32_t flags = 0, strength = 0;
    EXPECT_EQ(ZxpFEApi_GetTargetPassphraseScore(7, &flags, &strength), 6u);
    // Serial 0 names no key-file, so the machine policy applies: 0x3C with strength 0 gives 4, as
    // in the table of target scores.
    EXPECT_EQ(ZxpFEApi_GetTargetPassphraseScore(0, &flags, &strength), 4u);
    // With option bit 0x20 the machine policy stands in only when the key-file sets none.
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfigOptions", 0x20);
    EXPECT_EQ(ZxpFEApi_GetTargetPassphraseScore(7, &flags, &strength), 6u);
    // With flags and strength both 0 the key-file sets no policy, and the machine's 4 takes over.
    tokens.tokens[7].passwordFlags = 0;
    tokens.tokens[7].passwordStrength = 0;
    EXPECT_EQ(ZxpFEApi_GetTargetPassphraseScore(7, &flags, &strength), 4u);
}

using ErrorTexts = FeApiTest;

TEST_F(ErrorTexts, ReportsCarryCaptionIconAndDetails)
{
    struct Case
    {
        std::uint32_t code, second;
        const char16_t* leading;
        std::uint32_t icon;
        QString caption;
    };
    // The icon and the caption are decided separately: 0x80FF1234 gets the warning icon under the
    // error caption. Only the code without any class bits is shown as information.
    const Case cases[] = {
        {0x20000005, 0, nullptr, ui::IDI_ERROR, "Zentrox+ Error"},
        {0xA0000005, 0, nullptr, ui::IDI_ERROR, "Zentrox+ Error"}, // bit 29 wins over the warning class
        {0x80FF1234, 0, nullptr, ui::IDI_WARNING, "Zentrox+ Error"},
        {0x00000001, 0xFFFFFFFF, nullptr, ui::IDI_INFORMATION, "Zentrox+ Information"},
    };
    for (const Case& c : cases) {
        // Catches the reports so that no window opens. Made anew for each case, so exactly one
        // report is expected each time.
        dialogs::ScriptedReports reports;
        ZxpFEApi_ZxpErr_DisplayErrorMsgs(nullptr, c.code, c.second, c.leading);
        ASSERT_EQ(reports.shown().size(), 1u);
        EXPECT_EQ(reports.shown()[0].icon, c.icon) << std::hex << c.code;
        EXPECT_EQ(reports.shown()[0].caption, c.caption);
        // Looks for a backslash followed by an n, not for a line break: such escapes in the stored
        // texts must have been turned into real breaks before display.
        for (const QString& text : {reports.shown()[0].message, reports.shown()[0].details})
            EXPECT_FALSE(text.contains("\\n")) << text.toStdString();
    }
    const ErrorText unknown = composeErrorText(0x80FF1234);
    EXPECT_EQ(unknown.message, u"Unknown Error 0x80FF1234.");
    EXPECT_EQ(unknown.details, unknown.message);

    const ErrorText windows = composeErrorText(0x20000005);
    EXPECT_EQ(windows.details.substr(0, windows.message.size()), windows.message);
    // The number shown is the plain Windows code without bit 29, hence 5 and not 0x20000005.
    // Either ending is accepted, since the details may also say who reported the error.
    EXPECT_TRUE(windows.details.ends_with(u"(Error 0x00000005)") ||
                windows.details.find(u"(Error 0x00000005 reported by") != std::u16string::npos)
        << std::string(windows.details.begin(), windows.details.end());

    char16_t buffer[8] = {};
    // Returns 0 although only seven characters and the terminator fit: a cut text is not a failure
    // here.
    EXPECT_EQ(ZxpFEApi_ZxpErr_FormatErrorMsg(0x80FF1234, buffer, 8), 0u);
    EXPECT_EQ(std::u16string(buffer), u"Unknown");

    dialogs::ScriptedReports reports;
    // The context word is placed into the opening sentence, and the second code adds the part with
    // additional information to the details.
    ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(nullptr, 0xC01C0005, 0xC01C0002, u"saving");
    ASSERT_EQ(reports.shown().size(), 1u);
    EXPECT_TRUE(reports.shown()[0].message.startsWith("An error occurred saving.\n\n"));
    EXPECT_TRUE(reports.shown()[0].details.contains("Additional Information: "));
}

} // namespace
} // namespace zxp::feapi::testing
