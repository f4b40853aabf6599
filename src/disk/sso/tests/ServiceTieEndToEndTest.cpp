// A pre-boot user tied to an account end to end: ZxpComm64, a real zxpsrv and a real zxpfde serving
// a disk image with a pre-boot file system. The host stores the record and seals the user's block
// under the account password's digest; a second tie to another account is refused by the service.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "disk/driver/Driver.h"
#include "disk/driver/Handover.h"
#include "disk/driver/client/FdeProtocol.h"
#include "disk/driver/tests/HostRun.h"
#include "disk/driver/tests/UserStoreFixture.h"
#include "disk/format/Bytes.h"
#include "disk/format/UserBlockSeal.h"
#include "disk/format/Zxpfs.h"
#include "disk/sso/SsoRecord.h"
#include "outside/devicelink/DeviceLink.h"
#include "outside/devicelink/testing/ServiceProcess.h"
#include "outside/service/ServiceProtocol.h"
#include "outside/service/ZxpComm.h"
#include "platform/Environment.h"

namespace zxp::sso {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSectors = 16384;
constexpr std::uint64_t kLoader = 40;
constexpr std::uint64_t kFsStart = 1128;
constexpr std::uint8_t kSlot = 3;

AuthParams recordFor(std::u16string_view user, std::u16string_view domain)
{
    AuthParams r{};
    EXPECT_TRUE(buildAuthParams(user, domain, r));
    return r;
}

TEST(ServiceTie, TheHostStoresTheTieAndTheServiceKeepsItToOneAccount)
{
    const fs::path machine = platform::placePath(platform::Place::MachineState);
    std::vector<std::uint8_t> image(kSectors * 512, 0);
    const auto sector = [&](std::uint64_t n) { return image.data() + n * 512; };
    std::memcpy(sector(0) + 2, "Zentrox+", 8);
    std::memcpy(sector(0) + 100, "ZXBL", 4);
    zxp::storeLe64(sector(0) + 104, kLoader);
    sector(kLoader)[10] = 1;
    zxp::storeLe64(sector(kLoader) + 14, kFsStart);
    disk::InitZxpfsHeader(sector(kFsStart));
    disk::ZxpfsVolume volume{};
    ASSERT_EQ(disk::ZxpfsMount(&volume, sector(kFsStart), kFsStart, fde::kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    const disk::ZxpfsLocation users = disk::ZxpfsFindFile(&volume, "users", -1, false, true);
    ASSERT_EQ(users.status, disk::ZxpfsStatus::Ok);
    // "alice" may become a single-sign-on user (rights bit 0x1000) and is tied to no account yet.
    const auto preBoot = fde::test::digestOf("pre-boot pw");
    fde::test::Block plain = fde::test::plainBlock("alice", 0, 0xF0);
    zxp::storeLe32(plain.data() + disk::userblock::kPolicy, 0x1003);
    std::memcpy(sector(users.sector + kSlot), fde::test::referenceSeal(plain, preBoot.data()).data(), 512);
    fde::test::Block admin = fde::test::plainBlock("admin", 0, 0xF0);
    std::memcpy(sector(users.sector), fde::test::referenceSeal(admin, fde::test::digestOf("adm").data()).data(), 512);
    const fs::path imagePath = machine / "boot.img";
    std::ofstream(imagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    // The pre-boot login of alice, handed over through low memory: it makes the image the boot disk.
    std::vector<std::uint8_t> low(fde::handover::kScanTop, 0);
    std::uint8_t* block = low.data() + 0x9F000;
    zxp::storeLe32(block, fde::handover::kMagic);
    zxp::storeLe32(block + fde::handover::kFlags, fde::handover::kFlagAlwaysSet);
    block[fde::handover::kUserSlot] = kSlot;
    std::ofstream(machine / "low.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(low.data()), static_cast<std::streamsize>(low.size()));

    fde::test::HostRun host({"--low-memory", (machine / "low.img").string(), "--disk", imagePath.string()});
    ASSERT_TRUE(
        devicelink::testing::eventually([] { return fs::exists(devicelink::devicePath(fde::kPrivateDeviceName)); }));
    devicelink::testing::ServiceProcess service("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(service.running());

    const auto login = fde::test::digestOf("login pw");
    const AuthParams tie = recordFor(u"alice", u"CORP.EXAMPLE");
    std::uint32_t st = 0;
    ASSERT_TRUE(devicelink::testing::eventually([&] {
        st = ZXPCOMM_FDE_SetUserAuthParams(u"alice", preBoot.data(), login.data(), 4, 0, tie.data(), 256);
        return st != fde::kResultDiskNotFound && st != fde::kResultNoUsersFile;
    }));
    ASSERT_EQ(st, 0u);

    // The list shows alice as a single-sign-on user now.
    std::vector<std::uint8_t> list(12 + 58 * 254, 0);
    std::uint32_t size = static_cast<std::uint32_t>(list.size());
    ASSERT_EQ(ZXPCOMM_FDE_GetUserList(list.data(), &size), 0u);
    const std::uint8_t* entry = list.data() + 12 + 58 * kSlot;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 4)), "alice");
    EXPECT_EQ(zxp::loadLe32(entry + 32), 4u);

    // The old pre-boot password no longer proves anything; the login password's digest does, but
    // only for the same account.
    EXPECT_EQ(ZXPCOMM_FDE_SetUserAuthParams(u"alice", preBoot.data(), login.data(), 4, 0, tie.data(), 256),
              fde::kResultRefused);
    const AuthParams other = recordFor(u"eve", u"CORP.EXAMPLE");
    EXPECT_EQ(ZXPCOMM_FDE_SetUserAuthParams(u"alice", login.data(), login.data(), 4, 0, other.data(), 256),
              fde::kResultWrongUser);
    EXPECT_EQ(ZXPCOMM_FDE_SetUserAuthParams(u"alice", login.data(), login.data(), 4, 0, tie.data(), 256), 0u)
        << "the same account may tie again";
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(host.stop(), 0);

    // On the disk: the block opens with the login password's digest and holds the record.
    std::ifstream in(imagePath, std::ios::binary);
    std::vector<std::uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(after.size(), image.size());
    std::uint8_t* stored = after.data() + (users.sector + kSlot) * 512;
    ASSERT_TRUE(disk::userblock::OpenInPlace(stored, login.data()));
    EXPECT_EQ(std::memcmp(stored + disk::userblock::kSsoData, tie.data(), tie.size()), 0);
    EXPECT_EQ(zxp::loadLe32(stored + disk::userblock::kType), 4u);
}

} // namespace
} // namespace zxp::sso
