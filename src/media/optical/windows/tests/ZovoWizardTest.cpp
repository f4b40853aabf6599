// The wizard offscreen with fake recorders, policy and prompts.
#include <gtest/gtest.h>

// Before Qt's headers, whose keyword macros the key-file's records would meet.
#include "clients/zxpapi/tests/TestAgent.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "enterprise/client/helpers/CryptCoreSession.h"
#include "formats/media/MediaBlock.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/TokenEvents.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "media/drive-detector/core/tests/DetectorServers.h"
#include "media/optical/IsoDirectory.h"
#include "media/optical/OpticalCryptCore.h"
#include "media/optical/windows/ZovoSheet.h"
#include "media/optical/windows/ZovoTexts.h"
#include "platform/sys/Worker.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/resources/tests/ScopedInstallDir.h"

namespace zxp::optical {
namespace {

namespace fs = std::filesystem;
// The sheet is opened with this serial and the fake token files its keys under it. The two must
// agree or the key list finds no keys.
constexpr std::uint32_t kSerial = 7;

// Several passes, because an event handled in one may post another for the next. It does not wait
// for other threads; settleWhile() does that.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// Waits for work on another thread while this one goes on serving events, such as a worker's
// question. It gives up without a word after 2000 rounds of at least 5 ms, about ten seconds, so
// callers check the outcome themselves.
template <typename F> void settleWhile(F busy)
{
    for (int i = 0; i < 2000 && busy(); ++i) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Lists one recorder and fails to open it. The recorder page therefore has nothing to offer, and
// tests that need a burn set the recorder's id by hand or bring another master.
struct FakeMaster : DiscMaster
{
    // Two device paths under one id, so that the label test sees how several are joined.
    std::vector<RecorderInfo> list{{"stdio:/x", {"/dev/sr1", "/dev/sr0"}, "BD-RE BH16"}};
    bool available(std::string&) override { return true; }
    std::vector<RecorderInfo> recorders() override { return list; }
    std::unique_ptr<Recorder> open(const std::string&, std::string& error) override
    {
        error = "not in a test";
        return nullptr;
    }
};

// The wizard with all it leans on. The callbacks from calls() hold this object's address, so it
// must stay in place while the sheet lives. Members go in reverse order, so the sheet is destroyed
// before the flags, master, prompts and token it works with.
struct Wizard
{
    zxp::testing::ScopedTestEnvironment env;
    feapi::testing::FakeTokenCalls token;
    ui::ScriptedPrompts prompts;
    FakeMaster master;
    ZovoFlags flags;
    // Read afresh at each question, so a test can change policy between two page turns. Empty
    // means policy names no single key.
    std::optional<std::pair<std::uint32_t, std::uint16_t>> policyKey;
    int beeps = 0;
    std::unique_ptr<ZovoSheet> sheet;
    // Built from env, which must therefore be declared earlier. This is only the path; open()
    // creates the folder.
    fs::path source = env.root() / "source";

    // Gives a new set of callbacks bound to this fixture. Tests with another disc master take the
    // set and replace single members before they build a sheet.
    ZovoCalls calls()
    {
        ZovoCalls c;
        // Without a policy key the two outputs stay as they were and the return value alone says
        // so.
        c.policySingleKey = [this](std::uint32_t, std::uint32_t& id, std::uint16_t& sub) {
            if (!policyKey)
                return false;
            id = policyKey->first;
            sub = policyKey->second;
            return true;
        };
        // The key-file holds just the id 0x101, whatever the sub id; a policy key of 0x999 is thus
        // missing from it.
        c.keyPresent = [](std::uint32_t, std::uint32_t id, std::uint16_t) { return id == 0x101; };
        // Policy: a score of 40 and a digit (bit 1) besides letters (bit 0).
        c.targetScore = [](std::uint32_t, std::uint32_t& f, std::uint32_t& strength) {
            f = 0x3;
            strength = 1;
            return 40u;
        };
        // Four points a character; any text sets bit 0 and a digit sets bit 1. "letters" gives 28
        // and 1, "letters42" gives 36 and 3.
        c.score = [](const std::u16string& p, std::uint32_t, std::uint32_t, std::uint32_t& met) {
            met = (p.empty() ? 0u : 1u) | (p.find_first_of(u"0123456789") != std::u16string::npos ? 2u : 0u);
            return static_cast<std::uint32_t>(p.size() * 4);
        };
        // Empty only when both bits are met, which is how the page learns that nothing is missing.
        c.policyHint = [](std::uint32_t met, std::uint32_t, std::uint32_t) {
            return met == 3 ? std::u16string() : std::u16string(u"Add a digit");
        };
        c.relayTokenEvents = [](ui::ControlHost& page) { return feapi::keys::relayTokenEvents(page); };
        c.master = &master;
        c.beep = [this] { ++beeps; };
        c.burnSeams = [this] {
            BurnSeams s;
            s.text = [](std::uint32_t id) { return zovoTextUtf8(id); };
            s.master = &master;
            // 2^40 bytes, so that lack of space does not stop a burn on a small test machine.
            s.freeBytes = [](const std::string&) { return std::optional<std::uint64_t>(1ull << 40); };
            // Two 32-byte buffers instead of a block made from a real key, so these tests need no
            // key-file.
            s.buildBlock = [](const BurnRequest&, BuiltMediaBlock& b) {
                b.dataKey = SecureBuffer(32);
                b.fileIv = SecureBuffer(32);
                return true;
            };
            return s;
        };
        return c;
    }
    // Policy and token keys are best set before this call. The ASSERT leaves only this function,
    // so a test whose sheet failed to open would still run on.
    void open(bool loggedIn = true)
    {
        // The source folder and TMPDIR come before the sheet, so that staging folders land under
        // the test's root, where tests look for leftovers.
        fs::create_directories(source);
        ::setenv("TMPDIR", env.root().c_str(), 1);
        sheet = std::make_unique<ZovoSheet>(loggedIn, kSerial, calls(), flags);
        ASSERT_TRUE(sheet->Create());
        settle();
    }
    // Presses the button and settles, so the page turn is done when the caller looks. A test that
    // must not serve events calls PressButton itself.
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
    // Runs before the members are destroyed, so TMPDIR no longer names the test's root once env
    // goes.
    ~Wizard() { ::unsetenv("TMPDIR"); }
};

// The welcome, not-logged-in and closing pages show the suite's optical picture down the left.
TEST(ZovoWizard, ExteriorPagesShowTheirPicture)
{
    // False for a missing page, a missing label, an empty picture or a hidden one, so one check
    // covers all four.
    const auto pictureOf = [](ui::PropertyPage* page) {
        const auto* picture = page != nullptr ? page->control<QLabel>(zovoid::Watermark) : nullptr;
        return picture != nullptr && !picture->pixmap().isNull() && picture->isVisible();
    };
    {
        // In a block of its own, so that this wizard and its environment are gone before the
        // logged-out one is built.
        Wizard w;
        w.open();
        EXPECT_EQ(w.page(), &w.sheet->welcomePage);
        EXPECT_TRUE(pictureOf(w.page())) << "welcome";
        // Jumps to the closing page without a burn; only its picture matters here.
        w.sheet->SetActivePage(&w.sheet->completePage);
        settle();
        ASSERT_EQ(w.page(), &w.sheet->completePage);
        EXPECT_TRUE(pictureOf(w.page())) << "finished";
    }
    Wizard loggedOut;
    loggedOut.open(false);
    EXPECT_TRUE(pictureOf(loggedOut.page())) << "not logged in";
}

// Next from the folder page goes straight to the password page, and Back from there returns to the
// folder page. The same sheet is then taken through a key that is not there, no policy key, and a
// vanished folder.
TEST(ZovoWizard, PolicysSingleKeySkipsThePickerBothWays)
{
    Wizard w;
    w.policyKey = {{0x101, 1}};
    w.open();
    EXPECT_EQ(w.page(), &w.sheet->welcomePage);
    EXPECT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_NEXT);
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->folderPage);
    EXPECT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_BACK) << "no folder yet";
    // Queued beforehand, because the chooser asks for its answer while OnCommand is still running.
    w.prompts.answerPath(QString::fromStdString(w.source.string()));
    w.sheet->folderPage.OnCommand(zovoid::Browse, ui::Notification::Clicked);
    settle();
    EXPECT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
    w.next();
    EXPECT_EQ(w.page(), &w.sheet->roamPage);
    EXPECT_TRUE(w.sheet->keyChosen);
    EXPECT_EQ(w.sheet->keyId, 0x101u);
    w.back();
    EXPECT_EQ(w.page(), &w.sheet->folderPage);

