// The workers over the real file system with faults injected where a test says: the entry list,
// every failure row of both runs with the user's folder back under its name afterwards, the trail
// log, and the display helpers.
#include "desktop/folder-wizard/FolderWorker.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace zxp::folderwizard {
namespace {

namespace fs = std::filesystem;

// With default members it behaves like the real file system, apart from the sorted listing. The
// rename, copy and in-use faults go by leaf name, so a file of that name matches in whichever
// folder it lies.
class FaultFs : public WizardFs
{
public:
    // Matches the source's name only. Refusing "Work" stops the move to the backup name, while
    // "Work (ZXP Backup)" can still be moved back.
    std::set<std::string> refuseRenameFrom;
    // Empty means the real figure is asked for; a value replaces it for every folder.
    std::optional<std::uint64_t> free;
    std::map<std::string, int> inUse; // leaf name -> times reported in use
    std::string failCopyOf;           // leaf name
    // How many bytes of the target are left when the copy named above fails.
    std::uint64_t failCopyAfter = 0;
    std::string shortCopyOf; // leaf name: the copy lacks its last byte
    bool refuseCreate = false;

    int rename(const fs::path& from, const fs::path& to) override
    {
        if (refuseRenameFrom.count(from.filename().string()) != 0)
            return EBUSY;
        return WizardFs::rename(from, to);
    }
    int createFolder(const fs::path& folder) override { return refuseCreate ? EACCES : WizardFs::createFolder(folder); }
    int list(const fs::path& folder, std::vector<FsEntry>& entries) override
    {
        const int s = WizardFs::list(folder, entries);
        // Directory order is unspecified. Sorting by name, in byte order, lets a test compare the
        // entry list exactly: ".hidden" comes before "Thumbs.db", and that before "a.txt".
        std::sort(entries.begin(), entries.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
        return s;
    }
    int freeSpace(const fs::path& folder, std::uint64_t& bytes) override
    {
        if (!free)
            return WizardFs::freeSpace(folder, bytes);
        bytes = *free;
        return 0;
    }
    int copyFile(const fs::path& from, const fs::path& to, const CopyProgress& progress) override
    {
        // The real copy is made first and damaged afterwards. A failed copy therefore leaves a
        // partial target behind, as a full or broken disk would: c.txt with failCopyAfter 4096
        // leaves 4096 of its 70000 bytes for the clean-up to deal with.
        const int s = WizardFs::copyFile(from, to, progress);
        if (s == 0 && from.filename() == failCopyOf) {
            fs::resize_file(to, failCopyAfter);
            return EIO;
        }
        // Reports success although the target is a byte short, 69999 for c.txt, so only the verify
        // step can notice.
        if (s == 0 && from.filename() == shortCopyOf)
            fs::resize_file(to, fs::file_size(to) - 1);
        return s;
    }
    std::uint32_t fileInUse(const fs::path& file) override
    {
        // Each question uses up one of the file's reports. When the count reaches 0 the file reads
        // as free again.
        auto it = inUse.find(file.filename().string());
        if (it != inUse.end() && it->second > 0) {
            --it->second;
            return status::InUse;
        }
        return 0;
    }
};

// Every entry below a folder: kind, bytes or link target, mode.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Keys are relative to the root, so a snapshot of "Work" compares equal to one of "Work
        // (ZXP Backup)" when the trees match.
        const std::string rel = fs::relative(it->path(), root).string();
        // Does not follow links: a link is recorded by its target's text, even when that target is
        // missing or lies outside the tree.
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            // Modes are written in decimal, so 0400 shows as 256. Times and owners are not part of
            // a snapshot.
            out[rel] = "dir:" + std::to_string(static_cast<int>(st.permissions()));
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = "file:" + std::to_string(static_cast<int>(st.permissions())) + ":" + zxp::testing::readRest(in);
        }
    }
    return out;
}

