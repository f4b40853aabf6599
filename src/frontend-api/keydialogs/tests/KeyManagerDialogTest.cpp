/*
 * Drives the key manager dialog against fake tokens and checks its button states, deletions,
 * default moves, renames, reaction to removal and resize geometry. The fixture seeds one token
 * with two keys, and open() creates the dialog and pumps the event loop so that its deferred start
 * is over before a test reads it. Tests then press controls or call handlers directly and compare
 * the dialog's rows with the fake token. Prompt answers are queued before the action that raises
 * the prompt. Rows and key indexes count from 0 while slots count from 1, so slot 3 is row 2 and
 * keys[2].
 */
#include "frontend-api/keydialogs/KeyManagerDialog.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>

#include <gtest/gtest.h>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
using namespace zxp::feapi::testing;
using namespace zxp::ui;
using zxp::ui::testing::clickControl;

namespace {

constexpr std::uint32_t kSerial = 0x7777;

class KeyManagerDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Slot 2 stays empty between the two keys, so rows 0, 2 and 1 give the tests a default
        // key, an ordinary key and an empty slot.
        FakeToken& t = fake.tokens[kSerial];
        t.name = u"Office";
        t.keys[0] = FakeKey{.name = u"Alpha", .isDefault = true};
        t.keys[2] = FakeKey{.name = u"Gamma"};
    }
    // The wizard hook is static and would outlive the test, while the function put in it may
    // capture that test's locals by reference, so it is cleared after the test.
    void TearDown() override { KeyManagerDialog::setGenerateWizard({}); }
    // Opens the manager modelessly with its deferred start done.
    std::unique_ptr<KeyManagerDialog> open()
    {
        auto dlg = std::make_unique<KeyManagerDialog>(kSerial);
        // EXPECT and not ASSERT, because a fatal assertion returns void and this function has to
        // return the dialog.
        EXPECT_TRUE(dlg->Create());
        QApplication::processEvents();
        return dlg;
    }
    // Sends the release half of a key stroke straight to the widget. sendEvent() is synchronous,
    // so the handler has run by the time this returns.
    void releaseKey(QWidget* w, int key)
    {
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(w, &release);
    }

    // Both members outlive the dialogs, which are locals of the test bodies and so are gone before
    // the fixture is destroyed.
    FakeTokenCalls fake;
    ScriptedPrompts prompts;
};

// Machine policy bit 10 keeps the manager closed: the export refuses without showing anything,
// while any other policy word lets it open.
TEST_F(KeyManagerDialogTest, PolicyBit10RefusesTheManagerWithoutAWindow)
{
    struct Case
    {
        const char* label;
        std::uint32_t policy;
        std::uint32_t result;
        bool shown;
    };
    // Bit 10 is 0x400 and 0xFFFFFBFF is its complement, so the second row sets the other 31 bits
    // together and shows that none of them refuses.
    const Case cases[] = {
        {"no policy", 0, 0, true},
        {"every other bit", 0xFFFFFBFFu, 0, true},
        {"bit 10", 0x400, code::Refused, false},
    };
    const zxp::testing::ScopedTestEnvironment environment; // a registry of its own
    // Machine policy applies to administrators too, whoever runs the test.
    ASSERT_EQ(reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfigOptions", 4), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfig1", c.policy), 0);
        bool done = false;
        bool came = false;
        // The watch is armed before the export call, since that call does not return until the
        // window it runs is closed. The first callback notes the window and presses Close, the
        // second marks the end of a watch that saw none.
        zxp::ui::testing::whenModal(
            [&](QWidget* w) {
                came = done = true;
                clickControl(w, KeyManagerDialog::Close);
            },
            [&] { done = true; }, 300);
        EXPECT_EQ(ZxpFEApi_KeyManager(nullptr, kSerial), c.result);
        // A refusal returned without running a window; the watch for one ends by itself.
        EXPECT_EQ(came, c.shown);
        // When a window came, done is already true and the loop is skipped. After a refusal the
        // watch is still pending, and its callbacks hold references to this pass's done and came,
        // so events are pumped until it ends. The 5000 ms limit keeps a watch that does not end
        // from hanging the test.
        QElapsedTimer clock;
        clock.start();
        while (!done && clock.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

TEST_F(KeyManagerDialogTest, EnterKeepsTheManagerOpenAndCloseEndsIt)
{
    auto dlg = open();
    // Calls the handler in place of a real Enter key press. A negative end code means the dialog
    // has not ended.
    dlg->OnOK();
    EXPECT_LT(dlg->endCode(), 0);
    EXPECT_TRUE(clickControl(dlg.get(), KeyManagerDialog::Close));
    EXPECT_EQ(dlg->endCode(), IDOK);
}

TEST_F(KeyManagerDialogTest, ButtonsFollowTheSelectedSlot)
{
    struct Case
    {
        const char* label;
        int row;
        bool generate, del, rename, makeDefault;
        const char* serialText;
    };
    // Generate goes with an empty slot, Delete and Rename with a used one, and Make Default with a
    // used one that is not the default already. The serial texts of the two keys differ in their
    // seventh and eighth digits, 01 and 03, which match the slots; an empty slot shows twelve
    // zeros.
    const Case cases[] = {
        {"default key", 0, false, true, true, false, "000001010000"},
        {"other key", 2, false, true, true, true, "000001030000"},
        {"empty slot", 1, true, false, false, false, "000000000000"},
    };
    // One dialog serves the three rows in turn, so the states must be worked out again on each
    // selection: Make Default has to go off, on and off again.
    auto dlg = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dlg->keyList()->selectRow(c.row);
        EXPECT_EQ(dlg->isItemEnabled(KeyManagerDialog::Generate), c.generate);
        EXPECT_EQ(dlg->isItemEnabled(KeyManagerDialog::Delete), c.del);
        EXPECT_EQ(dlg->isItemEnabled(KeyManagerDialog::Rename), c.rename);
        EXPECT_EQ(dlg->isItemEnabled(KeyManagerDialog::MakeDefault), c.makeDefault);
        EXPECT_EQ(dlg->itemText(KeyManagerDialog::SerialValue), QString::fromLatin1(c.serialText));
    }
}

