/*
 * Stands in for the filter, the service and the key library behind a drive, so that the code under
 * test runs without any of them. A test sets the scripted results, hands over the seams, and then
 * reads the recorded calls and counters. The scripts are read at call time, so they can be changed
 * between steps. The callbacks point back into the fixture, which therefore must not be copied or
 * moved away while its seams are in use.
 */
#pragma once
// A USB stick's facts and drive seams that record what was done at the filter and answer from
// per-disk scripts: the fixture of the drive table's and the detector program's tests.
#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DriveDiscovery.h"

namespace zxp::rdd {

namespace ff = folderfilter;

// Only the disk number varies. Two sticks made here share serial, capacity and device instance, so
// a test that needs them to differ must change those fields itself.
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
    // Both maps are read with operator[], so a disk without an entry gets 0 for flags and result
    // and reads as a blank drive whose block was read successfully.
    std::map<std::uint32_t, std::uint32_t> blockFlags;
    std::map<std::uint32_t, std::uint32_t> blockResult;
    std::uint32_t keyResult = 0;
    bool roamPassword = false; // the drive has the reader's password
    std::string roamDigest;    // the password the fake filter and library take
    // Returned after the right password was given. The mount point is filled in even when this is
    // set to a failure.
    std::uint32_t containerMountResult = 0;
    // Returned when the password is wrong. It is separate from the WrongPassword code that the
    // plain unlock gives.
    std::uint32_t containerRefusal = 0xC0240004;
    std::vector<std::string> calls;
    int containerQueries = 0;
    int containerMounts = 0; // without a password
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
            // The flags go into the first four bytes in little-endian order and the rest of the
            // block stays zero.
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
            // Resetting the whole description also drops a mount point left by an earlier mount.
            e.containerInfo = VirtualDiskInfo{};
            e.containerInfo.keyId = 0x1234;
            return 0u;
        };
        seams.mountContainer = [this](DriveEntry& e) {
            ++containerMounts;
            std::u16string folder = u"/run/vd/K";
            // Copies the characters without a terminator, so the rest of the buffer keeps whatever
            // it held before.
            std::copy(folder.begin(), folder.end(), e.containerInfo.mountPoint);
            return 0u;
        };
        seams.lookUpDriveKey = [this](DriveEntry& e) {
            // A drive with the reader's password stands unlocked once that password opened it.
            if (roamPassword) {
                e.keyState |= keystate::HasRoamPassword;
                // Only PasswordRequired is lifted by an earlier unlock. Any other scripted failure
                // is still returned.
                if (keyResult == codes::detector::PasswordRequired && e.unlockedByPassword)
                    return 0u;
            }
            return keyResult;
        };
        seams.roamPasswordState = [](char, bool, std::uint8_t& limit, std::uint8_t& left) {
            limit = left = 0;
            return 0u;
        };
        // The typed text stands for its digest; the right one is roamDigest.
        seams.passwordDigest = [](std::string_view utf8, SecureBuffer& digest) {
            digest = SecureBuffer(20);
            // At most 20 bytes are kept, so a longer text matches on its first 20 bytes and
            // roamDigest must not be longer than that.
            std::copy_n(utf8.begin(), std::min<std::size_t>(utf8.size(), 20), digest.data());
            return 0u;
        };
        // Compares the bytes up to the first zero with roamDigest. It is a local of the
        // constructor, so the callbacks below capture it by value.
        const auto right = [this](std::span<const std::uint8_t, 20> digest) {
            return std::string(digest.begin(), std::find(digest.begin(), digest.end(), 0)) == roamDigest;
        };
        seams.unlockWithRoamPassword = [this, right](char letter, bool, std::span<const std::uint8_t, 20> digest) {
            calls.push_back(std::string("unlock ") + letter);
            return right(digest) ? 0u : codes::detector::WrongPassword;
        };
        seams.mountContainerWithPassword = [this, right](DriveEntry& e, std::span<const std::uint8_t, 20> digest) {
            // Recorded before the password is checked, so refused attempts appear in the calls
            // too.
            calls.push_back(std::string("mount with password ") + e.letter);
            if (!right(digest))
                return containerRefusal;
            const std::u16string folder = u"/run/vd/P";
            std::copy(folder.begin(), folder.end(), e.containerInfo.mountPoint);
            return containerMountResult;
        };
        seams.hasWriteAccess = [](const std::filesystem::path&, bool& granted) {
            granted = true;
            return true;
        };
        seams.exclusionList = [] { return ReadExclusionList(); };
    }
};

} // namespace zxp::rdd
