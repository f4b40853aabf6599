/*
 * Drives the key generation wizard through its controls, against fake token calls and scripted
 * prompts, and checks the pages, buttons, messages and creation requests that result. The wizard
 * goes from page 201 (slot) through 202 (name) and 203 (algorithm) to 204 (finished), and the key
 * is made on the step from 203 to 204. Tests either open the wizard modelessly and step it with
 * next, or call the export or the Key Manager, which block in a modal loop; for those the steps
 * are handed to whenModal beforehand. Prompt answers are likewise queued before the step that
 * raises the prompt. KeyGenBackupTest adds a fake backup program to the same fixture.
 */
#include "frontend-api/keydialogs/KeyGenWizard.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/keydialogs/KeyManagerDialog.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/tests/FakeBackupProgram.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "platform/Environment.h"
#include "testing/TestEnvironment.h"
#include "testing/XServerRun.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
namespace code = zxp::feapi::code;
using namespace zxp::feapi::testing;
using namespace zxp::ui;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::mnemonicClashes;
using zxp::ui::testing::mnemonicOwner;
using zxp::ui::testing::whenModal;

namespace {

// The key-file the wizard is opened on; kSerial + 1 serves as some other key-file in the event
// test.
constexpr std::uint32_t kSerial = 0x5151;

class KeyGenWizardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Indexing creates the key-file. Alpha in slot 1 is the default key, gives the name tests
        // a name that is already taken, and leaves slot 2 free for open().
        FakeToken& t = fake.tokens[kSerial];
        t.keys[0] = FakeKey{.name = u"Alpha", .isDefault = true};
    }
    // A wizard shown modelessly with its slot check done.
    std::unique_ptr<KeyGenWizard> open(std::uint8_t slot = 2)
    {
        auto w = std::make_unique<KeyGenWizard>(kSerial, slot);
        // Create shows the window without a modal loop, so the test keeps control. The slot check
        // runs from the event queue, which is why events are processed before the wizard is handed
        // out.
        w->Create();
        QApplication::processEvents();
        return w;
    }
    // Next as the user presses it, with the page's deferred work done afterwards.
    static bool next(KeyGenWizard& w)
    {
        // The result says whether the button could be clicked, not whether the page changed: a
        // failed creation returns true and stays on page 203.
        const bool clicked = clickControl(&w, ID_WIZNEXT);
        QApplication::processEvents();
        return clicked;
    }
    // Without an active page this gives -1, so a comparison fails cleanly instead of following a
    // null pointer.
    static int pageId(KeyGenWizard& w) { return w.GetActivePage() ? int(w.GetActivePage()->resourceId()) : -1; }
    static void setName(KeyGenWizard& w, const QString& name)
    {
        // Writes to the active page, so the wizard must already be on the name page. The buttons
        // depend on the text, hence the event processing before a test looks at them.
        w.GetActivePage()->setItemText(KeyGenWizard::Name, name);
        QApplication::processEvents();
    }

    // Wizards are locals of the test bodies, so they are destroyed before the fake and the prompts
    // they use.
    FakeTokenCalls fake;
    ScriptedPrompts prompts;
};