    // A key policy names that the key-file lacks keeps the folder page.
    w.policyKey = {{0x999, 1}};
    w.next();
    EXPECT_EQ(w.page(), &w.sheet->folderPage);
    // Without policy the picker follows; a folder that went away is refused with its text.
    w.policyKey.reset();
    // Same folder, same button: only the missing policy key now makes the key page the next one.
    w.next();
    EXPECT_EQ(w.page(), &w.sheet->keyPage);
    w.back();
    // The folder was good when it was chosen, so this shows that Next looks at it again.
    fs::remove(w.source);
    w.next();
    EXPECT_EQ(w.page(), &w.sheet->folderPage);
    // The chooser and the refusal are two prompts at least; the last one shown is then the
    // refusal.
    ASSERT_FALSE(w.prompts.shown().size() < 2);
    EXPECT_EQ(w.prompts.shown().back().text, QString::fromStdU16String(zovoText(txt::FolderMoved)));
    // Counted over the whole test, so the step with the missing key 0x999 made no sound.
    EXPECT_EQ(w.beeps, 1) << "with the warning sound";
}

// Through the folder page to the key list, whose token events come through the real relay.
void toKeyList(Wizard& w)
{
    // The caller must leave policyKey empty, or the wizard would skip the key page, and must have
    // put its keys on the token.
    w.open();
    w.next();
    w.prompts.answerPath(QString::fromStdString(w.source.string()));
    w.sheet->folderPage.OnCommand(zovoid::Browse, ui::Notification::Clicked);
    settle();
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->keyPage);
    settle();
    ASSERT_NE(w.sheet->keyPage.keyList(), nullptr);
}

