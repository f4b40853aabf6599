// The standalone tool's start-up and main dialog over a host that answers with any machine state:
// which states refuse the tool (and with which message), which open the Safe Start notice or the
// wizard, and what the main dialog offers for the disks it finds.
#include <gtest/gtest.h>

#include <QLabel>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/codes/DiskModelCodes.h"
#include "disk/standalone/ui/MainDialog.h"
#include "disk/standalone/ui/Notices.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/tests/SdeFakes.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::sde {
namespace {

// As the efi answer this code lets start-up go on with uefi left false, as the encryption-in-use
// case below shows, while 0xC0010001 in the refusal table ends start-up with text 231.
constexpr std::uint32_t kBios = 0xC00C0001;

using fakes::FakeHost;

TEST(SdeStartUp, RefusesWithTheReasonAndGoesNoFurther)
{
    // A row spoils one answer of a fresh host, so the refusal can be put down to that answer
    // alone. The lambdas capture nothing, which is what lets them convert to the plain function
    // pointer in set.
    struct Case
    {
        const char* what;
        void (*set)(FakeHost&);
        int text;
    };
    const Case cases[] = {
        {"second instance", [](FakeHost& h) { h.instanceFree = false; }, 228},
        {"no administrator", [](FakeHost& h) { h.administrator = false; }, 255},
        {"no service", [](FakeHost& h) { h.service = false; }, 232},
        {"token query fails", [](FakeHost& h) { h.tokenResult = 0xC0070001; }, 233},
        {"no key-file logged in", [](FakeHost& h) { h.loggedIn = false; }, 233},
        {"Safe Start awaits a restart", [](FakeHost& h) { h.safeStart = 1; }, 195},
        {"firmware unknown", [](FakeHost& h) { h.efi = 0xC0010001; }, 231},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        c.set(host);
        // The recorder has to exist before runTool, so that the refusal lands in shown() instead
        // of waiting for somebody to answer it.
        ui::ScriptedPrompts prompts;
        EXPECT_EQ(runTool(host), 1);
        // The count is asserted before shown()[0] is read; a failed ASSERT leaves the test
        // function, so an empty list is never indexed.
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text, sdeText(c.text));
        EXPECT_EQ(prompts.shown()[0].caption, "Zentrox+");
        EXPECT_FALSE(host.saw("refresh")) << "no window after a refusal";
    }
}

