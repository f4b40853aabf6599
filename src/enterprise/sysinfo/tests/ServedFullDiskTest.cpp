// The full-disk section over a disk the real driver host set up and encrypted, served through the
// real service: the security block reaches the report sealed, opens with the workstation key to the
// host's own key block, and a caller outside the administrators gets the sealed block but never the
// key.
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/ReportFixture.h"

#include "clients/diskrecord/DiskDescription.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "file-api/Base64.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/SecurityBlock.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

namespace zxp::sysinfo::testing {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;

// Bytes behind a base64 member of the report. Text that does not decode gives an empty vector, so
// the size checks in the test also catch a malformed member.
std::vector<std::uint8_t> decoded(const Json::Value& text)
{
    SecureBuffer out;
    std::size_t length = 0;
    if (maf::Base64DecodeAlloc(text.asString(), out, length) != maf::kBase64Ok)
        return {};
    return {out.data(), out.data() + length};
}

TEST(ServedFullDisk, TheSecurityBlockReachesTheReportSealed)
{
    // Building the disk image needs these tools. The skip leaves the test before any folder or
    // process has been made.
    for (const char* tool : {"sgdisk", "mformat", "mcopy"})
        if (!boot::testing::ToolAvailable(tool))
            GTEST_SKIP() << "missing: " << tool;
    // The process id keeps concurrent runs out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("zxp-sysinfo-fde-" + std::to_string(::getpid()));
    fs::create_directories(folder / "firmware");
    boot::testing::SetUpImage image;
    std::string error;
    ASSERT_TRUE(boot::testing::MakeSetUpImage(folder / "disk.img", zxp::testing::testExecutableDir() / "zxpfde", {},
                                              &image, &error))
        << error;

    ServiceProcess service("zxpsrv", service::serviceSocketPath(),
                           std::vector<std::string>{"--firmware-dir", (folder / "firmware").string()});
    ASSERT_TRUE(service.running());
    // As after the administrator's pre-boot login: the host believes the loader and reads the blocks.
    ASSERT_TRUE(boot::testing::WriteHandoverMemory(folder / "low.img", disk::handover::kFlagAlwaysSet,
                                                   disk::handover::kLoginAdministrator));
    // The host is declared after the service, so it is destroyed first. Its command line names
    // low.img, which has to be written before this start.
    ServiceProcess host("zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
                        std::vector<std::string>{"--disk", image.esp.path.string(), "--loader-fat-partition",
                                                 std::to_string(image.esp.espFirstSector), "--low-memory",
                                                 (folder / "low.img").string()});
    ASSERT_TRUE(host.running());

    // First, before this process holds a connection a child could inherit: someone outside the
    // administrators gets the sealed block and not the key.
    zxp::testing::grantUnprivilegedAccess(service::serviceSocketPath());
    // The outcome travels back as a number, because a failed expectation inside the child would
    // not be counted in this process: 0 is the wanted result, 1 and 2 name the two ways to fail.
    const int outsider = zxp::testing::runUnprivileged([] {
        std::vector<std::uint8_t> sealed(8192);
        std::array<std::uint8_t, 32> random{};
        auto size = static_cast<std::uint32_t>(sealed.size());
        bool sealedOk = false;
        // Up to 100 tries with 100 ms between them, so about ten seconds for the host's block to
        // become available through the service.
        for (int i = 0; i < 100 && !sealedOk; ++i) {
            sealedOk = ZXPCOMM_FDE_GetSealedSecurityBlock(sealed.data(), &size, random.data()) == 0;
            if (!sealedOk)
                ::usleep(100 * 1000);
        }
        if (!sealedOk)
            return 1;
        // A refusal is judged only after the sealed block has arrived, so a service that is not
        // yet answering cannot pass for one that refuses. Any nonzero code counts as refusal.
        std::array<std::uint8_t, 40> key{};
        std::uint32_t keySize = key.size();
        return ZXPCOMM_FDE_GetWorkstationKey(key.data(), &keySize) == 0 ? 2 : 0;
    });
    EXPECT_EQ(outsider, 0) << "1: no sealed block, 2: the key was handed out";

    std::vector<std::uint8_t> record(diskmodel::kDiskDescriptionSize);
    // Neither the record nor the drive status below is examined. Both calls are polled only until
    // they succeed, so that the report is generated once the service can answer for disk 0.
    ASSERT_TRUE(eventually([&] { return ZXPCOMM_FDE_GetDiskDescription(0, record.data()) == 0; }));
    std::uint32_t encrypted = 0;
    ASSERT_TRUE(eventually([&] { return ZXPCOMM_FDE_GetDriveStatusEx(0, 0xFFFFFFFF, &encrypted) == 0; }));
    ReportText out;
    ASSERT_EQ(generateReport(kFullDisk, 0, realSources(), out), kOk);
    const Json::Value block = parseJson(out.text)["SystemInformation"]["ZXPInformation"]["FDE"]["SecurityBlock"];
    ASSERT_TRUE(block.isMember("Blob")) << out.text;
    // Base64 turns 32 bytes into 11 groups of 4 characters, the last one padded: 44.
    EXPECT_EQ(block["IV"].asString().size(), 44u);

    std::vector<std::uint8_t> sealed = decoded(block["Blob"]);
    const std::vector<std::uint8_t> random = decoded(block["IV"]);
    ASSERT_FALSE(sealed.empty());
    // The 16-byte span taken below relies on this size.
    ASSERT_EQ(random.size(), 32u);
    std::array<std::uint8_t, 40> key{};
    std::uint32_t keySize = key.size();
    ASSERT_EQ(ZXPCOMM_FDE_GetWorkstationKey(key.data(), &keySize), 0u) << "the test runs as the service's account";
    // The first 32 of the 40 key bytes are the AES key, and the first 16 of the 32 random bytes
    // are the counter block. Decryption happens in place, so `sealed` holds the zlib stream
    // afterwards.
    ASSERT_EQ(enterprise::DecryptAesCtr(std::span<const std::uint8_t, 32>(key.data(), 32),
                                        std::span<const std::uint8_t, 16>(random.data(), 16), sealed),
              0u);
    // `length` goes in as the capacity, 65536, and comes out as the unpacked size. A block that
    // unpacks to more makes uncompress fail instead of being cut short.
    std::vector<std::uint8_t> plain(1u << 16);
    uLongf length = plain.size();
    ASSERT_EQ(::uncompress(plain.data(), &length, sealed.data(), sealed.size()), Z_OK);
    // Proves that a whole key block was unpacked before its first four bytes are compared.
    ASSERT_GE(length, disk::keyblock::kSize);
    EXPECT_EQ(std::memcmp(plain.data(), "ZXXB", 4), 0) << "the host's key block";

    fs::remove_all(folder);
}

} // namespace
} // namespace zxp::sysinfo::testing