// The list opens on the key-file's default key and nothing else; Next and a double click take only
// a used slot.
TEST(ZovoWizard, TheKeyListOpensOnTheDefaultKeyAndTakesOnlyAUsedSlot)
{
    using feapi::testing::FakeKey;
    struct Case
    {
        const char* label;
        // Rows not named here stay empty slots.
        std::map<int, FakeKey> keys; // by row
        int selected;                // -2: none
    };
    const Case cases[] = {
        {"default among others",
         {{0, FakeKey{.name = u"A"}}, {3, FakeKey{.name = u"D", .isDefault = true}}, {5, FakeKey{.name = u"F"}}},
         3},
        {"the default first", {{0, FakeKey{.name = u"A", .isDefault = true}}, {5, FakeKey{.name = u"F"}}}, 0},
        {"several without a default", {{0, FakeKey{.name = u"A"}}, {5, FakeKey{.name = u"F"}}}, -2},
        {"one key, not the default", {{2, FakeKey{.name = u"C"}}}, -2},
        {"none", {}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Wizard w;
        // Filled before the page opens, since a later change reaches the list only through a
        // refreshing token event.
        for (const auto& [row, key] : c.keys)
            w.token.tokens[kSerial].keys[static_cast<std::size_t>(row)] = key;
        toKeyList(w);
        // With no default key even a single key stays unselected, and Next stays off until the
        // user picks.
        EXPECT_EQ(w.sheet->keyPage.keyList()->selectedRow(), c.selected);
        EXPECT_EQ(w.sheet->wizardButtons(),
                  c.selected >= 0 ? ui::PSWIZB_BACK | ui::PSWIZB_NEXT : static_cast<std::uint32_t>(ui::PSWIZB_BACK));
    }

    // The token below has keys in rows 0 and 4, so row 2 is an empty slot that can still be
    // selected.
    struct Pick
    {
        const char* label;
        int row;
        bool doubleClick;
        bool advances;
    };
    const Pick picks[] = {
        {"Next on a used slot", 0, false, true},
        {"Next on an empty slot", 2, false, false},
        {"double click on a used slot", 0, true, true},
        {"double click on an empty slot", 2, true, false},
    };
    for (const Pick& p : picks) {
        SCOPED_TRACE(p.label);
        Wizard w;
        w.token.tokens[kSerial].keys[0] = FakeKey{.name = u"A"}; // the key the key-file holds (0x101)
        w.token.tokens[kSerial].keys[4] = FakeKey{.name = u"E", .isDefault = true};
        toKeyList(w);
        feapi::keys::KeySlotList* list = w.sheet->keyPage.keyList();
        // The list opened on the default in row 4. Clearing it makes the pick alone decide what
        // follows.
        list->clearSelection();
        list->selectRow(p.row);
        settle();
        EXPECT_EQ((w.sheet->wizardButtons() & ui::PSWIZB_NEXT) != 0, p.advances);
        // The signal is sent straight from the list and passes by the Next button, so a disabled
        // button does not help here: the page itself has to turn down an empty slot.
        if (p.doubleClick)
            emit list->itemDoubleClicked(list->topLevelItem(p.row), 0);
        else
            w.next();
        settle();
        EXPECT_EQ(w.page() == &w.sheet->roamPage, p.advances);
        EXPECT_EQ(w.sheet->keyChosen, p.advances);
        // A pick that was turned down must leave no key behind in the sheet, hence 0.
        EXPECT_EQ(w.sheet->keyId, p.advances ? 0x101u : 0u);
    }
}

// Token events 5 and 12 re-read the list and keep the user's choice; others leave it alone.
TEST(ZovoWizard, KeyChangesOnTheTokenRefreshTheListButKeepTheChoice)
{
    using feapi::testing::FakeKey;
    struct Case
    {
        std::uint32_t event;
        bool refreshes;
    };
    const Case cases[] = {{5, true}, {12, true}, {3, false}, {11, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Wizard w;
        feapi::testing::FakeToken& t = w.token.tokens[kSerial];
        t.keys[0] = FakeKey{.name = u"A", .isDefault = true};
        t.keys[2] = FakeKey{.name = u"C"};
        toKeyList(w);
        feapi::keys::KeySlotList* list = w.sheet->keyPage.keyList();
        // The starting point that gives the last check its meaning: the default was selected once
        // and must not come back.
        ASSERT_EQ(list->selectedRow(), 0);
        list->clearSelection();
        list->selectRow(2); // the user's choice, not the default
        // The token changes twice without the list knowing: row 6 gains a key and the chosen row 2
        // loses its own. Only the event that follows can bring this into the list.
        t.keys[6] = FakeKey{.name = u"G"};
        t.keys[2].reset(); // the chosen key goes
        w.token.fire(kSerial, c.event);
        settle();
        // An empty slot has a record too, so its empty flag, and not a null pointer, tells whether
        // the list was read again.
        const auto* added = list->record(6);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->empty == 0, c.refreshes);
        // A refreshed list shows the chosen slot empty: Next goes off, and the default is not chosen
        // again behind the user's back.
        EXPECT_EQ(w.sheet->wizardButtons(),
                  c.refreshes ? static_cast<std::uint32_t>(ui::PSWIZB_BACK) : ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
        // Holds for all four events: without a refresh the choice is still row 2, and a refresh
        // must not fall back to row 0.
        EXPECT_NE(list->selectedRow(), 0);
    }
}

// The folder is typed as well as chosen; Enter in the field, and Enter after Browse, go on to Next
// and never back to the chooser; a typed path that is no folder is said so and stays to be mended.
TEST(ZovoWizard, ATypedFolderCountsAndEnterGoesOn)
{
    Wizard w;
    // With policy's key the folder page leads straight to the password page, which keeps the key
    // list out of this test.
    w.policyKey = {{0x101, 1}};
    w.open();
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->folderPage);
    auto* edit = qobject_cast<QLineEdit*>(w.sheet->folderPage.item(zovoid::FolderEdit));
    ASSERT_NE(edit, nullptr);
    // Asks the window for its focus widget, which Qt keeps even when the window is not the active
    // one, as can happen offscreen.
    EXPECT_EQ(edit->window()->focusWidget(), edit);

    const QString missing = QString::fromStdString((w.env.root() / "no such folder").string());
    QTest::keyClicks(edit, missing);
    settle();
    // Typing any path turns Next on; whether the folder exists is checked when the user goes on.
    EXPECT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
    // Queued for the box that the Enter below brings up.
    w.prompts.answer(ui::IDOK);
    QTest::keyClick(edit, Qt::Key_Return);
    settle();
    EXPECT_EQ(w.page(), &w.sheet->folderPage);
    ASSERT_EQ(w.prompts.shown().size(), 1u);
    EXPECT_TRUE(w.prompts.shown()[0].text.startsWith(QStringLiteral("There is no folder ") + missing))
        << w.prompts.shown()[0].text.toStdString();
    EXPECT_EQ(edit->text(), missing) << "kept to be mended";

    // Without this the good path would be typed onto the end of the missing one.
    edit->clear();
    QTest::keyClicks(edit, QString::fromStdString(w.source.string()));
    QTest::keyClick(edit, Qt::Key_Return);
    settle();
    EXPECT_EQ(w.page(), &w.sheet->roamPage);
    EXPECT_EQ(w.sheet->source, w.source.string());

    // After Browse the focus is back in the field, so Enter goes on rather than open the chooser.
    w.back();
    ASSERT_EQ(w.page(), &w.sheet->folderPage);
    w.prompts.answerPath(QString::fromStdString(w.source.string()));
    // Clicks the button itself rather than calling OnCommand, because the test is about where the
    // focus is afterwards.
    ASSERT_TRUE(ui::testing::clickControl(w.sheet->folderPage.hostWidget(), zovoid::Browse));
    settle();
    // Enter goes to whichever widget has the focus. Sending it to the edit field would hide a
    // focus left on Browse.
    QWidget* focused = edit->window()->focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, Qt::Key_Return);
    settle();
    EXPECT_EQ(w.page(), &w.sheet->roamPage);
    EXPECT_TRUE(w.prompts.allAnswered());
    // The box about the missing folder and one chooser; a third would mean that Enter had opened
    // the chooser again.
    EXPECT_EQ(w.prompts.shown().size(), 2u) << "the chooser opened once";
}