TEST(SdeStartUp, ADiagnosticLogThatCannotBeMadeIsSaidAndPassedOver)
{
    namespace fs = std::filesystem;
    // The process id keeps test runs that go on at the same time out of each other's folder, and
    // remove_all clears what an earlier process with the same id may have left.
    const fs::path folder = fs::temp_directory_path() / ("zxpsde-diag-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::create_directories(folder / "linked-docs");
    // The link's target does not exist. Opening the log through the link would create
    // elsewhere.log, and its absence is what the check after the loop relies on.
    fs::create_symlink(folder / "elsewhere.log", folder / "linked-docs" / "zxpsde_diag.log");
    struct Case
    {
        const char* what;
        bool enabled;
        fs::path documents;
        QString shown; // the message's start; empty: none
        bool logged;
    };
    // The first and last rows use the same folder and differ in the enabled flag alone, so a log
    // that stays closed in the first is due to the switch and not to the path.
    const Case cases[] = {
        {"switched off", false, folder, "", false},
        {"no documents folder", true, {}, "Diagnostic logging was enabled, but the log file location", false},
        {"missing folder", true, folder / "gone", "Diagnostic logging was enabled, but the log file could not", false},
        {"a link in the log's place", true, folder / "linked-docs",
         "Diagnostic logging was enabled, but the log file could not", false},
        {"written", true, folder, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.diagnostics = c.enabled;
        host.documents = c.documents;
        ui::ScriptedPrompts prompts;
        // A new log object for each row, because an open one carried over from another row would
        // make isOpen() say nothing about this one.
        common::DiagLogFile log(common::DiagLogOptions{.build = common::DiagLogBuild::Standalone});
        openDiagnosticLog(host, log);
        EXPECT_EQ(log.isOpen(), c.logged);
        if (c.shown.isEmpty()) {
            EXPECT_TRUE(prompts.shown().empty());
        } else {
            ASSERT_EQ(prompts.shown().size(), 1u);
            EXPECT_TRUE(prompts.shown()[0].text.startsWith(c.shown)) << prompts.shown()[0].text.toStdString();
        }
    }
    // The link row must leave no elsewhere.log behind, while the log itself must be there under
    // its fixed name, directly in the documents folder that the host gave.
    EXPECT_TRUE(fs::exists(folder / "zxpsde_diag.log"));
    EXPECT_FALSE(fs::exists(folder / "elsewhere.log"));
    fs::remove_all(folder);
}

TEST(SdeStartUp, SafeStartStatesDecideTheFirstWindow)
{
    {
        SCOPED_TRACE("failed checks: the notice, then as if nothing had been tried");
        FakeHost host;
        host.safeStart = 3;
        ui::ScriptedPrompts prompts;
        // Zero is not the expected id, so a notice that never opens fails the comparison with 145
        // instead of passing unnoticed.
        int noticeId = 0;
        // The handler is set up before startUp because the notice is modal: startUp does not
        // return until the notice is closed, so the clicks have to come from inside that call.
        ui::testing::whenModal([&](QWidget* notice) {
            const auto* dialog = dynamic_cast<ui::Dialog*>(notice);
            ASSERT_NE(dialog, nullptr);
            noticeId = static_cast<int>(dialog->resourceId());
            auto* link = dynamic_cast<QLabel*>(ui::findControl(notice, CFailStart::kLink));
            ASSERT_NE(link, nullptr);
            // The link is activated before OK, since OK closes the notice. The signal carries just
            // "#", yet the host is asked to open text 278: the address comes from the text table
            // and not from the link.
            emit link->linkActivated("#");
            ui::testing::clickControl(notice, ui::IDOK);
        });
        StartState state;
        EXPECT_EQ(startUp(host, state), StartOutcome::MainDialog);
        EXPECT_EQ(noticeId, 145);
        EXPECT_TRUE(host.saw("open " + sdeText(278).toStdString()));
        // Once the notice is closed, state 3 leaves Safe Start still required and the restart
        // permitted, with no wizard waiting. State 2 below does the reverse: nothing is required
        // and the wizard is due at once.
        EXPECT_TRUE(state.safeStartRequired);
        EXPECT_TRUE(state.canRestart);
        EXPECT_FALSE(state.openWizardNow);
        EXPECT_TRUE(prompts.shown().empty());
    }
    {
        SCOPED_TRACE("checks passed: the wizard opens from the first refresh");
        FakeHost host;
        host.safeStart = 2;
        ui::ScriptedPrompts prompts;
        StartState state;
        ASSERT_EQ(startUp(host, state), StartOutcome::MainDialog);
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text, sdeText(274));
        EXPECT_FALSE(state.safeStartRequired);
        EXPECT_FALSE(host.saw("can restart asked")) << "only a clean Safe Start state restarts the machine";
        // The dialog gets the very state that startUp filled and works on it by reference. Create
        // alone, without a click, opens the full wizard and resets openWizardNow, so a later
        // refresh does not open it again.
        CFDEMainDlg main(host, state);
        ASSERT_TRUE(main.Create());
        EXPECT_TRUE(host.saw("wizard full"));
        EXPECT_FALSE(state.openWizardNow) << "once only";
        main.DestroyWindow();
    }
    {
        SCOPED_TRACE("encryption in use: Safe Start is not looked at");
        FakeHost host;
        // The uninstall answer is what marks encryption as in use here. Safe Start is then not
        // read at all, so safeStartRequired stays false whatever the host would have said, but the
        // firmware is still looked at.
        host.uninstall = 0xC00C0001;
        host.efi = kBios;
        StartState state;
        EXPECT_EQ(startUp(host, state), StartOutcome::MainDialog);
        EXPECT_FALSE(host.saw("safe start read"));
        EXPECT_FALSE(state.safeStartRequired);
        EXPECT_FALSE(state.uefi);
        EXPECT_TRUE(host.saw("bound"));
    }
}

TEST(SdeStartUp, AManagedWorkstationShowsOnlyTheDiskStatus)
{
    // On an unmanaged machine the missing administrator would be refused with text 255 and Safe
    // Start state 1 with text 195. With enterprise set neither counts: runTool goes on to the
    // disks and returns 0.
    FakeHost host;
    host.enterprise = true;
    host.administrator = false; // a user may look at the status there
    host.safeStart = 1;
    ui::ScriptedPrompts prompts;
    EXPECT_EQ(runTool(host), 0);
    EXPECT_FALSE(host.saw("safe start read"));
    EXPECT_TRUE(host.saw("disks"));
    EXPECT_TRUE(prompts.shown().empty());

    // The second host fails while reading the disks. That goes through the error report and not
    // through a prompt, so the prompts recorder from the first run must still be empty afterwards.
    FakeHost failing;
    failing.enterprise = true;
    failing.refreshResult = 0xC02D0002;
    feapi::dialogs::ScriptedReports reports;
    EXPECT_EQ(runTool(failing), 1);
    EXPECT_TRUE(prompts.shown().empty());
    ASSERT_EQ(reports.shown().size(), 1u);
    // The message begins with text 157 and a blank line, and the code is looked for in the
    // details, so both parts of the report are covered.
    EXPECT_TRUE(reports.shown()[0].message.startsWith(sdeText(157) + "\n\n"));
    EXPECT_TRUE(reports.shown()[0].details.contains("0xC02D0002"));
    EXPECT_FALSE(failing.saw("disks"));
}

TEST(SdeMainDialog, OffersWhatTheDisksAllow)
{
    // users is whether the button can be pressed and usersText whether its explanation is shown.
    // They part in the managed row, where a disk is encrypted, the explanation stays, and the
    // button is off.
    struct Case
    {
        const char* what;
        bool encrypted;
        bool managed;
        bool users;
        bool usersText;
        QString information;
    };
    const Case cases[] = {
        {"nothing encrypted", false, false, false, false, ""},
        {"a disk encrypted", true, false, true, true, sdeText(247)},
        {"encrypted, managed", true, true, false, true, sdeText(247)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        // One encrypted disk is enough to switch the dialog over; the other disks keep the host's
        // defaults.
        if (c.encrypted)
            host.schemes[1] = 6;
        StartState state;
        state.managed = c.managed;
        CFDEMainDlg main(host, state);
        ASSERT_TRUE(main.Create());
        EXPECT_TRUE(main.isItemEnabled(CFDEMainDlg::kManageDisks));
        EXPECT_EQ(main.isItemEnabled(CFDEMainDlg::kManageUsers), c.users);
        EXPECT_EQ(main.isItemShown(CFDEMainDlg::kUsersText), c.usersText);
        // The two texts share one place in the logic: exactly one of them is shown, depending on
        // whether a disk is encrypted.
        EXPECT_EQ(main.isItemShown(CFDEMainDlg::kEncryptFirstText), !c.usersText);
        EXPECT_EQ(main.itemText(CFDEMainDlg::kInformation), c.information);
        EXPECT_EQ(main.isItemShown(CFDEMainDlg::kInformationBox), !c.information.isEmpty());
        main.DestroyWindow();
    }

    // Disks the tool may not use count as none encrypted.
    FakeHost host;
    // Three disks exist but just number 2 is usable. The scheme is set on disk 0, which is outside
    // that list, so fdeActive() must stay false.
    host.disks = {3, {2}};
    host.schemes[0] = 1;
    StartState state;
    CFDEMainDlg main(host, state);
    ASSERT_TRUE(main.Create());
    EXPECT_FALSE(main.fdeActive());
    main.DestroyWindow();
}

TEST(SdeMainDialog, WithoutUsableDisksBothButtonsStayOff)
{
    struct Case
    {
        const char* what;
        std::uint32_t result;
        std::size_t total;
        QString text;
    };
    // The first row reports two disks together with a failure and expects text 157, so the result
    // code is judged before the disks are counted. Text 158 is for a successful read that found
    // none.
    const Case cases[] = {
        {"enumeration fails", 0xC02C000C, 2, sdeText(157)},
        {"no disk at all", 0, 0, sdeText(158)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.refreshResult = c.result;
        host.disks = {c.total, {}};
        ui::ScriptedPrompts prompts;
        feapi::dialogs::ScriptedReports reports;
        StartState state;
        CFDEMainDlg main(host, state);
        ASSERT_TRUE(main.Create());
        EXPECT_FALSE(main.isItemEnabled(CFDEMainDlg::kManageDisks));
        EXPECT_FALSE(main.isItemEnabled(CFDEMainDlg::kManageUsers));
        // A failure is the front end's report of its code; no disk is a message of its own.
        QStringList shown;
        // Prompts and reports are gathered into one list, so that a size of 1 proves a single
        // message over both ways of showing it. The count of reports further down then tells which
        // way was taken.
        for (const ui::Prompt& p : prompts.shown())
            shown << p.text;
        for (const auto& r : reports.shown())
            shown << r.message;
        ASSERT_EQ(shown.size(), 1);
        EXPECT_TRUE(shown[0].startsWith(c.text));
        EXPECT_EQ(reports.shown().size(), c.result != 0 ? 1u : 0u);
        main.DestroyWindow();
    }
}

TEST(SdeMainDialog, ManageDisksOpensManagementOrTheWizard)
{
    {
        SCOPED_TRACE("a conversion under way; a started decryption closes the tool");
        FakeHost host;
        host.schemes[0] = 0;
        // State 3 is not a conversion and state 7 is, as the isConverting check further down
        // lists, so disk 1 alone makes management open as converting.
        host.states[0] = 3;
        host.states[1] = 7; // paused
        host.diskManagementAnswer = kDecryptionStarted;
        StartState state;
        CFDEMainDlg main(host, state);
        ASSERT_TRUE(main.Create());
        ASSERT_TRUE(ui::testing::clickControl(&main, CFDEMainDlg::kManageDisks));
        EXPECT_TRUE(host.saw("disks converting"));
        // The dialog ends itself with IDOK because management answered that a decryption has
        // started; the test clicks nothing but the manage button.
        EXPECT_EQ(main.endCode(), ui::IDOK);
        main.DestroyWindow();
    }
    struct BootCase
    {
        std::uint32_t check;
        int text;
    };
    // Five results of the boot check lead to three messages: 263 and 237 serve two codes each, and
    // the dynamic variant of the missing letter has 264 to itself.
    const BootCase boots[] = {
        {codes::diskmodel::LetterNotFound, 263},        {codes::diskmodel::BootDiskNotFound, 263},
        {codes::diskmodel::LetterNotFoundDynamic, 264}, {codes::diskmodel::SystemNotOnBootDisk, 237},
        {codes::diskmodel::ModelNotBuilt, 237},
    };
    for (const BootCase& b : boots) {
        SCOPED_TRACE(b.text);
        FakeHost host;
        host.bootCheck = b.check;
        ui::ScriptedPrompts prompts;
        StartState state;
        CFDEMainDlg main(host, state);
        ASSERT_TRUE(main.Create());
        ASSERT_TRUE(ui::testing::clickControl(&main, CFDEMainDlg::kManageDisks));
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text, sdeText(b.text));
        EXPECT_FALSE(host.saw("wizard full"));
        // One refresh comes from Create and the second from the refused click, so a total of 2
        // means that the click reread the disks once.
        EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "refresh"), 2) << "the disks are read again";
        main.DestroyWindow();
    }
}

