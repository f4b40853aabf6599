// The wizard's windows driven offscreen over the real folder layer: a real key-file in a real
// token agent, the real overlay daemon over FUSE, the key chosen on the key page from the token.
// Encrypting leaves ciphertext on disk and the same tree through the folder; a decryption failing
// while copying leaves the encrypted folder served under its name; decrypting gives the tree back.
#include "clients/folderfilter/FilterProtocol.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/folder-wizard/encwz/WizardSheet.h"
#include "desktop/folder-wizard/tests/OverlayRun.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "services/folderfilter/overlay/StoredFile.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>

#include <fstream>
#include <map>

#include <unistd.h>

namespace zxp::folderwizard {
namespace {

namespace fs = std::filesystem;
namespace ov = folderfilter::overlay;
using namespace ui;
using overlayrun::snapshot;
using overlayrun::stopOverlay;

// Puts one folder through three wizard runs in a row: encrypting, a decryption made to fail, and a
// decryption that succeeds. The fixture builds the tree, keeps a plain reference copy and logs in
// to a token holding one key; run() then walks the pages and finish() closes the sheet. Qt events
// are pumped while waiting, so that work done off the window's thread can report back. Each run
// starts from the folder the one before it left, so their order matters.
constexpr std::size_t kBigSize = 8u << 20;

// Tests the condition before looking at the clock, so one already met returns at once; after two
// minutes it gives up with false. Sleeping instead of pumping events would leave the sheet unable
// to move on.
bool waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 120000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// `diff -r` of two trees, links compared as links, the marker left out: 0 when they are equal.
int diffTrees(const fs::path& a, const fs::path& b)
{
    // The tree holds a link whose target does not exist; without --no-dereference diff would try
    // to follow it and report trouble.
    const std::vector<std::string> args{"-r",       "--no-dereference", "-x", folderfilter::kFolderMarkerName,
                                        a.string(), b.string()};
    return platform::runSystemTool("diff", args);
}

// Copying "big.bin" fails once `failBig` is set.
class FailingFs : public WizardFs
{
public:
    bool failBig = false;
    int copyFile(const fs::path& from, const fs::path& to, const CopyProgress& progress) override
    {
        // Returns before the base copy, so nothing of big.bin is written, while the other files
        // are still copied for real.
        if (failBig && from.filename() == "big.bin")
            return EIO;
        return WizardFs::copyFile(from, to, progress);
    }
};

// Holds what the sheets share: the agent with its key, the folder and its reference copy, and the
// calls handed to each sheet. FUSE and the diff tool are required, otherwise the test is skipped.
class SheetOverOverlay : public ::testing::Test
{
public:
    void SetUp() override
    {
        ZXP_REQUIRE(zxp::testing::Capability::Fuse);
        if (platform::runSystemTool("diff", std::vector<std::string>{"--version"}) != 0)
            GTEST_SKIP() << "diff is not installed";
        agent = std::make_unique<zxpapi::testing::TestAgent>();
        const std::u16string password = u"wizard password";
        // Just one key goes into the token, which is what lets run() wait for the key page to
        // choose it unaided.
        serial = agent->installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
            ASSERT_TRUE(
                zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"Team key"), 0));
        });
        ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
        base = agent->env().root() / "home";
        folder = base / "Papers";
        reference = base / "reference";
        fs::create_directories(folder / "nested" / "deeper");
        // Many copy pieces and compare pieces; kept moderate so the test stays quick under sanitizers.
        std::string big(kBigSize, '\0');
        // Fills the file with a varying pattern: bytes 0, 1 and 2 become 0, 247 and 238. It
        // repeats every 8192 bytes.
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 7919) >> 5);
        std::ofstream(folder / "big.bin", std::ios::binary) << big;
        // As the pattern repeats 1024 times in 8 MiB, so does this 64-byte sample, and a longer
        // stretch stored as plain text would contain it.
        bigSample = big.substr(5u << 20, 64);
        std::ofstream(folder / ".hidden") << "hidden";
        std::ofstream(folder / "nested" / "deeper" / "note.txt") << "deep";
        std::ofstream(folder / "ro.txt") << "read only";
        // Set after writing, since the mode would refuse an ordinary user's open for writing.
        fs::permissions(folder / "ro.txt", fs::perms::owner_read);
        // The target is deliberately absent, so the link survives only if it is copied as a link.
        fs::create_symlink("../elsewhere", folder / "nested" / "link");
        // copy_symlinks is needed here: following the dangling link would make the copy throw.
        fs::copy(folder, reference, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::permissions(reference / "ro.txt", fs::perms::owner_read);
        // Taken before any wizard run, for the comparison after the last one.
        original = snapshot(folder);
        // The sheets get a pointer to the fixture's own file layer, so failBig can be switched
        // between runs.
        calls.files = &files;
        calls.folderLayer = [] { return folderLayerCalls(); };
        calls.algorithmName = [](std::uint32_t) { return std::u16string(u"AES"); };
    }
    void TearDown() override
    {
        // A skipped test has no agent and so no overlay to stop. Otherwise the overlay stops here,
        // before the fixture's members, the agent among them, are destroyed.
        if (agent)
            stopOverlay();
    }

    static std::uint32_t pageId(FolderWizardSheet& s) { return s.GetActivePage()->resourceId(); }
    // From the start page to the end of the run; the outcome's status.
    std::uint32_t run(FolderWizardSheet& sheet)
    {
        sheet.Create();
        auto* box = sheet.GetActivePage()->control<QCheckBox>(ctl::BackedUp);
        if (box == nullptr)
            return 1;
        box->click();
        sheet.PressButton(PSBTN_NEXT);
        // Mode 0 encrypts and passes through the key page; mode 1 goes from the start page
        // straight to the summary.
        if (sheet.state().mode == 0) {
            EXPECT_EQ(pageId(sheet), static_cast<std::uint32_t>(kKeyPageId));
            // Next joins Back once a key is chosen, so waiting for both flags also waits for the
            // key list.
            EXPECT_TRUE(waitUntil([&] { return sheet.wizardButtons() == (PSWIZB_BACK | PSWIZB_NEXT); }))
                << "the token's only key is chosen";
            sheet.PressButton(PSBTN_NEXT);
        }
        EXPECT_EQ(pageId(sheet), static_cast<std::uint32_t>(kSummaryPageId));
        if (sheet.state().mode == 0)
            sheet.GetActivePage()->setCheckState(ctl::Check, BST_UNCHECKED); // not hidden: listed below
        sheet.PressButton(PSBTN_NEXT);
        // Finish alone marks the end of a failed run as well as a good one, so the result is read
        // only after it.
        EXPECT_TRUE(waitUntil([&] { return sheet.wizardButtons() == PSWIZB_FINISH; })) << "the run ends";
        return sheet.state().result;
    }
    void finish(FolderWizardSheet& sheet, bool keep)
    {
        // The same control id that meant hiding on the summary page means keeping the backup on
        // this page.
        sheet.GetActivePage()->setCheckState(ctl::Check, keep ? BST_CHECKED : BST_UNCHECKED);
        sheet.PressButton(PSBTN_FINISH);
        // Removing the backup can outlast the button press, so callers may look at the disk only
        // once the window has gone.
        EXPECT_TRUE(waitUntil([&] { return !sheet.windowExists(); }));
    }

    std::unique_ptr<zxpapi::testing::TestAgent> agent;
    std::uint32_t serial = 0;
    fs::path base, folder, reference;
    std::string bigSample;
    std::map<std::string, std::string> original;
    // Declared before calls, which points to it, and so destroyed after it.
    FailingFs files;
    SheetCalls calls;
};

