// End to end with a real token agent: a file-mode drive whose key the logged-in key-file holds is
// shown decrypted when the user logs in, and taken away when the user logs out. The filter service
// runs in this process over a temporary folder standing in for the drive; the overlay daemon runs
// its drive thread and follows the token's events.
#include "clients/folderfilter/FilterProtocol.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "devices/devicelink/DeviceServer.h"
#include "formats/media/MediaBlock.h"
#include "platform/volume/VolumeMap.h"
#include "services/folderfilter/DriveBlockStore.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/FilterService.h"
#include "services/folderfilter/overlay/OverlayDaemon.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

namespace zxp::folderfilter {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Polls every 20 ms for up to 250 rounds, about five seconds, and returns as soon as the condition
// holds, so slow machines get time without delaying fast ones.
bool waitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 250; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// Binary mode matters because the same helper reads both the decrypted view and the encrypted file
// beneath it.
Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs<Bytes>(in);
}

// The drive's block is prepared with the token logged in, then the token is logged out before the
// service and the daemon start. The view must therefore come from the later login alone. After
// logout the stored file is decrypted by hand with the data key, which proves what was written
// underneath.
TEST(TokenDriveView, OpensAtLoginAndGoesAtLogout)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    zxpapi::testing::TestAgent agent;
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    const std::u16string password = u"drive password";
    const std::uint32_t serial = agent.installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
        ASSERT_TRUE(zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"Drive key"), 0));
        keyId = body.slots[0].keyId;
        subId = body.slots[0].keySubId;
    });
    const fs::path stick = agent.env().root() / "stick";
    fs::create_directories(stick);
    FilterSeamsForTesting seams;
    // Only the letter D resolves to the folder. The lambda refers to a local path, so the seams
    // are reset before the test ends.
    seams.drive = [&](char letter) -> std::optional<DriveInfo> {
        if (letter == 'D')
            return DriveInfo{stick, 64, true};
        return std::nullopt;
    };
    setFilterSeamsForTesting(seams);
    fs::create_directories(platform::volumeMapPath().parent_path());
    // The map file names the same folder and letter as the seam, so both sources agree. The
    // temporary stream closes at the end of the statement, so the map is complete before the
    // daemon starts.
    std::ofstream(platform::volumeMapPath()) << platform::formatVolumeMap({{'D', 64, true, stick}});

    // The drive's block, made with the token: its key check and its data key wrapped under the key.
    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
    DriveBlock block{};
    storeLe32(block.data(), BLOCK_FILE_MODE_VERIFIED);
    storeLe32(block.data() + blockoff::keyId, keyId);
    storeLe16(block.data() + blockoff::subId, subId);
    // Two different IVs: the check IV runs 3, 10 up to 136 and the wrap IV 1, 6 up to 96, so using
    // one in place of the other would show.
    for (std::size_t i = 0; i < 20; ++i) {
        block[blockoff::checkIv + i] = static_cast<std::uint8_t>(7 * i + 3);
        block[blockoff::wrapIv + i] = static_cast<std::uint8_t>(5 * i + 1);
    }
    Bytes dataKey(32);
    for (std::size_t i = 0; i < dataKey.size(); ++i)
        dataKey[i] = static_cast<std::uint8_t>(0x30 + i);
    // The constant is encrypted in place, and the eight resulting bytes become the block's key
    // check.
    Bytes check(kKeyCheckConstant.begin(), kKeyCheckConstant.end());
    ASSERT_EQ(Zxp_Encrypt(serial, keyId, subId, block.data() + blockoff::checkIv, 0, check.data(), 8, check.data(), 8),
              0u);
    std::copy(check.begin(), check.end(), block.begin() + blockoff::keyCheck);
    // A copy is wrapped because the plain data key is needed again at the end to decrypt the
    // stored file.
    Bytes wrapped = dataKey;
    ASSERT_EQ(
        Zxp_Encrypt(serial, keyId, subId, block.data() + blockoff::wrapIv, 0, wrapped.data(), 32, wrapped.data(), 32),
        0u);
    std::copy(wrapped.begin(), wrapped.end(), block.begin() + blockoff::wrappedKey);
    ASSERT_EQ(writeDriveBlock(stick, block), 0u);
    ASSERT_EQ(Zxp_Logout(serial), 0u);

    FilterService service;
    devicelink::DeviceServerOptions o;
    o.socketPath = devicelink::devicePath(kFilterDeviceName);
    devicelink::DeviceServer server(o, [&](const devicelink::PeerCredentials& p) { return service.makeSession(p); });
    ASSERT_TRUE(server.start());

    overlay::OverlayDaemon daemon;
    ASSERT_TRUE(daemon.start());
    const auto served = [&] { return daemon.servesDrive(stick.string()); };
    // That something does not happen cannot be polled for, so the daemon gets a fixed 300 ms in
    // which it could wrongly open the drive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(served()) << "nobody logged in";

    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
    // The result is kept instead of asserted, so a failed opening still reaches the logout and the
    // shutdown below.
    const bool opened = waitUntil(served);
    EXPECT_TRUE(opened) << "login shows the drive decrypted";
    if (opened) {
        // The stream is a temporary and closes at the end of this statement, so the note is fully
        // written before it is read back.
        std::ofstream(stick / "note.txt") << "hello";
        EXPECT_EQ(readFile(stick / "note.txt"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    }

    ASSERT_EQ(Zxp_Logout(serial), 0u);
    EXPECT_TRUE(waitUntil([&] { return !served(); })) << "logout takes the view away";
    // The daemon stops before the server whose device it may still be using, and the seams go
    // last.
    daemon.stop();
    server.stop();
    setFilterSeamsForTesting({});
    if (!opened)
        return;
    // What was written went into the drive's encrypted tree under the drive's data key.
    Bytes stored = readFile(stick / "zxpenc" / "note.txt.zxpext");
    // The stored body is as long as the text, five bytes for "hello", with nothing added before or
    // after it.
    ASSERT_EQ(stored.size(), 5u);
    // The file body is decrypted with the block's check IV, not the wrap IV, and without the
    // token.
    ASSERT_TRUE(
        media::TransformBody(dataKey.data(), block.data() + blockoff::checkIv, 0, stored.data(), stored.size()));
    EXPECT_EQ(stored, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // With the view gone this path is the bare folder, which must hold no plain copy.
    EXPECT_FALSE(fs::exists(stick / "note.txt"));
}

} // namespace
} // namespace zxp::folderfilter
