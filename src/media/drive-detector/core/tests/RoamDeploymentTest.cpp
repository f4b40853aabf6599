// Deploying the portable reader onto folders standing in for drives, with the filter, the
// virtual-disk library, the free space and the windows as doubles.
#include "media/drive-detector/core/RoamDeployment.h"

#include <gtest/gtest.h>

#include <fstream>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media/drive-detector/core/IniDocument.h"
#include "media/drive-detector/core/RoamConfigure.h"
#include "media/reader/app/VersionRecord.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of the statement, so the bytes are on the file
// before the next step looks at it.
void writeFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

// A stand-in reader: filler around the version record the real one embeds.
std::string readerBytes(roam::VersionNumbers version, std::size_t size, char fill = 'r')
{
    // The record goes in at half the size, offset 2048 for a 4096-byte reader, so the half behind
    // it must be large enough to hold the record.
    std::string bytes(size, fill);
    const auto record = roam::MakeVersionRecord(version);
    std::copy(record.begin(), record.end(), bytes.begin() + static_cast<std::ptrdiff_t>(size / 2));
    return bytes;
}

// Text as a UTF-16 file with its byte order mark: FF FE first, then each unit low byte first, so
// 'F' becomes 46 00.
std::string utf16le(std::u16string_view text)
{
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Twenty differing bytes, so that a digest cut short or shifted on its way to the password double
// is not taken for this one.
const std::array<std::uint8_t, 20> kDigest{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// The seams record what the deployment asks for as short strings in `calls`, in the order asked,
// and the tests compare those strings. The doubles capture the fixture, not copies of its values,
// so a test can change `space`, `answer` or `passwordResult` between two calls and the next call
// sees it.
class RoamDeployment : public ::testing::Test
{
protected:
    zxp::testing::ScopedTestEnvironment env;
    fs::path root = env.root() / "drive";
    fs::path source = env.root() / "install" / "RoamFiles";
    DriveEntry entry;
    DeploymentSeams seams;
    // 4 KiB clusters and 64 MiB free: ample room unless a test lowers it.
    VolumeSpace space{4096, 64ull << 20};
    std::vector<std::string> calls;
    // Handed back by both password doubles; 0 is success and another value makes the password step
    // fail.
    std::uint32_t passwordResult = 0;
    std::vector<unsigned> progress;
    std::uint32_t answer = btn::Yes;

    void SetUp() override
    {
        fs::create_directories(root);
        writeFile(source / kRoamProgram, readerBytes({2, 1, 0, 6}, 600 * 1024));
        entry.letter = 'E';
        entry.kind = DriveKind::FileMode;
        entry.diskNumber = 3;
        seams.sourceFolder = [this] { return source; };
        seams.volumeSpace = [this](const fs::path&, VolumeSpace& s) {
            s = space;
            return true;
        };
        // Gives lines such as "apply E set root digest 3": the letter, set or clear, where the
        // reader lies, whether the digest is kDigest in full, and the attempt limit.
        seams.applyPassword = [this](char letter, bool set, bool sub, std::optional<PasswordDigest20> digest,
                                     std::uint8_t limit) {
            calls.push_back(std::string("apply ") + letter + (set ? " set" : " clear") + (sub ? " sub" : " root") +
                            (digest && std::equal(digest->begin(), digest->end(), kDigest.begin()) ? " digest" : "") +
                            " " + std::to_string(limit));
            return passwordResult;
        };
        // Only the presence of a digest is noted here, as the pointer comes without a length.
        seams.setContainerPassword = [this](DriveEntry&, const std::uint8_t* digest, bool enable, std::uint32_t limit) {
            calls.push_back(std::string("container ") + (digest ? "digest " : "null ") + (enable ? "1 " : "0 ") +
                            std::to_string(limit));
            return passwordResult;
        };
        // The block is left as the caller passed it; the recorded disk number shows that the block
        // was read again and from which disk.
        seams.readBlock = [this](char, std::uint32_t disk, DriveBlock&) {
            calls.push_back("read " + std::to_string(disk));
            return 0u;
        };
        // The code's value is left out, so the expectations hold whichever system error lies
        // behind it; "coded" says only that it was not 0.
        seams.showError = [this](std::uint32_t text, std::uint32_t code, const DriveEntry&) {
            calls.push_back("error " + std::to_string(text) + (code != 0 ? " coded" : ""));
        };
        seams.showMessage = [this](Message m, const DriveEntry&, const MessageValues& v) {
            calls.push_back("message " + std::to_string(static_cast<int>(m)) + " " + std::to_string(v.missingBytes));
            return answer;
        };
        seams.openProgress = [this](std::uint32_t text) {
            calls.push_back("progress " + std::to_string(text));
            return true;
        };
        seams.setProgress = [this](unsigned p) { progress.push_back(p); };
        seams.closeProgress = [this] { calls.push_back("close"); };
    }
    // Builds the line the showMessage double records, so an expectation names the message and the
    // bytes missing; both must keep the same format.
    std::string msg(Message m, std::int64_t missing = 0)
    {
        return "message " + std::to_string(static_cast<int>(m)) + " " + std::to_string(missing);
    }
};

TEST(IniDocumentTest, ReadsSectionsKeysAndValuesAsWritten)
{
    IniDocument ini;
    // The lambda runs on the spot, only to turn the string's chars into the byte vector the parser
    // takes.
    ini.parse([] {
        const std::string text = utf16le(u"orphan=1\r\n  [ Files ]  \r\nFile1 = ZXPROAM.EXE\r\n#c=comment key\r\n"
                                         u"; note\r\n=novalue\r\nFILE1=again \r\n[autorun]\r\nopen=x\r\n");
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }());
    // Section and key names match without regard to case or surrounding blanks, both in the text
    // and in the lookup: "[ Files ]" answers to FILES and " open " finds open. A '#' does not
    // start a comment, so "#c" is a key like another, while a line without a key name is dropped.
    struct Case
    {
        std::u16string section, key, value;
    } cases[] = {
        {u"files", u"file1", u"again "}, // a repeated key replaces; the value keeps its blanks
        {u"FILES", u"#c", u"comment key"},
        {u"Files", u"", u""},
        {u"", u"orphan", u""}, // keys before any section are dropped
        {u"AUTORUN", u" open ", u"x"},
        {u"missing", u"open", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ini.value(c.section, c.key), c.value) << std::string(c.key.begin(), c.key.end());
    // Files and autorun. The orphan line opened no section, and asking for "missing" in the loop
    // above did not create one.
    EXPECT_EQ(ini.sectionCount(), 2u);

    // UTF-8 without a mark reads too; a later load starts afresh unless asked to keep.
    const std::string narrow = "[Files]\nFile2=sub\\x.dat\n";
    ini.parse(std::vector<std::uint8_t>(narrow.begin(), narrow.end()));
    // File1 came from the first text, so an empty answer shows that the second parse dropped it.
    EXPECT_EQ(ini.value(u"Files", u"File1"), u"");
    EXPECT_EQ(ini.value(u"Files", u"File2"), u"sub\\x.dat");
}

TEST(RoamNames, OnlyNamesInsideTheFolderAreAccepted)
{
    // A backslash separates the parts. Refused are parent steps, even behind a real folder name,
    // drive letters, a leading slash or backslash, an empty part between two separators, a lone
    // dot and the empty name.
    struct Case
    {
        std::u16string name;
        std::vector<std::string> parts; // empty: refused
    } cases[] = {
        {u"ZXPROAM.EXE", {"ZXPROAM.EXE"}},
        {u"sub\\x.dat", {"sub", "x.dat"}},
        {u"..\\..\\victim", {}},
        {u"sub\\..\\..\\victim", {}},
        {u"C:\\x", {}},
        {u"\\x", {}},
        {u"/etc/passwd", {}},
        {u"sub\\\\x", {}},
        {u".", {}},
        {u"", {}},
    };
    for (const Case& c : cases) {
        // A refusal is turned into an empty list, so one comparison serves accepted and refused
        // names.
        const auto parts = ConfinedName(c.name);
        EXPECT_EQ(parts.value_or(std::vector<std::string>{}), c.parts) << std::string(c.name.begin(), c.name.end());
    }
}

// The list on the drive is data that could name anything, so removal must follow only names that
// stay inside the reader's folder. Seen from that folder, File3 points at the victim in the
// environment's root and File10 at the one in the drive's root.
TEST_F(RoamDeployment, RemovalDeletesOnlyConfinedListedFilesThenTheFolder)
{
    const fs::path folder = root / kRoamFolder;
    const fs::path outside = env.root() / "outside";
    writeFile(folder / kRoamProgram, "reader");
    writeFile(folder / "sub" / "x.dat", "x");
    writeFile(env.root() / "victim", "keep");
    writeFile(root / "victim", "keep");
    writeFile(outside / "y", "keep");
    // Two ways out that hold no "..": File6 passes through a linked directory to a file outside,
    // and File7 is itself a link to a file outside. A check on the name's text alone would let
    // both pass.
    fs::create_directory_symlink(outside, folder / "link");
    fs::create_symlink(env.root() / "victim", folder / "alias");
    writeFile(folder / kAutorunFile, utf16le(u"[Files]\r\nFile1=ZXPROAM.EXE\r\nFile2=sub\\x.dat\r\n"
                                             u"File3=..\\..\\victim\r\nFile4=C:\\x\r\nFile5=\\x\r\n"
                                             u"File6=link\\y\r\nFile7=alias\r\nFile8=autorun.inf\r\n"
                                             u"File10=..\\victim\r\n"));
    ASSERT_TRUE(ReaderInSubfolder(root));
    RemoveRoamFiles(root, true);
    EXPECT_FALSE(fs::exists(folder / kRoamProgram));
    EXPECT_FALSE(fs::exists(folder / "sub"));
    // The list names itself as File8 and goes with the files it lists.
    EXPECT_FALSE(fs::exists(folder / kAutorunFile));
    EXPECT_EQ(readAll(env.root() / "victim"), "keep");
    EXPECT_EQ(readAll(root / "victim"), "keep");
    EXPECT_EQ(readAll(outside / "y"), "keep");
    // The links were not deployed files: they stay, and with them the folder.
    EXPECT_TRUE(fs::is_symlink(folder / "alias"));
    EXPECT_TRUE(fs::exists(folder));

    // Without a list only the reader goes; the root itself is never removed.
    writeFile(root / kRoamProgram, "reader");
    // The answer is false although the reader was deleted, since the folder here is the drive's
    // root, which stays.
    EXPECT_FALSE(RemoveRoamFiles(root, false));
    EXPECT_FALSE(fs::exists(root / kRoamProgram));
    EXPECT_TRUE(fs::exists(root / "victim"));
}

TEST(RoamProgress, PerMilleOfSixtyFourBitCounts)
{
    // A count beyond the total is held at 1000, and a total of 0 counts as finished, which also
    // avoids dividing by it. Results round down, so one byte short of the end gives 999. In the
    // wrap case 2^62 * 1000 is 250 * 2^64, which would leave 0 in 64 bits instead of the 500
    // expected.
    struct Case
    {
        std::uint64_t done, total;
        unsigned expected;
    } cases[] = {
        {0, 100, 0},
        {50, 100, 500},
        {100, 100, 1000},
        {150, 100, 1000},
        {0, 0, 1000},
        {3ull << 32, 6ull << 32, 500}, // beyond 32 bits
        {1ull << 62, 1ull << 63, 500}, // where done * 1000 would wrap
        {UINT64_MAX - 1, UINT64_MAX, 999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(perMille(c.done, c.total), c.expected) << c.done << "/" << c.total;
}

TEST_F(RoamDeployment, SpaceCountsWholeClustersForReaderAndBlockFile)
{
    // 600 KiB in 4 KiB clusters, plus one cluster for the 512-byte block file.
    const std::uint64_t need = 600 * 1024 + 4096;
    // The need is 150 clusters for the reader and one for the block file, 151 * 4096 = 618496
    // bytes. Exactly that much free is enough; one byte less is refused, and the message carries
    // the 1 missing byte.
    std::uint64_t needed = 0;
    space.freeToCaller = need;
    EXPECT_TRUE(CheckRoamSpace(entry, root, seams, needed));
    EXPECT_EQ(needed, need);
    space.freeToCaller = need - 1;
    EXPECT_FALSE(CheckRoamSpace(entry, root, seams, needed));
    EXPECT_EQ(calls.back(), msg(Message::NoSpaceForReader, 1));

    space.cluster = 32768; // 600 KiB rounds up to 19 clusters
    // 19 clusters for the reader, one for the block file and three for the count of 3 passed last:
    // 23 * 32768 = 753664 bytes.
    space.freeToCaller = 19 * 32768 + 32768 + 3 * 32768;
    EXPECT_TRUE(SufficientDiskSpaceForFileMode(entry, root, seams, true, 3));
    space.freeToCaller -= 1;
    EXPECT_FALSE(SufficientDiskSpaceForFileMode(entry, root, seams, true, 3));
    EXPECT_EQ(calls.back(), msg(Message::NoSpaceForFileMode, 1));
    // The space that was a byte short above is enough once the flag is false, because the need is
    // smaller then.
    EXPECT_TRUE(SufficientDiskSpaceForFileMode(entry, root, seams, false, 3));

    calls.clear();
    // A volume that cannot be queried counts as too small, even where the reader is not asked for:
    // the caller gets false and error 216, not a guess at the space.
    seams.volumeSpace = [](const fs::path&, VolumeSpace&) { return false; };
    EXPECT_FALSE(SufficientDiskSpaceForFileMode(entry, root, seams, false, 2));
    EXPECT_EQ(calls, (std::vector<std::string>{"error 216 coded"}));
    seams.sourceFolder = [] { return fs::path(); };
    calls.clear();
    // The volume query still fails here, yet only error 215 is shown: the missing source folder is
    // found first and ends the check.
    EXPECT_FALSE(CheckRoamSpace(entry, root, seams, needed));
    EXPECT_EQ(calls, (std::vector<std::string>{"error 215 coded"}));

    // The real volume answers too.
    VolumeSpace real;
    // Only the cluster size is checked, since the free space depends on the machine running the
    // test.
    ASSERT_TRUE(QueryVolumeSpace(root, real));
    EXPECT_GT(real.cluster, 0u);
}

TEST_F(RoamDeployment, SetupCopiesIntoTheFolderTheUserMayWriteAndSetsThePassword)
{
    // A user who may write to the root gets the reader there; otherwise it goes into its own
    // subfolder, and the password call must be told the same place.
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable);
        calls.clear();
        progress.clear();
        entry.rootWritable = writable;
        ASSERT_TRUE(SetupZentroxRoam(entry, root, kDigest, 3, roamtext::Enabling, seams));
        const fs::path placed = (writable ? root : root / kRoamFolder) / kRoamProgram;
        EXPECT_EQ(readAll(placed), readAll(source / kRoamProgram));
        // The whole order matters: the window opens, the password is set, the drive's block is
        // read again, and the window closes last. The 3 behind "digest" is the attempt limit, the
        // 3 behind "read" the disk number.
        EXPECT_EQ(calls, (std::vector<std::string>{
                             "progress 325", std::string("apply E set ") + (writable ? "root" : "sub") + " digest 3",
                             "read 3", "close"}));
        ASSERT_FALSE(progress.empty());
        // Progress may repeat a value but not fall back, and it must end on 1000, the full per
        // mille.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), 1000u);
        EXPECT_EQ(ReaderInSubfolder(root), !writable);
        // The reader is taken away again so that the next pass does not find the one left by this
        // pass.
        RemoveRoamFiles(root, !writable);
    }
}

TEST_F(RoamDeployment, FailuresLeaveNoReaderBehind)
{
    // The password refused: the reader goes again.
    passwordResult = 0xC02B1005;
    // The copy itself succeeds here; it is the later password step that fails and must undo it. A
    // reader left on a drive without a password could not open anything.
    EXPECT_FALSE(SetupZentroxRoam(entry, root, kDigest, 0, roamtext::Enabling, seams));
    EXPECT_FALSE(fs::exists(root / kRoamProgram));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "error 218 coded"), calls.end());

    // The copy failing half-way: the partial file is removed and no password is set.
    passwordResult = 0;
    calls.clear();
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with an error that the copy can handle.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Half of the 600 KiB reader, so the copy breaks off in the middle. Only the soft limit is
    // lowered, which lets it be raised again without privileges.
    small.rlim_cur = 300 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked after limit and signal handler are back, because both hold
    // for the whole process and would reach other writes and tests.
    const bool ok = SetupZentroxRoam(entry, root, kDigest, 0, roamtext::Enabling, seams);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(fs::exists(root / kRoamProgram));
    // No "apply" between the error and the close: the password step is not reached after a failed
    // copy.
    EXPECT_EQ(calls, (std::vector<std::string>{"progress 325", "error 217 coded", "close"}));

    // Too little room: nothing copied, the user told once.
    calls.clear();
    // One free cluster against the 151 needed, so the space check ends the set-up before the copy.
    space.freeToCaller = 4096;
    EXPECT_FALSE(SetupZentroxRoam(entry, root, kDigest, 0, roamtext::Enabling, seams));
    EXPECT_FALSE(fs::exists(root / kRoamProgram));
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(RoamDeployment, ContainerPasswordsGoToTheLibraryAndRemovalFollowsThePassword)
{
    entry.kind = DriveKind::FileMode;
    writeFile(root / kRoamFolder / kRoamProgram, "reader");
    passwordResult = 0xC02B1003;
    // Removal clears the password first and deletes files only after that worked. The other order
    // could leave a drive with its password set and no reader to use it.
    EXPECT_FALSE(RemoveRoam(entry, root, seams));
    EXPECT_TRUE(fs::exists(root / kRoamFolder / kRoamProgram)); // the password stays, so does the reader
    EXPECT_EQ(calls, (std::vector<std::string>{"apply E clear sub 0", "error 219 coded"}));
    passwordResult = 0;
    calls.clear();
    EXPECT_TRUE(RemoveRoam(entry, root, seams));
    EXPECT_FALSE(fs::exists(root / kRoamFolder));
    // Once the password is cleared the block is read again, which the failed attempt above did not
    // do.
    EXPECT_EQ(calls, (std::vector<std::string>{"apply E clear sub 0", "read 3"}));

    calls.clear();
    entry.kind = DriveKind::Container;
    // The drive's kind picks the route: for a container the same two functions reach
    // setContainerPassword and not applyPassword. Removal passes a null digest, the enable flag
    // off and a limit of 0.
    EXPECT_TRUE(SetZentroxRoamPassword(entry, false, kDigest, 5, seams));
    EXPECT_TRUE(RemoveRoamPassword(entry, false, seams));
    EXPECT_EQ(calls, (std::vector<std::string>{"container digest 1 5", "container null 0 0"}));
}

TEST_F(RoamDeployment, ConfigureEnablesChangesAndRemoves)
{
    // Both variables are captured by reference: `choice` sets what the next dialog answers, and
    // `dialogLimit` keeps the limit it was offered.
    int choice = 1;
    std::uint8_t dialogLimit = 0;
    ConfigureSeams c;
    c.loggedIn = [] { return true; };
    c.policyAttemptLimit = [] { return std::uint8_t{4}; };
    // The drive's limit of 2 differs from the policy's 4, so the checks below can tell which of
    // them the dialog was given.
    c.passwordState = [](char, bool, std::uint8_t& limit, std::uint8_t& left) {
        limit = 2;
        left = 2;
        return 0u;
    };
    // The maximum is the policy's 4 in each run, whichever limit is offered as the starting value.
    c.dialog = [&](std::uint8_t maximum, std::array<std::uint8_t, 20>& digest, std::uint8_t& limit) {
        EXPECT_EQ(maximum, 4);
        dialogLimit = limit;
        digest = kDigest;
        return choice;
    };
    c.classify = [this] { calls.push_back("classify"); };

    // Enable: the policy's limit is offered; the reader goes on with the password.
    EXPECT_TRUE(ConfigureRoam(entry, root, c, seams));
    EXPECT_EQ(dialogLimit, 4);
    EXPECT_TRUE(fs::exists(root / kRoamProgram));
    EXPECT_EQ(calls.back(), msg(Message::ReaderEnabled));
    EXPECT_EQ(calls.front(), "progress 325");

    // Change: the drive's own limit is offered; the old password goes first, text 326.
    entry.keyState |= keystate::HasRoamPassword;
    calls.clear();
    // With a password already on the drive the same accepting answer means a change: the clearing
    // comes first, then the reader and the new password are put on as in a first set-up.
    EXPECT_TRUE(ConfigureRoam(entry, root, c, seams));
    EXPECT_EQ(dialogLimit, 2);
    EXPECT_EQ(calls.front(), "apply E clear root 0");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "progress 326"), calls.end());
    EXPECT_EQ(calls.back(), msg(Message::ReaderPasswordChanged));

    // Remove, and Cancel changes nothing.
    choice = kConfigureRemove;
    calls.clear();
    EXPECT_TRUE(ConfigureRoam(entry, root, c, seams));
    EXPECT_FALSE(fs::exists(root / kRoamProgram));
    EXPECT_EQ(calls.back(), msg(Message::ReaderRemoved));
    choice = 2;
    calls.clear();
    // Cancel leaves before any seam is called, so neither the drive is classified again nor a
    // message shown.
    EXPECT_FALSE(ConfigureRoam(entry, root, c, seams));
    EXPECT_TRUE(calls.empty());
    c.loggedIn = [] { return false; };
    EXPECT_FALSE(ConfigureRoam(entry, root, c, seams));
}