TEST_F(SheetOverOverlay, EncryptFailDecryptingThenDecrypt)
{
    const fs::path backup = base / "Papers (ZXP Backup)";
    {
        // The sheet writes its choices into this object, as the key name read below shows, so it
        // is declared first and outlives the sheet.
        WizardState state;
        state.folder = folder;
        state.serial = serial;
        FolderWizardSheet sheet(state, nullptr, calls);
        const std::uint32_t result = run(sheet);
        ASSERT_EQ(result, 0u);
        EXPECT_EQ(state.key.keyName, u"Team key");
        // Compared before finish(), which removes the plain backup.
        EXPECT_EQ(diffTrees(folder, backup), 0) << "the folder serves the tree it was";
        EXPECT_TRUE(fs::exists(folder / folderfilter::kFolderMarkerName));
        finish(sheet, false);
        EXPECT_FALSE(fs::exists(backup)) << "the plain backup is shredded";
    }
    {
        // On disk: the header and ciphertext.
        const std::u16string wide = platform::toUtf16Lossy(folder.string());
        // With the folder taken off the overlay, reads reach the stored files themselves instead
        // of their decrypted view.
        ASSERT_EQ(ZxpFldr_InformFolderRemove(wide.c_str()), 0u);
        std::ifstream in(folder / "big.bin", std::ios::binary);
        const std::string stored = zxp::testing::readRest(in);
        // The stored file is exactly one header longer than the plain one.
        ASSERT_EQ(stored.size(), kBigSize + ov::kStoredHeaderSize);
        EXPECT_TRUE(ov::decodeStoredHeader(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size())));
        EXPECT_EQ(stored.find(bigSample), std::string::npos);
        // Puts the folder back on the overlay, which the next run needs to read plain text from
        // it.
        ASSERT_EQ(ZxpFldr_InformFolderProtected(wide.c_str()), 0u);
    }
    {
        files.failBig = true;
        WizardState state;
        state.folder = folder;
        state.serial = serial;
        state.mode = 1;
        FolderWizardSheet sheet(state, nullptr, calls);
        EXPECT_NE(run(sheet), 0u);
        // Steps count from 0, so this is the third line; image 1 marks a failed step.
        EXPECT_EQ(sheet.steps()[2].image, 1) << "copying failed";
        finish(sheet, false);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_TRUE(fs::exists(folder / folderfilter::kFolderMarkerName)) << "encrypted again under its name";
        // The backup is gone by now, so the reference copy serves for the comparison.
        EXPECT_EQ(diffTrees(folder, reference), 0) << "and served through the overlay";
        // The file layer is shared by all the runs, so the switch must be off before the last one.
        files.failBig = false;
    }
    {
        WizardState state;
        state.folder = folder;
        state.serial = serial;
        state.mode = 1;
        FolderWizardSheet sheet(state, nullptr, calls);
        ASSERT_EQ(run(sheet), 0u);
        finish(sheet, true);
        EXPECT_FALSE(fs::exists(folder / folderfilter::kFolderMarkerName));
        EXPECT_EQ(diffTrees(folder, reference), 0);
        // Adds to the diff above what diff does not compare, such as modes.
        EXPECT_EQ(snapshot(folder), original) << "modes and links as they were";
        EXPECT_TRUE(fs::exists(backup / folderfilter::kFolderMarkerName)) << "the encrypted backup is kept";
        const std::u16string wide = platform::toUtf16Lossy(backup.string());
        // The kept backup is still encrypted and on the overlay; it is released before the fixture
        // is torn down.
        EXPECT_EQ(ZxpFldr_InformFolderRemove(wide.c_str()), 0u);
    }
}

} // namespace
} // namespace zxp::folderwizard