void writeText(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Gives each test a scratch folder holding "Work", a faulty file system and stubs for the folder
// layer. The stubs capture `this`, so a test can set the flags and counters after SetUp and they
// take effect at the next call.
class Worker : public ::testing::Test
{
public:
    // Some tests also call this themselves, after TearDown, to start over on the same fixture
    // object. Everything a run or a fault can change must therefore be reset here; a field left
    // out would carry over into the next case.
    void SetUp() override
    {
        // Fresh for every case of a table, too.
        files = FaultFs();
        state = WizardState();
        informed.clear();
        markerFails = deleteFails = false;
        retries = cleanupErrors = 0;
        workingSeen.clear();
        base = fs::temp_directory_path() / ("zxp-wizard-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted earlier run with the same process id and test name may have left.
        fs::remove_all(base);
        folder = base / "Work";
        fs::create_directories(folder / "b" / "d");
        // The sizes matter to the space tests: 5 + 70000 + 4 + 5 + 6 + 9 = 70029 bytes for a.txt,
        // c.txt, e.txt, Thumbs.db, .hidden and ro.txt. The nested marker and the link do not
        // count. Changing a text here means changing that number below.
        writeText(folder / "a.txt", "alpha");
        writeText(folder / "b" / "c.txt", std::string(70000, 'c'));
        writeText(folder / "b" / "d" / "e.txt", "echo");
        writeText(folder / "b" / "ZXKPDIR.INFO", "a marker of a nested folder");
        writeText(folder / "Thumbs.db", "cache");
        writeText(folder / ".hidden", "hidden");
        writeText(folder / "ro.txt", "read-only");
        fs::permissions(folder / "ro.txt", fs::perms::owner_read);
        // Points outside the scratch tree on purpose, to show that neither copying nor deleting
        // follows it.
        fs::create_symlink("/etc/hostname", folder / "link");
        // Taken last, after the mode and the link are in place, since the tests compare against it
        // in full.
        original = snapshot(folder);
        state.folder = folder;
        state.key.apiAlgorithm = 3;
        state.key.slot = 1;
        state.key.keyId = 0x01020304;
        state.key.keySubId = 0x0506;

        // On failure the status given here has to come out as the status of the whole run. On
        // success the record holds only the magic and zeros.
        calls.buildMarker = [this](const WizardState&, maf::FolderMarkerRecord& r) {
            if (markerFails)
                return maf::MarkerOutcome{0xC0070005, "PREPARE", "GENIV"};
            maf::FolderMarkerRecord::Bytes b{};
            storeLe32(b.data(), folderfilter::kFolderMarkerMagic);
            r = maf::FolderMarkerRecord(b);
            return maf::MarkerOutcome{};
        };
        // Writes a file of 127 bytes, the same length as the marker the decryption tests put down
        // by hand.
        calls.protectFolder = [](const fs::path& target, const maf::FolderMarkerRecord& r) {
            std::ofstream(target / folderfilter::kFolderMarkerName, std::ios::binary)
                .write(reinterpret_cast<const char*>(r.bytes().data()), 127);
            return maf::MarkerOutcome{};
        };
        // This stub and the next note the leaf name of the folder, in order of the calls, so a
        // test can check what was taken out of the overlay and put back, and when.
        calls.informRemove = [this](const fs::path& p) {
            informed.push_back("remove " + p.filename().string());
            return 0u;
        };
        calls.informProtected = [this](const fs::path& p) {
            informed.push_back("protect " + p.filename().string());
            return 0u;
        };
        // With deleteFails set, the folder is left untouched and an error returned, which is how a
        // clean-up that cannot finish is played.
        calls.deleteFolder = [this](const fs::path& p) {
            if (deleteFails)
                return 0xC0230003u;
            std::error_code ec;
            fs::remove_all(p, ec);
            return 0u;
        };
        // Answers yes as many times as `retries` says and then no: 2 gives yes, yes, no. With the
        // default 0 the first question is already a cancel.
        calls.retryOpenFile = [this](const fs::path&) { return retries-- > 0; };
        calls.cleanupError = [this] { ++cleanupErrors; };
        // What stood beside the folder when the working dialog came and went.
        calls.working = [this](bool shown) { workingSeen.push_back({shown, names()}); };
    }
    void TearDown() override
    {
        std::error_code ec;
        // Gives the owner full access again so that restricted entries cannot stop the removal.
        // nofollow keeps the change away from the target of the link, a file of the system. Errors
        // go to `ec`, as cleaning up must not throw.
        for (auto it = fs::recursive_directory_iterator(base, ec); it != fs::recursive_directory_iterator(); ++it)
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
        fs::remove_all(base, ec);
    }
    // Only what stands directly in the base folder, sorted, so "Work" comes before "Work (ZXP
    // Backup)".
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(base))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path base, folder;
    // The tree as the user left it. Tests that add a marker take it again afterwards.
    std::map<std::string, std::string> original;
    FaultFs files;
    WizardState state;
    WorkerCalls calls;
    std::vector<std::string> informed;
    bool markerFails = false;
    bool deleteFails = false;
    int retries = 0;
    int cleanupErrors = 0;
    // One entry for each time the working dialog was shown (true) or hidden (false), with the
    // names in the base folder at that moment.
    std::vector<std::pair<bool, std::vector<std::string>>> workingSeen;
};

TEST_F(Worker, EntryListPutsFilesBeforeSubFoldersAndSkipsMarkers)
{
    // The list is built from the backup path, which a run sets when it moves the folder away. Here
    // it is set by hand, as no run has taken place.
    state.backupPath = folder;
    FolderWorker w(state, files, calls, nullptr);
    // Five entries at the top, then b/, b/c.txt, b/d/ and b/d/e.txt. Sub-folders carry a trailing
    // slash and come before their contents. Thumbs.db is listed, although an encryption run does
    // not copy it; the nested marker is not.
    ASSERT_EQ(w.buildEntryList(), 9);
    const std::string p = folder.string() + "/";
    EXPECT_EQ(state.entries,
              (std::vector<std::string>{p + ".hidden", p + "Thumbs.db", p + "a.txt", p + "link", p + "ro.txt", p + "b/",
                                        p + "b/c.txt", p + "b/d/", p + "b/d/e.txt"}));
    // The link is an entry but adds nothing to the size.
    EXPECT_EQ(state.totalSize, 6u + 5 + 5 + 9 + 70000 + 4);
    fs::create_directory(base / "empty");
    state.backupPath = base / "empty";
    // An empty folder gives -1, not 0.
    EXPECT_EQ(w.buildEntryList(), -1);
}

TEST_F(Worker, EncryptionCopiesEverythingButMarkersAndThumbs)
{
    FolderWorker w(state, files, calls, nullptr);
    const RunOutcome o = w.runEncryption();
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(o.textId, 23051);
    EXPECT_EQ(names(), (std::vector<std::string>{"Work", "Work (ZXP Backup)"}));
    EXPECT_EQ(snapshot(base / "Work (ZXP Backup)"), original);
    // Two files may be missing from the new folder: the thumbnail cache and the nested marker. The
    // backup still has both.
    auto expected = original;
    expected.erase("Thumbs.db");
    expected.erase("b/ZXKPDIR.INFO");
    auto copied = snapshot(folder);
    // The new marker is checked first and then taken out, because the original tree has none and
    // the maps are compared as a whole.
    ASSERT_EQ(copied.count(folderfilter::kFolderMarkerName), 1u);
    copied.erase(folderfilter::kFolderMarkerName);
    EXPECT_EQ(copied, expected) << "modes, links and contents carried over";
}

TEST_F(Worker, EncryptionFailuresPutTheFolderBack)
{
    // Each row holds a fault and the status, step and text the run must end with. The fault works
    // on the fixture just before the run.
    struct Case
    {
        const char* what;
        std::function<void(Worker&)> fault;
        std::uint32_t status;
        int step;
        int text;
    };
    // A new folder made (from step 2 on) is removed under the working dialog, before the backup is
    // moved back; nothing made, no dialog.
    const std::vector<std::string> madeAndBackup{"Work", "Work (ZXP Backup)"};
    // When the dialog goes away the new folder is gone but the backup has not been moved back yet.
    const std::vector<std::string> backupOnly{"Work (ZXP Backup)"};
    const Case cases[] = {
        {"rename refused", [](Worker& t) { t.files.refuseRenameFrom.insert("Work"); }, status::BackupFailed, 1, 23040},
        {"one byte short of space", [](Worker& t) { t.files.free = 70029 - 1; }, status::NoDiskSpace, 1, 23039},
        {"file in use, cancelled",
         [](Worker& t) {
             // c.txt is in use for more questions than the two retries allow, so the run ends
             // through the cancel and not because the file became free.
             t.files.inUse["c.txt"] = 5;
             t.retries = 2;
         },
         status::OpenFiles, 1, 23041},
        {"marker not built", [](Worker& t) { t.markerFails = true; }, 0xC0070005, 2, 23072},
        {"copy fails after 4096 bytes",
         [](Worker& t) {
             t.files.failCopyOf = "c.txt";
             t.files.failCopyAfter = 4096;
         },
         status::Failed, 3, 23054},
        {"copy one byte shorter", [](Worker& t) { t.files.shortCopyOf = "c.txt"; }, status::Failed, 4, 23053},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already called SetUp for the first row, hence TearDown before SetUp in
        // every round. The fault is set after both, since SetUp would wipe it.
        TearDown();
        SetUp();
        c.fault(*this);
        FolderWorker w(state, files, calls, nullptr);
        const RunOutcome o = w.runEncryption();
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.step, c.step);
        EXPECT_EQ(o.textId, c.text);
        // Whatever the step, the backup name must be gone and the folder back under its own name,
        // with contents and modes unchanged.
        EXPECT_EQ(names(), std::vector<std::string>{"Work"});
        EXPECT_EQ(snapshot(folder), original);
        EXPECT_EQ(cleanupErrors, 0);
        // Failures in step 1 come before a new folder exists, so there is nothing to remove and
        // the dialog must not appear.
        if (c.step >= 2) {
            ASSERT_EQ(workingSeen.size(), 2u);
            EXPECT_TRUE(workingSeen[0].first);
            EXPECT_EQ(workingSeen[0].second, madeAndBackup);
            EXPECT_FALSE(workingSeen[1].first);
            EXPECT_EQ(workingSeen[1].second, backupOnly);
        } else {
            EXPECT_TRUE(workingSeen.empty());
        }
    }
}