// Each password field has its label, and the label's Alt key reaches its field.
TEST(ZovoWizard, ReaderPasswordFieldsAreLabelled)
{
    Wizard w;
    w.policyKey = {{0x101, 1}};
    w.open();
    // Set on the sheet directly, which lets the folder page pass without the chooser. The two Next
    // presses go from welcome to folder and from folder to password page.
    w.sheet->source = w.source.string();
    w.next();
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->roamPage);
    QWidget* root = w.sheet->roamPage.hostWidget();
    // Password access is switched on first, since the labels are expected to be enabled.
    ASSERT_TRUE(ui::testing::clickControl(root, zovoid::EnableRoam));
    settle();
    const struct
    {
        QChar letter;
        int field;
    } cases[] = {{QLatin1Char('p'), zovoid::Password}, {QLatin1Char('o'), zovoid::Confirm}};
    for (const auto& c : cases) {
        // Looks up who answers to Alt and the letter, then compares that label's buddy with the
        // field, so a label pointing at the wrong field fails.
        auto* label = qobject_cast<QLabel*>(ui::testing::mnemonicOwner(root, c.letter));
        ASSERT_NE(label, nullptr) << c.letter.toLatin1();
        EXPECT_TRUE(label->isEnabled());
        EXPECT_EQ(label->buddy(), w.sheet->roamPage.item(c.field)) << c.letter.toLatin1();
    }
    EXPECT_TRUE(ui::testing::mnemonicClashes(root).isEmpty())
        << ui::testing::mnemonicClashes(root).join(u' ').toStdString();
    EXPECT_TRUE(ui::testing::cutTexts(root).isEmpty()) << ui::testing::cutTexts(root).join(u' ').toStdString();
}

