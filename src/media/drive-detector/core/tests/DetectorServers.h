#pragma once
// The devices the detector talks to, served in the test's own process: the crypto-core engine and
// the folder filter with drives standing in as folders.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "clients/cryptcore/CryptCoreEngine.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/DeviceServer.h"
#include "formats/reader/DeviceKey.h"
#include "media/drive-detector/core/tests/TestKey.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/FilterService.h"

namespace zxp::rdd::testing {

inline std::unique_ptr<devicelink::DeviceServer> serveCryptCore()
{
    devicelink::DeviceServerOptions o;
    o.socketPath = devicelink::devicePath(cryptcore::kCryptCoreDeviceName);
    auto server = std::make_unique<devicelink::DeviceServer>(o, cryptcore::makeCryptCoreSession);
    EXPECT_TRUE(server->start());
    return server;
}

// A full-disk block under the test key, as the detector builds one before the set-up adds its flags.
inline folderfilter::DriveBlock testFullDiskBlock()
{
    namespace off = folderfilter::blockoff;
    folderfilter::DriveBlock b{};
    storeLe32(b.data() + off::keyId, kTestKeyId);
    storeLe16(b.data() + off::subId, kTestSubId);
    b[off::algorithm] = 3;
    for (std::size_t i = 0; i < 20; ++i)
        b[off::checkIv + i] = static_cast<std::uint8_t>(i * 5 + 3);
    std::copy(kKeyCheckConstant.begin(), kKeyCheckConstant.end(), b.begin() + off::keyCheck);
    testKeyStream(kTestKeyId, kTestSubId, std::span<const std::uint8_t, 20>(b.data() + off::checkIv, 20), 0,
                  std::span(b.data() + off::keyCheck, 8));
    return b;
}

// The devices of drives that stand in as folders, for the filter and the portable reader alike.
class FolderIdentities final : public roam::DeviceIdentitySource
{
public:
    bool GetDeviceIdentity(const std::string& root, roam::DeviceIdentity& identity) override
    {
        auto it = byRoot.find(std::filesystem::path(root).lexically_normal().string());
        if (it == byRoot.end())
            return false;
        identity = it->second;
        return true;
    }
    std::map<std::string, roam::DeviceIdentity> byRoot;
};

struct ServedFilter
{
    folderfilter::FilterService service;
    std::unique_ptr<devicelink::DeviceServer> server;
    std::map<char, folderfilter::DriveInfo> drives;

    folderfilter::FilterSeamsForTesting seams;

    ServedFilter()
    {
        seams.drive = [this](char letter) -> std::optional<folderfilter::DriveInfo> {
            auto it = drives.find(letter);
            if (it == drives.end())
                return std::nullopt;
            return it->second;
        };
        // A drive's whole disk is the file `disk.img` in its folder, when a test puts one there.
        seams.disk = [](const folderfilter::DriveInfo& drive) {
            return platform::UniqueFd(::open((drive.root / "disk.img").c_str(), O_RDONLY | O_CLOEXEC));
        };
        folderfilter::setFilterSeamsForTesting(seams);
        devicelink::DeviceServerOptions o;
        o.socketPath = devicelink::devicePath(folderfilter::kFilterDeviceName);
        server = std::make_unique<devicelink::DeviceServer>(
            o, [this](const devicelink::PeerCredentials& p) { return service.makeSession(p); });
        EXPECT_TRUE(server->start());
    }
    ~ServedFilter()
    {
        server.reset();
        folderfilter::setFilterSeamsForTesting({});
    }

    // The console user's token holds the test key (testKeyStream): the filter can derive a full-disk
    // medium's keys from it.
    void withTestKey()
    {
        seams.transform = [](uid_t, std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                             std::uint64_t offset,
                             std::span<std::uint8_t> data) { return testKeyStream(keyId, subId, iv, offset, data); };
        seams.console = [] { return std::optional<uid_t>(::geteuid()); };
        folderfilter::setFilterSeamsForTesting(seams);
    }

    void addDrive(char letter, const std::filesystem::path& root, std::uint32_t disk)
    {
        std::filesystem::create_directories(root);
        drives[letter] = {root, disk, true};
    }
};

} // namespace zxp::rdd::testing
