#pragma once
// A machine for single-sign-on tests end to end: a disk image with a pre-boot file system holding
// the administrator (slot 0, password "adm") and "alice" (slot 3, password "pre-boot pw", rights
// 0x1003: she may become a single-sign-on user, tied to no account yet), alice's pre-boot login
// handed over through low memory, a real zxpfde serving the image and a real zxpsrv.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/driver/Driver.h"
#include "disk/driver/Handover.h"
#include "disk/driver/tests/HostRun.h"
#include "disk/driver/tests/UserStoreFixture.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"
#include "platform/Environment.h"

namespace zxp::sso::testing {

class SsoMachine
{
public:
    static constexpr std::uint64_t kSectors = 16384;
    static constexpr std::uint64_t kLoader = 40;
    static constexpr std::uint64_t kFsStart = 1128;
    static constexpr std::uint8_t kSlot = 3;

    // False (with a test failure) when the machine could not be set up.
    bool start()
    {
        namespace fs = std::filesystem;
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
        if (disk::ZxpfsMount(&volume, sector(kFsStart), kFsStart, fde::kZxpfsAreaSectors) != disk::ZxpfsStatus::Ok) {
            ADD_FAILURE() << "no pre-boot file system";
            return false;
        }
        const disk::ZxpfsLocation users = disk::ZxpfsFindFile(&volume, "users", -1, false, true);
        if (users.status != disk::ZxpfsStatus::Ok) {
            ADD_FAILURE() << "no users file";
            return false;
        }
        usersSector = users.sector;
        fde::test::Block plain = fde::test::plainBlock("alice", 0, 0xF0);
        zxp::storeLe32(plain.data() + disk::userblock::kPolicy, 0x1003);
        std::memcpy(sector(users.sector + kSlot), fde::test::referenceSeal(plain, preBoot.data()).data(), 512);
        fde::test::Block admin = fde::test::plainBlock("admin", 0, 0xF0);
        std::memcpy(sector(users.sector), fde::test::referenceSeal(admin, adminDigest.data()).data(), 512);
        if (prepare && !prepare(volume, image)) {
            ADD_FAILURE() << "the image could not be prepared";
            return false;
        }
        imagePath = machine / "boot.img";
        std::ofstream(imagePath, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

        std::vector<std::uint8_t> low(fde::handover::kScanTop, 0);
        std::uint8_t* block = low.data() + 0x9F000;
        zxp::storeLe32(block, fde::handover::kMagic);
        zxp::storeLe32(block + fde::handover::kFlags, fde::handover::kFlagAlwaysSet);
        block[fde::handover::kUserSlot] = kSlot;
        std::ofstream(machine / "low.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(low.data()), static_cast<std::streamsize>(low.size()));

        host = std::make_unique<fde::test::HostRun>(
            std::vector<std::string>{"--low-memory", (machine / "low.img").string(), "--disk", imagePath.string()});
        if (!devicelink::testing::eventually(
                [] { return fs::exists(devicelink::devicePath(fde::kPrivateDeviceName)); })) {
            ADD_FAILURE() << "the driver host did not come up";
            return false;
        }
        service = std::make_unique<devicelink::testing::ServiceProcess>("zxpsrv", service::serviceSocketPath());
        if (!service->running()) {
            ADD_FAILURE() << "the service did not come up";
            return false;
        }
        return true;
    }

    // Stops both and reads alice's stored block back from the image.
    std::vector<std::uint8_t> stopAndReadAlice()
    {
        EXPECT_EQ(service->stop(), 0);
        EXPECT_EQ(host->stop(), 0);
        std::ifstream in(imagePath, std::ios::binary);
        in.seekg(static_cast<std::streamoff>((usersSector + kSlot) * 512));
        std::vector<std::uint8_t> block(512);
        in.read(reinterpret_cast<char*>(block.data()), 512);
        return block;
    }

    // Runs on the image before it is written, with its pre-boot file system mounted.
    std::function<bool(disk::ZxpfsVolume& volume, std::vector<std::uint8_t>& image)> prepare;
    const fde::test::Digest preBoot = fde::test::digestOf("pre-boot pw");
    const fde::test::Digest adminDigest = fde::test::digestOf("adm");
    std::filesystem::path imagePath;
    std::int64_t usersSector = 0;
    std::unique_ptr<fde::test::HostRun> host;
    std::unique_ptr<devicelink::testing::ServiceProcess> service;
};

} // namespace zxp::sso::testing