// Follows one sheet there and back: Next depends on the box, the required character classes and
// the two fields being equal, and the sheet's own copy of the password follows each time the page
// is left with Next.
TEST(ZovoWizard, PasswordPageFollowsTheBoxThePolicyAndTheConfirmation)
{
    Wizard w;
    w.policyKey = {{0x101, 1}};
    w.open();
    w.sheet->source = w.source.string();
    w.next();
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->roamPage);
    RoamPage& p = w.sheet->roamPage;
    const std::uint32_t both = ui::PSWIZB_BACK | ui::PSWIZB_NEXT;
    EXPECT_EQ(w.sheet->wizardButtons(), both) << "without password access Next is there at once";
    // The test sets the state and then hands the page the click itself, as two separate steps.
    p.setCheckState(zovoid::EnableRoam, ui::BST_CHECKED);
    p.OnCommand(zovoid::EnableRoam, ui::Notification::Clicked);
    settle();
    EXPECT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_BACK);
    EXPECT_TRUE(p.isItemShown(zovoid::Quality));
    struct Case
    {
        const char* password;
        const char* confirm;
        std::uint32_t buttons;
    } cases[] = {
        {"lettersonly", "lettersonly", ui::PSWIZB_BACK}, // a required class missing
        {"letters42", "letters4", ui::PSWIZB_BACK},      // confirmation differs
        {"letters42", "Letters42", ui::PSWIZB_BACK},     // case counts
        {"letters42", "letters42", both},
    };
    for (const Case& c : cases) {
        p.setItemText(zovoid::Password, QString::fromUtf8(c.password));
        p.setItemText(zovoid::Confirm, QString::fromUtf8(c.confirm));
        // Both fields were filled but only the second is reported, so the page has to look at both
        // each time.
        p.OnCommand(zovoid::Confirm, ui::Notification::Changed);
        settle();
        EXPECT_EQ(w.sheet->wizardButtons(), c.buttons) << c.password << " / " << c.confirm;
    }
    // "letters42" has nine characters at four points each. That is below the policy's score of 40,
    // yet Next was on in the last case.
    EXPECT_EQ(p.progressPos(zovoid::Quality), 36);
    EXPECT_TRUE(p.item(zovoid::Quality)->toolTip().isEmpty());
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->recorderPage);
    EXPECT_TRUE(w.sheet->passwordAccess);
    // Built from pointer and size, so the comparison covers exactly nine bytes and does not lean
    // on a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.sheet->password.data()), w.sheet->password.size()),
              "letters42");
    w.back();
    // Unticking has to clear both fields at once, and the Next that follows must also empty the
    // password the sheet kept from the first pass.
    p.setCheckState(zovoid::EnableRoam, ui::BST_UNCHECKED);
    p.OnCommand(zovoid::EnableRoam, ui::Notification::Clicked);
    EXPECT_TRUE(p.itemText(zovoid::Password).isEmpty());
    EXPECT_TRUE(p.itemText(zovoid::Confirm).isEmpty());
    w.next();
    EXPECT_FALSE(w.sheet->passwordAccess);
    EXPECT_TRUE(w.sheet->password.empty());
}

// The quality bar's tip says what the policy still misses under the policy's name, a numbered text
// that a translation replaces.
TEST(ZovoWizard, ThePolicyTipIsTitledFromTheProgramsTexts)
{
    const auto builtIn = qScopeGuard([] { zovoResources().reload(); }); // after the folder is put back
    // Declared after the guard and so destroyed before it, which is what lets the guard's reload
    // see the restored folder.
    ui::testing::ScopedInstallDir install;
    struct Case
    {
        const char* satellite; // null: none
        const char* tip;
    };
    // The built-in text has to come first, because a satellite once written stays in the folder
    // for the cases after it. The angle brackets in the second show that the title is escaped
    // before it goes into the tip's markup.
    const Case cases[] = {
        {nullptr, "<b>Password Policy</b><br>Add a digit"},
        {"177=Richtlinie f\xc3\xbcr <Kennw\xc3\xb6rter>\n",
         "<b>Richtlinie f\xc3\xbcr &lt;Kennw\xc3\xb6rter&gt;</b><br>Add a digit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tip);
        if (c.satellite != nullptr)
            install.writeSatellite("ZxpZovo.1033", c.satellite);
        // After the satellite is written and before the sheet is built, so the page takes its
        // title from the new texts.
        zovoResources().reload();
        Wizard w;
        w.policyKey = {{0x101, 1}};
        w.open();
        w.sheet->source = w.source.string();
        w.next();
        w.next();
        ASSERT_EQ(w.page(), &w.sheet->roamPage);
        RoamPage& p = w.sheet->roamPage;
        p.setCheckState(zovoid::EnableRoam, ui::BST_CHECKED);
        p.OnCommand(zovoid::EnableRoam, ui::Notification::Clicked);
        // No digit, so only bit 0 is met and the hint "Add a digit" appears under the title.
        p.setItemText(zovoid::Password, QStringLiteral("letters"));
        p.OnCommand(zovoid::Password, ui::Notification::Changed);
        settle();
        EXPECT_EQ(p.item(zovoid::Quality)->toolTip().toStdString(), c.tip);
        EXPECT_EQ(p.item(zovoid::QualityCaption)->toolTip().toStdString(), c.tip);
        // Both bits are met now and the hint is empty; the title must then not be left standing
        // alone in a tip.
        p.setItemText(zovoid::Password, QStringLiteral("letters42"));
        p.OnCommand(zovoid::Password, ui::Notification::Changed);
        settle();
        EXPECT_TRUE(p.item(zovoid::Quality)->toolTip().isEmpty()) << "nothing missing: no tip";
    }
}

// Three wizards: one that a logout closes, one whose burn has already forbidden closing, and one
// that was opened without a login.
TEST(ZovoWizard, LogoutClosesTheWizardUntilTheStagingFolderExists)
{
    {
        Wizard w;
        w.open();
        w.sheet->tokenEvent(5); // a key change is not a logout
        settle();
        EXPECT_TRUE(w.sheet->isVisible());
        // This thread sits in join() and serves no events, so tokenEvent must return without
        // waiting for it; the closing itself happens in settle().
        std::thread([&] { w.sheet->tokenEvent(4); }).join(); // the token library's own thread
        settle();
        EXPECT_FALSE(w.sheet->isVisible());
        // Tells whoever opened the wizard that it went because of the token and not because the
        // user closed it.
        EXPECT_TRUE(w.flags.tokenLost);
    }
    {
        Wizard w;
        w.open();
        w.flags.closeAllowed = false; // what the burn does once its staging folder exists
        w.sheet->tokenEvent(4);
        settle();
        EXPECT_TRUE(w.sheet->isVisible());
    }
    {
        Wizard w;
        // Without a login there is nothing to cancel: the sheet opens on a page of its own and
        // Finish is the one way on.
        w.open(false);
        EXPECT_EQ(w.page(), &w.sheet->notLoggedInPage);
        EXPECT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_FINISH);
        EXPECT_FALSE(w.sheet->isItemEnabled(ui::IDCANCEL));
    }
}