TEST_F(Worker, FinishRemovesTheBackupOnlyAfterSuccessWhenUnticked)
{
    FolderWorker w(state, files, calls, nullptr);
    const RunOutcome done = w.runEncryption();
    ASSERT_EQ(done.status, 0u);
    const fs::path backup = base / "Work (ZXP Backup)";
    // The second argument is the tick for keeping the backup. The same worker is asked three
    // times: ticked, then unticked after a failed run, then unticked after a good one. Only the
    // last may delete.
    EXPECT_TRUE(w.finish(done, true, true));
    EXPECT_TRUE(fs::exists(backup)) << "ticked: kept";
    // A failed run never deletes, whatever the box says (the backup is the user's data then).
    EXPECT_TRUE(w.finish(RunOutcome{status::Failed, 4, 23053}, false, true));
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_TRUE(w.finish(done, false, true));
    // The status is read without following links, so this looks at the backup's own name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
    EXPECT_TRUE(fs::exists(folder / "a.txt"));
    EXPECT_TRUE(fs::exists("/etc/hostname")) << "the link's target is not the backup's";
}

TEST_F(Worker, EqualFreeSpaceIsEnough)
{
    // Exactly the size of the tree; one byte less is the failing row of the table above. Together
    // they fix the limit: the run needs free space of at least the total size.
    files.free = 70029;
    FolderWorker w(state, files, calls, nullptr);
    EXPECT_EQ(w.runEncryption().status, 0u);
}

