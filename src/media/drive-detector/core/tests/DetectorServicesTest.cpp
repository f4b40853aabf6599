// The detector's process-wide services: policy word, remembered answers, diagnostic log, service
// wait, token search and the program version record.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DiagnosticLog.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "media/drive-detector/core/ServiceSession.h"
#include "media/drive-detector/core/VersionRecord.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

namespace code = codes::detector;

// Binary mode keeps the byte-order mark and the CR LF pairs exactly as written, which the
// byte-exact comparisons rely on.
std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Puts the low byte first and a zero high byte after it, so "A" becomes 41 00. This holds only for
// ASCII input.
std::string utf16le(std::string_view ascii)
{
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Builds fake policy sources. An empty token stands for nobody logged in, and an empty licence for
// a key file that can't be read. The filter fake writes its word even when it returns an error, so
// a test can tell whether the caller ignores that word on failure.
PolicySources sources(std::optional<std::uint32_t> token, std::optional<std::uint32_t> licence,
                      std::uint32_t filterResult, std::uint32_t filterWord)
{
    PolicySources s;
    s.loggedInToken = [token] { return token; };
    s.licenceWord = [licence](std::uint32_t) { return licence; };
    s.filterWord = [filterResult, filterWord](std::uint32_t& word) {
        word = filterWord;
        return filterResult;
    };
    return s;
}

TEST(RemovableMediaPolicy, FromTheKeyFileOrTheFilter)
{
    // Mode 2 in bits 17-20, bit 23, limit 2 in bits 27-30.
    const std::uint32_t licence = (2u << 17) | (1u << 23) | (2u << 27);
    // The licence word decides here, as the filter would have answered 0. Mode 2 lands in the low
    // bits and bit 23 becomes 0x80, which gives 0x82; the limit is kept apart from the policy
    // word.
    EXPECT_EQ(ReadRemovableMediaPolicy(false, sources(7, licence, 0, 0)), 0u);
    EXPECT_EQ(RemovableMediaPolicyWord(), 0x82u);
    EXPECT_EQ(RoamAttemptLimit(), 2);
    // The word is 0x82, so the mode comparison must leave the 0x80 flag out, while the next call
    // tests that flag alone.
    EXPECT_TRUE(IsRemovableMediaMode(2));
    EXPECT_TRUE(TestRemovableMediaPolicy(0x80));
    // Bits 17-20 give 5, and bits 25 and 26 together give 0x50. The low 17 bits are all set to
    // show that they add nothing.
    EXPECT_EQ(policyFromLicenceWord((1u << 26) | (1u << 25) | (5u << 17) | 0x1FFFF), 0x55u);

    // Logged out: the filter's word, the limit kept.
    EXPECT_EQ(ReadRemovableMediaPolicy(false, sources(std::nullopt, licence, 0, 2)), 0u);
    EXPECT_EQ(RemovableMediaPolicyWord(), 2u);
    EXPECT_EQ(RoamAttemptLimit(), 2);
    // Forced to the filter even with a token.
    EXPECT_EQ(ReadRemovableMediaPolicy(true, sources(7, licence, 0, 0x13)), 0u);
    EXPECT_EQ(RemovableMediaPolicyWord(), 0x13u);
    // A filter that fails blocks.
    EXPECT_EQ(ReadRemovableMediaPolicy(false, sources(std::nullopt, licence, code::FilterNotOpen, 0)),
              code::FilterNotOpen);
    EXPECT_EQ(RemovableMediaPolicyWord(), 1u);

    // Even with the word set to exactly 6, asking for mode 6 is answered with no.
    SetRemovableMediaPolicyWord(0x06);
    EXPECT_FALSE(IsRemovableMediaMode(6));
}

TEST(RemovableMediaPolicy, AnUnreadableKeyFilePolicyLiftsNothing)
{
    // Starts from a nonzero limit so that the drop to 0 shows. This differs from the logged-out
    // case, where the earlier limit stays.
    SetRoamAttemptLimit(5);
    EXPECT_EQ(ReadRemovableMediaPolicy(false, sources(7, std::nullopt, 0, 2)), 0u);
    EXPECT_EQ(RemovableMediaPolicyWord(), 2u);
    EXPECT_EQ(RoamAttemptLimit(), 0);
    // With neither source readable, the filter's error is returned unchanged and the fallback
    // policy takes effect.
    EXPECT_EQ(ReadRemovableMediaPolicy(false, sources(7, std::nullopt, 0x20000005, 0)), 0x20000005u);
    EXPECT_EQ(RemovableMediaPolicyWord(), policy::Fallback);
}

TEST(DetectorSettings, ValuesAndRememberedAnswers)
{
    zxp::testing::ScopedTestEnvironment env;
    // A value that was never written reads as the caller's default, or 0 if none is given. Once
    // written, the stored value wins.
    EXPECT_EQ(ReadSetting(kHideIsExit), 0u);
    EXPECT_EQ(ReadSetting(kHideIsExit, 7), 7u);
    ASSERT_EQ(WriteSetting(kHideIsExit, 1), 0);
    EXPECT_EQ(ReadSetting(kHideIsExit), 1u);

    // Resetting with nothing remembered succeeds quietly.
    EXPECT_TRUE(ResetAskSettings());
    const std::u16string name = AskDriveName(u"STICK", u"Acme", u"Flash", 0x1234ABCD);
    // The parts are joined with "&" and the serial is written as eight uppercase hex digits.
    EXPECT_EQ(name, u"STICK&Acme&Flash&1234ABCD");
    // A question without a remembered answer reads as 1. Storing 0 changes that until the reset
    // forgets the answer.
    EXPECT_EQ(GetAskSetting(u"AskEncrypt", name), 1u);
    ASSERT_EQ(SetAskSetting(u"AskEncrypt", 0, name), 0);
    EXPECT_EQ(GetAskSetting(u"AskEncrypt", name), 0u);
    EXPECT_TRUE(ResetAskSettings());
    EXPECT_EQ(GetAskSetting(u"AskEncrypt", name), 1u);
}

TEST(DetectorSettings, AskNamesFromMediaTextsCannotReachOtherKeys)
{
    // Backslash, slash, space, tab and the control character each turn into one underscore. Dots
    // may stay, since no separator is left to make a path out of them.
    const std::u16string name = AskDriveName(u"..\\..\\Run me", u"A/B", u"x\ty\x01", 1);
    EXPECT_EQ(name, u".._.._Run_me&A_B&x_y_&00000001");
    EXPECT_EQ(name.find_first_of(u"\\/ "), std::u16string::npos);
    // Long texts are cut, but the serial stays, so two media stay apart.
    const std::u16string longLabel(300, u'L');
    const std::u16string a = AskDriveName(longLabel, u"V", u"P", 1);
    const std::u16string b = AskDriveName(longLabel, u"V", u"P", 2);
    // The "&" and eight serial digits take the last 9 of 255 characters, so the texts share the
    // first 246 and the serial begins at index 246.
    EXPECT_EQ(a.size(), 255u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(246), u"&00000001");

    zxp::testing::ScopedTestEnvironment env;
    ASSERT_EQ(SetAskSetting(u"Ask", 0, a), 0);
    EXPECT_EQ(GetAskSetting(u"Ask", a), 0u);
    EXPECT_EQ(GetAskSetting(u"Ask", b), 1u);
}

TEST(DiagnosticLog, ByteExactLinesWithDepthAndCut)
{
    zxp::testing::ScopedTestEnvironment env;
    const auto path = env.root() / "rdd.log";
    // No log file is set yet, so this line must not turn up later; the expected text begins with
    // "A".
    DiagPrint(u"dropped while off");
    SetDiagLogFile(path);
    DiagPrint(u"A");
    {
        // A scope deepens the indent for as long as it lives. "B" is printed under one scope and
        // "C" under two, and both end at the closing brace, which brings the depth back to 0.
        DiagScope scope;
        DiagPrintf(u"B %d", 2);
        DiagScope inner;
        DiagPrint(u"C");
    }
    // Of 1500 characters 1023 are kept, and the line end is still added after the cut.
    DiagPrint(std::u16string(1500, u'x'));
    std::string want = "\xFF\xFE" + utf16le("A\r\n\tB 2\r\n\t\tC\r\n") + utf16le(std::string(1023, 'x') + "\r\n");
    EXPECT_EQ(readAll(path), want);
    EXPECT_EQ(DiagDepth(), 0);

    // An empty file gets its mark; a file with content gets none; a new run appends.
    const auto empty = env.root() / "empty.log";
    std::ofstream(empty).close();
    SetDiagLogFile(empty);
    DiagPrint(u"x");
    // A second line shows that the mark is written once per file, not once per line.
    DiagPrint(u"y");
    EXPECT_EQ(readAll(empty), "\xFF\xFE" + utf16le("x\r\ny\r\n"));

    // A link in the log's place is never followed.
    const auto link = env.root() / "link.log";
    // The link points to a file that doesn't exist. Following it on open would create that file,
    // so its absence afterwards proves the link was refused.
    std::filesystem::create_symlink(env.root() / "target", link);
    SetDiagLogFile(link);
    DiagPrint(u"z");
    EXPECT_FALSE(std::filesystem::exists(env.root() / "target"));
    // The log file is a process-wide setting, so it is cleared here to keep later tests from
    // writing to this one's path.
    SetDiagLogFile({});
}

TEST(DiagnosticLog, ConcurrentThreadsWriteWholeLinesAtTheirOwnDepth)
{
    zxp::testing::ScopedTestEnvironment env;
    const auto path = env.root() / "threads.log";
    SetDiagLogFile(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([t] {
            // Thread t goes t % 3 levels deep and prints its own letter, so the letter alone tells
            // how many tabs a line must have. The depth has to be kept per thread for this to
            // hold.
            for (int d = 0; d < t % 3; ++d)
                DiagEnter();
            for (int i = 0; i < 50; ++i)
                DiagPrint(std::u16string(40, static_cast<char16_t>(u'a' + t)));
            for (int d = 0; d < t % 3; ++d)
                DiagLeave();
        });
    for (auto& th : threads)
        th.join();
    SetDiagLogFile({});
    const std::string bytes = readAll(path);
    ASSERT_GE(bytes.size(), 2u);
    std::u16string text;
    // Skips the two-byte mark and joins each byte pair, low byte first. The casts to unsigned keep
    // bytes above 0x7F from being sign-extended.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    int lines = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(u"\r\n", start);
        ASSERT_NE(end, std::u16string::npos);
        std::u16string_view line(text.data() + start, end - start);
        std::size_t tabs = 0;
        while (tabs < line.size() && line[tabs] == u'\t')
            ++tabs;
        const std::u16string_view body = line.substr(tabs);
        ASSERT_EQ(body.size(), 40u);
        // The letter leads back to the thread: "e" is t = 4, so one tab is expected. Interleaved
        // writes would show up as a wrong length, mixed letters or a wrong tab count.
        const int t = body[0] - u'a';
        EXPECT_EQ(body, std::u16string(40, body[0]));
        EXPECT_EQ(tabs, static_cast<std::size_t>(t % 3));
        ++lines;
        start = end + 2;
    }
    // 800 lines in all: whole lines are not enough, none may be lost either.
    EXPECT_EQ(lines, 16 * 50);
}

TEST(DetectorSettings, MissingKeyOfADeletionGoesToTheLogNotTheConsole)
{
    zxp::testing::ScopedTestEnvironment env;
    const auto path = env.root() / "keys.log";
    SetDiagLogFile(path);
    ::testing::internal::CaptureStdout();
    // A key that is already missing counts as a successful deletion.
    EXPECT_TRUE(DeleteKeyTree(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Nothing\\Here"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    SetDiagLogFile({});
    EXPECT_EQ(readAll(path), "\xFF\xFE" + utf16le("Key not found.\r\n"));
}

// A service with a simulated clock. Sleeping just records the duration and moves the time forward,
// so a wait of minutes finishes at once and its polling steps can be checked.
struct FakeService
{
    std::uint64_t now = 0;
    std::vector<std::uint32_t> sleeps;
    std::function<std::uint32_t(std::uint64_t now, std::uint32_t& state, std::uint32_t& hint)> answer;

    // The returned functions capture this object by pointer, so it must stay alive and in place
    // while they are used.
    ServiceWaitSeams seams()
    {
        ServiceWaitSeams s;
        s.query = [this](std::uint32_t& state, std::uint32_t& hint) { return answer(now, state, hint); };
        s.nowMs = [this] { return now; };
        s.sleepMs = [this](std::uint32_t ms) {
            sleeps.push_back(ms);
            now += ms;
        };
        return s;
    }
};

TEST(ServiceWait, PollsByTheHintAndGivesUpAfterThreeMinutes)
{
    FakeService svc;
    // The state stays pending for good. The hint of 500 ms is raised to a one-second sleep, and
    // the wait ends at the first poll past the limit, hence the margin of 1000 ms below.
    svc.answer = [](std::uint64_t, std::uint32_t& state, std::uint32_t& hint) {
        state = 2;
        hint = 500;
        return 0u;
    };
    EXPECT_EQ(WaitForServiceRunning(svc.seams()), code::ServiceStartTimedOut);
    ASSERT_FALSE(svc.sleeps.empty());
    EXPECT_TRUE(std::all_of(svc.sleeps.begin(), svc.sleeps.end(), [](std::uint32_t ms) { return ms == 1000; }));
    EXPECT_GT(svc.now, kServiceWaitLimitMs);
    EXPECT_LE(svc.now, kServiceWaitLimitMs + 1000);

    // A long hint is capped at ten seconds; the service comes up meanwhile.
    FakeService later;
    // Polls at 0, 10,000 and 20,000 ms find the service not running, and the one at 30,000 ms
    // finds it up. That makes three sleeps.
    later.answer = [](std::uint64_t now, std::uint32_t& state, std::uint32_t& hint) {
        state = now >= 25'000 ? 4 : 1;
        hint = 900'000;
        return 0u;
    };
    EXPECT_EQ(WaitForServiceRunning(later.seams()), 0u);
    EXPECT_EQ(later.sleeps, (std::vector<std::uint32_t>{10000, 10000, 10000}));

    // These states end the wait on the first query without a sleep. State 4 is success, the others
    // each have their own code, and 9 stands for a value outside the known ones.
    const struct
    {
        std::uint32_t state, result;
    } states[] = {{4, 0},
                  {3, code::ServiceStopping},
                  {5, code::ServiceContinuing},
                  {6, code::ServicePausing},
                  {7, code::ServicePaused},
                  {9, code::ServiceStateUnexpected}};
    for (const auto& s : states) {
        FakeService once;
        once.answer = [&](std::uint64_t, std::uint32_t& state, std::uint32_t& hint) {
            state = s.state;
            hint = 0;
            return 0u;
        };
        EXPECT_EQ(WaitForServiceRunning(once.seams()), s.result) << s.state;
        EXPECT_TRUE(once.sleeps.empty());
    }
    FakeService broken;
    // A nonzero query result ends the wait, and state and hint are left unwritten here.
    broken.answer = [](std::uint64_t, std::uint32_t&, std::uint32_t&) { return 1u; };
    EXPECT_EQ(WaitForServiceRunning(broken.seams()), code::ServiceStatusUnreadable);
}

TEST(TokenSearch, FirstLoggedInTokenOrTheFirstToken)
{
    std::vector<std::uint32_t> tokens;
    std::set<std::uint32_t> loggedIn;
    // The fakes capture the two containers by reference, so changing them between searches changes
    // what the same calls report.
    TokenCalls calls;
    calls.findFirst = [&](std::uint32_t& serial) {
        if (tokens.empty())
            return 1u;
        serial = tokens[0];
        return 0u;
    };
    // Takes the current serial and replaces it with the next one. At the end of the list, or for
    // an unknown serial, it fails and leaves the serial alone.
    calls.findNext = [&](std::uint32_t& serial) {
        const auto it = std::find(tokens.begin(), tokens.end(), serial);
        if (it == tokens.end() || it + 1 == tokens.end())
            return 1u;
        serial = *(it + 1);
        return 0u;
    };
    calls.isLoggedIn = [&](std::uint32_t serial) { return loggedIn.count(serial) != 0 ? 0u : 1u; };
    std::uint32_t serial = 99;
    bool found = true;
    // With no token at all the search returns false and the serial keeps its starting value of 99.
    EXPECT_FALSE(FindLoggedInToken(serial, found, calls));
    EXPECT_EQ(serial, 99u);
    tokens = {11, 22};
    loggedIn = {22};
    // Token 11 comes first but isn't logged in, so the search goes on to 22.
    EXPECT_TRUE(FindLoggedInToken(serial, found, calls));
    EXPECT_EQ(serial, 22u);
    EXPECT_TRUE(found);
    loggedIn.clear();
    // The return value says that a token exists, and the flag says whether it is logged in. With
    // no login the first token is still reported.
    EXPECT_TRUE(FindLoggedInToken(serial, found, calls));
    EXPECT_EQ(serial, 11u);
    EXPECT_FALSE(found);
}

TEST(VersionRecord, FoundAnywhereAndComparedWhole)
{
    zxp::testing::ScopedTestEnvironment env;
    // Writes filler, then optionally a 20-byte record: a 12-byte tag with two closing zeros and
    // four 16-bit numbers, low byte first, so 700 is stored as BC 02. The filler repeats the tag's
    // first letter, which gives the scanner many false starts.
    const auto write = [&](const std::string& name, std::size_t offset, bool withRecord) {
        std::string bytes(offset, 'Z');
        if (withRecord) {
            bytes.append("ZXPVERSION\0\0", 12);
            for (std::uint16_t v : {3, 10, 700, 2}) {
                bytes.push_back(static_cast<char>(v & 0xFF));
                bytes.push_back(static_cast<char>(v >> 8));
            }
        }
        bytes.append(100, 'q');
        std::ofstream(env.root() / name, std::ios::binary) << bytes;
        return env.root() / name;
    };
    // At the start, and straddling the scanner's 1 MiB pieces.
    for (std::size_t offset : {std::size_t{0}, std::size_t{(1u << 20) - 13}, std::size_t{(1u << 20) - 3}}) {
        // At 13 bytes before the boundary the tag fits but the major number is split across it. At
        // 3 bytes before, only "ZXP" lies in the first piece.
        FileVersion v;
        ASSERT_TRUE(GetFileVersion(write("p", offset, true), v)) << offset;
        EXPECT_EQ(v.major, 3);
        EXPECT_EQ(v.minor, 10);
        EXPECT_EQ(v.build, 700);
        EXPECT_EQ(v.revision, 2);
    }
    FileVersion none;
    EXPECT_FALSE(GetFileVersion(write("q", 5000, false), none));
    // Past the first 64 MiB nothing is looked for.
    {
        // The inner block closes the stream, so the record is in the file before it is searched.
        // Seeking first places the record's first byte exactly at the scan limit.
        std::ofstream far(env.root() / "far", std::ios::binary);
        far.seekp(static_cast<std::streamoff>(kMaxVersionScan));
        far.write("ZXPVERSION\0\0\1\0\2\0\3\0\4\0", 20);
    }
    EXPECT_FALSE(GetFileVersion(env.root() / "far", none));
    EXPECT_FALSE(GetFileVersion(env.root() / "missing", none));
    // A later build of an older minor is still older.
    EXPECT_LT((FileVersion{3, 9, 9999, 9}.value()), (FileVersion{3, 10, 0, 0}.value()));
    // The largest 16-bit revision must not carry over into the build number when the parts are
    // compared as one value.
    EXPECT_LT((FileVersion{3, 10, 1, 65535}.value()), (FileVersion{3, 10, 2, 0}.value()));
}

} // namespace
} // namespace zxp::rdd