TEST(ZovoWizard, RecorderLabelsAndAnUnusableRecorder)
{
    Wizard w;
    w.policyKey = {{0x101, 1}};
    w.open();
    w.sheet->source = w.source.string();
    w.next();
    w.next();
    w.next(); // roam page: no password access
    ASSERT_EQ(w.page(), &w.sheet->recorderPage);
    // The one recorder cannot be opened: it says so, with its id, and is not offered.
    ASSERT_EQ(w.prompts.shown().size(), 2u);
    EXPECT_TRUE(w.prompts.shown()[0].text.contains(QStringLiteral("Recorder Unique ID:stdio:/x")));
    EXPECT_EQ(w.prompts.shown()[1].text, QString::fromStdU16String(zovoText(txt::NoRecorders)));
    EXPECT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_BACK);
    // Paths in the order the recorder lists them, joined by a comma, then the model in brackets.
    EXPECT_EQ(RecorderLabel(w.master.list[0]), "/dev/sr1,/dev/sr0 [BD-RE BH16]");
}

// The burn's question is the moment used to look at the sheet, since the worker is known to be
// busy while it waits for the answer.
TEST(ZovoWizard, CancelIsRefusedWhileTheBurnRunsAndAnEmptyFolderEndsWithItsText)
{
    Wizard w;
    w.policyKey = {{0x101, 1}};
    w.open();
    w.sheet->source = w.source.string();
    // A file without content, so the burn finds nothing to put on the disc and asks for another
    // folder.
    std::ofstream(w.source / "empty").close();
    w.next();
    w.next();
    w.next();
    // The fake recorder cannot be opened, so the recorder page would not let the test through. The
    // id is set and the burn page opened by hand instead.
    w.sheet->recorderId = "stdio:/x";
    w.sheet->SetActivePage(&w.sheet->burnPage);
    settle();
    // Both start as true, so the checks for false fail if the question is never asked.
    bool cancelEnabled = true, queryCancel = true;
    // Runs while the burn waits. It notes whether Cancel is enabled and whether the page would
    // agree to close, then answers Cancel, which ends the burn with the text about the empty
    // folder.
    w.prompts.answerWith([&](const ui::Prompt&) {
        cancelEnabled = w.sheet->isItemEnabled(ui::IDCANCEL);
        queryCancel = w.sheet->burnPage.OnQueryCancel();
        return ui::PromptAnswer{ui::IDCANCEL, {}};
    });
    w.next();
    // Waits for the worker to stop and for the page to turn, so the checks do not depend on which
    // comes first.
    settleWhile([&] { return w.sheet->burnPage.running() || w.page() == &w.sheet->burnPage; });
    EXPECT_FALSE(cancelEnabled);
    EXPECT_FALSE(queryCancel);
    ASSERT_EQ(w.page(), &w.sheet->completePage);
    EXPECT_TRUE(
        w.sheet->completePage.itemText(zovoid::Result).contains(QString::fromStdU16String(zovoText(txt::FolderEmpty))));
    EXPECT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_FINISH);
    EXPECT_EQ(w.beeps, 1) << "a failed burn sounds its warning once";
    // No staging folder is left in the temporary folder.
    for (const auto& e : fs::directory_iterator(w.env.root()))
        EXPECT_EQ(e.path().filename().string().rfind("zxpburn-", 0), std::string::npos) << e.path();
}

// With no thread to be had the burn fails at once: the warning sound, then the completion page with
// the reason, and Finish to leave.
TEST(ZovoWizard, ABurnWhoseWorkerCannotStartEndsOnTheCompletionPage)
{
    Wizard w;
    w.policyKey = {{0x101, 1}};
    w.open();
    w.sheet->source = w.source.string();
    // Has content, so that the missing thread and not an empty folder is what ends the burn.
    std::ofstream(w.source / "plan.txt") << "the plan";
    w.next();
    w.next();
    w.next();
    w.sheet->recorderId = "stdio:/x";
    w.sheet->SetActivePage(&w.sheet->burnPage);
    settle();
    // Placed after the other pages, so it touches only the start of the burn's worker. It works
    // until the test's scope ends.
    platform::FailWorkerStartForTesting noThreads;
    w.next();
    // There is no worker to wait for, so the page turn is the only sign of the end.
    settleWhile([&] { return w.page() == &w.sheet->burnPage; });
    ASSERT_EQ(w.page(), &w.sheet->completePage);
    EXPECT_FALSE(w.sheet->burnSucceeded);
    EXPECT_TRUE(w.sheet->completePage.itemText(zovoid::Result).contains(QStringLiteral("Failed to create thread")));
    EXPECT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_FINISH);
    EXPECT_EQ(w.beeps, 1);
}

