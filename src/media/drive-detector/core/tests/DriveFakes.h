#pragma once
// A USB stick's facts and drive seams that record what was done at the filter and answer from
// per-disk scripts: the fixture of the drive table's and the detector program's tests.
#include <map>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DriveDiscovery.h"

namespace zxp::rdd {

namespace ff = folderfilter;

inline DriveFacts stick(std::uint32_t disk)
{
    DriveFacts f;
    f.driveType = drivetype::Removable;
    f.busType = bus::Usb;
    f.diskNumber = disk;
    f.label = u"STICK";
    f.fileSystem = u"FAT32";
    f.serial = 0x1234ABCD;
    f.capacity = 8'000'000'000ull;
    f.vendor = u"Acme";
    f.product = u"Flash";
    f.deviceInstance = u"USBSTOR\\DISK&VEN_ACME&PROD_FLASH\\0001";
    f.parentHardwareIds = {u"USB\\VID_0951&PID_1666&REV_0100", u"USB\\VID_0951&PID_1666"};
    return f;
}

// Seams that record what was done at the filter and answer from per-disk scripts.
struct FakeSeams
{
    std::map<std::uint32_t, std::uint32_t> blockFlags;
    std::map<std::uint32_t, std::uint32_t> blockResult;
    std::uint32_t keyResult = 0;
    std::vector<std::string> calls;
    int containerQueries = 0;
    DriveSeams seams;

    FakeSeams()
    {
        seams.queryRemovableDisk = [](std::uint32_t) { return ServiceAnswer{}; };
        seams.reauthRemovable = [this](std::uint32_t disk) {
            calls.push_back("reauth " + std::to_string(disk));
            return 0u;
        };
        seams.readBlock = [this](char, std::uint32_t disk, ff::DriveBlock& block) {
            block.fill(0);
            storeLe32(block.data(), blockFlags[disk]);
            return blockResult[disk];
        };
        seams.setDiskAccessOverride = [this](std::uint32_t disk, bool on) {
            calls.push_back(std::string(on ? "raw on " : "raw off ") + std::to_string(disk));
            return 0u;
        };
        seams.setDriveExcluded = [this](char letter, std::uint32_t, bool on) {
            calls.push_back(std::string(on ? "exclude " : "include ") + letter);
            return 0u;
        };
        seams.setOpticalDriveExcluded = [this](std::u16string_view, bool on) {
            calls.push_back(on ? "optical exclude" : "optical include");
        };
        seams.queryContainer = [this](DriveEntry& e) {
            ++containerQueries;
            e.containerInfo = VirtualDiskInfo{};
            e.containerInfo.keyId = 0x1234;
            return 0u;
        };
        seams.mountContainer = [](DriveEntry& e) {
            std::u16string folder = u"/run/vd/K";
            std::copy(folder.begin(), folder.end(), e.containerInfo.mountPoint);
            return 0u;
        };
        seams.lookUpDriveKey = [this](DriveEntry&) { return keyResult; };
        seams.hasWriteAccess = [](const std::filesystem::path&, bool& granted) {
            granted = true;
            return true;
        };
        seams.exclusionList = [] { return ReadExclusionList(); };
    }
};

} // namespace zxp::rdd
