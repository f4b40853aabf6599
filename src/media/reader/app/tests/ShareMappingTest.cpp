/*
 * Drives ShareMapper through connecting, disconnecting and cleaning up after dead runs, with
 * lambdas standing in for the mount commands and real files in a temporary folder. The fixture
 * gives each mapper a recording runner plus the paths of its records and bookmarks files. Tests
 * then compare the logged command lines with what those files hold afterwards. The davfs test
 * swaps in its own pair of runners through UseDavfs, which has to come before Connect or
 * RemoveStale. The last two tests need no fixture and check the text helpers alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "media/reader/app/ShareMapping.h"

namespace zxp::roam {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so tests that care whether a file exists
// ask fs::exists instead.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ShareMapping : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process number keeps test processes running side by side apart. Tests within one
        // process share the path, so each starts by clearing it.
        m_dir = fs::temp_directory_path() / ("zxproam_mapping_" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Only the two-word call "mount <uri>" gets mountResult; the three-word "mount -u <uri>" gets
    // 0, so a test can fail the mount alone. The lambda holds this, so a mapper must not outlive
    // its fixture.
    ShareMapper Mapper(int mountResult = 0)
    {
        return ShareMapper(
            [this, mountResult](const std::vector<std::string>& args) {
                std::string call;
                for (const auto& arg : args)
                    call += (call.empty() ? "" : " ") + arg;
                m_calls.push_back(call);
                return args.size() == 2 ? mountResult : 0;
            },
            Records(), Bookmarks());
    }
    // SetUp doesn't create the runtime or config folders. A test that seeds a file creates its
    // parent first; otherwise the mapper has to.
    fs::path Records() const { return m_dir / "runtime" / "roam-mappings"; }
    fs::path Bookmarks() const { return m_dir / "config" / "gtk-3.0" / "bookmarks"; }

    fs::path m_dir;
    std::vector<std::string> m_calls;
};

TEST_F(ShareMapping, ConnectMountsBookmarksAndRecordsDisconnectUndoesIt)
{
    fs::create_directories(Bookmarks().parent_path());
    std::ofstream(Bookmarks()) << "file:///home/ann/Music Music\nsftp://host/ host";
    auto mapper = Mapper();
    ASSERT_TRUE(mapper.Connect(40123, "STICK"));
    EXPECT_EQ(mapper.Uri(), "dav://127.0.0.1:40123/zxpenc/");
    EXPECT_EQ(slurp(Bookmarks()), "file:///home/ann/Music Music\nsftp://host/ host\n"
                                  "dav://127.0.0.1:40123/zxpenc/ Zentrox+ Roam on 'STICK'\n");
    const auto records = ParseMappingRecords(slurp(Records()));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, ::getpid());
    EXPECT_NE(records[0].started, 0u);
    EXPECT_EQ(records[0].uri, "dav://127.0.0.1:40123/zxpenc/");
    struct stat info
    {};
    ASSERT_EQ(::stat(Records().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    mapper.Disconnect();
    EXPECT_FALSE(mapper.Connected());
    EXPECT_EQ(m_calls, (std::vector<std::string>{"mount dav://127.0.0.1:40123/zxpenc/",
                                                 "mount -u dav://127.0.0.1:40123/zxpenc/"}));
    // The newline added during Connect stays, so the file differs from the seeded text by that one
    // character.
    EXPECT_EQ(slurp(Bookmarks()), "file:///home/ann/Music Music\nsftp://host/ host\n");
    // Removing the last record removes the file too, rather than leaving it empty.
    EXPECT_FALSE(fs::exists(Records()));
}

TEST_F(ShareMapping, AFailedMountLeavesNoTrace)
{
    auto mapper = Mapper(2);
    EXPECT_FALSE(mapper.Connect(40123, "STICK"));
    EXPECT_FALSE(mapper.Connected());
    // Neither file existed before the call, so this also catches a Connect that writes first and
    // cleans up only the contents.
    EXPECT_FALSE(fs::exists(Bookmarks()));
    EXPECT_FALSE(fs::exists(Records()));
}

// Liveness depends on process number and start ticks together: the first record has this process's
// number but ticks one too high, so it counts as dead, while the third matches on both.
TEST_F(ShareMapping, StaleMappingsOfDeadRunsGoWhateverTheirPort)
{
    // A run that died (its process number now belongs to a process that started at another time),
    // one long gone, and this process, which lives.
    const std::vector<MappingRecord> records = {
        {::getpid(), ProcessStartTicks(::getpid()) + 1, "dav://127.0.0.1:41000/zxpenc/", "Zentrox+ Roam on 'A'"},
        {999999, 5, "dav://127.0.0.1:80/zxpenc/", "Zentrox+ Roam"},
        {::getpid(), ProcessStartTicks(::getpid()), "dav://127.0.0.1:42000/zxpenc/", "Zentrox+ Roam on 'B'"},
    };
    fs::create_directories(Records().parent_path());
    std::ofstream(Records()) << FormatMappingRecords(records) << "garbage line\n12\tx\tfile:///etc/\tevil\n";
    fs::create_directories(Bookmarks().parent_path());
    std::ofstream(Bookmarks()) << "dav://127.0.0.1:41000/zxpenc/ Zentrox+ Roam on 'A'\n"
                                  "dav://127.0.0.1:80/zxpenc/ Zentrox+ Roam\n"
                                  "dav://127.0.0.1:42000/zxpenc/ Zentrox+ Roam on 'B'\n";
    auto mapper = Mapper();
    mapper.RemoveStale();
    EXPECT_EQ(m_calls, (std::vector<std::string>{"mount -u dav://127.0.0.1:41000/zxpenc/",
                                                 "mount -u dav://127.0.0.1:80/zxpenc/"}));
    EXPECT_EQ(slurp(Bookmarks()), "dav://127.0.0.1:42000/zxpenc/ Zentrox+ Roam on 'B'\n");
    EXPECT_EQ(ParseMappingRecords(slurp(Records())), (std::vector<MappingRecord>{records[2]}));
}

TEST_F(ShareMapping, DavfsMountsOnAPrivateFolderAndUnmountsOnlyItsOwn)
{
    std::vector<std::string> calls;
    auto mapper = Mapper();
    const fs::path base = m_dir / "run";
    fs::create_directories(base);
    // The mount arguments are "-o", the options, the address and the folder. The folder's own name
    // is generated, so only its parent is logged. The lambdas hold calls by reference, so it is
    // declared before the mapper.
    mapper.UseDavfs({[&](const std::vector<std::string>& args) {
                         calls.push_back("mount " + args.at(0) + " " + args.at(1) + " " + args.at(2) + " " +
                                         fs::path(args.at(3)).parent_path().string());
                         return 0;
                     },
                     [&](const std::vector<std::string>& args) {
                         calls.push_back("umount " + args.at(0));
                         return 0;
                     },
                     base, 1234, 567});
    ASSERT_TRUE(mapper.Connect(40123, "STICK"));
    const std::string folder = mapper.Uri().substr(7);
    EXPECT_TRUE(mapper.Uri().starts_with("file://" + (base / "zxproam-").string())) << mapper.Uri();
    struct stat info
    {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(calls, std::vector<std::string>{"mount -o uid=1234,gid=567,dir_mode=0700,file_mode=0600 "
                                              "http://127.0.0.1:40123/zxpenc/ " +
                                              base.string()});
    EXPECT_NE(slurp(Bookmarks()).find(mapper.Uri() + " Zentrox+ Roam on 'STICK'"), std::string::npos);

    // A dead run's record of this folder goes; one naming a folder this mapper never makes stays
    // untouched on disk.
    const fs::path foreign = m_dir / "elsewhere";
    fs::create_directories(foreign);
    // Overwrites the live record, so the folder just mounted now appears to belong to dead process
    // 999999.
    std::ofstream(Records(), std::ios::trunc) << FormatMappingRecords(
        {{999999, 1, mapper.Uri(), "Zentrox+ Roam"}, {999998, 1, "file://" + foreign.string(), "x"}});
    calls.clear();
    ShareMapper next = Mapper();
    next.UseDavfs({[](const std::vector<std::string>&) { return 0; },
                   [&](const std::vector<std::string>& args) {
                       calls.push_back("umount " + args.at(0));
                       return 0;
                   },
                   base});
    next.RemoveStale();
    // Exactly one unmount is expected, so the folder outside base is never passed to the runner.
    EXPECT_EQ(calls, std::vector<std::string>{"umount " + folder});
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(foreign));
    // The foreign record is dropped as well, although its folder is left alone.
    EXPECT_FALSE(fs::exists(Records()));

    // A refused mount leaves no folder behind.
    ShareMapper refused = Mapper();
    // The mount runner reports failure with 32 and no unmount runner is supplied, so the folder
    // must be removed without one.
    refused.UseDavfs({[](const std::vector<std::string>&) { return 32; }, {}, base});
    EXPECT_FALSE(refused.Connect(40124, "STICK"));
    // This holds only because RemoveStale above has already deleted the first folder from base.
    EXPECT_TRUE(fs::is_empty(base));
}

TEST(ShareMappingText, DavfsUserFromItsConfiguration)
{
    const auto conf = fs::temp_directory_path() / ("zxproam_davfs_" + std::to_string(::getpid()));
    // The commented-out name must be skipped, and the indentation and trailing comment ignored, to
    // arrive at root, whose uid is 0.
    std::ofstream(conf) << "# dav_user nobody\n  dav_user   root   # comment\n";
    EXPECT_EQ(DavfsUserUid(conf.string()), 0u);
    std::ofstream(conf, std::ios::trunc) << "dav_user no-such-user-here\n";
    // A name with no account gives -1 converted to uid_t, which can't be confused with root's 0.
    EXPECT_EQ(DavfsUserUid(conf.string()), static_cast<uid_t>(-1));
    fs::remove(conf);
}

TEST(ShareMappingText, LabelsAndBookmarkLines)
{
    // The listing shows the address without its final slash, yet it must match the form with one.
    const std::string listing =
        "Drive(0): disk\nMount(0): 127.0.0.1:4 -> dav://127.0.0.1:4/zxpenc\n  Type: GDaemonMount\n";
    EXPECT_TRUE(ShareListed(listing, "dav://127.0.0.1:4/zxpenc/"));
    // Port 4 is a prefix of port 40, and below, a deeper path starts with the share's address;
    // neither counts as the same share.
    EXPECT_FALSE(ShareListed(listing, "dav://127.0.0.1:40/zxpenc/"));
    EXPECT_FALSE(ShareListed("Mount(0): x -> dav://127.0.0.1:4/zxpenc/sub\n", "dav://127.0.0.1:4/zxpenc/"));

    EXPECT_EQ(BookmarkLabel("STICK"), "Zentrox+ Roam on 'STICK'");
    EXPECT_EQ(BookmarkLabel(""), "Zentrox+ Roam");
    // A newline in the label would split the one-line bookmark, so control characters become
    // underscores.
    EXPECT_EQ(BookmarkLabel("A\nB\tC"), "Zentrox+ Roam on 'A_B_C'");
    EXPECT_EQ(VolumeLabelOf("/media/ann/MY STICK"), "MY STICK");
    EXPECT_EQ(VolumeLabelOf("/media/ann/STICK/"), "STICK");
    // Another share whose address only starts the same stays.
    EXPECT_EQ(
        WithoutBookmark("dav://127.0.0.1:4/zxpenc/x y\ndav://127.0.0.1:4/zxpenc/ Z\n", "dav://127.0.0.1:4/zxpenc/"),
        "dav://127.0.0.1:4/zxpenc/x y\n");
    // An existing line for the same address is replaced, not duplicated.
    EXPECT_EQ(WithBookmark("a A\ndav://u/ old\n", "dav://u/", "new"), "a A\ndav://u/ new\n");
}

} // namespace
} // namespace zxp::roam
