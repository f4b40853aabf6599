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
        m_dir = fs::temp_directory_path() / ("zxproam_mapping_" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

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
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    mapper.Disconnect();
    EXPECT_FALSE(mapper.Connected());
    EXPECT_EQ(m_calls, (std::vector<std::string>{"mount dav://127.0.0.1:40123/zxpenc/",
                                                 "mount -u dav://127.0.0.1:40123/zxpenc/"}));
    EXPECT_EQ(slurp(Bookmarks()), "file:///home/ann/Music Music\nsftp://host/ host\n");
    EXPECT_FALSE(fs::exists(Records()));
}

TEST_F(ShareMapping, AFailedMountLeavesNoTrace)
{
    auto mapper = Mapper(2);
    EXPECT_FALSE(mapper.Connect(40123, "STICK"));
    EXPECT_FALSE(mapper.Connected());
    EXPECT_FALSE(fs::exists(Bookmarks()));
    EXPECT_FALSE(fs::exists(Records()));
}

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

TEST(ShareMappingText, LabelsAndBookmarkLines)
{
    EXPECT_EQ(BookmarkLabel("STICK"), "Zentrox+ Roam on 'STICK'");
    EXPECT_EQ(BookmarkLabel(""), "Zentrox+ Roam");
    EXPECT_EQ(BookmarkLabel("A\nB\tC"), "Zentrox+ Roam on 'A_B_C'");
    EXPECT_EQ(VolumeLabelOf("/media/ann/MY STICK"), "MY STICK");
    EXPECT_EQ(VolumeLabelOf("/media/ann/STICK/"), "STICK");
    // Another share whose address only starts the same stays.
    EXPECT_EQ(
        WithoutBookmark("dav://127.0.0.1:4/zxpenc/x y\ndav://127.0.0.1:4/zxpenc/ Z\n", "dav://127.0.0.1:4/zxpenc/"),
        "dav://127.0.0.1:4/zxpenc/x y\n");
    EXPECT_EQ(WithBookmark("a A\ndav://u/ old\n", "dav://u/", "new"), "a A\ndav://u/ new\n");
}

} // namespace
} // namespace zxp::roam
