// The tool's commands without a display over a fake host and machine: which states and answers
// refuse them (with which words, and before which call), and what they ask of the machine when
// nothing stands in the way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "disk/standalone/ui/CommandLine.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/tests/SdeFakes.h"

namespace zxp::sde {
namespace {

using fakes::FakeHost;
using fakes::Machine;
using fakes::Users;

// The pre-check verdict for which the refusal table expects wording with "RAID" in it; the other
// verdict used there, 0xC0010030, is expected to bring text 156 instead.
constexpr std::uint32_t kRaidVerdict = 0xC0010029;

// Builds a drive with the flags set that let it be chosen. The selector is a single bit, so the
// selectors of several drives on one disk can be joined into a mask: 1 and 2 give 3.
VolumeSnapshot drive(std::uint32_t letter, std::uint32_t bit)
{
    VolumeSnapshot v;
    v.letterIndex = letter;
    v.selector = bit;
    v.encryptable = true;
    v.hasPartition = true;
    v.length = 1 << 20;
    return v;
}

// The disk a run starts with: number 0 with two encryptable drives, selectors 1 and 2. A refusal
// case spoils one field of it, so the refusal can be put down to that field.
DiskSnapshot systemDisk()
{
    DiskSnapshot d;
    d.number = 0;
    d.style = 0;
    d.supported = true;
    d.partitionEntries = 2;
    d.displayName = "Disk model 0";
    d.volumes = {drive(2, 1), drive(3, 2)};
    return d;
}

// One command's run: its standard output and error caught in memory.
struct CommandRun
{
    FakeHost host;
    Machine machine;
    Users users;
    // A copy per run, so a case that marks the disk dynamic or clears its drives does not change
    // the next case.
    std::vector<DiskSnapshot> disks{systemDisk()};
    // Returned by the disk lister beside the list; 0 stands for success.
    std::uint32_t disksResult = 0;
    // Handed out from the front, one per question. With one user the first line serves as the
    // administrator password and the second as that user's password.
    std::deque<std::string> lines{"Adm1n-pass", "alice-pass"};
    std::string out;
    std::string err;

