// The sheets driven as a user drives them, offscreen: the start page's box and buttons, the
// policy's single key skipping the key page, and whole runs on the worker thread with the
// folder layer doubled, ending at Finish with the backup kept, shredded or left alone.
#include "desktop/folder-wizard/encwz/WizardSheet.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "desktop/folder-wizard/WizardTexts.h"
#include "desktop/folder-wizard/encwz/ProtectedChildDialog.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/sys/Worker.h"
#include "testing/ReadRest.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

namespace zxp::folderwizard {
namespace {

namespace fs = std::filesystem;
using namespace ui;

// Presses the wizard's buttons and boxes and then compares window state, prompts and files on
// disk. InUseFs does real file work except where a switch injects a failure, and the lambdas in
// SheetCalls replace the policy key and the folder layer. Switches are set before a run, the run
// reads them as it goes, and waitUntil pumps events so that its progress reaches the sheet. The
// sheet writes into the WizardState it is given, which tests read afterwards. Tests that loop
// rebuild the tree by calling TearDown and SetUp themselves, which leaves switches as they were.
bool waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // Thirty seconds is the limit; the caller sees false and fails with its own message
        // instead of hanging.
        if (clock.elapsed() > 30000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Maps each path, relative to the root, to its contents, or to "dir" for a folder. The map is
// sorted, so two snapshots compare equal whatever order the directory was read in. Modes are not
// recorded.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::ifstream in(it->path(), std::ios::binary);
        out[fs::relative(it->path(), root).string()] = it->is_directory() ? "dir" : zxp::testing::readRest(in);
    }
    return out;
}

// With every switch at its default, each call goes through to the real file layer. A switch fails
// one operation, mostly for one file or folder name, so a test can choose the step at which a run
// breaks.
class InUseFs : public WizardFs
{
public:
    int busy = 0;              // times "a.txt" is reported in use
    bool copyFails = false;    // copying "b.txt" fails
    bool shortCopy = false;    // the copy of "b.txt" lacks its last byte
    bool cleanupFails = false; // the half-built folder can be neither moved nor removed
    // Left unset, the real free space is reported; freeUnreadable wins over both.
    std::optional<std::uint64_t> free;
    bool freeUnreadable = false;
    bool refuseCreate = false; // a folder named "Work" cannot be made
    int copyFile(const fs::path& from, const fs::path& to, const CopyProgress& progress) override
    {
        if (copyFails && from.filename() == "b.txt")
            return EIO;
        const int s = WizardFs::copyFile(from, to, progress);
        // The real copy has already succeeded and 0 is still returned, so the loss (200000 bytes
        // become 199999) can be noticed only by comparing the copy afterwards.
        if (s == 0 && shortCopy && from.filename() == "b.txt")
            fs::resize_file(to, fs::file_size(to) - 1);
        return s;
    }
    int createFolder(const fs::path& folder) override
    {
        // Refuses by the last name alone, so folders with other names are still made.
        return refuseCreate && folder.filename() == "Work" ? EACCES : WizardFs::createFolder(folder);
    }
    int freeSpace(const fs::path& folder, std::uint64_t& bytes) override
    {
        if (freeUnreadable)
            return EIO;
        if (!free)
            return WizardFs::freeSpace(folder, bytes);
        bytes = *free;
        return 0;
    }
    int rename(const fs::path& from, const fs::path& to) override
    {
        // Only a move to a name with the failed suffix is refused; moving the folder to its backup
        // name still works, so a run gets as far as the clean-up.
        if (cleanupFails && to.filename().string().ends_with(kFailedSuffix))
            return EBUSY;
        return WizardFs::rename(from, to);
    }
    int removeTree(const fs::path& path) override { return cleanupFails ? EBUSY : WizardFs::removeTree(path); }
    // With `holdShred`, shredding waits (at most 10 s) until the test lets it go.
    std::atomic<bool> holdShred{false}, shredStarted{false}, releaseShred{false};
    // Lets a test tell whether shredding ran on the window's thread or on another.
    std::thread::id shredThread;
    int shredTree(const fs::path& path) override
    {
        // Stored before the atomic flag is set, so a test that has seen shredStarted may read it.
        shredThread = std::this_thread::get_id();
        shredStarted = true;
        // The limit lets a test that fails before releasing the shredding still come to an end.
        for (int i = 0; holdShred && !releaseShred && i < 1000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return WizardFs::shredTree(path);
    }
    std::uint32_t fileInUse(const fs::path& file) override
    {
        // Each enquiry uses up one count: with busy at 1 the first answer is "in use" and a retry
        // finds the file free.
        if (file.filename() == "a.txt" && busy > 0) {
            --busy;
            return status::InUse;
        }
        return 0;
    }
};

// Gives each test its own small tree, a state pointing at it, and calls that succeed unless a flag
// says otherwise.
class Sheet : public ::testing::Test
{
public:
    void SetUp() override
    {
        // Process id and test name together keep test processes running side by side out of each
        // other's folders.
        base = fs::temp_directory_path() / ("zxp-sheet-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        folder = base / "Work";
        fs::create_directories(folder / "sub");
        std::ofstream(folder / "a.txt") << "alpha";
        // With the 5 bytes of a.txt the tree holds 200005 bytes, the figure the disk space case
        // below builds on.
        std::ofstream(folder / "sub" / "b.txt") << std::string(200000, 'b');
        original = snapshot(folder);
        // Only folder and serial are set here; a second SetUp leaves the other fields of the state
        // as the last run left them.
        state.folder = folder;
        state.serial = 7;
        calls.files = &files;
        calls.algorithmName = [](std::uint32_t id) { return id == 3 ? std::u16string(u"AES") : std::u16string(); };
        // A policy key is there by default, so runs skip the key page. Its slot is 2, and its
        // algorithm 3 is the one id the lambda above has a name for.
        calls.policyKey = [](std::uint32_t, maf::MarkerKey& key) {
            key = {2, 0x01020304, 0x0506, 3, u"Policy key"};
            return true;
        };
        // The lambdas capture the fixture, not its values, so markerFails counts as it stands when
        // the marker is built.
        calls.folderLayer = [this] {
            WorkerCalls c;
            c.buildMarker = [this](const WizardState&, maf::FolderMarkerRecord& r) {
                if (markerFails)
                    return maf::MarkerOutcome{0xC0070005, "PREPARE", "GENIV"};
                maf::FolderMarkerRecord::Bytes b{};
                b[0] = 1;
                r = maf::FolderMarkerRecord(b);
                return maf::MarkerOutcome{};
            };
            // Writes just the marker file and encrypts nothing, so after a successful run the
            // folder equals the original apart from that file.
            c.protectFolder = [](const fs::path& target, const maf::FolderMarkerRecord& r) {
                std::ofstream(target / folderfilter::kFolderMarkerName, std::ios::binary)
                    .write(reinterpret_cast<const char*>(r.bytes().data()), 127);
                return maf::MarkerOutcome{};
            };
            c.informRemove = [](const fs::path&) { return 0u; };
            c.informProtected = [](const fs::path&) { return 0u; };
            c.deleteFolder = [this](const fs::path& p) {
                if (deleteFails)
                    return 0xC0230003u;
                std::error_code ec;
                fs::remove_all(p, ec);
                return 0u;
            };
            return c;
        };
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    std::uint32_t pageId(FolderWizardSheet& s) { return s.GetActivePage()->resourceId(); }
    void tickBackedUp(FolderWizardSheet& s, bool on)
    {
        auto* box = s.GetActivePage()->control<QCheckBox>(ctl::BackedUp);
        ASSERT_NE(box, nullptr);
        // A click toggles the box, so it is made only when the state differs. Unlike setChecked,
        // it also emits clicked, as a user's click does.
        if (box->isChecked() != on)
            box->click();
    }
    // From the start page to the end of the run.
    void runToFinish(FolderWizardSheet& s)
    {
        // Works when no key page comes between, that is with a policy key or in mode 1. A failed
        // ASSERT leaves this helper but not the test that called it.
        tickBackedUp(s, true);
        s.PressButton(PSBTN_NEXT);
        ASSERT_EQ(pageId(s), static_cast<std::uint32_t>(kSummaryPageId));
        s.PressButton(PSBTN_NEXT);
        ASSERT_EQ(pageId(s), static_cast<std::uint32_t>(kProgressPageId));
        // Failed runs end with Finish too, so callers check state.result themselves.
        ASSERT_TRUE(waitUntil([&] { return s.wizardButtons() == PSWIZB_FINISH; })) << "the run ends";
    }

    fs::path base, folder;
    std::map<std::string, std::string> original;
    WizardState state;
    InUseFs files;
    SheetCalls calls;
    bool markerFails = false;
    bool deleteFails = false;
};

// Runs in both modes, as encrypting and decrypting share the start page rule.
TEST_F(Sheet, StartPageOffersNextExactlyWhileTheBackupBoxIsTicked)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        WizardState s;
        s.mode = mode;
        s.folder = folder;
        FolderWizardSheet sheet(s, nullptr, calls);
        sheet.Create();
        EXPECT_EQ(sheet.wizardButtons(), 0u);
        EXPECT_EQ(sheet.GetActivePage()->itemText(ctl::FolderPath),
                  QString::fromStdString(compactPathForDisplay(folder.string(), 60, true)));
        tickBackedUp(sheet, true);
        EXPECT_EQ(sheet.wizardButtons(), PSWIZB_NEXT);
        tickBackedUp(sheet, false);
        EXPECT_EQ(sheet.wizardButtons(), 0u);
        tickBackedUp(sheet, true);
        sheet.PressButton(PSBTN_NEXT);
        EXPECT_EQ(pageId(sheet), static_cast<std::uint32_t>(kSummaryPageId));
        sheet.PressButton(PSBTN_BACK);
        EXPECT_EQ(pageId(sheet), static_cast<std::uint32_t>(kStartPageId));
        EXPECT_EQ(sheet.wizardButtons(), PSWIZB_NEXT) << "the box stays ticked on coming back";
        // Closes the sheet before any run has started, so the folder is free for the next mode.
        sheet.EndDialog(IDCANCEL);
    }
}

TEST_F(Sheet, PolicyKeyGoesStraightToTheSummaryAndBackToTheStart)
{
    FolderWizardSheet sheet(state, nullptr, calls);
    sheet.Create();
    tickBackedUp(sheet, true);
    sheet.PressButton(PSBTN_NEXT);
    ASSERT_EQ(pageId(sheet), static_cast<std::uint32_t>(kSummaryPageId));
    // Read from the test's own state object, into which the sheet has written the policy's choice.
    EXPECT_TRUE(state.keyFromPolicy);
    EXPECT_EQ(state.keySlot, 2);
    PropertyPage* summary = sheet.GetActivePage();
    EXPECT_EQ(summary->itemText(ctl::KeyName), QStringLiteral("Policy key"));
    EXPECT_EQ(summary->itemText(ctl::AlgorithmName), QStringLiteral("AES"));
    EXPECT_TRUE(summary->isItemShown(ctl::Check)) << "hide option offered when encrypting";
    sheet.PressButton(PSBTN_BACK);
    EXPECT_EQ(pageId(sheet), static_cast<std::uint32_t>(kStartPageId));
    sheet.EndDialog(IDCANCEL);
}

TEST_F(Sheet, WithoutPolicyKeyAnUnreadableKeyListLeavesNextOff)
{
    // Replaced before the sheet is built from these calls, so the sheet has to show the key page.
    calls.policyKey = [](std::uint32_t, maf::MarkerKey&) { return false; };
    FolderWizardSheet sheet(state, nullptr, calls);
    sheet.Create();
    tickBackedUp(sheet, true);
    sheet.PressButton(PSBTN_NEXT);
    ASSERT_EQ(pageId(sheet), static_cast<std::uint32_t>(kKeyPageId));
    // Gives anything the key page has queued its turn before the buttons are judged.
    QApplication::processEvents();
    EXPECT_FALSE(state.keyFromPolicy);
    // -2 means no row is chosen, and for that the page offers Back alone.
    EXPECT_EQ(state.keySlot, -2);
    EXPECT_EQ(sheet.wizardButtons(), PSWIZB_BACK);
    sheet.EndDialog(IDCANCEL);
}

TEST_F(Sheet, FinishKeepsOrShredsThePlainBackupAsTheBoxSays)
{
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        // Both hooks are called by hand so that the second pass starts from a plain folder with no
        // backup beside it.
        TearDown();
        SetUp();
        FolderWizardSheet sheet(state, nullptr, calls);
        sheet.Create();
        runToFinish(sheet);
        EXPECT_EQ(state.result, 0u);
        PropertyPage* progress = sheet.GetActivePage();
        EXPECT_TRUE(progress->isItemShown(ctl::Check));
        EXPECT_TRUE(progress->isChecked(ctl::Check)) << "ticked after a successful run";
        EXPECT_EQ(progress->itemText(ctl::OutcomeText), qs(wizardText(wiztxt::EncryptDone)));
        EXPECT_FALSE(sheet.isItemEnabled(IDCANCEL));
        // Image 0 is a step that was carried out.
        for (const auto& step : sheet.steps())
            EXPECT_EQ(step.image, 0);
        progress->setCheckState(ctl::Check, keep ? BST_CHECKED : BST_UNCHECKED);
        sheet.PressButton(PSBTN_FINISH);
        // The backup is removed before the window closes, so the disk is checked only after this.
        ASSERT_TRUE(waitUntil([&] { return !sheet.windowExists(); })) << "the sheet closes";
        EXPECT_EQ(fs::exists(base / "Work (ZXP Backup)"), keep);
        auto served = snapshot(folder);
        // The marker is the one entry the run adds. Erasing it must report 1, which proves it was
        // there, and leaves the rest to compare with the original.
        EXPECT_EQ(served.erase(folderfilter::kFolderMarkerName), 1u);
        EXPECT_EQ(served, original);
    }
}

TEST_F(Sheet, TheBackupIsShreddedBesideTheWindowUnderTheWorkingDialog)
{
    // Holds the shredding open so that the sheet can be examined in the middle of it.
    files.holdShred = true;
    FolderWizardSheet sheet(state, nullptr, calls);
    sheet.Create();
    runToFinish(sheet);
    ASSERT_EQ(state.result, 0u);
    sheet.GetActivePage()->setCheckState(ctl::Check, BST_UNCHECKED);
    sheet.PressButton(PSBTN_FINISH);
    // Everything up to the release below relies on the shredding being under way.
    ASSERT_TRUE(waitUntil([&] { return files.shredStarted.load(); }));
    EXPECT_TRUE(sheet.windowExists()) << "the window's thread is free while the backup goes";
    EXPECT_NE(ZXPMAF_GetWorkingDialog(), nullptr);
    EXPECT_EQ(sheet.wizardButtons(), static_cast<std::uint32_t>(PSWIZB_DISABLEDFINISH));
    // Both presses come while the shredding is held, so the window surviving them shows that they
    // were ignored.
    sheet.PressButton(PSBTN_CANCEL);
    sheet.PressButton(PSBTN_FINISH);
    EXPECT_TRUE(sheet.windowExists()) << "neither Cancel nor a second Finish ends the sheet half-way";
    files.releaseShred = true;
    ASSERT_TRUE(waitUntil([&] { return !sheet.windowExists(); }));
    // Read after the window has closed, when the shredding is over.
    EXPECT_NE(files.shredThread, std::this_thread::get_id());
    EXPECT_FALSE(fs::exists(base / "Work (ZXP Backup)"));
    EXPECT_EQ(ZXPMAF_GetWorkingDialog(), nullptr);
}

TEST_F(Sheet, FailedRunsNeverDeleteAtFinish)
{
    // A marker that cannot be built fails step 2: the folder is back under its name. A failed copy
    // whose half-built folder cannot be cleared leaves the plain backup under its backup name:
    // Finish must not touch it, whatever the hidden box holds.
    for (bool copyFails : {false, true}) {
        SCOPED_TRACE(copyFails);
        TearDown();
        SetUp();
        markerFails = !copyFails;
        // Both switches are needed: with the clean-up working, the folder would be put back under
        // its own name.
        files.copyFails = files.cleanupFails = copyFails;
        ScriptedPrompts prompts;
        // Just the copy case brings up a message, the clean-up error, and this answers it with OK.
        if (copyFails)
            prompts.answer(IDOK);
        FolderWizardSheet sheet(state, nullptr, calls);
        sheet.Create();
        runToFinish(sheet);
        EXPECT_NE(state.result, 0u);
        PropertyPage* progress = sheet.GetActivePage();
        EXPECT_FALSE(progress->isItemShown(ctl::Check));
        EXPECT_EQ(progress->itemText(ctl::OutcomeText), qs(wizardText(copyFails ? 23054 : 23072)));
        const std::size_t failedLine = copyFails ? 2 : 1;
        EXPECT_EQ(sheet.steps()[failedLine].image, 1) << "the failed step is marked";
        EXPECT_EQ(sheet.steps()[3].image, 2) << "the last step never ran";
        // The box is hidden, but unticked is the value that removes the backup after a good run.
        progress->setCheckState(ctl::Check, BST_UNCHECKED);
        // From here the double would no longer refuse a removal, so the tree surviving Finish is
        // not owed to the switch.
        files.cleanupFails = false;
        sheet.PressButton(PSBTN_FINISH);
        // Where the plain files are after the failure: under the backup name if the clean-up
        // failed, otherwise back in place.
        const fs::path kept = copyFails ? base / "Work (ZXP Backup)" : folder;
        ASSERT_TRUE(fs::exists(kept));
        EXPECT_EQ(snapshot(kept), original);
        if (copyFails) {
            ASSERT_EQ(prompts.shown().size(), 1u);
            EXPECT_EQ(prompts.shown()[0].text, qs(wizardText(wiztxt::CleanupError)));
        }
    }
}

// Each way a decryption fails shows its own text with the failed step marked, leaves the folder
// as it was under its own name, and offers nothing to keep or remove at Finish.
TEST_F(Sheet, DecryptionFailuresSayWhatFailedAndPutTheFolderBack)
{
    // step counts from 1, unlike the index into steps(); text is the id of the message shown at
    // the end.
    struct Case
    {
        const char* what;
        std::function<void(Sheet&, ScriptedPrompts&)> fault;
        std::uint32_t status;
        int step;
        int text;
    };
    // The first case offers 200004 bytes for files of 5 + 200000 = 200005 bytes; the marker's 127
    // bytes are not in that sum.
    const Case cases[] = {
        {"one byte short of space", [](Sheet& t, ScriptedPrompts&) { t.files.free = 200005 - 1; }, status::NoDiskSpace,
         1, 23039},
        {"free space unreadable", [](Sheet& t, ScriptedPrompts&) { t.files.freeUnreadable = true; }, status::Failed, 1,
         23050},
        {"open file, cancelled",
         [](Sheet& t, ScriptedPrompts& prompts) {
             // Five is more than the two answers below use up, so the file is still in use when
             // the second question is cancelled.
             t.files.busy = 5;
             prompts.answer(IDRETRY);
             prompts.answer(IDCANCEL);
         },
         status::OpenFiles, 1, 23049},
        {"plain folder refused", [](Sheet& t, ScriptedPrompts&) { t.files.refuseCreate = true; }, status::Failed, 2,
         23047},
        {"a copy fails", [](Sheet& t, ScriptedPrompts&) { t.files.copyFails = true; }, status::Failed, 3, 23046},
        {"a copy differs", [](Sheet& t, ScriptedPrompts&) { t.files.shortCopy = true; }, status::Failed, 4, 23045},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // A marker file is all the doubled layer needs for the folder to pass as encrypted.
        std::ofstream(folder / folderfilter::kFolderMarkerName, std::ios::binary) << std::string(127, 'm');
        // Taken again because the marker now belongs to what must come back.
        original = snapshot(folder);
        state.mode = 1;
        // SetUp does not touch these switches, so the last case's fault is cleared before the next
        // is set.
        files.busy = 0;
        files.copyFails = files.shortCopy = files.freeUnreadable = files.refuseCreate = false;
        files.free.reset();
        ScriptedPrompts prompts;
        c.fault(*this, prompts);
        FolderWizardSheet sheet(state, nullptr, calls);
        sheet.Create();
        runToFinish(sheet);
        EXPECT_EQ(state.result, c.status);
        // Proves that the open file case asked twice, since an unused answer would be left over.
        EXPECT_TRUE(prompts.allAnswered());
        PropertyPage* progress = sheet.GetActivePage();
        EXPECT_EQ(progress->itemText(ctl::OutcomeText), qs(wizardText(c.text)));
        EXPECT_FALSE(progress->isItemShown(ctl::Check));
        ASSERT_EQ(sheet.steps().size(), 4u);
        // Lines before the failed step show 0, the step itself 1 and later ones 2: with step 3 the
        // four images are 0, 0, 1, 2.
        for (int line = 0; line < 4; ++line)
            EXPECT_EQ(sheet.steps()[static_cast<std::size_t>(line)].image, line + 1 < c.step    ? 0
                                                                           : line + 1 == c.step ? 1
                                                                                                : 2)
                << line;
        ASSERT_TRUE(fs::is_directory(folder)) << "the folder is back under its name";
        EXPECT_EQ(snapshot(folder), original);
        EXPECT_FALSE(fs::exists(base / "Work (ZXP Backup)"));
        sheet.PressButton(PSBTN_FINISH);
        ASSERT_TRUE(waitUntil([&] { return !sheet.windowExists(); }));
        // Compared once more after closing, to show that Finish changed nothing either.
        EXPECT_EQ(snapshot(folder), original);
    }
}

// With no thread to be had the run says so and touches nothing; the backup's removal at Finish
// then happens on the window's own thread, and the sheet still closes.
TEST_F(Sheet, WithoutAThreadTheRunStopsUntouchedAndTheBackupGoesInPlace)
{
    {
        FolderWizardSheet sheet(state, nullptr, calls);
        sheet.Create();
        // Takes effect after the window is made and lasts to the end of this block, so the second
        // half can start its worker again.
        platform::FailWorkerStartForTesting noThreads;
        runToFinish(sheet);
        EXPECT_EQ(state.result, status::Failed);
        PropertyPage* progress = sheet.GetActivePage();
        EXPECT_EQ(progress->itemText(ctl::OutcomeText).toStdString(), "Failed to create thread");
        EXPECT_FALSE(progress->isItemShown(ctl::Check));
        sheet.PressButton(PSBTN_FINISH);
        EXPECT_TRUE(waitUntil([&] { return !sheet.windowExists(); }));
        EXPECT_EQ(snapshot(folder), original);
        EXPECT_FALSE(fs::exists(base / "Work (ZXP Backup)"));
    }
    TearDown();
    // Clears the failed run's result and choices. It has to come before SetUp, which fills in the
    // folder and serial.
    state = WizardState{};
    SetUp();
    FolderWizardSheet sheet(state, nullptr, calls);
    sheet.Create();
    runToFinish(sheet);
    ASSERT_EQ(state.result, 0u);
    ASSERT_TRUE(fs::exists(base / "Work (ZXP Backup)"));
    sheet.GetActivePage()->setCheckState(ctl::Check, BST_UNCHECKED);
    // Set only after the run has ended, so that the removal of the backup is the one job left
    // without a thread.
    platform::FailWorkerStartForTesting noThreads;
    sheet.PressButton(PSBTN_FINISH);
    EXPECT_TRUE(waitUntil([&] { return !sheet.windowExists(); }));
    EXPECT_FALSE(fs::exists(base / "Work (ZXP Backup)"));
}

TEST_F(Sheet, AnOpenFileIsAskedAboutOnTheWindowsThreadWhileCancelIsOff)
{
    // One refusal gives one question; the retry then finds the file free and the run succeeds.
    files.busy = 1;
    ScriptedPrompts prompts;
    // The answer is scripted before the sheet exists, so the lambda reaches it through this
    // pointer, filled in before the run starts.
    FolderWizardSheet* seen = nullptr;
    bool cancelWasOff = false;
    int helpAsked = 0;
    calls.showHelp = [&] { ++helpAsked; };
    prompts.answerWith([&](const Prompt& p) {
        // Recorded here and checked after the run, because it holds only while the question is up.
        cancelWasOff = seen != nullptr && !seen->isItemEnabled(IDCANCEL);
        // Pressed in the middle of the run; the window still standing at the end shows that it had
        // no effect.
        seen->PressButton(PSBTN_CANCEL);
        // Help opens the help page while the question stays up for its answer.
        EXPECT_TRUE(p.helpButton());
        if (p.help)
            p.help();
        EXPECT_EQ(helpAsked, 1);
        return PromptAnswer{IDRETRY, {}};
    });
    FolderWizardSheet sheet(state, nullptr, calls);
    seen = &sheet;
    sheet.Create();
    runToFinish(sheet);
    EXPECT_EQ(state.result, 0u);
    EXPECT_TRUE(cancelWasOff);
    EXPECT_TRUE(sheet.windowExists()) << "Cancel during a run is refused";
    ASSERT_EQ(prompts.shown().size(), 1u);
    // The path is shortened to 60 characters, its file name kept whole; an information box.
    const std::string open = (base / "Work (ZXP Backup)" / "a.txt").string();
    const QString text = prompts.shown()[0].text;
    // The path is the message's last paragraph, so the text is cut after the last blank line; 2
    // skips its two newlines.
    const QString shownPath = text.mid(text.lastIndexOf(QStringLiteral("\n\n")) + 2);
    EXPECT_LE(shownPath.size(), 60) << shownPath.toStdString();
    EXPECT_EQ(shownPath.toStdString(), compactPathForDisplay(open, 60, true));
    EXPECT_TRUE(shownPath.endsWith(QStringLiteral("/a.txt")));
    EXPECT_EQ(prompts.shown()[0].icon(), MB_ICONINFORMATION);
    EXPECT_EQ(prompts.shown()[0].buttons(), MB_RETRYCANCEL);
    EXPECT_TRUE(prompts.shown()[0].helpButton());
    EXPECT_EQ(helpAsked, 1);
    // The box is still ticked from the successful run, so this keeps the backup.
    sheet.PressButton(PSBTN_FINISH);
}

TEST(ProtectedChildren, ListsTheTopmostEncryptedFoldersAsLinks)
{
    const fs::path root = fs::temp_directory_path() / ("zxp-children-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // A/B/C with B and C encrypted; A/X/Y with Y encrypted; a link to B is never entered.
    fs::create_directories(root / "B" / "C");
    fs::create_directories(root / "X" / "Y");
    fs::create_directories(root / "P");
    fs::create_directory_symlink(root / "B", root / "P" / "toB");
    // The link is listed as encrypted too, so following it or showing it would add a row and fail
    // the test.
    const std::set<fs::path> marked{root / "B", root / "B" / "C", root / "X" / "Y", root / "P" / "toB"};
    WizardFs files;
    std::vector<fs::path> opened;
    // The first lambda answers whether a folder is encrypted, with 0 for yes; the second records
    // what is opened instead of opening it.
    ProtectedChildDialog dialog(
        root, files, [&](const fs::path& f) { return marked.count(f) != 0 ? 0u : 0xC0230002u; },
        [&](const fs::path& f) { opened.push_back(f); });
    dialog.Create();
    // A sorted copy, since directory order is not fixed; the dialog's own order stays as it is for
    // openRow below.
    std::vector<fs::path> rows = dialog.rows();
    std::sort(rows.begin(), rows.end());
    // C is missing because it lies inside B, which is already listed.
    EXPECT_EQ(rows, (std::vector<fs::path>{root / "B", root / "X" / "Y"}));
    EXPECT_FALSE(dialog.isItemShown(IDOK));
    EXPECT_FALSE(dialog.visited(0));
    dialog.openRow(0);
    // Row 0 is looked up in the dialog's own order, which may differ from the sorted copy.
    EXPECT_EQ(opened, (std::vector<fs::path>{dialog.rows()[0]}));
    EXPECT_TRUE(dialog.visited(0));
    auto* list = dialog.control<QTreeWidget>(ProtectedChildDialog::List);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->selectedItems().isEmpty()) << "a link opens, it never selects";
    dialog.EndDialog(IDCANCEL);
    fs::remove_all(root);
}

TEST(ProtectedChildren, AFolderWithoutSubfoldersEndsAtOnceWithOk)
{
    const fs::path root = fs::temp_directory_path() / ("zxp-children-empty-" + std::to_string(::getpid()));
    fs::create_directories(root);
    WizardFs files;
    // The opener can stay empty, as there will be no row to open.
    ProtectedChildDialog dialog(root, files, [](const fs::path&) { return 0xC0230002u; }, {});
    // Nobody presses a button here, so DoModal returns only because the dialog ends itself.
    EXPECT_EQ(dialog.DoModal(), IDOK);
    fs::remove_all(root);
}

} // namespace
} // namespace zxp::folderwizard
