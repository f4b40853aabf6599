// A folder made an encrypted folder with the marker builder, served by the real overlay daemon
// with a real token agent: the marker's bytes, ciphertext on disk, plaintext through the folder,
// and refusal once the key-file logs out.
#include "base/codes/FolderCodes.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "clients/folderfilter/OverlayProtocol.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/FolderMarker.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/overlay/StoredFile.h"
#include "testing/Capabilities.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zxp::maf {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
namespace ov = folderfilter::overlay;

// Empty when the file cannot be read, as a refused read is an answer here.
Bytes readFile(const fs::path& p)
{
    // An empty file and a refused one both come back as no bytes, so the tests compare against
    // data that is never empty.
    Bytes out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    std::uint8_t piece[65536];
    ssize_t n;
    // read gives 0 at the end of the file and -1 on an error, so the loop ends on both and n still
    // tells them apart below.
    while ((n = ::read(fd, piece, sizeof piece)) > 0)
        out.insert(out.end(), piece, piece + n);
    ::close(fd);
    // An error part way drops the pieces already collected, so a caller never mistakes a prefix
    // for the whole content.
    return n < 0 ? Bytes() : out;
}

void writeFile(const fs::path& p, const Bytes& data)
{
    // The stream closes when the function returns, so the data has been handed over before a
    // caller reads the file back.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Callers take c_str() of the returned temporary inside the call itself. It lives until that full
// expression ends, so the pointer must not be kept longer.
std::u16string wide(const fs::path& p)
{
    return platform::toUtf16Lossy(p.string());
}

// Each test starts with a key-file of two keys, logged in, and an empty folder without a marker.
// Tests that want the folder served build a marker and protect it themselves.
class FolderOverlay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The key IDs exist only once addKey has made them, so they are copied out here for the
        // marker and the later checks. A failed ASSERT leaves just this callback, but gtest then
        // skips the test body.
        serial = agent.installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes,
                                                zxpapi::keyfile::toName(u"Folder key éééééééé"), 0));
            ASSERT_TRUE(zxpapi::keyfile::addKey(body, 2, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"Other"), 0));
            // Slots count from 1 in the marker and from 0 in the key-file body, so slot 1 is
            // slots[0].
            key.slot = 1;
            key.keyId = body.slots[0].keyId;
            key.keySubId = body.slots[0].keySubId;
            // This is the API's number for the algorithm. The builder converts it, and MarkerBytes
            // expects 9 in the record.
            key.apiAlgorithm = 3;
            key.keyName = u"Folder key éééééééé";
            otherId = body.slots[1].keyId;
            otherSub = body.slots[1].keySubId;
        });
        ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
        folder = agent.env().root() / "Secret";
        fs::create_directories(folder);
    }
    // The folder is let go of while the daemon can still answer, and only then is the daemon
    // stopped. The result is ignored because some tests never get the folder served.
    void TearDown() override
    {
        (void)ZxpFldr_InformFolderRemove(wide(folder).c_str());
        stopDaemon();
    }
    // Finds the daemon by the process number in its lock file, signals it, then waits until the
    // lock can be taken. The kernel drops the lock when its holder dies, so this works for SIGKILL
    // too.
    void stopDaemon(int signal = SIGTERM)
    {
        const fs::path lock = platform::placePath(platform::Place::SessionRuntime) / "zxpfolderd.lock";
        std::ifstream in(lock);
        // kill treats 0 and negative numbers as process groups, so a missing or unreadable lock
        // file must not get as far as the signal.
        long pid = 0;
        if (in >> pid && pid > 0)
            ::kill(static_cast<pid_t>(pid), signal);
        (void)zxpapi::testing::waitFor([&] {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return true;
            // LOCK_NB makes each try return at once, which leaves the waiting to waitFor. Closing
            // the descriptor gives the lock back, so the next daemon can take it.
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            return free;
        });
    }
    // Declared first, so it is destroyed last, after the members that describe its key-file.
    zxpapi::testing::TestAgent agent;
    const std::u16string password = u"folder password";
    std::uint32_t serial = 0;
    MarkerKey key;
    // The second key of the same key-file, used to show that being logged in is not enough to pass
    // the key check.
    std::uint32_t otherId = 0;
    std::uint16_t otherSub = 0;
    fs::path folder;
};

