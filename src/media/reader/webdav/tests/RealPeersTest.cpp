// The reader's share driven by real WebDAV clients over both store kinds: litmus, curl, cadaver,
// gio (gvfs) and davfs2. Each client run is bounded in time; a client the machine lacks skips its
// test, naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "media/reader/app/ShareMapping.h"
#include "media/reader/server/tests/TestSockets.h"
#include "media/reader/webdav/tests/PeerDrive.h"
#include "testing/Capabilities.h"

namespace zxp::roam {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::shell;

struct PeerCase
{
    int kind;
    const char* name;
};

class DavPeers : public ::testing::TestWithParam<PeerCase>
{
protected:
    void SetUp() override
    {
        // davfs2's daemon talks as its own user; the server admits it as the reader does when it
        // mounts through davfs2.
        if (const uid_t davfs = DavfsUserUid(); davfs != static_cast<uid_t>(-1))
            m_drive.AdmitPeer(davfs);
        const std::string missing = m_drive.Open(GetParam().kind, GetParam().name, ZXP_TEST_CONTAINER_SCRIPT);
        if (!missing.empty())
            GTEST_SKIP() << "needs " << missing;
        m_work = m_drive.Root() / "work";
        fs::create_directories(m_work);
    }
    std::string Work(const std::string& name) const { return (m_work / name).string(); }

