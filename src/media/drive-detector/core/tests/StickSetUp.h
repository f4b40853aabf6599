#pragma once
// A stick's image encrypted whole by the set-up flows over the real filter client, zxpsrv and the
// driver host, shared by the tests that need a converted stick.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "formats/disk/MediaRecord.h"
#include "media/drive-detector/core/DriveDiscovery.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/RemovableService.h"
#include "media/drive-detector/core/SetupFlows.h"
#include "testing/ReadRest.h"

namespace zxp::rdd::testing {

// The conversion state the medium's record shows on the image, or -1 while it has none.
inline std::int64_t recordFlags(const std::filesystem::path& image)
{
    std::ifstream in(image, std::ios::binary);
    const std::vector<std::uint8_t> b = zxp::testing::readRestAs(in);
    if (b.size() < 512)
        return -1;
    const int at = disk::FindRemovableRecordOffset(b.data());
    return at < 0 ? -1 : static_cast<std::int64_t>(loadLe32(b.data() + at + disk::mediarec::kConversionFlags));
}

// Waits (bounded) for the host to report no conversion under way and the record to show `flags`.
// `seconds` bounds the wait: a larger medium takes longer to convert.
inline bool conversionEnds(std::uint32_t disk, const std::filesystem::path& image, std::uint32_t flags,
                           int seconds = 90)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::uint32_t paused = 0, encrypting = 0, decrypting = 0;
        if (QueryRemovableDisk(disk, 0, paused, encrypting, decrypting) == 0 && encrypting == 0 && decrypting == 0 &&
            recordFlags(image) == static_cast<std::int64_t>(flags))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The set-up flows over the real filter client, zxpsrv and the driver host, every question
// answered Yes; any failure they report fails the test.
struct StickFlows
{
    StickFlows()
    {
        deploy.showMessage = [](Message, const DriveEntry&, const MessageValues&) { return btn::Yes; };
        s.drive = &drive;
        s.deploy = &deploy;
        s.encryptDisk = EncryptRemovableDisk;
        s.decryptDisk = DecryptRemovableDisk;
        s.pauseDisk = PauseEncryption;
        s.resumeDisk = ResumeEncryption;
        s.dismountVolume = [](const DriveEntry&) { return 0u; };
        s.startProgressTimer = [] {};
        s.report = [this](const std::u16string& heading, std::uint32_t status, const DriveEntry&) {
            reports.push_back(heading);
            ADD_FAILURE() << std::string(heading.begin(), heading.end()) << ": " << std::hex << status;
        };
        s.writeProtected = [](const DriveEntry&) { return false; };
        s.driveChanged = [](const DriveEntry&) {};
        s.clearBalloon = [](char) {};
        s.showDrive = [](char) {};
        s.availableBalloon = [](const DriveEntry&) {};
        s.reclassify = [](DriveEntry&) {};
        s.rowChanged = [](char) {};
    }
    StickFlows(const StickFlows&) = delete;
    StickFlows& operator=(const StickFlows&) = delete;

    DriveSeams drive = defaultDriveSeams();
    DeploymentSeams deploy;
    SetupSeams s;
    std::vector<std::u16string> reports;
};

} // namespace zxp::rdd::testing