TEST_F(KeyGenWizardTest, WalksThroughTheFourPagesAndCreatesAnAesKey)
{
    auto w = open(3);
    ASSERT_TRUE(w->windowExists());
    EXPECT_EQ(pageId(*w), 201);
    EXPECT_EQ(w->step(), 1);
    EXPECT_EQ(w->GetActivePage()->itemText(KeyGenWizard::SlotText),
              QStringLiteral("The generated key will be placed in slot 3."));
    // The first page has nothing to go back to, so Back is absent until page 202.
    EXPECT_EQ(w->wizardButtons(), PSWIZB_NEXT);

    ASSERT_TRUE(next(*w));
    EXPECT_EQ(pageId(*w), 202);
    EXPECT_EQ(w->step(), 2);
    EXPECT_EQ(w->wizardButtons(), PSWIZB_BACK | PSWIZB_NEXT);
    EXPECT_TRUE(w->GetActivePage()->isItemShown(KeyGenWizard::SetDefault));
    EXPECT_EQ(w->GetActivePage()->itemText(KeyGenWizard::Name), QStringLiteral("My New Key"));

    ASSERT_TRUE(next(*w));
    EXPECT_EQ(pageId(*w), 203);
    EXPECT_EQ(w->step(), 3);
    EXPECT_EQ(w->GetActivePage()->itemText(KeyGenWizard::Algorithm), QStringLiteral("AES"));

    ASSERT_TRUE(next(*w));
    EXPECT_EQ(pageId(*w), 204);
    EXPECT_EQ(w->step(), 4);
    // Reaching the last page means that the key exists, so there is nothing left to cancel and the
    // Cancel button is off.
    EXPECT_TRUE(w->generated());
    EXPECT_FALSE(w->isItemEnabled(IDCANCEL));
    EXPECT_EQ(w->GetActivePage()->itemText(KeyGenWizard::Summary),
              QStringLiteral("Key My New Key was successfully generated into key slot 3."));
    ASSERT_EQ(fake.created.size(), 1u);
    EXPECT_EQ(fake.created[0].slot, 3);
    EXPECT_EQ(fake.created[0].name, u"My New Key");
    EXPECT_EQ(fake.created[0].algorithm, 3u);
    // Alpha is already the default and the box was left alone, so the request must not ask to
    // replace it.
    EXPECT_FALSE(fake.created[0].makeDefault);

    ASSERT_TRUE(clickControl(w.get(), ID_WIZFINISH));
    EXPECT_EQ(w->endCode(), ID_WIZFINISH);
    EXPECT_TRUE(prompts.shown().empty());
}