    testing::PeerDrive m_drive;
    fs::path m_work;
};

// "suite.test" of every test litmus reports as failed (FAIL) in its output.
std::set<std::string> litmusFailures(const std::string& output)
{
    std::set<std::string> failed;
    std::istringstream lines(output);
    std::string line, suite;
    // Without a terminal litmus repeats each test's number and name before its result.
    const std::regex result(R"((\d+)\. (\w+)\.* FAIL)");
    while (std::getline(lines, line)) {
        if (line.starts_with("-> running `")) {
            suite = line.substr(12, line.find('\'') - 12);
            continue;
        }
        std::smatch match;
        if (std::regex_search(line, match, result))
            failed.insert(suite + "." + match[2].str());
    }
    return failed;
}

std::set<std::string> expectedLitmusFailures()
{
    std::ifstream in(ZXP_LITMUS_EXPECTED);
    std::set<std::string> expected;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            expected.insert(line.substr(0, line.find(' ')));
    return expected;
}

TEST_P(DavPeers, LitmusPassesBasicAndHttpAndFailsOnlyWhereListed)
{
    if (shell("command -v litmus") != 0)
        GTEST_SKIP() << "needs litmus";
    // Each suite on its own: litmus stops at the first suite with a failure.
    const std::string output = run("cd '" + m_work.string() +
                                   "' && for t in basic copymove props locks http; do TESTS=$t timeout 300 litmus '" +
                                   m_drive.Url() + "'; done 2>&1");
    ASSERT_NE(output.find("-> running `http'"), std::string::npos) << output;
    std::set<std::string> failed = litmusFailures(output);
    EXPECT_EQ(failed, expectedLitmusFailures()) << output;
    for (const std::string& test : failed)
        EXPECT_FALSE(test.starts_with("basic.") || test.starts_with("http.")) << test;
}

// The stored bytes of the file at urlPath below /zxpenc/ (file mode), empty when there is none.
std::string storedFile(testing::PeerDrive& drive, const std::string& urlPath)
{
    std::string path;
    if (!drive.Store().MapUrlToPath("/zxpenc/" + urlPath, path))
        return {};
    std::ifstream in(drive.Root() / path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_P(DavPeers, CurlRoundTripsBodiesAndKeepsThePreviousVersionOfABrokenUpload)
{
    if (shell("command -v curl && command -v sha256sum") != 0)
        GTEST_SKIP() << "needs curl and sha256sum";
    const bool fileMode = GetParam().kind == kStoreKindFileMode;
    const std::string curl = "curl -sS --http1.1 -m 60 ";
    // The container's volume is small; the large body goes through the file-mode drive.
    std::vector<std::pair<std::string, std::size_t>> files = {{"empty", 0}, {"piece", (1u << 20) + 1}};
    if (fileMode)
        files.emplace_back("large", 100u << 20);
    for (const auto& [name, size] : files) {
        const std::string local = Work(name);
        ASSERT_EQ(shell("head -c " + std::to_string(size) + " /dev/urandom > '" + local + "'"), 0);
        EXPECT_EQ(run(curl + "-o /dev/null -w '%{http_code}' -T '" + local + "' " + m_drive.Url() + name), "200")
            << name;
        EXPECT_EQ(shell(curl + "-o '" + local + ".back' " + m_drive.Url() + name), 0) << name;
        EXPECT_EQ(run("sha256sum < '" + local + "'"), run("sha256sum < '" + local + ".back'")) << name;
        if (fileMode && size > 0) {
            std::ifstream in(local, std::ios::binary);
            std::string head(64, '\0');
            in.read(head.data(), 64);
            EXPECT_NE(storedFile(m_drive, name).substr(0, 64), head) << name << " is stored encrypted";
        }
    }

    // A body of unknown length is refused and stores nothing.
    EXPECT_EQ(run("echo chunked | " + curl + "-o /dev/null -w '%{http_code}' -T - " + m_drive.Url() + "chunked.txt"),
              "501");
    EXPECT_EQ(run(curl + "-o /dev/null -w '%{http_code}' " + m_drive.Url() + "chunked.txt"), "404");

    // An upload killed halfway leaves the file as it was and nothing beside it (the server's clean-up
    // is given up to 20 s: a loaded machine notices the dropped connection late).
    const std::string before = run(curl + m_drive.Url() + "piece | sha256sum");
    ASSERT_EQ(shell("head -c 4000000 /dev/urandom > '" + Work("other") + "'"), 0);
    shell("timeout -s KILL 2 " + curl + "--limit-rate 500k -T '" + Work("other") + "' " + m_drive.Url() + "piece");
    // In file mode the listing leaves out a partial upload's name, which is none of the store's
    // own, so the drive's folder is what tells that the clean-up has happened (a container's
    // volume is only seen through the server).
    const auto leftOnDisk = [&] {
        std::vector<std::string> left;
        if (fileMode) {
            for (const auto& entry : fs::directory_iterator(m_drive.Root() / "zxpenc"))
                if (entry.path().string().find("zxptmp") != std::string::npos)
                    left.push_back(entry.path().string());
        }
        return left;
    };
    std::string listing;
    for (int i = 0; i < 200; ++i) {
        listing = run(curl + "-X PROPFIND -H 'Depth: 1' " + m_drive.Url());
        if (listing.find("zxptmp") == std::string::npos && leftOnDisk().empty() &&
            run(curl + m_drive.Url() + "piece | sha256sum") == before)
            break;
        ::usleep(100'000);
    }
    EXPECT_EQ(run(curl + m_drive.Url() + "piece | sha256sum"), before);
    EXPECT_EQ(listing.find("zxptmp"), std::string::npos) << listing;
    EXPECT_EQ(leftOnDisk(), std::vector<std::string>{});
}

// A small tree to copy in and out: two folders, a name with a blank, an empty file and one of 1 MiB + 3.
void makeTree(const fs::path& top)
{
    fs::create_directories(top / "Sub folder" / "Deeper");
    std::ofstream(top / "readme.txt") << "hello from the tree\n";
    std::ofstream(top / "Sub folder" / "empty.bin");
    shell("head -c 1048579 /dev/urandom > '" + (top / "Sub folder" / "Deeper" / "data.bin").string() + "'");
}

TEST_P(DavPeers, CadaverSessionListsWritesMovesLocksAndDeletes)
{
    if (shell("command -v cadaver") != 0)
        GTEST_SKIP() << "needs cadaver";
    std::ofstream(Work("up.txt")) << "carried by cadaver\n";
    const std::string script = "mkcol Folder\nput '" + Work("up.txt") +
                               "' Folder/up.txt\nls Folder\nmove Folder/up.txt "
                               "moved.txt\nlock moved.txt\nunlock moved.txt\nget moved.txt '" +
                               Work("down.txt") + "'\ndelete moved.txt\nrmcol Folder\nls\nquit\n";
    std::ofstream(Work("script")) << script;
    const std::string output =
        run("cd '" + m_work.string() + "' && timeout 60 cadaver -t '" + m_drive.Url() + "' < script 2>&1");
    EXPECT_EQ(run("cat '" + Work("down.txt") + "'"), "carried by cadaver\n") << output;
    EXPECT_NE(output.find("up.txt"), std::string::npos) << output;
    // mkcol, put, ls, move, lock, unlock, get, delete and rmcol each report success.
    std::size_t succeeded = 0;
    for (auto at = output.find("succeeded"); at != std::string::npos; at = output.find("succeeded", at + 1))
        ++succeeded;
    EXPECT_EQ(succeeded, 9u) << output;
    EXPECT_NE(output.find("collection is empty"), std::string::npos) << output;
    EXPECT_EQ(output.find("failed"), std::string::npos) << output;
}

TEST_P(DavPeers, GioMountCopiesATreeInAndReadsItBackIdentical)
{
    ZXP_REQUIRE(zxp::testing::Capability::Gvfs);
    makeTree(m_work / "tree");
    const std::string dav = "dav" + m_drive.Url().substr(4);
    // Folders first, then files, each with gio; then everything back into a fresh folder.
    const std::string script = "set -e\n"
                               "gio mount '" +
                               dav +
                               "' </dev/null\n"
                               "cd tree\n"
                               "gio mkdir '" +
                               dav +
                               "tree'\n"
                               "find . -mindepth 1 -type d | sort | while read -r d; do gio mkdir \"" +
                               dav +
                               "tree/${d#./}\"; done\n"
                               "find . -type f | while read -r f; do gio copy \"$f\" \"" +
                               dav +
                               "tree/${f#./}\"; done\n"
                               "cd ..\n"
                               "gio list -h '" +
                               dav +
                               "tree/Sub folder'\n"
                               "mkdir back\n"
                               "(cd tree && find . -mindepth 1 -type d) | while read -r d; do mkdir -p \"back/$d\"; "
                               "done\n"
                               "(cd tree && find . -type f) | while read -r f; do gio copy \"" +
                               dav +
                               "tree/${f#./}\" \"back/$f\"; done\n"
                               "diff -r tree back && echo TREES-EQUAL\n"
                               "gio mount -u '" +
                               dav + "' || true\n";
    std::ofstream(Work("gio.sh")) << script;
    const std::string output = run("cd '" + m_work.string() + "' && timeout 60 dbus-run-session -- sh gio.sh 2>&1");
    EXPECT_NE(output.find("TREES-EQUAL"), std::string::npos) << output;
    EXPECT_NE(output.find("empty.bin"), std::string::npos) << output;
    if (GetParam().kind == kStoreKindFileMode) {
        const std::string stored = storedFile(m_drive, "tree/readme.txt");
        EXPECT_EQ(stored.size(), 20u);
        EXPECT_NE(stored, "hello from the tree\n") << "the tree lands encrypted";
    }
}

// Mounts the share at mountPoint through davfs2 and returns what mount printed.
std::string mountDavfs(const testing::PeerDrive& drive, const fs::path& work, const fs::path& mountPoint)
{
    const auto at = [&work](const char* name) { return (work / name).string(); };
    fs::create_directories(mountPoint);
    // A private configuration and an empty credential file: nothing of the machine's is used. davfs2
    // 1.6 with its default buffer cannot list folders on Linux 6.16 and later (EINVAL from readdir);
    // a 64 KiB buffer can.
    std::ofstream(at("davfs2.conf")) << "secrets " << at("secrets") << "\nuse_locks 0\nbuf_size 64\ncache_dir "
                                     << at("cache") << "\n";
    std::ofstream(at("secrets"));
    // mount.davfs works as its own user once it has dropped root.
    fs::create_directories(at("cache"));
    fs::permissions(at("cache"), fs::perms::all);
    fs::permissions(work, fs::perms::all);
    fs::permissions(at("secrets"), fs::perms::owner_read | fs::perms::owner_write);
    return run("printf '\\n\\n' | timeout 60 mount -t davfs -o conf=" + at("davfs2.conf") + " '" + drive.Url() + "' '" +
               mountPoint.string() + "' 2>&1");
}

// The names the store lists in a folder, sorted.
std::vector<std::string> listedNames(FileSysAccessBase& store, const std::string& folder)
{
    std::vector<std::string> names;
    StoreEntry entry;
    const StoreHandle find = store.FindFirstEntry(folder, entry);
    if (find == kInvalidStoreHandle)
        return names;
    do
        names.push_back(entry.name);
    while (store.FindNextEntry(find, entry));
    store.CloseFind(find);
    std::sort(names.begin(), names.end());
    return names;
}

// A case-only rename reaches a store that tells no case apart (the container's FAT volume) as a
// move onto the source itself; it must rename the file, never delete it.
TEST_P(DavPeers, Davfs2RenamesOnlyTheCaseOfAFileAndAMoveOntoItselfKeepsIt)
{
    // davfs2 and curl come with the project's packages: only the machine may be the reason to skip.
    ZXP_REQUIRE(zxp::testing::Capability::Root, zxp::testing::Capability::Fuse);
    const std::string curl = "curl -sS --http1.1 -m 20 -o /dev/null -w '%{http_code}' ";
    std::ofstream(Work("report")) << "quarterly figures\n";
    ASSERT_EQ(run(curl + "-T '" + Work("report") + "' " + m_drive.Url() + "report.txt"), "200");
    ASSERT_EQ(run(curl + "-X MKCOL " + m_drive.Url() + "folder"), "201");
    // Onto itself, with and without leave to replace: refused, and the file stays.
    for (const char* overwrite : {"T", "F"})
        EXPECT_EQ(run(curl + "-X MOVE -H 'Destination: " + m_drive.Url() + "report.txt' -H 'Overwrite: " + overwrite +
                      "' " + m_drive.Url() + "report.txt"),
                  "403")
            << overwrite;

    const fs::path mountPoint = m_work / "mnt";
    const std::string mounted = mountDavfs(m_drive, m_work, mountPoint);
    ASSERT_EQ(shell("mountpoint -q '" + mountPoint.string() + "'"), 0) << "davfs2 did not mount the share: " << mounted;
    const std::string renamed = run("timeout 60 sh -c \"cd '" + mountPoint.string() +
                                    "' && mv report.txt Report.txt && mv folder Folder && ls && cat Report.txt\" 2>&1");
    run("timeout 60 umount '" + mountPoint.string() + "' 2>&1");
    EXPECT_NE(renamed.find("quarterly figures"), std::string::npos) << renamed;
    std::string root;
    ASSERT_TRUE(m_drive.Store().MapUrlToPath("/zxpenc/", root));
    EXPECT_EQ(listedNames(m_drive.Store(), root), (std::vector<std::string>{"Folder", "Report.txt"})) << renamed;
    EXPECT_EQ(run("curl -sS --http1.1 -m 20 " + m_drive.Url() + "Report.txt"), "quarterly figures\n");
}

TEST_P(DavPeers, Davfs2MountCopiesATreeInAndOut)
{
    ZXP_REQUIRE(zxp::testing::Capability::Root, zxp::testing::Capability::Fuse);
    makeTree(m_work / "tree");
    const fs::path mountPoint = m_work / "mnt";
    const std::string mounted = mountDavfs(m_drive, m_work, mountPoint);
    ASSERT_EQ(shell("mountpoint -q '" + mountPoint.string() + "'"), 0) << "davfs2 did not mount the share: " << mounted;
    // In with -R alone: davfs2 1.6 on those kernels empties a file whose attributes are set after it
    // was written (cp -a, --preserve=mode or =timestamps), before anything reaches the share.
    const std::string copied = run("timeout 60 sh -c \"cp -R '" + Work("tree") + "' '" + mountPoint.string() +
                                   "/' && sync && cp -a '" + mountPoint.string() + "/tree' '" + Work("back") +
                                   "' && diff -r '" + Work("tree") + "' '" + Work("back") + "' && echo SAME\" 2>&1");
    run("timeout 60 umount '" + mountPoint.string() + "' 2>&1");
    EXPECT_NE(copied.find("SAME"), std::string::npos) << copied;
    // Unmounting writes back what davfs2 still held; the store has it.
    StoreEntry entry;
    std::string path;
    ASSERT_TRUE(m_drive.Store().MapUrlToPath("/zxpenc/tree/Sub%20folder/Deeper/data.bin", path));
    ASSERT_TRUE(m_drive.Store().GetEntryInfo(path, entry));
    EXPECT_EQ(entry.size, 1048579u);
}

INSTANTIATE_TEST_SUITE_P(Stores, DavPeers,
                         ::testing::Values(PeerCase{kStoreKindFileMode, "FileMode"},
                                           PeerCase{kStoreKindContainer, "Container"}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace zxp::roam
