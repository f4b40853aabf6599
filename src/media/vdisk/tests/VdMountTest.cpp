#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/file.h>

#include <openssl/sha.h>

#include "clients/diskrecord/DriveSlotTable.h"
#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "media/vdisk/VdMounts.h"
#include "media/vdisk/tests/VdTestSupport.h"
#include "media/vdisk/zxpvdapi.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "testing/Capabilities.h"

namespace zxp::vdisk {
namespace {

using namespace testing;

template <typename T> T copy(T value)
{
    return value;
}

// Every file below root with its SHA-256, by relative path.
std::string treeHashes(const std::string& root)
{
    return shOutput("cd '" + root + "' && find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
}

class Mounting : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZXP_REQUIRE(zxp::testing::Capability::Fuse);
        m_container = m_scratch / "disk.zxpvdisk";
        CreateRequest request;
        request.path = m_container;
        request.size = 24 << 20;
        request.digest = m_digest.data();
        request.iterations = kFastIterations;
        ASSERT_EQ(createContainer(request), codes::Ok);
        m_path = *platform::toUtf16(m_container);
    }
    void TearDown() override
    {
        for (const MountRecord& record : liveMounts())
            dismountContainer(record.container, true);
    }
    std::uint32_t mount(std::uint32_t flags, const Digest* digest = nullptr)
    {
        char16_t point[261] = {};
        const std::uint32_t result =
            ZXPVDAPI_MountVirtualDisk(flags, m_path.c_str(), point, (digest != nullptr ? *digest : m_digest).data());
        m_mountPoint = platform::toUtf8Lossy(point);
        return result;
    }
    // The helper has ended and released the container.
    bool helperGone()
    {
        for (int i = 0; i < 500; ++i) {
            const int fd = ::open(m_container.c_str(), O_RDONLY | O_CLOEXEC);
            const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0)
                ::close(fd);
            if (free)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    ScratchFolder m_scratch;
    Digest m_digest = digestOf("mount me");
    std::string m_container, m_mountPoint;
    std::u16string m_path;
};

TEST_F(Mounting, ATreeCopiedInReadsBackReadOnlyAndTheVolumeStaysClean)
{
    const std::string source = m_scratch / "source";
    fs::create_directories(source + "/Deep/er/still deeper");
    std::ofstream(source + "/Report 2024.docx") << patterned(1 << 20, 1);
    std::ofstream(source + "/Deep/er/still deeper/notes.txt") << "notes";
    std::ofstream(source + "/Deep/empty");
    std::ofstream(source + "/Ünïcode name with a long tail.text") << patterned(70000, 2);

    ASSERT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT), codes::Ok);
    EXPECT_EQ(fs::path(m_mountPoint).filename(), "D");
    const std::string copied = shOutput("cp -a '" + source + "/.' '" + m_mountPoint + "/'");
    EXPECT_NE(copied.find("rc=0"), std::string::npos) << copied;
    EXPECT_EQ(treeHashes(m_mountPoint), treeHashes(source));
    ASSERT_EQ(ZXPVDAPI_DismountVirtualDisk(m_path.c_str(), 0), codes::Ok);
    ASSERT_TRUE(helperGone());
    EXPECT_FALSE(fs::exists(m_mountPoint));

    VirtualDiskMountSettings settings{};
    std::copy(m_path.begin(), m_path.end(), settings.path);
    ASSERT_EQ(ZXPVDAPI_AddToDatabase(&settings), codes::Ok);
    ASSERT_EQ(mount(ZXPVDAPI_MOUNT_READ_ONLY | ZXPVDAPI_MOUNT_ANY_SLOT), codes::MountedReadOnly);
    EXPECT_EQ(treeHashes(m_mountPoint), treeHashes(source));
    EXPECT_NE(sh("touch '" + m_mountPoint + "/new'"), 0);
    std::vector<VirtualDiskEnumRecord> records;
    ASSERT_EQ(ZXPVDAPI_EnumerateVirtualDisks(
                  0,
                  [](VirtualDiskEnumRecord* r) -> std::uint32_t {
                      static_cast<std::vector<VirtualDiskEnumRecord>*>(r->context)->push_back(*r);
                      return 0;
                  },
                  &records),
              codes::Ok);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(copy(records[0].mounted), 1);
    EXPECT_EQ(copy(records[0].valid), 1);
    EXPECT_EQ(platform::toUtf8Lossy(records[0].mountPoint), m_mountPoint);
    EXPECT_EQ(ZXPVDAPI_GetDiskStateFlag(&records[0]), 1);
    ASSERT_EQ(ZXPVDAPI_DismountVirtualDisk(m_path.c_str(), 0), codes::Ok);
    ASSERT_TRUE(helperGone());

    const std::string image = m_scratch / "plain.img";
    ASSERT_TRUE(extractVolume(m_container, m_digest, image));
    const std::string fsck = shOutput("fsck.fat -n '" + image + "'");
    EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
}

