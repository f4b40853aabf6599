// What another account gets of the workstation key from the running daemons (the crypto-core device
// and the machine service under their units' private umask, the driver host on a disk it set up and
// encrypted): the sealed security block, and the driver host's public buffer transformation at any
// counter it names. Neither opens that block nor makes an update the service takes for the server's;
// the server, which holds the key, still opens the block and still sends updates the service takes.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "base/ByteOrder.h"
#include "clients/cryptcore/CryptCoreEngine.h"
#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/testing/EsPayloads.h"
#include "formats/disk/HandoverBlock.h"
#include "platform/account/Administrators.h"
#include "platform/registry/RegistryKey.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

namespace zxp::service::testing {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::ServiceProcess;

constexpr std::uint32_t kUpdateEsCommand = 21;
constexpr std::uint32_t kRegistryCommand = 38;

// What the other account's attempt came to.
constexpr int kNoSealedBlock = 1;
constexpr int kTransformationRefused = 2;
constexpr int kSealedBlockOpened = 3;

std::vector<std::uint8_t> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

bool writeFile(const fs::path& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The driver host's public buffer transformation over data, in records of the room one holds, each
// at its own stream position. 0, or the first result that is not.
std::uint32_t publicTransform(std::span<const std::uint8_t, 32> keyInput, std::span<std::uint8_t> data)
{
    fde::client::FdeControlClient device;
    if (!device.open(fde::client::Device::Public))
        return ~0u;
    for (std::size_t at = 0; at < data.size(); at += fde::cryptrecord::kDataRoom) {
        const std::size_t n = std::min(fde::cryptrecord::kDataRoom, data.size() - at);
        fde::client::FdeRequest record;
        record.put(fde::cryptrecord::kKeyInput, keyInput);
        record.setU32(fde::cryptrecord::kPosition, static_cast<std::uint32_t>(at));
        record.setU32(fde::cryptrecord::kLength, static_cast<std::uint32_t>(n));
        record.put(fde::cryptrecord::kData, data.subspan(at, n));
        if (!kernel::NT_SUCCESS(device.call(fde::IOCTL_ZXPFDE_PUB_CRYPTBUFFER, record)))
            return ~0u;
        if (record.result() != 0)
            return record.result();
        record.get(fde::cryptrecord::kData, data.subspan(at, n));
    }
    return 0;
}

// The security block inside sealed bytes: present only when they inflate to the host's key block.
bool opensToTheKeyBlock(const std::vector<std::uint8_t>& packed)
{
    std::vector<std::uint8_t> plain(1u << 16);
    uLongf length = plain.size();
    return ::uncompress(plain.data(), &length, packed.data(), packed.size()) == Z_OK && length >= 4 &&
           std::memcmp(plain.data(), "ZXXB", 4) == 0;
}

// A workstation update's command block that writes the text's registry values.
std::vector<std::uint8_t> registryCommand(std::string_view text)
{
    std::vector<std::uint8_t> command(29 + text.size());
    zxp::storeLe32(command.data() + 13, kRegistryCommand);
    zxp::storeLe32(command.data() + 21, static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), command.begin() + 29);
    return command;
}

// A workstation update's region: message id, update type, then the command block.
std::vector<std::uint8_t> updateRegion(std::string_view messageId, std::span<const std::uint8_t> command)
{
    std::vector<std::uint8_t> region(40 + command.size());
    std::copy(messageId.begin(), messageId.end(), region.begin());
    zxp::storeLe32(region.data() + 36, kUpdateEsCommand);
    std::copy(command.begin(), command.end(), region.begin() + 40);
    return region;
}

class ServedWorkstationKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Another account than the daemons': root's tests run the attempts as nobody.
        ZXP_REQUIRE(zxp::testing::Capability::Root);
        // The project's own packages bring these: one missing is a broken set-up.
        for (const char* tool : {"sgdisk", "mformat", "mcopy"})
            ASSERT_TRUE(boot::testing::ToolAvailable(tool)) << tool << ": scripts/deps installs it";
        m_folder = fs::temp_directory_path() / ("zxp-workstation-key-" + std::to_string(::getpid()));
        fs::create_directories(m_folder / "firmware");
        boot::testing::SetUpImage image;
        std::string error;
        ASSERT_TRUE(boot::testing::MakeSetUpImage(m_folder / "disk.img", zxp::testing::testExecutableDir() / "zxpfde",
                                                  {}, &image, &error))
            << error;
        // As after the administrator's pre-boot login: the host believes the loader and reads the blocks.
        ASSERT_TRUE(boot::testing::WriteHandoverMemory(m_folder / "low.img", disk::handover::kFlagAlwaysSet,
                                                       disk::handover::kLoginAdministrator));
        {
            const mode_t before = ::umask(0077);
            m_cryptCore.emplace("zxpcryptcored", devicelink::devicePath(cryptcore::kCryptCoreDeviceName));
            m_service.emplace("zxpsrv", serviceSocketPath(),
                              std::vector<std::string>{"--firmware-dir", (m_folder / "firmware").string()});
            ::umask(before);
        }
        ASSERT_TRUE(m_cryptCore->running());
        ASSERT_TRUE(m_service->running());
        m_host.emplace("zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
                       std::vector<std::string>{"--disk", image.esp.path.string(), "--loader-fat-partition",
                                                std::to_string(image.esp.espFirstSector), "--low-memory",
                                                (m_folder / "low.img").string()});
        ASSERT_TRUE(m_host->running());
        // The enrolment completes the system data, which turns the buffer transformation on.
        ASSERT_TRUE(devicelink::testing::eventually([] {
            fde::client::FdeControlClient driver;
            fde::client::FdeRequest record;
            return driver.open(fde::client::Device::Private) &&
                   kernel::NT_SUCCESS(driver.call(fde::IOCTL_ZXPFDE_INITSYSTEMDATA, record)) && record.result() == 0;
        }));
        fs::create_directories(m_folder / "outsider");
        zxp::testing::grantUnprivilegedAccess(m_folder / "outsider");
        zxp::testing::grantUnprivilegedAccess(serviceSocketPath());
        zxp::testing::grantUnprivilegedAccess(devicelink::devicePath(fde::kPublicDeviceName));
    }
    void TearDown() override
    {
        m_host.reset();
        m_service.reset();
        m_cryptCore.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    // What the server holds from the enrolment; root reads it from the service.
    static std::array<std::uint8_t, 32> workstationKey()
    {
        std::array<std::uint8_t, 40> key{};
        std::uint32_t size = key.size();
        EXPECT_EQ(ZXPCOMM_FDE_GetWorkstationKey(key.data(), &size), 0u);
        std::array<std::uint8_t, 32> out{};
        std::copy_n(key.begin(), out.size(), out.begin());
        return out;
    }

    fs::path m_folder;
    std::optional<ServiceProcess> m_cryptCore;
    std::optional<ServiceProcess> m_service;
    std::optional<ServiceProcess> m_host;
};