// The plain name is proposed when it is free, otherwise the lowest free number from 2 up: with the
// plain name and (3) taken, the answer is (2), not (4).
TEST_F(KeyGenWizardTest, ProposesTheFirstFreeNumberedName)
{
    struct Case
    {
        const char* label;
        std::vector<std::u16string> names;
        std::u16string proposed;
    };
    const Case cases[] = {
        {"no key of that name", {u"Alpha"}, u"My New Key"},
        {"plain name taken", {u"My New Key"}, u"My New Key (2)"},
        {"two taken", {u"My New Key", u"My New Key (2)"}, u"My New Key (3)"},
        {"gap is used", {u"My New Key", u"My New Key (3)"}, u"My New Key (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeToken& t = fake.tokens[kSerial];
        t.keys.assign(8, std::nullopt);
        // The names go in from slot 4 on, which keeps slot 1, the wizard's target, free.
        for (std::size_t i = 0; i < c.names.size(); ++i)
            t.keys[i + 3] = FakeKey{.name = c.names[i]};
        // The name is worked out without a window, so Create is not needed here.
        KeyGenWizard w(kSerial, 1);
        EXPECT_EQ(w.defaultKeyName(), c.proposed);
    }
}

TEST_F(KeyGenWizardTest, TheFirstKeyOfAKeyFileIsAlwaysTheDefault)
{
    // Removes Alpha, so the key made below is the first one in the key-file.
    fake.tokens[kSerial].keys.assign(8, std::nullopt);
    auto w = open(1);
    ASSERT_TRUE(next(*w));
    PropertyPage* page = w->GetActivePage();
    // The user gets no choice here: the box is hidden but still ticked, and a note states the
    // outcome instead.
    EXPECT_FALSE(page->isItemShown(KeyGenWizard::SetDefault));
    EXPECT_TRUE(page->isChecked(KeyGenWizard::SetDefault));
    EXPECT_EQ(page->itemText(KeyGenWizard::NameNote),
              QStringLiteral("The new encryption key will be set as the default encryption key."));
    ASSERT_TRUE(next(*w));
    ASSERT_TRUE(next(*w));
    ASSERT_EQ(fake.created.size(), 1u);
    EXPECT_TRUE(fake.created[0].makeDefault);
    EXPECT_TRUE(fake.tokens[kSerial].keys[0]->isDefault);
    // The sentence is appended to the usual summary, so just the end is compared, including the
    // space that separates the two.
    EXPECT_TRUE(w->GetActivePage()
                    ->itemText(KeyGenWizard::Summary)
                    .endsWith(QStringLiteral(" Key was also set as the current default key.")));
}

TEST_F(KeyGenWizardTest, NameRules)
{
    struct Case
    {
        const char* label;
        QString name;
        int answer;            // to the question, 0 when none is expected
        int page;              // where the wizard is afterwards
        std::uint32_t buttons; // the wizard buttons afterwards
    };
    // An invalid character turns both buttons off until the name is edited. A name already in use
    // raises a question instead: OK moves on to page 203, while Cancel stays on 202 with both
    // buttons on.
    const Case cases[] = {
        {"invalid character", QStringLiteral("a/b"), IDOK, 202, 0},
        {"existing name, OK", QStringLiteral("Alpha"), IDOK, 203, PSWIZB_BACK | PSWIZB_NEXT},
        {"existing name, Cancel", QStringLiteral("Alpha"), IDCANCEL, 202, PSWIZB_BACK | PSWIZB_NEXT},
        {"new name", QStringLiteral("Beta"), 0, 203, PSWIZB_BACK | PSWIZB_NEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The prompts belong to the fixture and outlive a case, so the previous case's record is
        // dropped first.
        prompts.clear();
        auto w = open();
        ASSERT_TRUE(next(*w));
        setName(*w, c.name);
        // An answer is queued just where a question is expected, so allAnswered below also catches
        // a question that was not asked.
        if (c.answer != 0)
            prompts.answer(c.answer);
        // No events are processed after this click, unlike in next, so the page and the buttons
        // must be right as soon as the click returns.
        clickControl(w.get(), ID_WIZNEXT);
        EXPECT_EQ(pageId(*w), c.page);
        EXPECT_EQ(w->wizardButtons(), c.buttons);
        EXPECT_EQ(prompts.shown().size(), c.answer != 0 ? 1u : 0u);
        EXPECT_TRUE(prompts.allAnswered());
        // The busy state has to end on the refusing paths too, not just when the page changes.
        EXPECT_FALSE(w->busy());
    }
}

// Names need not be unique within a key-file: slot 1 already holds Alpha, and the request for slot
// 2 still carries the same name once the user agrees.
TEST_F(KeyGenWizardTest, AnExistingNameAnsweredWithOkIsCreatedUnderThatName)
{
    auto w = open();
    ASSERT_TRUE(next(*w));
    setName(*w, QStringLiteral("Alpha"));
    prompts.answer(IDOK);
    ASSERT_TRUE(next(*w));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.contains(QStringLiteral("Click OK to use this name anyway")));
    EXPECT_EQ(prompts.shown()[0].icon(), MB_ICONWARNING);
    ASSERT_TRUE(next(*w));
    ASSERT_EQ(fake.created.size(), 1u);
    EXPECT_EQ(fake.created[0].name, u"Alpha");
}

// Follows the buttons through three states: none after the invalid name, Back alone for an empty
// name, and both for a usable one.
TEST_F(KeyGenWizardTest, AnEditedNameTurnsTheButtonsBackOnAfterAnInvalidOne)
{
    auto w = open();
    ASSERT_TRUE(next(*w));
    setName(*w, QStringLiteral("a:b"));
    prompts.answer(IDOK);
    clickControl(w.get(), ID_WIZNEXT);
    EXPECT_EQ(w->wizardButtons(), 0u);
    setName(*w, QString());
    EXPECT_EQ(w->wizardButtons(), PSWIZB_BACK);
    setName(*w, QStringLiteral("ab"));
    EXPECT_EQ(w->wizardButtons(), PSWIZB_BACK | PSWIZB_NEXT);
}

TEST_F(KeyGenWizardTest, AlgorithmDescriptionFollowsTheSelection)
{
    auto w = open();
    ASSERT_TRUE(next(*w));
    ASSERT_TRUE(next(*w));
    PropertyPage* page = w->GetActivePage();
    // The list order differs from the algorithm ids: rows 0, 1 and 2 carry ids 2, 3 and 1. The id
    // must therefore come from the row's data, not from its index.
    const struct
    {
        int index;
        std::uint32_t algorithm;
        const char* starts;
    } cases[] = {{0, 2, "Triple DES"}, {1, 3, "AES"}, {2, 1, "Blowfish"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starts);
        auto* combo = page->control<QComboBox>(KeyGenWizard::Algorithm);
        ASSERT_NE(combo, nullptr);
        combo->setCurrentIndex(c.index);
        // Qt emits activated when a user picks an entry, not when code sets the index, so the
        // signal is sent by hand.
        emit combo->activated(c.index);
        QApplication::processEvents();
        EXPECT_EQ(page->itemData(KeyGenWizard::Algorithm, page->curSel(KeyGenWizard::Algorithm)), c.algorithm);
        EXPECT_TRUE(page->itemText(KeyGenWizard::Description).startsWith(QLatin1String(c.starts)));
    }
    ASSERT_TRUE(next(*w));
    ASSERT_EQ(fake.created.size(), 1u);
    // The loop ended on Blowfish, so its id 1 is what the creation request must carry.
    EXPECT_EQ(fake.created[0].algorithm, 1u);
}

TEST_F(KeyGenWizardTest, AFailedCreationIsReportedAndTheTypePageStays)
{
    // The fake turns creation down with this code, which should lead to an error message and leave
    // the wizard on the algorithm page.
    fake.tokens[kSerial].createAnswer = 0xC01C0001;
    auto w = open();
    ASSERT_TRUE(next(*w));
    ASSERT_TRUE(next(*w));
    prompts.answer(IDOK);
    ASSERT_TRUE(next(*w));
    EXPECT_EQ(pageId(*w), 203);
    EXPECT_FALSE(w->generated());
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.contains(QStringLiteral("when attempting to generate an encryption key")));
    // The user may try again.
    fake.tokens[kSerial].createAnswer = 0;
    ASSERT_TRUE(next(*w));
    EXPECT_EQ(pageId(*w), 204);
}

