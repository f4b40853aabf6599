// Both workers with the real folder layer: a real key-file in a real token agent, the real overlay
// daemon over FUSE. Encrypting leaves ciphertext on disk and plaintext through the folder;
// decrypting gives back the tree it started from.
#include "clients/folderfilter/FilterProtocol.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/folder-wizard/FolderWorker.h"
#include "desktop/folder-wizard/tests/OverlayRun.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/text/Text.h"
#include "services/folderfilter/overlay/StoredFile.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace zxp::folderwizard {
namespace {

namespace fs = std::filesystem;
namespace ov = folderfilter::overlay;

using overlayrun::snapshot;
using overlayrun::stopOverlay;

// The order matters: log in, encrypt, take the folder out of the overlay to read the stored bytes,
// put it back, then decrypt through it.
TEST(WizardEndToEnd, EncryptThenDecryptThroughTheOverlay)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    zxpapi::testing::TestAgent agent;
    const std::u16string password = u"wizard password";
    WizardState state;
    // The callback fills the key file and the state together. The ids are copied after addKey,
    // which puts them into the slot. Slot numbers count from 1 and the array from 0, so slot 1 is
    // slots[0].
    state.serial = agent.installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
        ASSERT_TRUE(zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"Key"), 0));
        state.key = {1, body.slots[0].keyId, body.slots[0].keySubId, 3, u"Key"};
    });
    ASSERT_EQ(Zxp_LoginWithPasswordW(state.serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);

    const fs::path base = agent.env().root() / "home";
    const fs::path folder = base / "Papers";
    fs::create_directories(folder / "nested" / "deeper");
    // 3 << 20 is 3145728 bytes. The pattern starts 0, 247, 238, 230, so a slice of it is
    // distinctive enough to search for in the stored file.
    std::string big(3u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 5);
    std::ofstream(folder / "big.bin", std::ios::binary) << big;
    std::ofstream(folder / ".hidden") << "hidden";
    std::ofstream(folder / "nested" / "deeper" / "note.txt") << "deep";
    std::ofstream(folder / "ro.txt") << "read only";
    // Restricted only after writing, as an ordinary user could not open it for writing afterwards.
    fs::permissions(folder / "ro.txt", fs::perms::owner_read);
    // The target does not exist, so the link can only be carried over as a link, not by what it
    // points to.
    fs::create_symlink("../elsewhere", folder / "nested" / "link");
    const auto original = snapshot(folder);

    state.folder = folder;
    WizardFs files;
    {
        FolderWorker w(state, files, folderLayerCalls(), nullptr);
        const RunOutcome o = w.runEncryption();
        ASSERT_EQ(o.status, 0u) << "step " << o.step;
        // The marker is there by its name, but not listed: a copy through the folder carries none.
        EXPECT_TRUE(fs::exists(folder / folderfilter::kFolderMarkerName));
        EXPECT_EQ(snapshot(folder), original) << "plaintext through the folder";
        // The second argument is false: the backup is not to be kept.
        EXPECT_TRUE(w.finish(o, false, true));
        EXPECT_FALSE(fs::exists(base / "Papers (ZXP Backup)")) << "the plain backup is shredded";
    }
    // On disk: the header and ciphertext.
    const std::u16string wide = platform::toUtf16Lossy(folder.string());
    // Takes the folder out of the overlay; reads now reach the stored bytes instead of the
    // plaintext.
    ASSERT_EQ(ZxpFldr_InformFolderRemove(wide.c_str()), 0u);
    {
        std::ifstream in(folder / "big.bin", std::ios::binary);
        const std::string stored = zxp::testing::readRest(in);
        // The ciphertext is as long as the plaintext, so the stored file is 3145728 bytes plus the
        // header.
        ASSERT_EQ(stored.size(), big.size() + ov::kStoredHeaderSize);
        EXPECT_TRUE(ov::decodeStoredHeader(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size())));
        // 64 bytes of plaintext from offset 4096 must appear nowhere in the stored file.
        EXPECT_EQ(stored.find(big.substr(4096, 64)), std::string::npos);
    }
    // Served again, because decryption copies the plaintext it reads through the folder.
    ASSERT_EQ(ZxpFldr_InformFolderProtected(wide.c_str()), 0u);

    // A fresh state with just folder, token and key: decryption must not lean on the backup path
    // or entry list the first run left behind.
    WizardState back;
    back.folder = folder;
    back.serial = state.serial;
    back.key = state.key;
    {
        FolderWorker w(back, files, folderLayerCalls(), nullptr);
        const RunOutcome o = w.runDecryption();
        ASSERT_EQ(o.status, 0u) << "step " << o.step;
        EXPECT_EQ(snapshot(folder), original) << "the tree it started from, no marker";
        EXPECT_TRUE(w.finish(o, false, false));
        EXPECT_FALSE(fs::exists(base / "Papers (ZXP Backup)"));
    }
    // The daemon is stopped while the agent, destroyed at the end of the test, is still running.
    stopOverlay();
}

} // namespace
} // namespace zxp::folderwizard
