// A medium pulled during a request: its file system answers every read and write with an I/O error.
// The filter then answers "no medium in the drive", and leaves no block behind. The medium is a
// small FUSE file system served in this process that fails as a pulled stick does.
#define FUSE_USE_VERSION 31
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clients/folderfilter/FilterProtocol.h"
#include "services/folderfilter/DriveBlockStore.h"
#include "services/folderfilter/overlay/FusePlumbing.h"
#include "testing/Capabilities.h"

namespace zxp::folderfilter {
namespace {

namespace fs = std::filesystem;

int pulledGetattr(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/zxpdblk.dat") == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = kDriveBlockSize + 4;
        return 0;
    }
    return -ENOENT;
}

int pulledOpen(const char*, fuse_file_info*)
{
    return -EIO;
}

int pulledCreate(const char*, mode_t, fuse_file_info*)
{
    return -EIO;
}

TEST(PulledMedium, BlockRequestsAnswerNoMediumAndWriteNothing)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    const fs::path drive = fs::temp_directory_path() / ("zxp-pulled-" + std::to_string(::getpid()));
    fs::create_directories(drive);
    fuse_operations ops{};
    ops.getattr = pulledGetattr;
    ops.open = pulledOpen;
    ops.create = pulledCreate;
    overlay::FuseServer medium;
    if (const int error = medium.start(ops, nullptr, drive, "default_permissions"); error != 0) {
        fs::remove(drive);
        FAIL() << "the medium's FUSE file system did not mount: " << std::strerror(error);
    }
    DriveBlock block{};
    block[0] = 2;
    EXPECT_EQ(writeDriveBlock(drive, block), FILTER_ERROR_NO_MEDIA_IN_DRIVE);
    DriveBlock read{};
    EXPECT_EQ(readDriveBlock(drive, read), BlockRead::Unreadable) << "which the block read answers as no medium";
    EXPECT_TRUE(medium.stop([] {}));
    EXPECT_TRUE(fs::is_empty(drive)) << "nothing half written";
    fs::remove(drive);
}

} // namespace
} // namespace zxp::folderfilter