    // Runs one command over the fakes and keeps its exit code and both streams. A second call on
    // the same run replaces out and err, while the machine's log and the remaining input lines
    // carry over.
    int command(const std::function<int(CommandMachine&, const SecretReader&)>& run)
    {
        char* outText = nullptr;
        char* errText = nullptr;
        std::size_t outSize = 0;
        std::size_t errSize = 0;
        // The stream writes into a growing heap buffer. The pointer and the size passed here are
        // not dependable until the stream is flushed or closed.
        std::FILE* outFile = ::open_memstream(&outText, &outSize);
        std::FILE* errFile = ::open_memstream(&errText, &errSize);
        CommandMachine machineOf{host,
                                 machine,
                                 users,
                                 [this](std::vector<DiskSnapshot>& found) {
                                     // The list is filled even when disksResult is an error, so
                                     // the case with unreadable disks shows that the command goes
                                     // by the result and not by the list.
                                     found = disks;
                                     return disksResult;
                                 },
                                 outFile,
                                 errFile};
        // Takes the place of the terminal: the prompt is ignored, and an empty queue reads as the
        // end of input by returning false.
        const SecretReader read = [this](const char*, SecureBuffer& line, std::size_t most) {
            if (lines.empty())
                return false;
            // Passes on at most one character more than the limit, so an overlong line can still
            // be told from one that just fits: with a limit of 64, a line of 70 characters arrives
            // as 65.
            const std::string next = lines.front().substr(0, most + 1);
            lines.pop_front();
            line = SecureBuffer(next.data(), next.size());
            return true;
        };
        const int code = run(machineOf, read);
        // Closing brings the buffers and sizes up to date, so both files are closed before the
        // text is copied. The buffers then belong to the caller, hence the free calls after the
        // copies.
        std::fclose(outFile);
        std::fclose(errFile);
        out.assign(outText, outSize);
        err.assign(errText, errSize);
        std::free(outText);
        std::free(errText);
        return code;
    }
    int safeStart()
    {
        return command([](CommandMachine& m, const SecretReader&) { return runSafeStartCommand(m); });
    }
    // By default asks for disk 0 without a mask and with the one user alice, which matches the two
    // lines in the queue.
    int encrypt(EncryptCommand what = {0, std::nullopt, {"alice"}})
    {
        // Capturing by reference is enough because the command has finished by the time this call
        // returns.
        return command(
            [&what](CommandMachine& m, const SecretReader& read) { return runEncryptCommand(m, what, read); });
    }
    bool asked(const std::string& prefix) { return machine.logged(prefix); }
};

// A case starts from a fresh run with nothing in the way and changes at most one thing. The log is
// compared as a whole, so an extra call, a missing one or a changed order fails the test.
TEST(SdeCommands, SafeStartMakesThePagesCallsOnlyWhereTheToolOffersIt)
{
    struct Case
    {
        const char* what;
        // A plain function pointer accepts lambdas without captures, so a case cannot carry state
        // into another.
        void (*set)(CommandRun&);
        int code;
        std::string said; // in standard error on a refusal, else in standard output
        // The full log in order; an empty list means the command ended before its first logged
        // call on the machine.
        std::vector<std::string> calls;
    };
    // The order is general check, Safe Start, language, and a failure cuts off what follows it. A
    // Safe Start that has already passed also makes no calls, yet ends with 0 and writes to
    // standard output.
    const Case cases[] = {
        {"nothing in the way",
         [](CommandRun&) {},
         0,
         "Safe Start is active. Restart the machine",
         {"general", "safestart", "language"}},
        {"Safe Start awaits its restart",
         [](CommandRun& r) { r.host.safeStart = 1; },
         1,
         sdeText(195).toStdString(),
         {}},
        {"Safe Start passed already",
         [](CommandRun& r) { r.host.safeStart = 2; },
         0,
         "Safe Start has already passed",
         {}},
        {"a disk is encrypted", [](CommandRun& r) { r.host.uninstall = 0xC0010001; }, 1, "already in use", {}},
        {"another instance", [](CommandRun& r) { r.host.instanceFree = false; }, 1, sdeText(228).toStdString(), {}},
        {"a managed workstation",
         [](CommandRun& r) { r.host.enterprise = true; },
         1,
         "an enterprise server manages",
         {}},
        {"no service", [](CommandRun& r) { r.host.service = false; }, 1, sdeText(232).toStdString(), {}},
        {"an incompatible product",
         [](CommandRun& r) { r.machine.generalFlags = 1; },
         1,
         sdeText(139).toStdString(),
         {"general"}},
        {"the check fails",
         [](CommandRun& r) { r.machine.generalResult = 0xC0010002; },
         1,
         "(0xC0010002)",
         {"general"}},
        {"Safe Start cannot be enabled",
         [](CommandRun& r) { r.machine.safeStartResult = 0xC0010002; },
         1,
         sdeText(270).toStdString(),
         {"general", "safestart"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandRun run;
        c.set(run);
        EXPECT_EQ(run.safeStart(), c.code) << run.out << run.err;
        EXPECT_NE((c.code == 0 ? run.out : run.err).find(c.said), std::string::npos) << run.out << run.err;
        EXPECT_EQ(run.machine.log, c.calls);
    }
}

// Each case spoils one condition of a run that could otherwise start. How far the checks got is
// left open; what counts is the exit code, the wording and that neither the disk nor the users
// were touched.
TEST(SdeCommands, EncryptRefusesWhereTheWizardWouldBeforeItStarts)
{
    struct Case
    {
        const char* what;
        void (*set)(CommandRun&);
        std::string said;
    };
    // Of the four Safe Start states used in these tests, 0, 1 and 3 are refused with different
    // words, and 2 lets the run go on.
    const Case cases[] = {
        {"on battery", [](CommandRun& r) { r.machine.power = platform::PowerSource::Battery; },
         "not running on mains power"},
        {"a RAID array", [](CommandRun& r) { r.machine.verdict = kRaidVerdict; }, "RAID"},
        {"a pre-check verdict", [](CommandRun& r) { r.machine.verdict = 0xC0010030; }, sdeText(156).toStdString()},
        {"a failed pre-check", [](CommandRun& r) { r.machine.preCheckResult = 0xC0010002; },
         sdeText(159).toStdString()},
        {"an incompatible product", [](CommandRun& r) { r.machine.generalFlags = 4; }, sdeText(145).toStdString()},
        {"Safe Start never ran", [](CommandRun& r) { r.host.safeStart = 0; }, "Safe Start has not passed"},
        {"Safe Start awaits its restart", [](CommandRun& r) { r.host.safeStart = 1; }, sdeText(195).toStdString()},
        {"Safe Start failed", [](CommandRun& r) { r.host.safeStart = 3; },
         "pre-boot checks of the last Safe Start failed"},
        {"a dynamic disk", [](CommandRun& r) { r.disks[0].dynamic = true; }, "is a Dynamic Disk"},
        {"the disks unreadable", [](CommandRun& r) { r.disksResult = 0xC0010002; }, sdeText(157).toStdString()},
        {"a disk without drives", [](CommandRun& r) { r.disks[0].volumes.clear(); }, "disk 0 has nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandRun run;
        // Set before the case's own change, so the three Safe Start cases can overwrite it.
        // Without it the other cases could be refused over Safe Start and prove nothing about
        // their own condition.
        run.host.safeStart = 2;
        c.set(run);
        EXPECT_EQ(run.encrypt(), 1) << run.out << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_FALSE(run.asked("encrypt")) << run.out;
        EXPECT_FALSE(run.asked("add")) << run.out;
    }
}

TEST(SdeCommands, EncryptRunsTheWizardsStartOnTheSelection)
{
    CommandRun run;
    run.host.safeStart = 2;
    // One administrator password, then one password per user in the order in which the users are
    // named.
    run.lines = {"Adm1n-pass", "alice-pass", "bob-pass"};
    ASSERT_EQ(run.encrypt({0, std::nullopt, {"alice", "bob"}}), 0) << run.err;
    // No mask: the disk whole, as its whole-disk row is offered.
    EXPECT_TRUE(run.asked("precheck 0 FFFFFFFF 1"));
    // A missing mask becomes FFFFFFFF, with all 32 bits set. The number after it is 0 for the
    // whole disk and 1 for the single drive below; in the pre-check entry above, the whole disk
    // has 1.
    EXPECT_TRUE(run.asked("encrypt 0 FFFFFFFF 0 Adm1n-pass"));
    // The administrator password goes along with each added user, after the user's own.
    EXPECT_TRUE(run.asked("add alice alice-pass Adm1n-pass"));
    EXPECT_TRUE(run.asked("add bob bob-pass Adm1n-pass"));
    EXPECT_TRUE(run.asked("progress"));
    for (const int line : {215, 216, 218, 222})
        EXPECT_NE(run.out.find(sdeText(line).toStdString() + "\n"), std::string::npos) << line << run.out;
    EXPECT_EQ(run.err, "");

    // A named drive, and a user the service refuses: the rest goes on, the run says so and fails.
    CommandRun partly;
    partly.host.uninstall = 0xC0010001; // a disk is encrypted already: Safe Start is behind it
    partly.machine.refuseUser = "alice";
    // Mask 0x2 is the selector of the second drive. The disk's encryption is still started, but
    // the refused user turns the exit code into 1.
    EXPECT_EQ(partly.encrypt({0, 0x2, {"alice"}}), 1);
    EXPECT_TRUE(partly.asked("encrypt 0 00000002 1 Adm1n-pass"));
    EXPECT_NE(partly.err.find(sdeText(175).arg("alice").toStdString()), std::string::npos) << partly.err;
    EXPECT_NE(partly.err.find("0xC0010050"), std::string::npos) << partly.err;
}

TEST(SdeCommands, EncryptArgumentsAreReadAsTheUsageSays)
{
    // The vector parameter gives the braced word lists a type and keeps the words in being during
    // the call.
    const auto parse = [](std::vector<std::string_view> words, std::string& error) {
        return parseEncryptArguments(words, error);
    };
    std::string error;
    // Options may follow the disk number in mixed order, and a repeated user option adds to the
    // list in the order given. The mask may be hexadecimal: 0x0C is 12, the bits 4 and 8.
    const std::optional<EncryptCommand> full =
        parse({"3", "--user", "alice", "--partitions", "0x0C", "--user", "bob"}, error);
    ASSERT_TRUE(full) << error;
    EXPECT_EQ(full->disk, 3u);
    EXPECT_EQ(full->mask, 0xCu);
    EXPECT_EQ(full->users, (std::vector<std::string>{"alice", "bob"}));
    const std::optional<EncryptCommand> plain = parse({"0", "--user", "alice"}, error);
    ASSERT_TRUE(plain) << error;
    // No mask and a mask of 0 are different things: the first means the whole disk, the second is
    // refused below.
    EXPECT_FALSE(plain->mask);

    // The limits are 32 bits wide: 4294967296 is 2 to the power of 32, one too many for a disk
    // number, and 0x1FFFFFFFF needs 33 bits. The disk number comes first and in decimal, a number
    // must not have trailing characters, and at least one user is required.
    const std::vector<std::vector<std::string_view>> refused = {
        {},
        {"--user", "alice"},
        {"-1", "--user", "alice"},
        {"0x1", "--user", "alice"},
        {"4294967296", "--user", "alice"},
        {"0", "1", "--user", "alice"},
        {"0"},
        {"0", "--user"},
        {"0", "--partitions", "0", "--user", "alice"},
        {"0", "--partitions", "0x1FFFFFFFF", "--user", "alice"},
        {"0", "--partitions", "2x", "--user", "alice"},
        {"0", "--force", "--user", "alice"},
    };
    for (const auto& words : refused) {
        // A fresh string for each list, so a message left by an earlier refusal cannot pass for
        // this one's.
        std::string why;
        EXPECT_FALSE(parse(words, why)) << words.size();
        EXPECT_NE(why, "");
    }
}

} // namespace
} // namespace zxp::sde