TEST_F(Worker, FailedCleanUpLeavesTheBackupUnderItsBackupName)
{
    // Three faults in a row: a short copy makes the verify step fail, the new folder cannot be
    // deleted, and it cannot be renamed either.
    files.shortCopyOf = "c.txt";
    deleteFails = true;
    FolderWorker w(state, files, calls, nullptr);
    // The steps are called one by one because the rename refusal must not be active yet: preparing
    // the run moves "Work" to its backup name itself.
    ASSERT_EQ(w.prepareEncryption(), 0u);
    ASSERT_EQ(w.createEncryptedFolder(), 0u);
    ASSERT_EQ(w.copyEntries(true), 0u);
    ASSERT_NE(w.verifyCopies(), 0u);
    files.refuseRenameFrom.insert("Work"); // the new folder cannot be moved away
    w.discardFailedFolder();
    // Reported once. The name "Work" is still occupied by the failed folder, so the user's data
    // stays complete under the backup name.
    EXPECT_EQ(cleanupErrors, 1);
    EXPECT_EQ(snapshot(base / "Work (ZXP Backup)"), original);
}

TEST_F(Worker, DecryptionMovesTheServedFolderAndUndoes)
{
    // A marker put down by hand makes this a protected folder for the worker. The snapshot is then
    // taken again, as the marker belongs to the tree that a failed run has to restore.
    writeText(folder / folderfilter::kFolderMarkerName, std::string(127, 'm'));
    original = snapshot(folder);
    {
        FolderWorker w(state, files, calls, nullptr);
        const RunOutcome o = w.runDecryption();
        ASSERT_EQ(o.status, 0u);
        EXPECT_EQ(o.textId, 23043);
        EXPECT_FALSE(fs::exists(folder / folderfilter::kFolderMarkerName)) << "no marker in the plain folder";
        EXPECT_FALSE(fs::exists(folder / "b" / "ZXKPDIR.INFO"));
        // The folder leaves the overlay under its old name before the backup enters it under the
        // new one; the plaintext is then read from there.
        EXPECT_EQ(informed.at(0), "remove Work");
        EXPECT_EQ(informed.at(1), "protect Work (ZXP Backup)") << "the backup is served where it went";
    }
    // Starts over for the failing half with a new tree and reset counters, so the marker and the
    // snapshot are needed again too.
    TearDown();
    SetUp();
    writeText(folder / folderfilter::kFolderMarkerName, std::string(127, 'm'));
    original = snapshot(folder);
    // failCopyAfter is 0 here, so the failed copy leaves e.txt empty.
    files.failCopyOf = "e.txt";
    informed.clear();
    FolderWorker w(state, files, calls, nullptr);
    const RunOutcome o = w.runDecryption();
    EXPECT_EQ(o.step, 3);
    EXPECT_EQ(o.textId, 23046);
    EXPECT_EQ(names(), std::vector<std::string>{"Work"});
    EXPECT_EQ(snapshot(folder), original);
    // The last call counts: after the undo the overlay has to serve the folder where the user
    // expects it.
    EXPECT_EQ(informed.back(), "protect Work") << "served again under its own name";
    ASSERT_EQ(workingSeen.size(), 2u) << "the plain copy is removed under the working dialog";
    EXPECT_EQ(workingSeen[0], std::make_pair(true, std::vector<std::string>{"Work", "Work (ZXP Backup)"}));
    EXPECT_EQ(workingSeen[1], std::make_pair(false, std::vector<std::string>{"Work (ZXP Backup)"}));
}