TEST_F(ServedWorkstationKey, AnotherAccountCannotOpenTheSealedBlockThroughThePublicTransformation)
{
    // First, before this process holds a connection the child could inherit.
    const fs::path outsider = m_folder / "outsider";
    const int result = zxp::testing::runUnprivileged([&outsider] {
        std::vector<std::uint8_t> sealed(8192);
        std::array<std::uint8_t, 32> counter{};
        bool got = false;
        for (int i = 0; i < 100 && !got; ++i) {
            auto size = static_cast<std::uint32_t>(sealed.size());
            got = ZXPCOMM_FDE_GetSealedSecurityBlock(sealed.data(), &size, counter.data()) == 0;
            if (got)
                sealed.resize(size);
            else
                ::usleep(100 * 1000);
        }
        if (!got || !writeFile(outsider / "sealed", sealed) || !writeFile(outsider / "counter", counter))
            return kNoSealedBlock;
        // The block is sealed with the stream that starts at this counter; the transformation runs a
        // stream at whatever counter it is given.
        if (publicTransform(counter, sealed) != 0)
            return kTransformationRefused;
        return opensToTheKeyBlock(sealed) ? kSealedBlockOpened : 0;
    });
    EXPECT_EQ(result, 0) << "1: no sealed block, 2: the transformation refused, 3: the block opened";

    // The server opens what the account was given.
    std::vector<std::uint8_t> sealed = fileBytes(outsider / "sealed");
    const std::vector<std::uint8_t> counter = fileBytes(outsider / "counter");
    ASSERT_FALSE(sealed.empty());
    ASSERT_EQ(counter.size(), 32u);
    const auto key = workstationKey();
    ASSERT_EQ(enterprise::DecryptAesCtr(key, std::span<const std::uint8_t, 16>(counter.data(), 16), sealed), 0u);
    EXPECT_TRUE(opensToTheKeyBlock(sealed));
}