// The worker waits for an answer from the thread that is destroying the sheet. The destructor has
// to release it, or the two would wait for each other for good.
TEST(ZovoWizard, ClosingWhileTheBurnAsksEndsTheBurnWithoutWaitingForAnAnswer)
{
    Wizard w;
    w.policyKey = {{0x101, 1}};
    w.open();
    w.sheet->source = w.source.string();
    std::ofstream(w.source / "empty").close(); // the burn will ask for another folder
    w.next();
    w.next();
    w.next();
    w.sheet->recorderId = "stdio:/x";
    w.sheet->SetActivePage(&w.sheet->burnPage);
    settle();
    // Taken before the burn, so that the boxes about the unusable recorder do not count below.
    const std::size_t before = w.prompts.shown().size(); // the recorder page's own
    // Not next(), which would serve events and so show the very question that must stay unseen.
    w.sheet->PressButton(ui::PSBTN_NEXT);
    // A plain sleep serves no events: the worker gets on while its question stays in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the worker reaches its question
    // The program ends (a stop signal) before the question is ever shown.
    const auto start = std::chrono::steady_clock::now();
    w.sheet.reset();
    // A generous limit that tells an orderly end from a hang; the time itself is not what is
    // tested.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(w.prompts.shown().size(), before);
    for (const auto& e : fs::directory_iterator(w.env.root()))
        EXPECT_EQ(e.path().filename().string().rfind("zxpburn-", 0), std::string::npos) << e.path();
}

TEST(ZovoWizard, ABurnThroughAnImageRecorderEndsOnTheCompletionPage)
{
    Wizard w;
    // Kept in a variable so that the server lives through the burn. The channel is opened after it
    // and shut down at the end before it goes.
    auto crypt = rdd::testing::serveCryptCore();
    ASSERT_EQ(CryptCoreOpenChannel(), 0u);
    const fs::path image = w.env.root() / "disc.iso";
    auto master = CreateBurnDiscMaster({image.string()});
    w.policyKey = {{0x101, 1}};
    // Called for the source folder and TMPDIR. The sheet it makes has the fake master, so it is
    // dropped and built again with the image recorder.
    w.open();
    ZovoCalls calls = w.calls();
    w.sheet.reset();
    calls.master = master.get();
    // A copy of the first callback. The new one calls this copy, because calling calls.burnSeams
    // from within itself would never end.
    const auto fake = calls.burnSeams;
    calls.burnSeams = [&] {
        BurnSeams s = fake();
        s.master = master.get();
        return s;
    };
    w.sheet = std::make_unique<ZovoSheet>(true, kSerial, calls, w.flags);
    ASSERT_TRUE(w.sheet->Create());
    settle();
    // A file in a subfolder, so the burn has a folder tree to handle and not just a flat list.
    fs::create_directories(w.source / "Docs");
    std::ofstream(w.source / "Docs" / "plan.txt") << "the plan";
    w.sheet->source = w.source.string();
    w.next();
    w.next();
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->recorderPage);
    EXPECT_EQ(w.sheet->recorderPage.entryText(zovoid::Recorders, 0).toStdString(), image.string() + " [Image file]");
    // An image file has no disc types: the page says what it is instead.
    EXPECT_EQ(w.sheet->recorderPage.itemText(zovoid::MediaTypes).toStdString(),
              "A disc image file: no drive or disc is needed. The burn writes the image to " + image.string() + ".");
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->burnPage);
    // The id is the image's path behind "stdio:"; the recorder page passes it on without any help
    // from the test.
    EXPECT_EQ(w.sheet->recorderId, "stdio:" + image.string());
    w.next();
    settleWhile([&] { return w.page() == &w.sheet->burnPage; });
    ASSERT_EQ(w.page(), &w.sheet->completePage);
    EXPECT_TRUE(w.sheet->burnSucceeded) << w.sheet->errorText;
    EXPECT_EQ(w.sheet->completePage.itemText(zovoid::Result), QString::fromStdU16String(zovoText(txt::Completed)));
    EXPECT_FALSE(w.flags.closeAllowed) << "once staged, a logout no longer closes the wizard";
    EXPECT_EQ(w.beeps, 0);
    const auto root = ReadImageRoot(image.string(), true);
    ASSERT_TRUE(root);
    int hidden = 0;
    for (const DirectoryRecord& r : *root)
        hidden += (r.flags & kHiddenFlag) != 0 ? 1 : 0;
    EXPECT_EQ(hidden, 2);
    // The master is declared after the wizard and would be destroyed before it, so the sheet that
    // points to it is closed here by hand.
    w.sheet.reset();
    enterprise::CryptCoreShutdown();
}