TEST_F(Worker, DecryptionRefusesABackupThatCannotBeServed)
{
    writeText(folder / folderfilter::kFolderMarkerName, std::string(127, 'm'));
    original = snapshot(folder);
    // Fails for the backup name only. Serving "Work" again must still work, or the undo could not
    // be told apart from the failure it answers.
    calls.informProtected = [](const fs::path& p) { return p.filename() == "Work" ? 0u : 0xC023001Fu; };
    FolderWorker w(state, files, calls, nullptr);
    const RunOutcome o = w.runDecryption();
    EXPECT_EQ(o.status, status::BackupFailed);
    EXPECT_EQ(names(), std::vector<std::string>{"Work"});
    EXPECT_EQ(snapshot(folder), original);
}

TEST_F(Worker, TrailLogOfARunWithoutDiskSpace)
{
    // 10 bytes against the 70029 needed, so the run ends in its first step.
    files.free = 10;
    {
        // The block closes the log before it is read, because the stop line is written at the end
        // of its life. The file lies beside "Work" and so is neither counted nor copied.
        TrailLog log("ZXPENCWZ", base / "trail.log");
        FolderWorker w(state, files, calls, &log);
        EXPECT_EQ(w.runEncryption().status, status::NoDiskSpace);
    }
    std::ifstream in(base / "trail.log", std::ios::binary);
    std::string text = zxp::testing::readRest(in);
    // The times of the start and stop lines differ from run to run.
    for (const char* line : {"INFO:START:00000000:", "INFO:STOP:00000000:"}) {
        const std::size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos);
        // A time takes 19 characters; each is replaced by "T" so the whole text can be compared.
        text.replace(at + std::strlen(line), 19, "T");
    }
    // Pins the exact format: lines end in CR LF, statuses have eight hex digits, and lines with a
    // text have an extra colon before the status.
    EXPECT_EQ(text, "INFO:START:00000000:T\r\n"
                    "PREPARE:DISKREMAIN::00000000:!10 Bytes\r\n"
                    "PREPARE:TOTALFILESIZE::00000000:!70029 Bytes\r\n"
                    "PREPARE:NODISKSPACE:C023001D\r\n"
                    "INFO:STOP:00000000:T\r\n");
}