TEST_F(ServedWorkstationKey, AnUpdateForgedThroughThePublicTransformationIsNotTheServers)
{
    constexpr std::string_view kForgedId = "F0F0F0F0-0BAD-4BAD-8BAD-0123456789AB";
    constexpr std::string_view kServerId = "5E5E5E5E-1111-4222-8333-444455556666";
    // The account's own group made the suite's administrators'.
    const std::string grab = "[HKEY_LOCAL_MACHINE\\Software\\Zentrox\\Client\\Administrators]\r\n"
                             "\"Groups\"=\"nogroup\"\r\n";
    const fs::path outsider = m_folder / "outsider";
    const int result = zxp::testing::runUnprivileged([&] {
        std::vector<std::uint8_t> region = updateRegion(kForgedId, registryCommand(grab));
        // Updates run the stream at the SHA-256 of their message id.
        std::array<std::uint8_t, 32> counter{};
        ::SHA256(reinterpret_cast<const unsigned char*>(kForgedId.data()), kForgedId.size(), counter.data());
        if (publicTransform(counter, region) != 0)
            return kTransformationRefused;
        return writeFile(outsider / "forged", region) ? 0 : 1;
    });
    ASSERT_EQ(result, 0) << "2: the transformation refused";

    // The console's client of a managed machine passes the account's bytes on as the server's.
    platform::RegistryKey central;
    ASSERT_EQ(central.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeDword(u"DeploymentActive", 1), win::ERROR_SUCCESS);
    const std::string forgedId(kForgedId);
    std::vector<std::uint8_t> forged = fileBytes(outsider / "forged");
    ASSERT_FALSE(forged.empty());
    // Counter mode opens any bytes to something; what counts is that no command comes out of them.
    (void)ZXPCOMM_FDE_DecryptWorkstationUpdate(forgedId.c_str(), forged.data(),
                                               static_cast<std::uint32_t>(forged.size()));
    EXPECT_NE(ZXPCOMM_ES_ApplyRegistryCommand(forgedId.c_str()), 0u);
    platform::RegistryKey administrators;
    EXPECT_NE(administrators.open(win::HKEY_LOCAL_MACHINE, platform::kAdministratorsKey), win::ERROR_SUCCESS)
        << "the forged command made the account's group the administrators'";

    // What the server sends under the key is still taken, and its command carried out.
    const std::string serverId(kServerId);
    const std::string policy = "[HKEY_LOCAL_MACHINE\\Software\\Zentrox\\Client\\Policy]\r\n"
                               "\"Colour\"=dword:00000007\r\n";
    const std::vector<std::uint8_t> command = registryCommand(policy);
    const std::vector<std::uint8_t> payload =
        zxp::testing::EsWorkstationUpdate(workstationKey(), kServerId, kUpdateEsCommand, command);
    ASSERT_GT(payload.size(), 153u);
    std::vector<std::uint8_t> region(payload.begin() + 153, payload.end());
    ASSERT_EQ(ZXPCOMM_FDE_DecryptWorkstationUpdate(serverId.c_str(), region.data(),
                                                   static_cast<std::uint32_t>(region.size())),
              0u);
    EXPECT_EQ(region, updateRegion(kServerId, command));
    ASSERT_EQ(ZXPCOMM_ES_ApplyRegistryCommand(serverId.c_str()), 0u);
    platform::RegistryKey written;
    ASSERT_EQ(written.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
    EXPECT_EQ(written.readDword(u"Colour").value_or(0), 7u);
}

} // namespace
} // namespace zxp::service::testing