TEST_F(Mounting, AnOpenFileHoldsTheUnmountUntilForcedAndLosesNothing)
{
    ASSERT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT), codes::Ok);
    const std::string file = m_mountPoint + "/open.bin";
    const std::string first = patterned(300000, 3), second = patterned(200000, 4);
    {
        std::ofstream out(file, std::ios::binary);
        out << first << std::flush;
        EXPECT_EQ(ZXPVDAPI_DismountVirtualDisk(m_path.c_str(), 0), codes::FilesOpen);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(ZXPVDAPI_DismountVirtualDisk(m_path.c_str(), 1), codes::Ok);
        out << second << std::flush;
        EXPECT_TRUE(out.good());
    }
    ASSERT_TRUE(helperGone());
    ASSERT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT), codes::Ok);
    EXPECT_TRUE(slurp(m_mountPoint + "/open.bin") == first + second);
}

TEST_F(Mounting, RefusalsLeaveNothingMounted)
{
    ASSERT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT), codes::Ok);
    ASSERT_EQ(ZXPVDAPI_DismountVirtualDisk(m_path.c_str(), 0), codes::Ok);
    ASSERT_TRUE(helperGone());

    const Digest wrong = digestOf("wrong");
    EXPECT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT, &wrong), codes::WrongPassword);
    {
        // Another machine's mount holds the container's lock.
        const int other = ::open(m_container.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        EXPECT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT), codes::InUseElsewhere);
        EXPECT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT | ZXPVDAPI_MOUNT_READ_ONLY), codes::InUseElsewhere);
        ::close(other);
    }
    fs::permissions(m_container, fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT), codes::FileReadOnly);
    EXPECT_TRUE(liveMounts().empty());
    EXPECT_FALSE(fs::exists(platform::placePath(platform::Place::SessionRuntime) / "vd" / "D"));
    ASSERT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT | ZXPVDAPI_MOUNT_READ_ONLY), codes::MountedReadOnly);
    EXPECT_EQ(liveMounts().size(), 1u);
}

TEST_F(Mounting, TheLetterIsClaimedInTheMachinesTableThroughTheServiceAndReleased)
{
    const fs::path table = platform::placePath(platform::Place::MachineState) / "drive-slots";
    // A USB stick holds D:.
    diskmodel::DriveSlotMap slots{{3, "rm:fs:stick"}};
    fs::create_directories(table.parent_path());
    std::ofstream(table) << diskmodel::formatDriveSlots(slots);
    devicelink::testing::ServiceProcess service("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(service.running());

    char16_t point[261] = u"G:\\";
    const std::uint32_t mounted = ZXPVDAPI_MountVirtualDisk(0, m_path.c_str(), point, m_digest.data());
    ASSERT_EQ(mounted, codes::Ok);
    EXPECT_EQ(fs::path(platform::toUtf8Lossy(point)).filename(), "G");
    // The mount's name in the table is the SHA-256 of the session's mount folder and the container.
    const std::string name = (platform::placePath(platform::Place::SessionRuntime) / "vd").string() + "|" + m_container;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    std::string key = service::kMountSlotPrefix + std::to_string(::getuid()) + ":";
    for (const unsigned char b : digest) {
        key.push_back("0123456789abcdef"[b >> 4]);
        key.push_back("0123456789abcdef"[b & 15]);
    }
    ASSERT_TRUE(diskmodel::loadDriveSlots(table, slots));
    EXPECT_EQ(slots, (diskmodel::DriveSlotMap{{3, "rm:fs:stick"}, {6, key}})) << "every process reads G: as taken";

    ASSERT_EQ(ZXPVDAPI_DismountVirtualDisk(m_path.c_str(), 0), codes::Ok);
    ASSERT_TRUE(diskmodel::loadDriveSlots(table, slots));
    EXPECT_EQ(slots, (diskmodel::DriveSlotMap{{3, "rm:fs:stick"}}));

    // The next mount without a preferred letter takes the first letter the table leaves free.
    ASSERT_TRUE(helperGone());
    ASSERT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT), codes::Ok);
    EXPECT_EQ(fs::path(m_mountPoint).filename(), "E");
}

TEST_F(Mounting, AKilledHelperLeavesAContainerThatMountsAgain)
{
    ASSERT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT), codes::Ok);
    const auto record = mountOf(m_container);
    ASSERT_TRUE(record);
    std::ofstream(m_mountPoint + "/kept.txt") << "written before";
    std::ofstream out(m_mountPoint + "/torn.bin", std::ios::binary);
    out << patterned(2 << 20, 5) << std::flush;
    ASSERT_EQ(::kill(record->pid, SIGKILL), 0);
    out.close();
    ASSERT_TRUE(helperGone());
    // The stale record and mount go with the next look at the session's mounts.
    ASSERT_EQ(mount(ZXPVDAPI_MOUNT_ANY_SLOT), codes::Ok);
    EXPECT_EQ(slurp(m_mountPoint + "/kept.txt"), "written before");
}

} // namespace
} // namespace zxp::vdisk