TEST_F(FolderOverlay, MarkerBytes)
{
    // Hiding changes only the lowest flag bit: 0x50 becomes 0x51.
    for (bool hide : {false, true}) {
        FolderMarkerRecord r;
        const MarkerOutcome o = buildFolderMarker(serial, key, hide, r);
        ASSERT_EQ(o.status, 0u) << o.subTag;
        const auto& b = r.bytes();
        EXPECT_TRUE(r.magicValid());
        EXPECT_EQ(r.flags(), hide ? 0x51u : 0x50u);
        EXPECT_EQ(b[markeroff::keySlot], 1);
        EXPECT_EQ(r.keyId(), key.keyId);
        EXPECT_EQ(r.keySubId(), key.keySubId);
        EXPECT_EQ(r.algorithm(), 9);
        EXPECT_EQ(loadLe32(b.data() + markeroff::version), 0x80000000u);
        // "Folder key " is 11 bytes; each "é" takes two: 16 bytes would split the third one.
        EXPECT_EQ(r.keyName(), "Folder key \xC3\xA9\xC3\xA9");
        // Raw offsets pin the layout. A field moved in both the builder and its accessor would
        // still agree by name, but not here.
        EXPECT_EQ(b[27], 0);
        EXPECT_EQ(b[77], 0);
        EXPECT_EQ(r.tokenName(), "Test key-file");
        EXPECT_TRUE(std::all_of(b.begin() + 98, b.begin() + 102, [](std::uint8_t v) { return v == 0; }));
        EXPECT_TRUE(std::all_of(b.begin() + 110, b.end(), [](std::uint8_t v) { return v == 0; }));
        EXPECT_GE(loadLe16(b.data() + markeroff::time), 2024);

        // The eight check bytes, run through Zxp_Encrypt with the marker's own IV, must give the
        // known constant. The call works in place, so each key gets its own copy.
        std::array<std::uint8_t, 8> check{};
        std::copy_n(b.begin() + markeroff::keyCheck, 8, check.begin());
        auto mine = check;
        ASSERT_EQ(Zxp_Encrypt(serial, key.keyId, key.keySubId, b.data() + markeroff::checkIv, 0, mine.data(), 8,
                              mine.data(), 8),
                  0u);
        EXPECT_EQ(mine, folderfilter::kKeyCheckConstant);
        auto other = check;
        ASSERT_EQ(
            Zxp_Encrypt(serial, otherId, otherSub, b.data() + markeroff::checkIv, 0, other.data(), 8, other.data(), 8),
            0u);
        EXPECT_NE(other, folderfilter::kKeyCheckConstant);
    }
    // Twenty letters are cut to the sixteen that the name field takes.
    EXPECT_EQ(markerName(u"abcdefghijklmnopqrst"), "abcdefghijklmnop");
    FolderMarkerRecord r;
    // Flipping the lowest bit gives an ID that differs from the key's own. The sub-tag tells which
    // step refused: the key check for a wrong key, the token name for a wrong serial.
    MarkerKey missing = key;
    missing.keyId ^= 1;
    EXPECT_STREQ(buildFolderMarker(serial, missing, false, r).subTag, "ENCRYPT_ENCKEYCHKDAT");
    EXPECT_STREQ(buildFolderMarker(serial + 1, key, false, r).subTag, "GETTOKENNAME");
}

