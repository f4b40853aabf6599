#pragma once
// The devices the detector talks to, served in the test's own process: the crypto-core engine and
// the folder filter with drives standing in as folders.
#include <filesystem>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include <fcntl.h>

#include "outside/cryptcore/CryptCoreEngine.h"
#include "outside/devicelink/DeviceServer.h"
#include "outside/folderfilter/FilterProtocol.h"
#include "outside/folderfilter/FilterSeams.h"
#include "outside/folderfilter/FilterService.h"

namespace zxp::rdd::testing {

inline std::unique_ptr<devicelink::DeviceServer> serveCryptCore()
{
    devicelink::DeviceServerOptions o;
    o.socketPath = devicelink::devicePath(cryptcore::kCryptCoreDeviceName);
    auto server = std::make_unique<devicelink::DeviceServer>(o, cryptcore::makeCryptCoreSession);
    EXPECT_TRUE(server->start());
    return server;
}

struct ServedFilter
{
    folderfilter::FilterService service;
    std::unique_ptr<devicelink::DeviceServer> server;
    std::map<char, folderfilter::DriveInfo> drives;

    ServedFilter()
    {
        folderfilter::FilterSeamsForTesting seams;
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

    void addDrive(char letter, const std::filesystem::path& root, std::uint32_t disk)
    {
        std::filesystem::create_directories(root);
        drives[letter] = {root, disk, true};
    }
};

} // namespace zxp::rdd::testing