// A burn that stops at names too long for the disc is tried again in the same sheet (Back, Next,
// Next, the names shortened): the second disc is still opened by the reader password typed once.
TEST(ZovoWizard, ASecondBurnInOneSheetKeepsTheReaderPassword)
{
    Wizard w;
    zxpapi::testing::TestAgent agent;
    // Filled in by the callback below, because the ids come into being only when the key is added.
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    const std::u16string keyFilePassword = u"key-file password";
    // An ASSERT in here leaves only the callback, so a key that could not be added would leave
    // both ids at 0.
    const std::uint32_t serial = agent.installKeyFile(keyFilePassword, [&](zxpapi::keyfile::Body& body) {
        ASSERT_TRUE(zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"Disc key"), 0));
        const auto* slot = body.slot(1);
        ASSERT_NE(slot, nullptr);
        keyId = slot->keyId;
        subId = slot->keySubId;
    });
    // This burn builds its media block with the default code and a real key, so the key-file has
    // to be logged in first.
    ASSERT_EQ(
        Zxp_LoginWithPasswordW(serial, keyFilePassword.data(), static_cast<std::uint32_t>(keyFilePassword.size())), 0u);
    auto crypt = rdd::testing::serveCryptCore();
    ASSERT_EQ(CryptCoreOpenChannel(), 0u);
    const fs::path image = w.env.root() / "disc.iso";
    auto master = CreateBurnDiscMaster({image.string()});
    // A small file in place of the reader program; the roamFolder callback below points the burn
    // at it.
    const fs::path roamFiles = w.env.root() / "RoamFiles";
    fs::create_directories(roamFiles);
    std::ofstream(roamFiles / "zxproam") << "reader";

    w.policyKey = {{keyId, subId}};
    ZovoCalls calls = w.calls();
    // The fixture's own answer knows only 0x101, while this key has whatever id it was given when
    // added.
    calls.keyPresent = [](std::uint32_t, std::uint32_t, std::uint16_t) { return true; };
    calls.master = master.get();
    calls.burnSeams = [&] {
        // The default callbacks rather than the fixture's, so that the block on the disc is a true
        // one which a password can open. Only the free space and the reader's folder are replaced.
        BurnSeams s = DefaultBurnSeams(master.get(), [](std::uint32_t id) { return zovoTextUtf8(id); });
        s.freeBytes = [](const std::string&) { return std::optional<std::uint64_t>(1ull << 40); };
        s.roamFolder = [&] { return std::optional<std::string>(roamFiles.string()); };
        return s;
    };
    // Does by hand what open() does, because this sheet needs the agent's serial and the changed
    // callbacks.
    fs::create_directories(w.source);
    ::setenv("TMPDIR", w.env.root().c_str(), 1);
    w.sheet = std::make_unique<ZovoSheet>(true, serial, calls, w.flags);
    ASSERT_TRUE(w.sheet->Create());
    settle();
    std::ofstream(w.source / "plan.txt") << "the plan";
    // 250 characters are still a valid name in the usual Linux file systems; the seven of the
    // extension make it 257.
    const fs::path tooLong = w.source / std::string(250, 'n'); // with ".zxpext" beyond a disc name
    std::ofstream(tooLong) << "long";
    w.sheet->source = w.source.string();
    w.next();
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->roamPage);
    RoamPage& roam = w.sheet->roamPage;
    roam.setCheckState(zovoid::EnableRoam, ui::BST_CHECKED);
    roam.OnCommand(zovoid::EnableRoam, ui::Notification::Clicked);
    // Eight characters with a digit meet both required classes, so Next comes on.
    roam.setItemText(zovoid::Password, QStringLiteral("reader42"));
    roam.setItemText(zovoid::Confirm, QStringLiteral("reader42"));
    roam.OnCommand(zovoid::Confirm, ui::Notification::Changed);
    settle();
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->recorderPage);
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->burnPage);
    w.next();
    // This burn stays on its page, so a page turn cannot mark the end. The wait ends when the
    // worker has stopped and Back is the only button.
    settleWhile([&] { return w.sheet->burnPage.running() || w.sheet->wizardButtons() != ui::PSWIZB_BACK; });
    ASSERT_EQ(w.page(), &w.sheet->burnPage);
    ASSERT_EQ(w.sheet->wizardButtons(), ui::PSWIZB_BACK) << "the names too long are listed";
    // The names are checked before anything is written to the image.
    EXPECT_FALSE(fs::exists(image));

    // From here the password page is not visited again, so the second burn has only the password
    // the sheet still holds.
    fs::remove(tooLong);
    w.back();
    ASSERT_EQ(w.page(), &w.sheet->recorderPage);
    w.next();
    ASSERT_EQ(w.page(), &w.sheet->burnPage);
    w.next();
    settleWhile([&] { return w.page() == &w.sheet->burnPage; });
    ASSERT_EQ(w.page(), &w.sheet->completePage);
    EXPECT_TRUE(w.sheet->burnSucceeded) << w.sheet->errorText;
    // Not earlier: wiping it after the failed first burn would have left the second disc without
    // its password.
    EXPECT_TRUE(w.sheet->password.empty()) << "wiped once the wizard has reached its end";

    // The reader's own format code finds the block on the disc and opens it with the password.
    const auto root = ReadImageRoot(image.string(), true);
    ASSERT_TRUE(root);
    const auto entry =
        std::find_if(root->begin(), root->end(), [](const DirectoryRecord& r) { return r.name == "zxpmblk.dat"; });
    ASSERT_NE(entry, root->end());
    std::ifstream in(image, std::ios::binary);
    // The directory gives the file's place in sectors. The cast comes before the multiplication,
    // so that the byte offset is worked out in the wider type.
    in.seekg(static_cast<std::streamoff>(entry->extent) * kSectorSize);
    // Exactly the size the directory states, so the search sees this file's bytes and nothing that
    // lies behind them.
    std::vector<std::uint8_t> raw(entry->size);
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    media::MediaBlock block{};
    ASSERT_EQ(media::FindOpticalMediaBlock(raw, block), media::kMediaOk);
    SecureBuffer key;
    EXPECT_TRUE(media::UnlockMediaBlock(block, "reader42", key));
    // The counter-check: a block that opened with an empty password as well would make the line
    // above prove nothing.
    EXPECT_FALSE(media::UnlockMediaBlock(block, "", key));

    // The sheet goes first, while the master and the callbacks' locals it refers to still exist;
    // then the key-file is logged out and the channel shut.
    w.sheet.reset();
    (void)Zxp_Logout(serial);
    enterprise::CryptCoreShutdown();
}

} // namespace
} // namespace zxp::optical