TEST_F(FolderOverlay, ProtectedFolderHoldsCiphertextAndShowsPlaintext)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    FolderMarkerRecord r;
    ASSERT_EQ(buildFolderMarker(serial, key, false, r).status, 0u);
    const MarkerOutcome o = protectNewFolder(folder, r);
    ASSERT_EQ(o.status, 0u) << o.subTag;
    EXPECT_FALSE(fs::exists(folder / kProbeFileName));
    EXPECT_EQ(ZxpFldr_InformFolderProtected(wide(folder).c_str()), 0u) << "a second time changes nothing";

    // 200000 bytes take at least four reads of 65536. The pattern repeats every 251 bytes, which
    // does not line up with power-of-two blocks, so swapped or repeated blocks would show.
    Bytes data(200000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i % 251);
    writeFile(folder / "plan.txt", data);
    EXPECT_EQ(readFile(folder / "plan.txt"), data);

    // Logged out: the file is refused, never shown as ciphertext.
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    // The overlay may notice the logout a little later, so the open is retried until it fails.
    ASSERT_TRUE(zxpapi::testing::waitFor([&] { return ::open((folder / "plan.txt").c_str(), O_RDONLY) < 0; },
                                         std::chrono::seconds(10)));
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
    ASSERT_TRUE(
        zxpapi::testing::waitFor([&] { return readFile(folder / "plan.txt") == data; }, std::chrono::seconds(10)));

    // Served no more: what stays on disk is the header and ciphertext that the key turns back.
    ASSERT_EQ(ZxpFldr_InformFolderRemove(wide(folder).c_str()), 0u);
    const Bytes stored = readFile(folder / "plan.txt");
    // The ciphertext is as long as the plaintext, so the header is the only growth.
    ASSERT_EQ(stored.size(), data.size() + ov::kStoredHeaderSize);
    const std::optional<ov::StoredHeader> h = ov::decodeStoredHeader(stored);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->keyId, key.keyId);
    Bytes body(stored.begin() + ov::kStoredHeaderSize, stored.end());
    // Compared before decrypting in place, since afterwards the stored form is gone from this
    // buffer.
    EXPECT_NE(body, data);
    // The key ID, sub ID and IV all come from the stored header, so the file alone tells how to
    // turn it back.
    ASSERT_EQ(Zxp_Encrypt(serial, h->keyId, h->subId, h->iv.data(), 0, body.data(),
                          static_cast<std::uint32_t>(body.size()), body.data(),
                          static_cast<std::uint32_t>(body.size())),
              0u);
    EXPECT_EQ(body, data);

    // Moved while not served, then served at the new place; the content stays.
    const fs::path moved = folder.parent_path() / "Moved";
    fs::rename(folder, moved);
    // The marker moved along with the folder, so informing about the new path is enough and no new
    // marker is built.
    ASSERT_EQ(ZxpFldr_InformFolderProtected(wide(moved).c_str()), 0u);
    EXPECT_EQ(readFile(moved / "plan.txt"), data);
    EXPECT_EQ(ZxpFldr_ShredProtectedFile(wide(moved / "plan.txt").c_str()), 0u);
    EXPECT_FALSE(fs::exists(moved / "plan.txt"));
    EXPECT_EQ(ZxpFldr_InformFolderRemove(wide(moved).c_str()), 0u);
    // Put back under its first name, as TearDown uses that path.
    fs::rename(moved, folder);
}

TEST_F(FolderOverlay, KilledOverlayLeavesNoPlaintextAndServesAgain)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    FolderMarkerRecord r;
    ASSERT_EQ(buildFolderMarker(serial, key, false, r).status, 0u);
    const MarkerOutcome o = protectNewFolder(folder, r);
    ASSERT_EQ(o.status, 0u) << o.subTag;
    const Bytes data(5000, 0x41);
    writeFile(folder / "a.txt", data);
    // SIGKILL leaves the daemon no chance to clean up. The call waits for the lock, so the read
    // below meets a daemon that is gone.
    stopDaemon(SIGKILL);
    // Stored ciphertext would be longer than 5000 bytes, so an empty result rules that out as well
    // as the plaintext.
    EXPECT_EQ(readFile(folder / "a.txt"), Bytes()) << "nothing served, nothing shown";
    // The next start takes the dead mount away and serves the folder again.
    ASSERT_EQ(ZxpFldr_InformFolderProtected(wide(folder).c_str()), 0u);
    EXPECT_EQ(readFile(folder / "a.txt"), data);
}