// A free slot keeps the wizard open, a taken slot closes it without a word, and a full key-file
// closes it after an error message.
TEST_F(KeyGenWizardTest, SlotCheck)
{
    struct Case
    {
        const char* label;
        std::vector<int> used; // slots holding keys
        std::uint8_t slot;
        bool stays;
        bool warned;
    };
    const Case cases[] = {
        {"free slot", {1}, 2, true, false},
        {"slot taken", {1, 2}, 2, false, false},
        // The last slot is kept in reserve, so a key-file whose other slots are used counts as full.
        {"key-file full", {1, 2, 3, 4, 5, 6, 7}, 8, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        prompts.clear();
        FakeToken& t = fake.tokens[kSerial];
        t.keys.assign(8, std::nullopt);
        // Gives each key its own name, K1 for slot 1 up to K7. Adding the slot to the character 0
        // works for single digits, which covers these cases.
        for (int s : c.used)
            t.keys[s - 1] = FakeKey{.name = u"K" + std::u16string(1, char16_t(u'0' + s))};
        if (c.warned)
            prompts.answer(IDOK);
        auto w = open(c.slot);
        // endCode is negative as long as the wizard has not ended.
        EXPECT_EQ(w->endCode() < 0, c.stays);
        ASSERT_EQ(prompts.shown().size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(prompts.shown()[0].text, QStringLiteral("Error: Key-File Is Full."));
            EXPECT_EQ(prompts.shown()[0].caption, QStringLiteral("Zentrox+ Key Generation Wizard"));
        }
    }
}

// Removal or logout of the wizard's own key-file closes it. The same event for another serial, or
// a change of keys, must leave it open.
TEST_F(KeyGenWizardTest, TokenEvents)
{
    struct Case
    {
        const char* label;
        std::uint32_t serial;
        std::uint32_t event;
        bool closes;
    };
    const Case cases[] = {
        {"removed", kSerial, kEventRemoved, true},
        {"logged out", kSerial, kEventLoggedOut, true},
        {"another key-file removed", kSerial + 1, kEventRemoved, false},
        {"keys changed", kSerial, kEventKeysChanged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto w = open();
        fake.fire(c.serial, c.event);
        // The event is queued to the window, which queues it to itself as WM_APP + 2.
        QApplication::processEvents();
        QApplication::processEvents();
        EXPECT_EQ(w->endCode() == IDCANCEL, c.closes);
    }
}

// Closing while a question is on screen would destroy the wizard under its own message, so the
// request is held back. RequestClose reports AlreadyOpen, and the wizard ends once the question is
// answered.
TEST_F(KeyGenWizardTest, ACloseRequestedDuringAMessageWaitsForTheAnswer)
{
    auto w = open();
    ASSERT_TRUE(next(*w));
    setName(*w, QStringLiteral("Alpha"));
    std::uint32_t duringBox = 0;
    // The callback runs while the question is being asked, which is the moment the close request
    // has to arrive.
    prompts.answerWith([&](const Prompt&) {
        duringBox = KeyGenWizard::RequestClose();
        // Still open while the question is.
        EXPECT_LT(w->endCode(), 0);
        return PromptAnswer{.button = IDOK};
    });
    clickControl(w.get(), ID_WIZNEXT);
    EXPECT_EQ(duringBox, code::AlreadyOpen);
    EXPECT_EQ(w->endCode(), IDCANCEL);
    // OK would normally lead on to page 203; the pending close takes precedence.
    EXPECT_NE(pageId(*w), 203);
    EXPECT_TRUE(fake.created.empty());
}

// RequestClose is static and finds the wizard itself. It answers NotFound when there is none, and
// ends an idle wizard before it returns 0.
TEST_F(KeyGenWizardTest, RequestCloseWithoutAWizardAndAtOnce)
{
    EXPECT_EQ(KeyGenWizard::RequestClose(), code::NotFound);
    auto w = open();
    EXPECT_EQ(KeyGenWizard::RequestClose(), 0u);
    EXPECT_EQ(w->endCode(), IDCANCEL);
}

TEST_F(KeyGenWizardTest, CancelEndsWithoutAKey)
{
    std::uint32_t result = 0;
    prompts.answer(IDYES);
    // Must be set up before the export is called, because that call does not return until the
    // sheet has closed.
    whenModal([](QWidget* sheet) { clickControl(sheet, IDCANCEL); });
    result = ZxpFEApi_KeyGenerateWizard(nullptr, kSerial, 2);
    EXPECT_EQ(result, code::Cancelled);
    EXPECT_TRUE(fake.created.empty());
    EXPECT_TRUE(prompts.allAnswered());
}

// Cancel, Escape and the close box all lead to the same question. Yes ends the wizard, while No,
// which is also the default, keeps it open.
TEST_F(KeyGenWizardTest, ClosingBeforeTheKeyExistsAsksFirst)
{
    struct Case
    {
        const char* label;
        std::function<void(KeyGenWizard&)> close;
        int answer; // 0: the question's default
        bool closes;
    };
    auto cancel = [](KeyGenWizard& w) { clickControl(&w, IDCANCEL); };
    auto escape = [](KeyGenWizard& w) { QTest::keyClick(&w, Qt::Key_Escape); };
    auto closeBox = [](KeyGenWizard& w) { w.close(); };
    const Case cases[] = {
        {"Cancel, Yes", cancel, IDYES, true},  {"Cancel, No", cancel, IDNO, false},
        {"Cancel, default", cancel, 0, false}, {"Escape, No", escape, IDNO, false},
        {"Escape, Yes", escape, IDYES, true},  {"close box, No", closeBox, IDNO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        prompts.clear();
        auto w = open();
        ASSERT_TRUE(next(*w));
        if (c.answer != 0)
            prompts.answer(c.answer);
        c.close(*w);
        QApplication::processEvents();
        ASSERT_EQ(prompts.shown().size(), 1u);
        // The expected text is exactly 40 characters long, so this compares the opening of the
        // message and leaves the rest free.
        EXPECT_EQ(prompts.shown()[0].text.left(40), QStringLiteral("No encryption key has been generated yet"));
        EXPECT_EQ(w->endCode() == IDCANCEL, c.closes);
        EXPECT_TRUE(fake.created.empty());
        // Ends a wizard that a No answer left open, before the next case starts.
        w->EndDialog(IDCANCEL);
    }
    // Once the key exists the wizard closes without a question.
    prompts.clear();
    auto w = open();
    // Three steps lead from page 201 to 204, where the key has been made.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(next(*w));
    ASSERT_TRUE(w->generated());
    w->close();
    EXPECT_TRUE(prompts.shown().empty());
}

// Enter reaches the window where the keyboard's focus is, as a person's key press does.
void pressEnter(QWidget* window)
{
    // The window's own focusWidget is used because it remembers the focused child even when the
    // window is not the active one.
    QWidget* target = window->focusWidget() != nullptr ? window->focusWidget() : window;
    QTest::keyClick(target, Qt::Key_Return);
    QApplication::processEvents();
}

TEST_F(KeyGenWizardTest, EnterWalksThroughTheWizardAndMakesTheKey)
{
    struct Case
    {
        const char* label;
        bool clickFirst; // Next clicked with the mouse before each Enter
        std::uint8_t slot;
    };
    // The fake keeps its keys from one pass to the next. The first pass fills slot 2, so the
    // second needs another free slot and takes 3.
    for (const Case c : {Case{"keyboard only", false, 2}, Case{"after mouse clicks", true, 3}}) {
        SCOPED_TRACE(c.label);
        fake.created.clear();
        std::vector<int> pages;
        whenModal([&](QWidget* sheet) {
            auto* w = static_cast<KeyGenWizard*>(sheet);
            QApplication::processEvents();
            pressEnter(w); // welcome -> name
            pages.push_back(pageId(*w));
            // In the mouse case just the step from name to type is a click. The Enter presses
            // after it must still move the wizard on, wherever the click left the focus.
            if (c.clickFirst) {
                QTest::mouseClick(w->item(ID_WIZNEXT), Qt::LeftButton); // name -> type
                QApplication::processEvents();
            } else {
                pressEnter(w);
            }
            pages.push_back(pageId(*w));
            pressEnter(w); // type -> finished: the key is made
            pages.push_back(pageId(*w));
            pressEnter(w); // Finish
        });
        EXPECT_EQ(ZxpFEApi_KeyGenerateWizard(nullptr, kSerial, c.slot), 0u);
        EXPECT_EQ(pages, (std::vector<int>{202, 203, 204}));
        ASSERT_EQ(fake.created.size(), 1u);
        EXPECT_EQ(fake.created[0].slot, c.slot);
        // unused
        EXPECT_TRUE(prompts.shown().empty());
    }
}

// The same walk on a real X server: window activation and the keyboard focus are the X server's,
// not the offscreen platform's. The test runs itself again under xvfb-run, bounded in time.
TEST_F(KeyGenWizardTest, UnderAnXServerEnterMakesTheKey)
{
    // This branch is the inner run, already under the X server; the outer run skips it and starts
    // the inner one further down.
    if (zxp::testing::underXServer()) {
        zxp::testing::sayXServerUp();
        whenModal([&](QWidget* sheet) {
            auto* w = static_cast<KeyGenWizard*>(sheet);
            w->activateWindow();
            // A real window system activates windows in its own time, so keys are sent after the
            // activation has arrived, with up to 10 seconds allowed.
            ASSERT_TRUE(QTest::qWaitForWindowActive(w, 10000));
            // Four presses cover three page changes and Finish. The endCode test stops the loop as
            // soon as the wizard has ended.
            for (int i = 0; i < 4 && w->endCode() < 0; ++i) {
                QWidget* focused = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : w;
                QTest::keyClick(focused, Qt::Key_Return);
                QTest::qWait(50);
            }
        });
        EXPECT_EQ(ZxpFEApi_KeyGenerateWizard(nullptr, kSerial, 2), 0u);
        EXPECT_EQ(fake.created.size(), 1u);
        EXPECT_TRUE(prompts.shown().empty());
        return;
    }
    zxp::testing::XServerRunOptions options;
    options.seconds = 90;
    // The string selects this very test in the new process, so it must change whenever the fixture
    // or the test is renamed.
    zxp::testing::runCaseUnderXServer("KeyGenWizardTest.UnderAnXServerEnterMakesTheKey", options);
}

TEST_F(KeyGenWizardTest, MnemonicsOfEveryPageAreUnique)
{
    auto w = open();
    for (int page = 201; page <= 204; ++page) {
        SCOPED_TRACE(page);
        ASSERT_EQ(pageId(*w), page);
        EXPECT_EQ(mnemonicClashes(w.get()), QStringList{});
        // On the name page Alt+N has to reach Next rather than one of the page's own controls.
        if (page == 202) {
            EXPECT_EQ(mnemonicOwner(w.get(), QLatin1Char('n')), w->item(ID_WIZNEXT));
        }
        // Page 204 is the last, so there is no further step to take from it.
        if (page < 204) {
            ASSERT_TRUE(next(*w));
        }
    }
}

TEST_F(KeyGenWizardTest, ExportRefusesWhatTheTokenRefusesAndASecondWizard)
{
    fake.tokens[kSerial].canCreate = 0xC01C0005;
    // The token's refusal comes back unchanged and no wizard opens; nothing is set up to close
    // one, so an open sheet would block this call.
    EXPECT_EQ(ZxpFEApi_KeyGenerateWizard(nullptr, kSerial, 2), 0xC01C0005u);
    fake.tokens[kSerial].canCreate = 0;
    std::uint32_t second = 0;
    prompts.answer(IDYES);
    whenModal([&](QWidget* sheet) {
        // Called from inside the first wizard's modal loop. It must return Held at once instead of
        // opening a second sheet, after which the first one is cancelled.
        second = ZxpFEApi_KeyGenerateWizard(nullptr, kSerial, 3);
        clickControl(sheet, IDCANCEL);
    });
    EXPECT_EQ(ZxpFEApi_KeyGenerateWizard(nullptr, kSerial, 2), code::Cancelled);
    EXPECT_EQ(second, code::Held);
}

// The key-file backup program after a new key: an install folder whose stand-in writes a line.
class KeyGenBackupTest : public KeyGenWizardTest
{
protected:
    void SetUp() override
    {
        // The base class adds the key-file, without which the wizard would have nothing to work
        // on.
        KeyGenWizardTest::SetUp();
        // Created here rather than with the fixture, so that m_environment is already in place
        // when the fake asks the platform for its folder.
        m_backup.emplace();
        m_log = m_backup->log();
    }
    // Puts the install folder variable back while m_environment still exists, since members are
    // destroyed after TearDown.
    void TearDown() override { m_backup.reset(); }
    // Runs the export and makes a key through it.
    std::uint32_t generate()
    {
        // Registered first because the export blocks. Three steps reach the finished page, and
        // Finish then lets the export return its result.
        whenModal([](QWidget* sheet) {
            auto* w = static_cast<KeyGenWizard*>(sheet);
            QApplication::processEvents();
            for (int i = 0; i < 3; ++i)
                next(*w);
            clickControl(w, ID_WIZFINISH);
        });
        return ZxpFEApi_KeyGenerateWizard(nullptr, kSerial, 2);
    }
    bool started() const { return m_backup->started(); }
    // Its own registry: other tests leave the workstation managed.
    zxp::testing::ScopedTestEnvironment m_environment;
    std::optional<zxp::testing::FakeBackupProgram> m_backup;
    std::filesystem::path m_log;
};

TEST_F(KeyGenBackupTest, ANewKeyStartsTheBackupProgramOnAnUnmanagedWorkstation)
{
    EXPECT_EQ(generate(), 0u);
    // The wizard was given slot 2, which is index 1.
    EXPECT_TRUE(fake.tokens[kSerial].keys[1].has_value());
    // The program is a process of its own and may write its line after the export has returned, so
    // started polls for the log file.
    EXPECT_TRUE(started());
}

TEST_F(KeyGenBackupTest, AManagedWorkstationKeepsItsOwnBackup)
{
    // This value marks the workstation as managed, in which case a new key must not start the
    // backup program.
    zxp::feapi::reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, zxp::feapi::reg::kCentralCtrl, u"DeploymentActive", 1);
    EXPECT_EQ(generate(), 0u);
    // Nothing to wait for: the launcher decides before it starts anything.
    EXPECT_FALSE(std::filesystem::exists(m_log));
    zxp::feapi::reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, zxp::feapi::reg::kCentralCtrl, u"DeploymentActive", 0);
}

TEST_F(KeyGenWizardTest, TheKeyManagerRunsTheWizardAndShowsTheNewKey)
{
    // An empty function removes any replacement set earlier, so the Generate button opens the real
    // wizard.
    KeyManagerDialog::setGenerateWizard({});
    KeyManagerDialog dlg(kSerial);
    ASSERT_TRUE(dlg.Create());
    QApplication::processEvents();
    // Rows count from 0, so row 1 is slot 2, the first free one.
    dlg.keyList()->selectRow(1);
    whenModal([](QWidget* sheet) {
        auto* w = static_cast<KeyGenWizard*>(sheet);
        QApplication::processEvents();
        for (int i = 0; i < 3; ++i)
            next(*w);
        clickControl(w, ID_WIZFINISH);
    });
    // The click returns after the wizard has finished, so the list and the details can be checked
    // straight away.
    ASSERT_TRUE(clickControl(&dlg, KeyManagerDialog::Generate));
    EXPECT_EQ(dlg.keyList()->topLevelItem(1)->text(1), QStringLiteral("My New Key"));
    EXPECT_EQ(dlg.itemText(KeyManagerDialog::NameValue), QStringLiteral("My New Key"));
}

TEST_F(KeyGenWizardTest, TheKeyManagerClosesAfterTheWizardWhenTheKeyFileGoes)
{
    KeyManagerDialog::setGenerateWizard({});
    KeyManagerDialog dlg(kSerial);
    ASSERT_TRUE(dlg.Create());
    QApplication::processEvents();
    dlg.keyList()->selectRow(1);
    // The wizard gets no click at all: the removal event alone has to end it, otherwise the
    // Generate click below would not return. The Key Manager must then close as well, since its
    // key-file is gone.
    whenModal([&](QWidget*) { fake.fire(kSerial, kEventRemoved); });
    ASSERT_TRUE(clickControl(&dlg, KeyManagerDialog::Generate));
    EXPECT_EQ(dlg.endCode(), IDCANCEL);
}

} // namespace
