// A container drive's mount through the detector's own calls, against the real virtual-disk library
// and its mount helper: a password container opens with its password's digest, and only with it.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include <openssl/sha.h>

#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DriveDiscovery.h"
#include "media/drive-detector/core/VirtualDiskCalls.h"
#include "media/drive-detector/core/tests/DriveFakes.h"
#include "media/vdisk/VdCodes.h"
#include "media/vdisk/VdContainer.h"
#include "platform/text/Text.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

namespace fs = std::filesystem;

std::array<std::uint8_t, 20> digestOf(const std::string& password)
{
    std::array<std::uint8_t, 20> digest{};
    SHA1(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), digest.data());
    return digest;
}

TEST(ContainerDriveMount, APasswordContainerMountsWithItsPasswordOnly)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    zxp::testing::ScopedTestEnvironment env;
    const fs::path container = env.root() / "stick" / "zxp.zxpvdisk";
    fs::create_directories(container.parent_path());
    const auto right = digestOf("open sesame");
    vdisk::CreateRequest request;
    request.path = container.string();
    request.size = 24 << 20;
    request.digest = right.data();
    request.iterations = 1000;
    ASSERT_EQ(vdisk::createContainer(request), 0u);

    // The drive's block marks a container, which classification finds at the drive's root through
    // the library; the drive waits for its password.
    DriveFacts facts = stick(3);
    facts.root = container.parent_path();
    ScriptedDriveSource source;
    source.set('E', facts);
    FakeSeams fake;
    fake.blockFlags[3] = ff::BLOCK_PRESENT | BLOCK_CONTAINER;
    fake.keyResult = codes::detector::PasswordRequired;
    DriveSeams seams = fake.seams;
    const DriveSeams library = defaultDriveSeams();
    seams.queryContainer = library.queryContainer;
    seams.mountContainer = library.mountContainer;
    seams.mountContainerWithPassword = library.mountContainerWithPassword;
    DriveEntry e;
    e.letter = 'E';
    e.present = true;
    ASSERT_EQ(IdentifyVolume(e, facts), 0u);
    ASSERT_EQ(IdentifyDevice(e, facts), 0u);
    (void)ClassifyDrive(e, seams, source, 0);
    EXPECT_EQ(e.kind, DriveKind::Container);
    EXPECT_EQ(e.state, state::PasswordRequired);
    const std::uint32_t protection = e.containerInfo.protection; // a packed record's field
    EXPECT_EQ(protection, 2u);

    // Without the password, or with another one, nothing mounts.
    EXPECT_NE(seams.mountContainer(e), 0u);
    const auto wrong = digestOf("open barley");
    EXPECT_NE(seams.mountContainerWithPassword(e, wrong), 0u);

    ASSERT_EQ(seams.mountContainerWithPassword(e, right), 0u);
    NoteContainerMounted(e);
    EXPECT_TRUE(e.containerMounted);
    const fs::path mounted = platform::toUtf8Lossy(e.containerMountPoint);
    EXPECT_TRUE(fs::is_directory(mounted)) << mounted;
    EXPECT_EQ(VdDismount(e.containerPath.c_str(), true), 0u);
}

} // namespace
} // namespace zxp::rdd
