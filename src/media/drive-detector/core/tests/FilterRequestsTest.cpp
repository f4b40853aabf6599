/*
 * Exercises the detector's requests to the folder filter: how its errors are translated, what a
 * request answers when no filter is open, and what arrives at a filter served in the same process.
 * A test that needs a filter first creates a ServedFilter and then opens the device; the requests
 * share that one connection and take no handle. Effects are checked either by a second request or
 * by asking the served filter's own service object. Blocks travel as raw bytes whose first
 * little-endian word holds the flags.
 */
#include "media/drive-detector/core/FilterRequests.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "platform/registry/RegistryKey.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

namespace ff = folderfilter;
namespace code = codes::detector;

// Closes the shared connection after each test so that none inherits it. A test's own ServedFilter
// is a local and is gone before TearDown runs, so the close has to work without a server, and also
// when the open failed.
class FilterRequests : public ::testing::Test
{
protected:
    void TearDown() override { CloseFolderFilterDevice(); }
    zxp::testing::ScopedTestEnvironment env;
};

TEST(FilterErrorMapping, MediumAndPasswordErrorsHaveTheirOwnCodes)
{
    // Success stays 0 and four errors have their own detector codes. Any other listed value is
    // added to 0x20000000: 87 is 0x57 and becomes 0x20000057.
    const struct
    {
        std::uint32_t windows, mapped;
    } cases[] = {
        {0, 0},
        {1112, code::NoMedia},
        {86, code::WrongPassword},
        {34, code::PasswordDataInvalid},
        {1330, code::TooManyAttempts},
        {5, 0x20000005},
        {87, 0x20000057},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mapFilterError(c.windows), c.mapped) << c.windows;
}

TEST_F(FilterRequests, EveryRequestReportsAClosedFilter)
{
    DriveBlock block{};
    std::uint32_t word = 0;
    std::uint8_t limit = 0, left = 0;
    KeyCheckValue value{};
    // The failed open is the precondition for the rest. The requests must then report
    // FilterNotOpen, even where the drive or block they name would be no good either.
    EXPECT_FALSE(OpenFolderFilterDevice()) << "nobody serves the filter";
    EXPECT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 1, block), code::FilterNotOpen);
    EXPECT_EQ(ZXKFS_WriteRemovableDriveBlock('E', 1, block), code::FilterNotOpen);
    EXPECT_EQ(QueryFilterPolicy(word), code::FilterNotOpen);
    EXPECT_EQ(SetDiskAccessOverride(1, true), code::FilterNotOpen);
    EXPECT_EQ(UnlockWithRoamPassword('E', false, std::nullopt), code::FilterNotOpen);
    EXPECT_EQ(TransformKeyCheck(block, value), code::FilterNotOpen);
    EXPECT_EQ(ZXKFS_ApplyPasswordToDrive('E', false, false, std::nullopt, 0), code::FilterNotOpen);
    EXPECT_EQ(QueryRoamPasswordState('E', false, limit, left), code::FilterNotOpen);
    EXPECT_EQ(SetDriveExcluded('E', 1, true), code::FilterNotOpen);
    EXPECT_EQ(PrepareFullDiskBlock(block), code::FilterNotOpen);
    EXPECT_EQ(FilterLogoutRequest(), code::FilterNotOpen);
    AnnounceProcess(); // nothing to tell, nothing fails
    WithdrawProcess();
}