TEST_F(KeyManagerDialogTest, DoubleClickOnAnEmptySlotRunsTheWizardForIt)
{
    int asked = 0;
    // The hook gets the slot counted from 1, so row 1 arrives as 2 and the new key goes to
    // keys[1]. The dialog has to read the slot again afterwards, or the row would still show it as
    // empty.
    KeyManagerDialog::setGenerateWizard([&](QWidget*, std::uint32_t serial, std::uint8_t slot) {
        EXPECT_EQ(serial, kSerial);
        asked = slot;
        fake.tokens[kSerial].keys[slot - 1] = FakeKey{.name = u"New"};
        return 0u;
    });
    auto dlg = open();
    QTreeWidgetItem* empty = dlg->keyList()->topLevelItem(1);
    // Emitting the signal runs the connected handler before the next line, so the checks need no
    // event pumping.
    emit dlg->keyList()->itemDoubleClicked(empty, 0);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(dlg->keyList()->topLevelItem(1)->text(1), QStringLiteral("New"));
}

TEST_F(KeyManagerDialogTest, DeletingTheDefaultMovesItToTheLowestUsedSlotBelowTheLast)
{
    struct Case
    {
        const char* label;
        std::vector<int> others; // used slots besides the default in slot 1
        int newDefault;          // 0: none
    };
    // With slots 3 and 5 left, the mark goes to 3, the lower one. With slot 8 alone left, it goes
    // nowhere, because the last slot does not inherit the default.
    const Case cases[] = {
        {"next used slot", {3, 5}, 3},
        {"only the last slot left", {8}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeToken& t = fake.tokens[kSerial];
        // The slots are rebuilt for each pass because the pass before deleted the default key and
        // may have moved the mark.
        t.keys.assign(8, std::nullopt);
        t.keys[0] = FakeKey{.name = u"Alpha", .isDefault = true};
        // The name is K and one digit, so slot 3 becomes K3 at index 2; the digit arithmetic holds
        // for slots up to 9.
        for (int s : c.others)
            t.keys[s - 1] = FakeKey{.name = u"K" + std::u16string(1, char16_t(u'0' + s))};
        auto dlg = open();
        dlg->keyList()->selectRow(0);
        prompts.answer(IDYES);
        ASSERT_TRUE(clickControl(dlg.get(), KeyManagerDialog::Delete));
        EXPECT_FALSE(t.keys[0].has_value());
        // An expected slot 3 is row 2, while 0 stands for the -2 that findDefaultRow() gives when
        // no row has the mark.
        EXPECT_EQ(dlg->keyList()->findDefaultRow(), c.newDefault == 0 ? -2 : c.newDefault - 1);
        EXPECT_EQ(prompts.shown().back().text.toStdU16String(),
                  u"Are you sure you want to delete the encryption key in slot 01?");
    }
}

// Make Default moves the default mark; when the key-file refuses it, or refuses a deletion, the
// report names the slot (the deletion with string 74) and the list stays as it was.
TEST_F(KeyManagerDialogTest, MakeDefaultAndDeleteReportTheirFailures)
{
    struct Case
    {
        const char* label;
        int button;
        // What the fake token answers to the two calls; 0 lets the call succeed.
        std::uint32_t defaultAnswer, deleteAnswer;
        int defaultRow;     // where the default mark is afterwards
        bool gammaKept;     // the key in slot 3
        const char* report; // the report's first line; none: no report
    };
    const Case cases[] = {
        {"make default", KeyManagerDialog::MakeDefault, 0, 0, 2, true, nullptr},
        {"make default refused", KeyManagerDialog::MakeDefault, 0xC01C0003, 0, 0, true,
         "An error ocurred making the Encryption Key in slot 03 the default."},
        {"delete refused", KeyManagerDialog::Delete, 0, 0xC01C0003, 0, true,
         "An error ocurred deleting the encryption key in slot 03."},
        {"delete", KeyManagerDialog::Delete, 0, 0, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeToken& t = fake.tokens[kSerial];
        t.keys.assign(8, std::nullopt);
        t.keys[0] = FakeKey{.name = u"Alpha", .isDefault = true};
        t.keys[2] = FakeKey{.name = u"Gamma"};
        t.defaultAnswer = c.defaultAnswer;
        t.deleteAnswer = c.deleteAnswer;
        // Made anew in each pass, so the counts below cover this pass alone.
        dialogs::ScriptedReports reports;
        auto dlg = open();
        dlg->keyList()->selectRow(2);
        // Delete asks for confirmation first. An answer queued for Make Default would be left over
        // for a later Delete pass, as prompts lasts for the whole test.
        if (c.button == KeyManagerDialog::Delete)
            prompts.answer(IDYES);
        ASSERT_TRUE(clickControl(dlg.get(), c.button));
        EXPECT_EQ(dlg->keyList()->findDefaultRow(), c.defaultRow);
        EXPECT_EQ(t.keys[2].has_value(), c.gammaKept);
        if (c.report == nullptr) {
            EXPECT_TRUE(reports.shown().empty());
        } else {
            ASSERT_EQ(reports.shown().size(), 1u);
            EXPECT_TRUE(reports.shown()[0].message.startsWith(QString::fromUtf8(c.report)))
                << reports.shown()[0].message.toStdString();
        }
    }
}

TEST_F(KeyManagerDialogTest, DeleteKeyIsRefusedWhereDeletingIsNotAllowed)
{
    ASSERT_EQ(zxp::feapi::reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, zxp::feapi::reg::kCentralCtrl,
                                          u"DeploymentActive", 1),
              0);
    // Set before open(), together with the deployment value, so that the dialog finds deletion
    // refused from its start although slot 3 holds a key.
    fake.tokens[kSerial].canCreate = 0xC01C0005;
    auto dlg = open();
    EXPECT_FALSE(dlg->deleteAllowed());
    dlg->keyList()->selectRow(2);
    EXPECT_FALSE(dlg->isItemEnabled(KeyManagerDialog::Delete));
    // The key stroke goes to the list and bypasses the disabled button, so the key path needs its
    // own check. No prompt shown means it stopped before even asking for confirmation.
    releaseKey(dlg->keyList(), Qt::Key_Delete);
    EXPECT_TRUE(prompts.shown().empty());
    EXPECT_TRUE(fake.tokens[kSerial].keys[2].has_value());
}

TEST_F(KeyManagerDialogTest, InformationRowShowsTheGroupCodeOnlyWhenThereIsOne)
{
    for (bool code : {false, true}) {
        SCOPED_TRACE(code);
        fake.tokens[kSerial].hasGroupCode = code;
        // The code is set in both passes, so it is the hasGroupCode flag and not a zero code that
        // hides columns 4 and 5. Numbers are shown as eight hex digits: 0xC0DE becomes 0000C0DE.
        fake.tokens[kSerial].groupCode = 0xC0DE;
        auto dlg = open();
        TokenInfoList* info = dlg->infoList();
        EXPECT_EQ(info->topLevelItem(0)->text(1), QStringLiteral("Office"));
        EXPECT_EQ(info->topLevelItem(0)->text(3), QStringLiteral("00007777"));
        EXPECT_EQ(info->isColumnHidden(4), !code);
        EXPECT_EQ(info->isColumnHidden(5), !code);
        if (code) {
            EXPECT_EQ(info->topLevelItem(0)->text(5), QStringLiteral("0000C0DE"));
        }
    }
}

TEST_F(KeyManagerDialogTest, KeyFileRenameRules)
{
    struct Case
    {
        const char* label;
        std::u16string text;
        std::uint32_t answer;
        bool prompt;
        std::u16string shown;
    };
    // The same name and an empty one are dropped silently. Off*ce is stopped although the token
    // would answer 0, so the dialog checks the characters itself, while Home in the fourth row
    // fails through the token's own answer.
    const Case cases[] = {
        {"same", u"Office", 0, false, u"Office"},
        {"empty", u"", 0, false, u"Office"},
        {"invalid character", u"Off*ce", 0, true, u"Office"},
        {"refused by the key-file", u"Home", 0xC01C0005, true, u"Office"},
        {"renamed", u"Home", 0, false, u"Home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake.tokens[kSerial].name = u"Office";
        fake.tokens[kSerial].renameTokenAnswer = c.answer;
        auto dlg = open();
        // Forgets the prompts of earlier passes, so that the count below is this pass's own.
        prompts.clear();
        if (c.prompt)
            prompts.answer(IDOK);
        dlg->infoList()->renameFromEdit(c.text);
        EXPECT_EQ(prompts.shown().size(), c.prompt ? 1u : 0u);
        EXPECT_EQ(dlg->infoList()->topLevelItem(0)->text(1).toStdU16String(), c.shown);
    }
}

TEST_F(KeyManagerDialogTest, TokenRemovedClosesTheManager)
{
    auto dlg = open();
    fake.fire(kSerial, kEventRemoved);
    // The dialog may act on the event later than fire() returns, so events are processed until the
    // end code stops being negative. Ten rounds bound the wait, and a manager that stays open
    // fails the check below.
    for (int i = 0; i < 10 && dlg->endCode() < 0; ++i)
        QApplication::processEvents();
    EXPECT_EQ(dlg->endCode(), IDCANCEL);
}

} // namespace

namespace {

TEST_F(KeyManagerDialogTest, ResizingKeepsTheGapsToTheRightAndBottomEdges)
{
    auto dlg = open();
    const QSize start = dlg->size();
    // Geometry is relative to the parent widget, so the rectangles do not depend on where the
    // window lies on the screen.
    auto place = [&](int id) { return dlg->item(id)->geometry(); };
    const QRect list = place(KeyManagerDialog::KeyList);
    const QRect info = place(KeyManagerDialog::InfoList);
    const QRect group = place(KeyManagerDialog::Properties);
    const QRect close = place(KeyManagerDialog::Close);
    const QRect label = place(1035);
    const QRect name = place(KeyManagerDialog::NameValue);

    dlg->resize(start + QSize(120, 80));
    // Of the controls checked here, the key list is the one that gains height, so the group, the
    // label and the name value below it move down by the same 80. Close moves right by 120 and
    // keeps its height on the dialog.
    EXPECT_EQ(place(KeyManagerDialog::KeyList), QRect(list.topLeft(), list.size() + QSize(120, 80)));
    EXPECT_EQ(place(KeyManagerDialog::InfoList), QRect(info.topLeft(), info.size() + QSize(120, 0)));
    EXPECT_EQ(place(KeyManagerDialog::Properties),
              QRect(group.topLeft() + QPoint(0, 80), group.size() + QSize(120, 0)));
    EXPECT_EQ(place(KeyManagerDialog::Close), close.translated(120, 0));
    EXPECT_EQ(place(1035), label.translated(0, 80));
    EXPECT_EQ(place(KeyManagerDialog::NameValue), name.translated(0, 80));
    // The labels keep what their texts need; the values take the room the dialog gained.
    const auto* info_ = dlg->infoList();
    for (int c : {0, 2})
        EXPECT_GE(info_->columnWidth(c), info_->fontMetrics().horizontalAdvance(info_->topLevelItem(0)->text(c)));
    // The first four columns have to fill the viewport exactly; the group code pair, columns 4 and
    // 5, is left out of the sum.
    EXPECT_EQ(info_->columnWidth(0) + info_->columnWidth(1) + info_->columnWidth(2) + info_->columnWidth(3),
              info_->viewport()->width());

    // Never smaller than at the start.
    dlg->resize(start - QSize(50, 50));
    // The request is 50 below the start size in both directions and is held at the start size. The
    // list's rectangle must be the first one again, so growing and shrinking leave no drift.
    EXPECT_EQ(dlg->size(), start);
    EXPECT_EQ(place(KeyManagerDialog::KeyList), list);
}

} // namespace