TEST_F(FolderOverlay, PassiveFilterServesNothing)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    platform::RegistryKey service;
    ASSERT_EQ(service.create(win::HKEY_LOCAL_MACHINE, folderfilter::kServiceKey), win::ERROR_SUCCESS);
    // The flag is set before the folder is protected, so the refusal comes while a new marker is
    // being put in place and the marker must be gone afterwards.
    ASSERT_EQ(service.writeDword(folderfilter::kFilterFlagsValue, 1), win::ERROR_SUCCESS);
    FolderMarkerRecord r;
    ASSERT_EQ(buildFolderMarker(serial, key, false, r).status, 0u);
    const MarkerOutcome o = protectNewFolder(folder, r);
    EXPECT_EQ(o.status, zxp::codes::folder::NoFilter);
    EXPECT_FALSE(fs::exists(folder / kFolderMarkerName)) << "never left marked but plain";
    ASSERT_EQ(service.writeDword(folderfilter::kFilterFlagsValue, 0), win::ERROR_SUCCESS);
}

TEST_F(FolderOverlay, PassiveFlagLetsGoOfServedFoldersAndServesThemAgain)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    platform::RegistryKey service;
    ASSERT_EQ(service.create(win::HKEY_LOCAL_MACHINE, folderfilter::kServiceKey), win::ERROR_SUCCESS);
    ASSERT_EQ(service.writeDword(folderfilter::kFilterFlagsValue, 0), win::ERROR_SUCCESS);
    // Resets the flag even when an ASSERT leaves the test early. It is declared after service and
    // so destroyed before it, which keeps the reference valid.
    struct ClearFlag
    {
        platform::RegistryKey& key;
        ~ClearFlag() { (void)key.writeDword(folderfilter::kFilterFlagsValue, 0); }
    } clearFlag{service};
    FolderMarkerRecord r;
    ASSERT_EQ(buildFolderMarker(serial, key, false, r).status, 0u);
    const MarkerOutcome o = protectNewFolder(folder, r);
    ASSERT_EQ(o.status, 0u) << o.subTag;
    const Bytes data(3000, 0x5A);
    writeFile(folder / "a.txt", data);
    ASSERT_EQ(readFile(folder / "a.txt"), data);

    // Set while served: the folder is let go of and only the stored form is left.
    ASSERT_EQ(service.writeDword(folderfilter::kFilterFlagsValue, 1), win::ERROR_SUCCESS);
    // The same path now shows the stored file: 3000 bytes plus the header. A read that fails
    // during the change has size 0 and is simply tried again.
    ASSERT_TRUE(zxpapi::testing::waitFor(
        [&] { return readFile(folder / "a.txt").size() == data.size() + ov::kStoredHeaderSize; },
        std::chrono::seconds(10)));
    EXPECT_TRUE(ov::decodeStoredHeader(readFile(folder / "a.txt")));
    EXPECT_EQ(ZxpFldr_InformFolderProtected(wide(folder).c_str()), zxp::codes::folder::NoFilter);
    EXPECT_TRUE(fs::exists(folder / kFolderMarkerName)) << "remembered folders keep their marker";

    // Cleared: the remembered folder is served again without being asked.
    ASSERT_EQ(service.writeDword(folderfilter::kFilterFlagsValue, 0), win::ERROR_SUCCESS);
    // Nothing informs the filter between clearing the flag and this read, so the daemon has to
    // notice the change itself.
    EXPECT_TRUE(zxpapi::testing::waitFor([&] { return readFile(folder / "a.txt") == data; }, std::chrono::seconds(10)));
}

TEST_F(FolderOverlay, UnmarkedFolderIsNotServed)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    // SetUp made the folder but no marker, so there is nothing to serve it by.
    EXPECT_EQ(ZxpFldr_InformFolderProtected(wide(folder).c_str()), zxp::codes::folder::NoFilter);
    EXPECT_EQ(ZxpFldr_ShredProtectedFile(wide(folder / "x").c_str()), zxp::codes::folder::NoFilter);
}

} // namespace
} // namespace zxp::maf
