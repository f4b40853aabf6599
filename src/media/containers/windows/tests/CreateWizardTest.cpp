/*
 * Drives the whole container creation wizard without real disks, tokens or message boxes. The
 * Wizard fixture joins a fake token, a fake disk and scripted prompt answers to a CreateSheet, and
 * the tests press its buttons and fill its controls, then read the pages, the collected parameters
 * and the disk's log. Creation runs on a worker thread, so after a press that starts it the tests
 * pump the event loop until the page changes. Fakes are set up before the sheet is opened, and
 * prompt answers are queued before the press that asks.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "media/containers/VdManTexts.h"
#include "media/containers/windows/CreateWizard.h"
#include "media/containers/windows/tests/FakeDisk.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::vdman {
namespace {

using testing::FakeDisk;

// The token serial given to the sheet; tests put their keys under the same number in the fake
// token.
constexpr std::uint32_t kSerial = 7;

// Runs several rounds because handling one event can post another.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// Lets the event loop and the worker run while `busy` holds, for ten seconds at the most.
template <typename F> void settleWhile(F busy)
{
    // 2000 turns with a 5 ms sleep make up the ten seconds. The condition is tested before each
    // turn, so a finished job costs no wait. Running out of turns is not reported here, so callers
    // check the page or state afterwards.
    for (int i = 0; i < 2000 && busy(); ++i) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The order of the members matters: they are destroyed in reverse, so the sheet goes first, while
// the token, disk and prompts it works with still exist.
struct Wizard
{
    feapi::testing::FakeTokenCalls token; // no key-file agent is started
    FakeDisk disk;
    ui::ScriptedPrompts prompts;
    std::unique_ptr<CreateSheet> sheet;

    // A failing ASSERT leaves this helper but not the test that called it. The fakes have to be
    // configured before this call, since the sheet takes its calls from the disk here.
    void open()
    {
        sheet = std::make_unique<CreateSheet>(kSerial, disk.calls());
        ASSERT_TRUE(sheet->Create());
        settle();
    }
    void next()
    {
        sheet->PressButton(ui::PSBTN_NEXT);
        settle();
    }
    void back()
    {
        sheet->PressButton(ui::PSBTN_BACK);
        settle();
    }
    ui::PropertyPage* page() const { return sheet->GetActivePage(); }
    // Gives an empty string when no prompt has been shown.
    std::string lastPrompt() const { return prompts.shown().empty() ? "" : prompts.shown().back().text.toStdString(); }
    // Through the file and size pages to the key page with a password.
    void toOptionsWithPassword(const char* password = "Secret 1")
    {
        // Two presses pass the file and size pages with the values they propose.
        next();
        next();
        ASSERT_EQ(page(), &sheet->keyPage);
        // Setting the radio and reporting the click are separate steps; the page's handler runs
        // through the second one.
        sheet->keyPage.checkRadioButton(wizid::UseKey, wizid::UsePassword, wizid::UsePassword);
        sheet->keyPage.OnCommand(wizid::UsePassword, ui::Notification::Clicked);
        sheet->keyPage.setItemText(wizid::Password, QString::fromUtf8(password));
        sheet->keyPage.setItemText(wizid::Confirm, QString::fromUtf8(password));
        settle();
        next();
        ASSERT_EQ(page(), &sheet->optionsPage);
    }
};

// Follows one file page through its proposed names, the switch of container type, the target
// checks, and the reservation that holds a name between Next and Back.
TEST(CreateWizard, TheFilePageProposesFreeNamesAndChecksTheTarget)
{
    Wizard w;
    w.disk.files = {{"/docs/New Virtual Disk.mnt", 0}, {"/docs/New Virtual Disk (1).mnt", 0}};
    w.open();
    FilePage& file = w.sheet->filePage;
    // The plain name and number 1 are taken, so the first free proposal is number 2.
    EXPECT_EQ(file.itemText(wizid::Path).toStdString(), "/docs/New Virtual Disk (2).mnt");
    file.checkRadioButton(wizid::Compatible, wizid::Enhanced, wizid::Enhanced);
    file.OnCommand(wizid::Enhanced, ui::Notification::Clicked);
    // The new type has its own extension, and no file with it exists, so the proposal starts again
    // without a number.
    EXPECT_EQ(file.itemText(wizid::Path).toStdString(), "/docs/New Virtual Disk.zxpvdisk");
    file.setItemText(wizid::Path, QStringLiteral("/docs/Mine .txt"));
    file.checkRadioButton(wizid::Compatible, wizid::Enhanced, wizid::Compatible);
    file.OnCommand(wizid::Compatible, ui::Notification::Clicked);
    // The typed extension is replaced and the space in front of it is dropped, while the name Mine
    // is kept.
    EXPECT_EQ(file.itemText(wizid::Path).toStdString(), "/docs/Mine.mnt") << "a typed name keeps its name";

    struct Case
    {
        const char* path;
        std::uint64_t free;
        std::uint32_t text; // 0: passes
    };
    // 10,502,144 bytes are the 10 MB minimum (10,485,760) plus 16,384. One byte less is refused,
    // exactly that amount passes.
    const Case cases[] = {
        {"/d", 1ull << 30, txt::InvalidPath},
        {"/docs/", 1ull << 30, txt::NoFileName},
        {"/nowhere/a.mnt", 1ull << 30, txt::NoFolder},
        {"/docs/a.mnt", 10502143, txt::NotEnoughSpace},
        {"/docs/a.mnt", 10502144, 0},
    };
    // The passing case has to stay last: refused paths leave the wizard on the file page, and the
    // passing one moves it to the size page, from which the code after the loop goes back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        w.prompts.clear();
        w.disk.freeBytes = c.free;
        file.setItemText(wizid::Path, QString::fromUtf8(c.path));
        w.next();
        if (c.text == 0) {
            EXPECT_EQ(w.page(), &w.sheet->sizePage);
            EXPECT_TRUE(w.prompts.shown().empty());
        } else {
            EXPECT_EQ(w.page(), &file);
            EXPECT_EQ(w.lastPrompt(), platform::toUtf8Lossy(managerText(c.text)));
        }
    }
    // The refused paths must not have reserved anything, so the one name that passed is the whole
    // set.
    EXPECT_EQ(w.disk.reserved, (std::set<std::string>{"/docs/a.mnt"}));
    w.back(); // the reservation goes until Next again
    EXPECT_TRUE(w.disk.reserved.empty());

    // Replacing a file counts its size as free space, after asking.
    w.disk.freeBytes = 10502144 - 4096;
    // 10,498,048 free bytes plus the 4,096 of the old file give exactly 10,502,144, the smallest
    // amount that passed above.
    w.disk.files["/docs/old.mnt"] = 4096;
    file.setItemText(wizid::Path, QStringLiteral("/docs/old.mnt"));
    // Queued before the press, because the question is asked and answered while Next is being
    // handled.
    w.prompts.answer(ui::IDYES);
    w.next();
    EXPECT_EQ(w.page(), &w.sheet->sizePage);
    EXPECT_TRUE(w.disk.reserved.empty()) << "an existing file needs no reservation";
    w.sheet.reset();
}

TEST(CreateWizard, SizeLimitsFollowTheTargetAndTheMinimumIsTenMegabytes)
{
    struct Case
    {
        const char* folder;
        std::uint64_t free;
        std::string maximum, proposed;
    };
    // In /fat/ 100 GB are free, but the maximum stays at 4095 MB, just below the 4 GB limit of a
    // FAT32 file; 409 is a tenth of it, rounded down. With 50 MB free a tenth would be 5, and the
    // minimum of 10 is proposed instead.
    const Case cases[] = {
        {"/fat/", 100ull << 30, "4095", "409"},
        {"/docs/", 50ull << 20, "50", "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        Wizard w;
        w.disk.freeBytes = c.free;
        w.open();
        w.sheet->filePage.setItemText(wizid::Path, QString::fromUtf8(std::string(c.folder) + "x.mnt"));
        w.next();
        SizePage& size = w.sheet->sizePage;
        ASSERT_EQ(w.page(), &size);
        EXPECT_EQ(std::to_string(size.maximumMegabytes()), c.maximum);
        EXPECT_EQ(size.itemText(wizid::Size).toStdString(), c.proposed);
        size.setItemText(wizid::Size, QString::number(size.maximumMegabytes() + 1));
        EXPECT_EQ(size.itemText(wizid::Size).toStdString(), c.proposed) << "above the maximum cannot be typed";

        // The spin's arrows step by one megabyte, never beyond the maximum nor below 0.
        auto* up = size.hostWidget()->findChild<QToolButton*>(QStringLiteral("up"));
        auto* down = size.hostWidget()->findChild<QToolButton*>(QStringLiteral("down"));
        ASSERT_NE(up, nullptr);
        ASSERT_NE(down, nullptr);
        EXPECT_TRUE(up->isVisible());
        up->click();
        // One step up from the proposal: 409 becomes 410 and 10 becomes 11.
        EXPECT_EQ(size.itemText(wizid::Size).toStdString(), std::to_string(std::stoull(c.proposed) + 1));
        size.setItemText(wizid::Size, QString::fromStdString(c.maximum));
        up->click();
        EXPECT_EQ(size.itemText(wizid::Size).toStdString(), c.maximum);
        down->click();
        EXPECT_EQ(size.itemText(wizid::Size).toStdString(), std::to_string(std::stoull(c.maximum) - 1));
        // Zero can be entered and stays in the field, although it is below the minimum. The check
        // comes with Next, as the second wizard below shows.
        size.setItemText(wizid::Size, QStringLiteral("0"));
        down->click();
        EXPECT_EQ(size.itemText(wizid::Size).toStdString(), "0");
    }
    Wizard w;
    w.open();
    w.next();
    w.sheet->sizePage.setItemText(wizid::Size, QStringLiteral("0"));
    w.next();
    EXPECT_EQ(w.lastPrompt(), platform::toUtf8Lossy(managerText(txt::MinimumSize)));
    // The size is raised to 10 MB, or 10,485,760 bytes, after the message, and the wizard still
    // moves on instead of staying on the size page.
    EXPECT_EQ(w.sheet->params().size, 10ull << 20);
    EXPECT_EQ(w.page(), &w.sheet->keyPage);
}

TEST(CreateWizard, APolicyKeySkipsTheKeyPageAndPasswordsCannotAutomount)
{
    {
        Wizard w;
        // With a key set by policy, Next on the size page lands on the options page, and Back must
        // skip the key page in the same way.
        w.disk.policyKey = true;
        w.open();
        w.next();
        w.next();
        EXPECT_EQ(w.page(), &w.sheet->optionsPage);
        EXPECT_EQ(w.sheet->params().keyName, u"Policy key");
        w.back();
        EXPECT_EQ(w.page(), &w.sheet->sizePage);
    }
    Wizard w;
    w.open();
    w.toOptionsWithPassword();
    OptionsPage& options = w.sheet->optionsPage;
    EXPECT_FALSE(options.isItemEnabled(wizid::Automount));
    // Entry 0 is the automatic choice and the letters follow from D, so entry 3 is F: and the
    // entry 2 chosen below is E:.
    EXPECT_EQ(options.entryText(wizid::DriveList, 3).toStdString(), "F: (In Use)");
    // Forced unmount only counts together with auto-unmount.
    options.checkRadioButton(wizid::TryUnmount, wizid::ForceUnmount, wizid::ForceUnmount);
    options.setCurSel(wizid::DriveList, 2);
    w.next();
    const CreateParams& p = w.sheet->params();
    EXPECT_TRUE(p.passwordMode);
    EXPECT_FALSE(p.automount);
    // The force radio was set while auto-unmount stayed unticked, so the choice must not reach the
    // parameters.
    EXPECT_FALSE(p.forceUnmount);
    EXPECT_EQ(p.preferredDrive, u"E:\\");
    // "Secret 1" is 8 bytes long.
    EXPECT_EQ(p.digest[0], 8) << "the digest of the password's bytes";
    ASSERT_EQ(w.page(), &w.sheet->summaryPage);
    EXPECT_TRUE(w.sheet->wizardButtons() & ui::PSWIZB_NEXT);
}

// Replaces the policy callbacks with simple rules whose results can be worked out by hand, then
// checks when Next is available and what the tooltips say.
TEST(CreateWizard, APasswordBelowThePolicyOrUnconfirmedKeepsNextOff)
{
    Wizard w;
    WizardCalls calls = w.disk.calls();
    // The sheet takes these calls over when it is constructed, so they are replaced first and the
    // sheet is built here instead of through open(). The returned 10 is the score to reach.
    calls.targetScore = [](std::uint32_t, std::uint32_t& flags, std::uint32_t& strength) {
        flags = 0x3; // two requirements
        strength = 2;
        return 10u;
    };
    // The score is the number of characters. Eight or more meet both requirements (0x3), fewer
    // meet just the first (0x1).
    calls.score = [](const std::u16string& password, std::uint32_t, std::uint32_t, std::uint32_t& met) {
        met = password.size() >= 8 ? 0x3 : 0x1;
        return static_cast<std::uint32_t>(password.size());
    };
    calls.scoreText = [](std::uint32_t flags, std::uint32_t strength) {
        return u"Quality needed: " + std::u16string(1, static_cast<char16_t>(u'0' + flags + strength));
    };
    calls.policyHint = [](std::uint32_t met, std::uint32_t, std::uint32_t) {
        return met == 0x3 ? std::u16string() : std::u16string(u"Use at least 8 characters");
    };
    w.sheet = std::make_unique<CreateSheet>(kSerial, std::move(calls));
    ASSERT_TRUE(w.sheet->Create());
    settle();
    w.next();
    w.next();
    KeyPage& key = w.sheet->keyPage;
    ASSERT_EQ(w.page(), &key);
    key.checkRadioButton(wizid::UseKey, wizid::UsePassword, wizid::UsePassword);
    key.OnCommand(wizid::UsePassword, ui::Notification::Clicked);
    // The bar has its caption from the policy, and a tooltip saying what the policy still misses.
    EXPECT_EQ(key.itemText(wizid::QualityCaption).toStdString(), "Quality needed: 5");
    EXPECT_TRUE(key.isItemShown(wizid::QualityCaption));
    struct Case
    {
        const char* password;
        const char* confirm;
        bool next;
        const char* hint;
    };
    // "short" scores 5 and misses one requirement; "long enough" scores 11, above the target of
    // 10, and meets both. The last row returns to the weak password to show that Next is taken
    // away again once it had been offered.
    const Case cases[] = {
        {"short", "short", false, "Use at least 8 characters"}, // below the policy
        {"long enough", "Long enough", false, ""},              // the confirmation differs in case
        {"long enough", "long enough", true, ""},
        {"short", "short", false, "Use at least 8 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.confirm);
        key.setItemText(wizid::Password, QString::fromUtf8(c.password));
        key.setItemText(wizid::Confirm, QString::fromUtf8(c.confirm));
        settle();
        EXPECT_EQ((w.sheet->wizardButtons() & ui::PSWIZB_NEXT) != 0, c.next);
        EXPECT_EQ(key.item(wizid::Quality)->toolTip().toStdString(), c.hint);
        EXPECT_EQ(key.item(wizid::QualityCaption)->toolTip().toStdString(), c.hint);
    }
    key.setItemText(wizid::Password, QStringLiteral("long enough"));
    key.setItemText(wizid::Confirm, QStringLiteral("long enough"));
    // The score is 11 but the bar stops at the target of 10.
    EXPECT_EQ(key.progressPos(wizid::Quality), 10);
}

// Marks such as {b+} format the text when they stand in the template, but must appear as typed
// when they are part of a file name. An unfinished mark at the end of a template is printed as it
// stands.
TEST(CreateWizard, TheSummaryTakesMarkupFromItsTextsOnly)
{
    Wizard w;
    w.open();
    SummaryPage& summary = w.sheet->summaryPage;
    w.sheet->SetActivePage(&summary);
    settle();
    // Activating the page may already have written a summary, so the text starts empty for the
    // comparison below.
    summary.text()->clear();
    summary.appendMarkup(managerText(txt::SummaryFile), {u"/docs/", u"{b+}odd{i+}", u".mnt"});
    summary.appendMarkup(u"tail {b");
    const QString plain = summary.text()->toPlainText();
    EXPECT_EQ(plain.toStdString(), "File : /docs/{b+}odd{i+}.mnt\n\ntail {b");
    QTextCursor cursor(summary.text()->document());
    // A QTextCursor reports the format of the character before it. Position 15 lies just behind
    // "File : /docs/{b", so the character checked is the b inside the file name.
    cursor.setPosition(static_cast<int>(std::string("File : /docs/{b").size()));
    EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold) << "the name itself is bold";
    EXPECT_FALSE(cursor.charFormat().fontItalic());
}

// Takes one sheet through a failed creation, a cancelled one and a successful one, going back to
// the summary in between. This also shows that a retry is not disturbed by what the earlier
// attempt left behind.
TEST(CreateWizard, TheCreationReportsProgressAndCanBeCancelledOrRetried)
{
    // A total of 0 gives 0 instead of a division by zero, and 7 of 5 is held at 100.
    EXPECT_EQ(CreatePage::percentOf(0, 0), 0);
    EXPECT_EQ(CreatePage::percentOf(5, 5), 100);
    EXPECT_EQ(CreatePage::percentOf(7, 5), 100);
    EXPECT_EQ(CreatePage::percentOf(1, 4), 25);

    Wizard w;
    w.open();
    w.toOptionsWithPassword();
    w.next();
    // Set while the summary page is showing, because the next press starts the creation.
    w.disk.createStatus = 0xC0240017;
    w.next();
    settleWhile([&] { return w.page() == &w.sheet->createPage; });
    ASSERT_EQ(w.page(), &w.sheet->cancelledPage);
    EXPECT_EQ(w.sheet->cancelledPage.itemText(wizid::Result).toStdString(),
              "Failed to create Virtual Disk\n\n\nThe disk is full.");
    // The failed attempt must leave the target name reserved, so that Back and another try find it
    // still held.
    EXPECT_EQ(w.disk.reserved.size(), 1u) << "the name is held again";
    w.back();
    ASSERT_EQ(w.page(), &w.sheet->summaryPage);

    // Cancel answered No goes on; then Yes ends on the cancelled page.
    w.disk.createStatus = 0;
    // With -1 the fake creation goes on until it is stopped, which gives the test time to press
    // Cancel twice.
    w.disk.steps = -1;
    // Answers are used up in order: the first press of Cancel gets No, the second gets Yes.
    w.prompts.answer(ui::IDNO);
    w.prompts.answer(ui::IDYES);
    w.next();
    int pressed = 0, reportsAfterNo = 0;
    // Gives up after 3000 turns of 2 ms, about six seconds of sleeping. The loop normally ends
    // earlier, when the second answer makes the wizard leave the creation page.
    for (int i = 0; i < 3000 && w.page() == &w.sheet->createPage; ++i) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int asked = static_cast<int>(w.prompts.shown().size());
        // Equal counts mean that every press so far has been answered, so at most one question is
        // open at a time. The first press also waits until the worker has reported progress.
        if (pressed == asked && w.disk.progressReports > 0) {
            if (asked == 1 && reportsAfterNo == 0) {
                // Answered No: the creation goes on before the second press.
                reportsAfterNo = w.disk.progressReports;
                continue;
            }
            // Two further reports are required before the second press. If the count stood at 6
            // after the No, the press waits for 8, which proves that the worker really continued.
            if (asked == 1 && w.disk.progressReports < reportsAfterNo + 2)
                continue;
            w.sheet->createPage.OnCommand(wizid::CancelCreation, ui::Notification::Clicked);
            ++pressed;
        }
    }
    ASSERT_EQ(w.page(), &w.sheet->cancelledPage);
    EXPECT_EQ(w.prompts.shown().size(), 2u);
    EXPECT_TRUE(w.prompts.allAnswered());
    EXPECT_EQ(w.sheet->cancelledPage.itemText(wizid::Result).toStdU16String(), managerText(txt::CreationCancelled));

    // Success: never left mounted, and Finish hands the choices over.
    w.back();
    // Three steps let the creation come to its end by itself.
    w.disk.steps = 3;
    w.next();
    settleWhile([&] { return w.page() == &w.sheet->createPage; });
    ASSERT_EQ(w.page(), &w.sheet->completePage);
    // Dismounting has to be the last thing done to the disk, after everything else the creation
    // needed.
    EXPECT_EQ(w.disk.log.back(), "dismount");
    // The container exists by now, so there is nothing left to cancel.
    EXPECT_FALSE(w.sheet->isItemEnabled(ui::IDCANCEL));
    w.sheet->PressButton(ui::PSBTN_FINISH);
    EXPECT_EQ(w.sheet->endCode(), ui::ID_WIZFINISH);
    const CreatedContainer created = w.sheet->created();
    EXPECT_EQ(created.path, u"/docs/New Virtual Disk.mnt");
    EXPECT_TRUE(created.mountNow);
    // Searched for in the whole log, because the dismount is logged after the creation.
    EXPECT_NE(std::find(w.disk.log.begin(), w.disk.log.end(), "create /docs/New Virtual Disk.mnt  54 10240 2 8"),
              w.disk.log.end());
}

// With no thread to be had the page says so and leaves Back and Cancel; the name stays held, and a
// later try from the summary creates as usual.
TEST(CreateWizard, AWorkerThatCannotStartLeavesBackAndCancel)
{
    Wizard w;
    w.open();
    w.toOptionsWithPassword();
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->summaryPage);
    {
        // Worker starts fail for as long as this object lives. The block ends before the later
        // try, which can then get its thread.
        platform::FailWorkerStartForTesting noThreads;
        w.next();
        ASSERT_EQ(w.page(), &w.sheet->createPage);
        EXPECT_EQ(w.sheet->createPage.itemText(wizid::Creating).toStdString(), "Failed to create thread");
        // Compared as a whole value, so Back must be the only button flag that is set.
        EXPECT_EQ(w.sheet->wizardButtons(), static_cast<std::uint32_t>(ui::PSWIZB_BACK));
        EXPECT_TRUE(w.sheet->isItemEnabled(ui::IDCANCEL));
        EXPECT_FALSE(w.sheet->createPage.isItemEnabled(wizid::CancelCreation));
        EXPECT_EQ(w.disk.reserved, (std::set<std::string>{"/docs/New Virtual Disk.mnt"}));
        // No create line in the log means that the failure happened before the disk was touched.
        EXPECT_TRUE(std::none_of(w.disk.log.begin(), w.disk.log.end(),
                                 [](const std::string& line) { return line.starts_with("create "); }));
        w.back();
        ASSERT_EQ(w.page(), &w.sheet->summaryPage);
    }
    w.next();
    EXPECT_EQ(w.sheet->createPage.itemText(wizid::Creating).toStdString(), "Creating Virtual Disk");
    settleWhile([&] { return w.page() == &w.sheet->createPage; });
    EXPECT_EQ(w.page(), &w.sheet->completePage);
}

// Ends the dialog while the worker is busy. By the time EndDialog returns the worker must be
// finished, because the sheet and then the fake disk are destroyed right after it.
TEST(CreateWizard, ClosingWhileCreatingStopsAndJoinsTheWorker)
{
    // Repeated because the worker is at a different point each time the dialog closes; a single
    // round could miss a timing problem.
    for (int round = 0; round < 50; ++round) {
        Wizard w;
        w.disk.steps = -1; // until stopped
        w.open();
        w.toOptionsWithPassword();
        w.next();
        w.next();
        // Two progress reports show that the worker is well inside the creation, not just about to
        // start.
        settleWhile([&] { return w.disk.progressReports < 2; });
        ASSERT_TRUE(w.sheet->createPage.running())
            << round << " " << w.page()->resourceId() << " " << w.disk.log.size() << " " << w.disk.progressReports;
        w.sheet->EndDialog(ui::IDCANCEL);
        // Checked without running the event loop first, so the stop has to be complete within
        // EndDialog itself.
        EXPECT_FALSE(w.sheet->createPage.running());
        w.sheet.reset();
    }
}

TEST(CreateWizard, TheKeyPageSelectsTheOnlyOrTheDefaultKey)
{
    Wizard w;
    feapi::testing::FakeToken& t = w.token.tokens[kSerial];
    t.loggedIn = true;
    // The key is not marked as the default; being the only one is enough for it to be selected.
    t.keys[0] = feapi::testing::FakeKey{.name = u"First"};
    w.open();
    w.next();
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->keyPage);
    settle();
    auto* list = w.sheet->keyPage.keyList();
    ASSERT_NE(list, nullptr);
    // Until the slots are read the list says it is loading them, in the manager's own text.
    EXPECT_EQ(list->emptyText(), QString::fromStdU16String(managerText(txt::LoadingKeys)));
    EXPECT_EQ(list->emptyText(), QStringLiteral("...Loading Keys..."));
    EXPECT_EQ(list->selectedRow(), 0);
    EXPECT_TRUE(w.sheet->wizardButtons() & ui::PSWIZB_NEXT);
    w.next();
    EXPECT_EQ(w.page(), &w.sheet->optionsPage);
    EXPECT_EQ(w.sheet->params().keyName, u"First");
}

// The administrator's "no passwords" bit leaves the key as the only way, and nothing of the
// password set-up is prepared for it.
TEST(CreateWizard, PasswordsForbiddenByPolicyLeaveOnlyTheKey)
{
    struct Case
    {
        const char* label;
        std::uint32_t policy;
        bool passwords;
    };
    // Bit 19 is 0x80000. The second case sets every bit except that one and must still allow
    // passwords; the last sets it together with the others and must not.
    const Case cases[] = {
        {"no policy", 0, true},
        {"every other bit", ~0x80000u, true},
        {"bit 19", 0x80000, false},
        {"bit 19 among others", 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Wizard w;
        w.disk.policyFlags = c.policy;
        int targetsAsked = 0;
        WizardCalls calls = w.disk.calls();
        calls.targetScore = [&](std::uint32_t, std::uint32_t& flags, std::uint32_t& strength) {
            ++targetsAsked;
            flags = 0x1;
            strength = 4;
            return 4u;
        };
        calls.scoreText = [](std::uint32_t, std::uint32_t) { return std::u16string(u"Quality needed"); };
        w.sheet = std::make_unique<CreateSheet>(kSerial, std::move(calls));
        ASSERT_TRUE(w.sheet->Create());
        settle();
        w.next();
        w.next();
        KeyPage& key = w.sheet->keyPage;
        ASSERT_EQ(w.page(), &key);
        EXPECT_EQ(key.isItemEnabled(wizid::UsePassword), c.passwords);
        // The policy target is asked for once when passwords are allowed and not at all when they
        // are forbidden.
        EXPECT_EQ(targetsAsked, c.passwords ? 1 : 0);
        EXPECT_EQ(key.itemText(wizid::QualityCaption).isEmpty(), !c.passwords);
        EXPECT_EQ(key.itemText(wizid::PasswordNotice).toStdU16String(),
                  c.passwords ? managerText(txt::PasswordsNotAutomounted) : u"");

        // A user's click is the only way to the password; a forbidden one stays on the key list.
        EXPECT_EQ(ui::testing::clickControl(key.hostWidget(), wizid::UsePassword), c.passwords);
        EXPECT_EQ(key.isItemShown(wizid::Password), c.passwords);
        EXPECT_EQ(key.isItemShown(wizid::KeyList), !c.passwords);
        // The fields are filled in both cases. With passwords forbidden, the text in the hidden
        // fields must not switch Next on or set password mode.
        key.setItemText(wizid::Password, QStringLiteral("Secret 1"));
        key.setItemText(wizid::Confirm, QStringLiteral("Secret 1"));
        settle();
        EXPECT_EQ((w.sheet->wizardButtons() & ui::PSWIZB_NEXT) != 0, c.passwords) << "no key is there to take";
        w.next();
        EXPECT_EQ(w.page() == &w.sheet->optionsPage, c.passwords);
        EXPECT_EQ(w.sheet->params().passwordMode, c.passwords);
    }
}

// The key the page opens with, and what a double click on a row does.
TEST(CreateWizard, TheKeyPageChoosesOnlyAUsedKeyAndDoubleClickTakesOnlyThat)
{
    using feapi::testing::FakeKey;
    struct Case
    {
        const char* label;
        std::map<int, FakeKey> keys; // by row
        int selected;                // -2: none
    };
    // A single key is selected even without the default mark. Among several, the default decides,
    // here the one in row 3. Without a default nothing is selected, and Next must stay off until
    // the user chooses.
    const Case cases[] = {
        {"one key, not the default", {{2, FakeKey{.name = u"Only"}}}, 2},
        {"several with a default",
         {{0, FakeKey{.name = u"A"}}, {3, FakeKey{.name = u"B", .isDefault = true}}, {5, FakeKey{.name = u"C"}}},
         3},
        {"several without a default", {{0, FakeKey{.name = u"A"}}, {5, FakeKey{.name = u"C"}}}, -2},
        {"none", {}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Wizard w;
        feapi::testing::FakeToken& t = w.token.tokens[kSerial];
        t.loggedIn = true;
        for (const auto& [row, key] : c.keys)
            t.keys[static_cast<std::size_t>(row)] = key;
        w.open();
        w.next();
        w.next();
        ASSERT_EQ(w.page(), &w.sheet->keyPage);
        settle();
        feapi::keys::KeySlotList* list = w.sheet->keyPage.keyList();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->selectedRow(), c.selected);
        EXPECT_EQ((w.sheet->wizardButtons() & ui::PSWIZB_NEXT) != 0, c.selected >= 0);
        w.next();
        // Next is pressed in every case; where no key is selected the wizard has to remain on the
        // key page.
        EXPECT_EQ(w.page() == &w.sheet->optionsPage, c.selected >= 0) << "Next without a usable key";
    }

    struct Click
    {
        int row;
        bool advances;
    };
    // Rows 1 and 7 hold no key, so a double click there leads nowhere. Row 4 holds E, which is not
    // the default and still has to be taken.
    const Click clicks[] = {{1, false}, {7, false}, {4, true}};
    for (const Click& c : clicks) {
        SCOPED_TRACE(c.row);
        Wizard w;
        feapi::testing::FakeToken& t = w.token.tokens[kSerial];
        t.loggedIn = true;
        t.keys[0] = FakeKey{.name = u"A", .isDefault = true};
        t.keys[4] = FakeKey{.name = u"E"};
        w.open();
        w.next();
        w.next();
        settle();
        feapi::keys::KeySlotList* list = w.sheet->keyPage.keyList();
        ASSERT_NE(list, nullptr);
        // As a user's double click does: the row is selected, then the click reported.
        list->clearSelection();
        list->selectRow(c.row);
        emit list->itemDoubleClicked(list->topLevelItem(c.row), 0);
        settle();
        EXPECT_EQ(w.page() == &w.sheet->optionsPage, c.advances);
        EXPECT_EQ((w.sheet->wizardButtons() & ui::PSWIZB_NEXT) != 0, c.advances);
        if (c.advances) {
            // The clicked key must win over the default A.
            EXPECT_EQ(w.sheet->params().keyName, u"E");
        }
    }
}

// The summary's lines in their order, for each type, key or password, drive and unmount choice.
TEST(CreateWizard, TheSummaryListsEveryChoiceInOrder)
{
    enum class Key
    {
        First,
        Password,
        PasswordAfterAutomount, // automount ticked with the key, then back for a password
    };
    struct Case
    {
        const char* label;
        bool enhanced;
        bool sparse;
        Key key;
        int drive; // the list's entry: 0 "Auto", 2 "E:"
        bool automount;
        bool autoUnmount;
        bool force;
        const char* summary;
    };
    // The compatible rows also run with sparse support available, yet their first line must not
    // mention it; the sparse wording belongs to the enhanced type. The last row asks for forced
    // unmounting without auto-unmount and must read as not unmounted at all.
    const Case cases[] = {
        {"sparse, password", true, true, Key::Password, 0, false, false, false,
         "New style sparse not compatible with older versions of Zentrox+\n\n"
         "File : /docs/Box.zxpvdisk\n\n"
         "Size : 20 MB\n\n"
         "A Password will be required to mount the Virtual Disk\n\n"
         "Drive will mount on the first available drive letter\n\n"
         "Drive will not be mounted automatically\n\n"
         "Drive will not be unmounted automatically"},
        {"enhanced, key, drive, unmount unless open", true, false, Key::First, 2, true, true, false,
         "New style not compatible with older versions of Zentrox+\n\n"
         "File : /docs/Box.zxpvdisk\n\n"
         "Size : 20 MB\n\n"
         "Encryption Key : First (0000ABCD0001)\n\n"
         "Drive will attempt to mount as E:\\, or first available drive otherwise\n\n"
         "Drive will be mounted automatically\n\n"
         "Drive will be unmounted automatically unless files are open"},
        {"compatible, key, forced", false, true, Key::First, 0, false, true, true,
         "Old style compatible with older versions of Zentrox+\n\n"
         "File : /docs/Box.mnt\n\n"
         "Size : 20 MB\n\n"
         "Encryption Key : First (0000ABCD0001)\n\n"
         "Drive will mount on the first available drive letter\n\n"
         "Drive will not be mounted automatically\n\n"
         "Drive will be unmounted automatically even if files are open"},
        {"password after automount", false, true, Key::PasswordAfterAutomount, 0, true, false, true,
         "Old style compatible with older versions of Zentrox+\n\n"
         "File : /docs/Box.mnt\n\n"
         "Size : 20 MB\n\n"
         "A Password will be required to mount the Virtual Disk\n\n"
         "Drive will mount on the first available drive letter\n\n"
         "Drive will not be mounted automatically\n\n"
         "Drive will not be unmounted automatically"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Wizard w;
        w.disk.sparse = c.sparse;
        feapi::testing::FakeToken& t = w.token.tokens[kSerial];
        t.loggedIn = true;
        // The summary prints this serial as twelve hexadecimal digits with its leading zeros:
        // 0000ABCD0001.
        t.keys[0] = feapi::testing::FakeKey{.name = u"First", .isDefault = true, .serial = 0x0000ABCD0001ull};
        w.open();
        FilePage& file = w.sheet->filePage;
        // The type is clicked before the path is entered, because changing the type can rewrite
        // the path with another extension.
        ASSERT_TRUE(ui::testing::clickControl(file.hostWidget(), c.enhanced ? wizid::Enhanced : wizid::Compatible));
        file.setItemText(wizid::Path, QString::fromUtf8(c.enhanced ? "/docs/Box.zxpvdisk" : "/docs/Box.mnt"));
        w.next();
        ASSERT_EQ(w.page(), &w.sheet->sizePage);
        w.sheet->sizePage.setItemText(wizid::Size, QStringLiteral("20"));
        w.next();
        KeyPage& key = w.sheet->keyPage;
        ASSERT_EQ(w.page(), &key);
        // Gives the key list time to load, so that the default key is selected and the cases with
        // a key can go on without a click.
        settle();
        OptionsPage& options = w.sheet->optionsPage;
        // A failing ASSERT in here ends the lambda and not the test; the page checks after the
        // next press catch that.
        const auto choosePassword = [&] {
            ASSERT_TRUE(ui::testing::clickControl(key.hostWidget(), wizid::UsePassword));
            key.setItemText(wizid::Password, QStringLiteral("Secret 1"));
            key.setItemText(wizid::Confirm, QStringLiteral("Secret 1"));
            settle();
        };
        if (c.key == Key::Password)
            choosePassword();
        w.next();
        ASSERT_EQ(w.page(), &options);
        if (c.automount)
            ui::testing::clickControl(options.hostWidget(), wizid::Automount);
        // Automount was ticked while a key was chosen. Going back and switching to a password has
        // to clear the tick, not merely leave it out of the summary.
        if (c.key == Key::PasswordAfterAutomount) {
            ASSERT_TRUE(options.isChecked(wizid::Automount));
            w.back();
            choosePassword();
            w.next();
            ASSERT_EQ(w.page(), &options);
            EXPECT_FALSE(options.isChecked(wizid::Automount));
        }
        options.setCurSel(wizid::DriveList, c.drive);
        if (c.autoUnmount) {
            ASSERT_TRUE(ui::testing::clickControl(options.hostWidget(), wizid::AutoUnmount));
        }
        // The result is not asserted, because one case tries this with auto-unmount off, where the
        // radio may refuse the click. The summary must be the same either way.
        if (c.force)
            ui::testing::clickControl(options.hostWidget(), wizid::ForceUnmount);
        w.next();
        ASSERT_EQ(w.page(), &w.sheet->summaryPage);
        EXPECT_EQ(w.sheet->summaryPage.text()->toPlainText().toStdString(), c.summary);
        EXPECT_TRUE(w.sheet->wizardButtons() & ui::PSWIZB_NEXT);
    }
}

} // namespace
} // namespace zxp::vdman