TEST_F(FilterRequests, BlocksTravelToTheDriveAndBack)
{
    testing::ServedFilter filter;
    filter.addDrive('E', env.root() / "stick", 4);
    ASSERT_TRUE(OpenFolderFilterDevice());

    DriveBlock block{};
    EXPECT_EQ(ZXKFS_ReadRemovableDriveBlock('F', 5, block), code::NoMedia) << "an empty card reader slot";
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 4, block), 0u);
    EXPECT_EQ(loadLe32(block.data()) & ff::BLOCK_PRESENT, 0u) << "a plain drive";

    DriveBlock written{};
    // Byte i holds i modulo 256, so a shifted or shortened copy shows up in the comparison. The
    // first four bytes are left out of it because the filter adds BLOCK_PRESENT to the flags.
    storeLe32(written.data(), ff::BLOCK_FILE_MODE_VERIFIED);
    for (std::size_t i = 4; i < written.size(); ++i)
        written[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(ZXKFS_WriteRemovableDriveBlock('E', 4, written), 0u);
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 4, block), 0u);
    EXPECT_EQ(loadLe32(block.data()), ff::BLOCK_FILE_MODE_VERIFIED | ff::BLOCK_PRESENT);
    EXPECT_TRUE(std::equal(block.begin() + 4, block.end(), written.begin() + 4));

    // The remove flag makes the write an erase: the block is not stored, and the drive reads as
    // plain again.
    storeLe32(written.data(), ff::BLOCK_REMOVE);
    ASSERT_EQ(ZXKFS_WriteRemovableDriveBlock('E', 4, written), 0u);
    ASSERT_EQ(ZXKFS_ReadRemovableDriveBlock('E', 4, block), 0u);
    EXPECT_EQ(loadLe32(block.data()) & ff::BLOCK_PRESENT, 0u);
}

TEST_F(FilterRequests, PolicyOverrideAndLogoutReachTheFilter)
{
    platform::RegistryKey key;
    // The policy word is a registry value under the filter's service key, and the query must bring
    // it back unchanged.
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, ff::kServiceKey), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeDword(ff::kRemovableMediaPolicyValue, 0x82), win::ERROR_SUCCESS);
    testing::ServedFilter filter;
    ASSERT_TRUE(OpenFolderFilterDevice());
    AnnounceProcess();
    EXPECT_TRUE(filter.service.isAnnounced(::getpid()));

    std::uint32_t word = 0;
    ASSERT_EQ(QueryFilterPolicy(word), 0u);
    EXPECT_EQ(word, 0x82u);

    // The disk number sits at byte 1, unaligned: a disk above 255 shows a misplaced field.
    const std::filesystem::path stick = env.root() / "override-stick";
    filter.addDrive('H', stick, 0x01020304);
    std::ofstream(stick / "disk.img", std::ios::binary) << "BOOTSECTOR";
    // 0x04 is the low byte of the real disk number. If the request carried that byte alone, the
    // next call would fail in the same way.
    EXPECT_EQ(SetDiskAccessOverride(0x04, true), code::NoMedia) << "no medium is on that disk";
    ASSERT_EQ(SetDiskAccessOverride(0x01020304, true), 0u);
    EXPECT_TRUE(filter.service.hasDiskAccessOverride(::getpid(), 0x01020304));
    // The override is what makes the disk openable: the descriptor reads the image in the drive's
    // folder from offset 0, and once the override is withdrawn the same call gives an invalid one.
    platform::UniqueFd raw = OpenOverriddenDisk(0x01020304);
    char boot[4] = {};
    ASSERT_TRUE(raw.valid());
    EXPECT_EQ(::pread(raw.get(), boot, 4, 0), 4);
    EXPECT_EQ(std::string(boot, 4), "BOOT");
    ASSERT_EQ(SetDiskAccessOverride(0x01020304, false), 0u);
    EXPECT_FALSE(filter.service.hasDiskAccessOverride(::getpid(), 0x01020304));
    EXPECT_FALSE(OpenOverriddenDisk(0x01020304).valid());

    EXPECT_EQ(FilterLogoutRequest(), 0u);
    WithdrawProcess();
    EXPECT_FALSE(filter.service.isAnnounced(::getpid()));
}

TEST_F(FilterRequests, FullDiskPreparationRefusesFileModeBlocks)
{
    testing::ServedFilter filter;
    ASSERT_TRUE(OpenFolderFilterDevice());
    DriveBlock block{};
    // The block has a key id and a stray byte at 200. Preparation has to overwrite the stray byte,
    // so the caller's leftovers do not reach the drive.
    storeLe32(block.data() + ff::blockoff::keyId, 7);
    block[200] = 0xEE;
    ASSERT_EQ(PrepareFullDiskBlock(block), 0u);
    EXPECT_EQ(block[200], 0) << "the filter completes the block";
    // The same block with the file-mode flag is refused with Windows error 87, which has no code
    // of its own and so arrives as 0x20000057.
    storeLe32(block.data(), ff::BLOCK_FILE_MODE);
    EXPECT_EQ(PrepareFullDiskBlock(block), 0x20000057u);
}

} // namespace
} // namespace zxp::rdd