// A restart that did not happen is told, so that the user restarts by hand for Safe Start.
TEST(SdeMainDialog, AFinishedSafeStartWizardRestartsWhenItMayAndOtherwiseAsksTheUserTo)
{
    // texts holds the messages in the order they appear. A restart that fails with 5 gives 272 and
    // then 273; one that is not allowed skips 272 and goes straight to 273.
    const struct
    {
        const char* what;
        bool may;
        std::uint32_t restartResult;
        std::vector<int> texts;
    } cases[] = {
        {"restarted", true, 0, {272}},
        {"refused", true, 5, {272, 273}},
        {"not allowed", false, 0, {273}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.wizardAnswer = kWizardFinished;
        host.restartResult = c.restartResult;
        ui::ScriptedPrompts prompts;
        StartState state;
        // The state is set by hand in place of a startUp run. safeStartRequired is what makes the
        // same button open the Safe Start wizard instead of the full one.
        state.safeStartRequired = true;
        state.canRestart = c.may;
        CFDEMainDlg main(host, state);
        ASSERT_TRUE(main.Create());
        ASSERT_TRUE(ui::testing::clickControl(&main, CFDEMainDlg::kManageDisks));
        EXPECT_TRUE(host.saw("wizard safe start"));
        ASSERT_EQ(prompts.shown().size(), c.texts.size());
        for (std::size_t i = 0; i < c.texts.size(); ++i)
            EXPECT_EQ(prompts.shown()[i].text, sdeText(c.texts[i]));
        // The request to restart by hand is information and not an error, even when it follows a
        // restart that failed.
        if (c.texts.back() == 273) {
            EXPECT_EQ(prompts.shown().back().icon(), ui::MB_ICONINFORMATION);
        }
        // A refused restart still counts as attempted, so the host's log follows the permission
        // and not the result.
        EXPECT_EQ(host.saw("restart"), c.may);
        main.DestroyWindow();
    }
}

TEST(SdeDisks, CandidatesAndConversionStates)
{
    struct Case
    {
        std::uint32_t bus;
        bool removable;
        bool geometry;
        bool candidate;
    };
    // The bus number decides first, but it is not enough: bus 11 passes in the second line, and
    // fails in the last one when the disk is removable or has no geometry.
    const Case cases[] = {
        {1, false, true, true},  {2, false, true, true},    {3, false, true, true},   {8, false, true, true},
        {10, false, true, true}, {11, false, true, true},   {12, false, true, true},  {17, false, true, true},
        {7, false, true, false}, {4, false, true, false},   {15, false, true, false}, {0, false, true, false},
        {11, true, true, false}, {11, false, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isCandidateDisk(c.bus, c.removable, c.geometry), c.candidate) << c.bus;
    // Runs over 0 to 8, so 0, 3, 4 and 8 are checked as not converting too. The cast to int makes
    // a failure print a number, since a uint8_t would be streamed as a character.
    for (std::uint8_t s = 0; s < 9; ++s)
        EXPECT_EQ(isConverting(s), s == 1 || s == 2 || s == 5 || s == 6 || s == 7) << int(s);
}

TEST(SdeNotices, RaidNoticeCarriesTheProductNameAndItsArticle)
{
    // The callback writes into this list by reference, so the list is declared before the notice
    // and outlives it.
    std::vector<QString> opened;
    CRaidMsg notice([&](const QString& a) { opened.push_back(a); });
    ASSERT_TRUE(notice.Create());
    EXPECT_EQ(notice.windowTitle(), "Zentrox+");
    emit notice.control<QLabel>(CRaidMsg::kLink)->linkActivated("#");
    // Comparing the whole list proves both the address and that one activation opens it once.
    EXPECT_EQ(opened, std::vector<QString>{sdeText(238)});
    EXPECT_TRUE(sdeText(238).startsWith("https://"));
    notice.DestroyWindow();
}

// The notices' link controls: only the words marked as the link are one; the rest is plain text.
TEST(SdeNotices, OnlyTheMarkedWordsAreTheLink)
{
    // The callback does nothing, because these checks read the label's text and activate no link.
    CFailStart failed([](const QString&) {});
    ASSERT_TRUE(failed.Create());
    EXPECT_EQ(failed.control<QLabel>(CFailStart::kLink)->text(),
              "Click link for <a href=\"#\">Zentrox+ Safe Start support</a> article");
    failed.DestroyWindow();
    CRaidMsg raid([](const QString&) {});
    ASSERT_TRUE(raid.Create());
    // The address is escaped because it becomes part of rich text: an ampersand in it would have
    // to appear as an entity in the label.
    EXPECT_EQ(raid.control<QLabel>(CRaidMsg::kLink)->text(), "<a href=\"#\">" + sdeText(238).toHtmlEscaped() + "</a>")
        << "an address without marks is a link as a whole";
    raid.DestroyWindow();
}

} // namespace
} // namespace zxp::sde