// Only an older reader is offered an update: Yes on a newer one would put the older installed copy
// in its place.
TEST_F(RoamDeployment, UpdateIsOfferedOnlyForAnOlderReader)
{
    struct Case
    {
        const char* name;
        std::string deployed;
        bool asked;
    } cases[] = {
        {"older", readerBytes({2, 1, 0, 5}, 4096), true},
        {"older major, higher build", readerBytes({1, 9, 9, 9}, 4096), true},
        {"same", readerBytes({2, 1, 0, 6}, 600 * 1024), false},
        {"same version, other bytes", readerBytes({2, 1, 0, 6}, 600 * 1024, 'x'), false},
        {"newer build", readerBytes({2, 1, 0, 7}, 4096), false},
        {"newer, other bytes", readerBytes({2, 2, 0, 0}, 4096), false},
        {"no record", std::string(4096, 'z'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool sub : {false, true}) {
            calls.clear();
            // Emptying the drive keeps a reader from the previous round, in the other place, from
            // being found instead; writeFile makes the folders again.
            fs::remove_all(root);
            writeFile((sub ? root / kRoamFolder : root) / kRoamProgram, c.deployed);
            answer = btn::Yes;
            EXPECT_EQ(IsRoamOutOfDate(entry, root, seams), c.asked);
            EXPECT_EQ(calls.size(), c.asked ? 1u : 0u);
            answer = btn::No;
            // True needs both an older reader and the user's Yes, so No gives false for each case.
            EXPECT_FALSE(IsRoamOutOfDate(entry, root, seams));
        }
    }
    fs::remove_all(root);
    fs::create_directories(root);
    EXPECT_FALSE(IsRoamOutOfDate(entry, root, seams)); // nothing deployed
}

// Runs a program with its output discarded and waits for it. The first argument must be a path,
// since execv does not search PATH. The result is the exit status, 127 when the program could not
// be started and -1 when a signal ended it.
int runQuietly(std::vector<std::string> argv)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        // execv finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Container drives are padded so the space left cannot hold anything readable: on a real small
// volume the fill must end with no room for one more 512-byte piece.
TEST(RoamPadding, FillsASmallVolumeUntilNoPieceFits)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::LoopDevices, Capability::PrivateMounts, Capability::Ext4Mount);
    const char* mkfs = ::access("/usr/sbin/mkfs.ext4", X_OK) == 0 ? "/usr/sbin/mkfs.ext4" : "/sbin/mkfs.ext4";
    if (::access(mkfs, X_OK) != 0)
        GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
    zxp::testing::ScopedTestEnvironment env;
    const fs::path image = env.root() / "pad.img";
    const fs::path mnt = env.root() / "mnt";
    fs::create_directories(mnt);
    // resize_file needs an existing file, so an empty one is made first and then extended to 10
    // MiB.
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 10u << 20);
    // No blocks are reserved for root (-m 0), so the free space seen by the caller can really run
    // out, and 1 KiB blocks keep the remainder small. -F is needed because the image is a plain
    // file, not a block device.
    ASSERT_EQ(runQuietly({mkfs, "-q", "-F", "-m", "0", "-b", "1024", image.string()}), 0);
    // Each way to fail has its own number, so the status checked at the end tells which step it
    // was: 1 mounting, 2 filling, 3 the space counts, 4 the padding file's stat, 5 a piece that
    // still fitted.
    const int status = zxp::testing::runWithPrivateMounts([&] {
        if (runQuietly({"/usr/bin/mount", "-o", "loop", image.string(), mnt.string()}) != 0)
            return 1;
        std::uint64_t reported = 0;
        if (!FillPaddingFile(mnt, [&](std::uint64_t bytes) { reported += bytes; }))
            return 2;
        // Full as the file system sees it: not even one more 512-byte piece goes in (ext4 may keep
        // its last block for the file's own extent tree, so the count alone can show one block).
        VolumeSpace left;
        // At most one block may be left. The lower bound of 4 MiB on the reported bytes catches a
        // fill that stopped early or did not report its progress.
        if (!QueryVolumeSpace(mnt, left) || left.freeToCaller > std::max<std::uint64_t>(left.cluster, 511) ||
            reported < (4u << 20))
            return 3;
        // Without O_CREAT a missing padding file fails the check instead of being created.
        // Appending matters because it asks for new space, which overwriting existing bytes would
        // not.
        const int more = ::open((mnt / kRoamPadFile).c_str(), O_WRONLY | O_APPEND);
        const std::vector<char> piece(kPadSmallestPiece, 0);
        // ENOSPC is asked for by name, so a write failing for another reason does not pass as a
        // full volume.
        const bool full = more >= 0 && ::write(more, piece.data(), piece.size()) < 0 && errno == ENOSPC;
        ::close(more);
        if (!full)
            return 5;
        struct stat st
        {};
        return ::stat((mnt / kRoamPadFile).c_str(), &st) == 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace zxp::rdd