// The marker's write fails where the folder already holds a folder of its name: the line names the
// marker's path and the system's error, after the status the run ends with.
TEST_F(Worker, AMarkerThatCannotBeWrittenLogsItsPathAndTheSystemError)
{
    fs::path marker;
    calls.protectFolder = [&marker](const fs::path& target, const maf::FolderMarkerRecord& r) {
        marker = target / folderfilter::kFolderMarkerName;
        // A folder under the marker's name makes the real marker code fail to write its file, with
        // no stubbed status involved.
        fs::create_directory(marker);
        return maf::protectNewFolder(target, r);
    };
    {
        TrailLog log("ZXPENCWZ", base / "trail.log");
        FolderWorker w(state, files, calls, &log);
        EXPECT_EQ(w.runEncryption().status, 0xC0230001u);
    }
    std::ifstream in(base / "trail.log", std::ios::binary);
    const std::string text = zxp::testing::readRest(in);
    // Shows that the stub was called. With an empty path the search below would look for a
    // different line.
    ASSERT_FALSE(marker.empty());
    EXPECT_NE(text.find("ENCRYPT:INFOFILEFAIL::C0230001:" + marker.string() + "!00000005\r\n"), std::string::npos)
        << text;
}

TEST(TrailLogLines, FormsAndCut)
{
    const fs::path p = fs::temp_directory_path() / ("zxp-trail-" + std::to_string(::getpid()));
    {
        // The log is closed at the end of the block, so the file holds six lines: start, the four
        // entries and stop. The first and last carry times and are not compared.
        TrailLog log("ZXPENCWZ", p);
        log.writeFormattedEntry("VERIFY", "VERIFYEND", 0);
        log.writeFormattedEntry("ENCRYPT", "COPYFAIL", 0xC0230001, std::string(300, 'x'));
        log.writeHexDump("ENCRYPT", "IV", std::vector<std::uint8_t>{0x00, 0xAB, 0x7F});
        log.writeEntry("PREPARE", "GENIV", 0x80000001);
    }
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> lines;
    // getline splits at the line feed only, which is why the expected lines below still end in a
    // carriage return.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "VERIFY:VERIFYEND::00000000:\r");
    // The text of 300 characters is cut to 255.
    EXPECT_EQ(lines[2], "ENCRYPT:COPYFAIL::C0230001:" + std::string(255, 'x') + "\r");
    EXPECT_EQ(lines[3], "ENCRYPT:IV:00000000:00AB7F\r");
    EXPECT_EQ(lines[4], "PREPARE:GENIV:80000001\r");
    struct stat st
    {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the log, as it names the
    // user's files.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove(p);
    // The limit counts characters, not bytes: a, b and the two-byte é make three characters in
    // four bytes, and the é is not split.
    EXPECT_EQ(cutText("ab\xC3\xA9z", 3), "ab\xC3\xA9");
}

TEST(CompactPath, Table)
{
    struct Case
    {
        const char* path;
        std::size_t limit;
        bool keepName;
        const char* expected;
    };
    // The root folder and the name are kept and as many folders before the name as fit. With beta
    // the result has 25 characters and fits 30; alpha would make it 31. At 22 only the 20 of
    // "/home/.../report.txt" fit, and at 15 just the name. A name longer than the limit is
    // returned whole if keepName is set, otherwise the result is empty.
    const Case cases[] = {
        {"/home/u/file.txt", 60, true, "/home/u/file.txt"},
        {"/home/user/projects/alpha/beta/report.txt", 30, true, "/home/.../beta/report.txt"},
        {"/home/user/projects/alpha/beta/report.txt", 22, true, "/home/.../report.txt"},
        {"/home/user/projects/alpha/beta/report.txt", 15, true, "report.txt"},
        {"/home/user/a-very-long-file-name.txt", 10, true, "a-very-long-file-name.txt"},
        {"/home/user/a-very-long-file-name.txt", 10, false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compactPathForDisplay(c.path, c.limit, c.keepName), c.expected) << c.path << " " << c.limit;
}

TEST(NewFolderName, Table)
{
    std::set<std::string> taken;
    int denied = 0;
    // Answers like a file status call: 0 for a name that exists, ENOENT for a free one. While
    // `denied` is above 0, number 3 cannot be looked at.
    const auto probe = [&](const fs::path& p) {
        if (p.filename() == "New Encrypted Folder (3)" && denied > 0)
            return EACCES;
        return taken.count(p.filename().string()) != 0 ? 0 : ENOENT;
    };
    int error = 0;
    // An ordinary name is kept. Only the file manager's default names are replaced, and "new
    // folder" shows that case does not matter.
    EXPECT_EQ(encryptedFolderName("/d/Papers", probe, error), fs::path("/d/Papers"));
    EXPECT_EQ(encryptedFolderName("/d/new folder", probe, error), fs::path("/d/New Encrypted Folder"));
    EXPECT_EQ(encryptedFolderName("/d/Untitled Folder", probe, error), fs::path("/d/New Encrypted Folder"));
    taken = {"New Encrypted Folder", "New Encrypted Folder (2)"};
    denied = 1;
    // The plain name and (2) are taken and (3) answers EACCES, which is passed over like a taken
    // name, so (4) is the first free one.
    EXPECT_EQ(encryptedFolderName("/d/New Folder", probe, error), fs::path("/d/New Encrypted Folder (4)"));
    taken.insert("New Encrypted Folder");
    for (int n = 2; n <= 257; ++n)
        taken.insert("New Encrypted Folder (" + std::to_string(n) + ")");
    // With every name up to (257) unavailable the search gives up: an empty path, and EEXIST as
    // the error.
    EXPECT_TRUE(encryptedFolderName("/d/New Folder", probe, error).empty());
    EXPECT_EQ(error, EEXIST);
    // Other errors are not passed over as EACCES is: the result is empty and the probe's own error
    // is handed on.
    EXPECT_TRUE(encryptedFolderName(
                    "/d/New Folder", [](const fs::path&) { return EIO; }, error)
                    .empty());
    EXPECT_EQ(error, EIO);
}

} // namespace
} // namespace zxp::folderwizard
