// The actions' order and safeguards against a recording desktop and recording libraries; the real
// X server's side is in X11HotKeysTest.
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/hotkeys/tests/HotKeyFakes.h"
#include "platform/named/NamedObjects.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zxp::hotkeys {
namespace {

using platform::desktop::WindowId;

using namespace fakes;

// Each test starts with all nine keys registered and a known clipboard text. The two fakes write
// their steps into one shared log, so a test can compare the order of desktop and library calls in
// a single list. Actions run from the Qt event loop, so a test has to pump events before it looks
// at the result.
class HotKeysTest : public ::testing::Test
{
protected:
    HotKeysTest()
    {
        m_calls.desktop = &m_desktop;
        std::array<std::u16string, kHotKeyCount> texts;
        // Every entry gets a text of its own, text0 to text8, so a reported failure shows which
        // entry it came from.
        for (int i = 0; i < kHotKeyCount; ++i)
            texts[static_cast<std::size_t>(i)] = u"text" + std::u16string(1, char16_t(u'0' + i));
        m_keys = std::make_unique<ClipboardHotKeys>(m_calls, m_desktop, texts, nullptr);
        m_keys->pasteFetchTimeoutMs = 1000;
        m_keys->onActionEnded = [this] { ++m_ended; };
        HotKeySettings settings;
        // Ctrl+Alt with the digits 1 to 9: entry 0 gets 0x0331 and entry 8 gets 0x0339, so no two
        // entries collide.
        for (int i = 0; i < kHotKeyCount; ++i)
            settings.setKey(i, static_cast<std::uint16_t>(0x0300 | ('1' + i)));
        m_keys->LoadHotKeyTable(settings);
        EXPECT_EQ(m_keys->RegisterHotKeys(), win::ERROR_SUCCESS);
        setClipboard(QStringLiteral("what the user copied"));
    }

    // Presses entry's key and waits for its action to end.
    void press(int entry)
    {
        // The count is taken before the key goes in, so only an end that follows this press
        // satisfies the wait. A timeout is not reported here; it shows in the caller's
        // expectations.
        const int ended = m_ended;
        m_log.clear();
        m_keys->OnClipboardHotKey(m_keys->entries()[static_cast<std::size_t>(entry)].atom);
        waitUntil([&] { return m_ended > ended; });
    }

    // Runs the event loop in short slices until the condition holds or the time is up, then tests
    // the condition once more for the result. A condition that is never true makes it a plain wait
    // with events still handled.
    static bool waitUntil(const std::function<bool()>& done, int ms = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    // The log comes first because both fakes are built on it, and m_keys comes after the fakes so
    // that it is destroyed while they still exist.
    std::vector<std::string> m_log;
    FakeDesktop m_desktop{m_log};
    FakeCalls m_calls{m_log};
    std::unique_ptr<ClipboardHotKeys> m_keys;
    int m_ended = 0;
};

using Steps = std::vector<std::string>;

TEST_F(HotKeysTest, EachKeyRunsItsSteps)
{
    struct Case
    {
        int entry;
        Steps steps;
    };
    // Entries 0 and 2 select everything before copying, 3 and 4 copy the present selection, and 6
    // and 8 work on the clipboard with no keystrokes at all. The viewer entries 2 and 8 decrypt
    // with 8 and do not paste, while entry 4 decrypts with 0 and pastes.
    const Case cases[] = {
        {0, {"clear", "ctrl+A", "ctrl+C", "init", "encrypt", "uninit", "ctrl+V", "activate 1"}},
        {2, {"clear", "ctrl+A", "ctrl+C", "init", "decrypt 8", "uninit"}},
        {3, {"clear", "ctrl+C", "init", "encrypt", "uninit", "ctrl+V"}},
        {4, {"clear", "ctrl+C", "init", "decrypt 0", "uninit", "ctrl+V"}},
        {6, {"init", "encrypt", "uninit"}},
        {8, {"init", "decrypt 8", "uninit"}},
    };
    for (const Case& c : cases) {
        press(c.entry);
        EXPECT_EQ(m_log, c.steps) << "entry " << c.entry;
    }
}

TEST_F(HotKeysTest, DecryptedTextIsPastedAndTheClipboardGetsItsOldContentBack)
{
    m_desktop.windowText = QStringLiteral("ARMOURED(secret)");
    press(1);
    EXPECT_EQ(m_desktop.pasted, QStringLiteral("plain text"));
    EXPECT_EQ(clipboardText(), QStringLiteral("what the user copied"));

    // The explicit clipboard key keeps its plain text there: that is what it is for.
    setClipboard(QStringLiteral("ARMOURED(secret)"));
    press(7);
    EXPECT_EQ(clipboardText(), QStringLiteral("plain text"));

    // A viewer key pastes nothing and leaves the clipboard as it found it, not with the copied text.
    press(5);
    EXPECT_EQ(m_log, (Steps{"clear", "ctrl+C", "init", "decrypt 8", "uninit"}));
    EXPECT_EQ(clipboardText(), QStringLiteral("plain text"));
}

TEST_F(HotKeysTest, NothingIsPastedWhenAnotherProgramCameForward)
{
    // The front window changes once the copy is done, so the decryption has its text but the paste
    // must be held back and the old clipboard content restored.
    m_desktop.frontAfterCopy = kOther;
    press(1);
    EXPECT_EQ(std::count(m_log.begin(), m_log.end(), "ctrl+V"), 0);
    EXPECT_TRUE(m_desktop.pasted.isEmpty());
    EXPECT_EQ(clipboardText(), QStringLiteral("what the user copied"));

    // Another window came forward before the copy: its text is not taken at all.
    m_desktop.frontAfterCopy = 0;
    m_desktop.front = kTarget;
    m_log.clear();
    // The handler returns before the action's first step, which leaves room to change the front
    // window in between. The press helper cannot be used here because it would wait for the end.
    m_keys->OnClipboardHotKey(m_keys->entries()[0].atom);
    m_desktop.front = kOther;
    ASSERT_TRUE(waitUntil([&] { return !m_keys->running(); }));
    EXPECT_TRUE(m_log.empty());
    EXPECT_EQ(clipboardText(), QStringLiteral("what the user copied"));
}

TEST_F(HotKeysTest, TheWindowComesBackAfterADialogOfThisProgram)
{
    // Without a dialog entry 4 goes straight from uninit to ctrl+V; with one, the target has to be
    // activated first or the paste would miss it.
    m_calls.openDialog = true;
    press(4);
    EXPECT_EQ(m_log, (Steps{"clear", "ctrl+C", "init", "decrypt 0", "uninit", "activate 1", "ctrl+V"}));
    EXPECT_EQ(m_desktop.pasted, QStringLiteral("plain text"));
}

TEST_F(HotKeysTest, FailuresAreReportedInTheirPlaceAndLeaveNoCopiedText)
{
    // Both result values in this test are non-zero. The one with the highest bit set leads to a
    // report, the one with that bit clear does not.
    m_calls.result = 0xC01C0001;
    press(3);
    EXPECT_EQ(m_log, (Steps{"clear", "ctrl+C", "init", "encrypt", "uninit", "report 12 text3"}));
    EXPECT_EQ(clipboardText(), QStringLiteral("what the user copied"));
    // A viewer key reports before the library session closes.
    press(8);
    EXPECT_EQ(m_log, (Steps{"init", "decrypt 8", "report 12 text8", "uninit"}));
    // A warning ends the action silently.
    m_calls.result = 0x401C0001;
    press(6);
    EXPECT_EQ(m_log, (Steps{"init", "encrypt", "uninit"}));
}

TEST_F(HotKeysTest, KeysThatPasteNothingLeaveTheClipboardAsTheyFoundIt)
{
    struct Case
    {
        int entry;
        std::uint32_t result;
    };
    // The viewer keys, and a decryption that failed: the window's text was only borrowed.
    const Case cases[] = {{2, 0}, {5, 0}, {1, 0xC01C0001}, {4, 0xC01C0001}, {5, 0xC01C0001}};
    for (const Case& c : cases) {
        // Set afresh for each case, so content lost in one round cannot affect the next.
        setClipboard(QStringLiteral("what the user copied"));
        m_calls.result = c.result;
        press(c.entry);
        EXPECT_TRUE(m_desktop.pasted.isEmpty()) << c.entry;
        EXPECT_EQ(clipboardText(), QStringLiteral("what the user copied")) << c.entry << " " << c.result;
    }
}

TEST_F(HotKeysTest, ASecondKeyDuringAnActionIsDropped)
{
    const int atom = m_keys->entries()[6].atom;
    m_keys->OnClipboardHotKey(atom);
    m_keys->OnClipboardHotKey(m_keys->entries()[7].atom);
    ASSERT_TRUE(waitUntil([&] { return m_ended == 1; }));
    // Gives a second action that was queued instead of dropped time to run and be counted.
    waitUntil([] { return false; }, 700);
    EXPECT_EQ(m_ended, 1);
    EXPECT_EQ(m_log, (Steps{"init", "encrypt", "uninit"}));
}

TEST_F(HotKeysTest, RegistrationSkipsTakenKeysAndGivesEverythingBack)
{
    m_keys->UnregisterHotKeys();
    EXPECT_TRUE(m_desktop.grabs.empty());
    m_desktop.taken = {0x0332};
    HotKeySettings settings;
    settings.setKey(0, 0x0331);
    settings.setKey(1, 0x0332);
    m_keys->LoadHotKeyTable(settings);
    // The error tells that some key was refused, but the call does not undo the others: entry 0
    // stays registered and holds the only grab.
    EXPECT_EQ(m_keys->RegisterHotKeys(), platform::desktop::ERROR_HOTKEY_ALREADY_REGISTERED);
    EXPECT_TRUE(m_keys->entries()[0].registered);
    EXPECT_FALSE(m_keys->entries()[1].registered);
    // Entries without a key hold an atom all the same, and a taken key never fires.
    EXPECT_NE(m_keys->entries()[5].atom, 0);
    m_keys->OnClipboardHotKey(m_keys->entries()[1].atom);
    EXPECT_FALSE(m_keys->running());
    EXPECT_EQ(m_desktop.grabs.size(), 1u);
    m_keys->UnregisterHotKeys();
    EXPECT_TRUE(m_desktop.grabs.empty());
    EXPECT_EQ(m_keys->entries()[0].atom, 0);
}

TEST_F(HotKeysTest, AnActionRunAtOnceUsesItsOwnOwnerAndTextAndWaitsForNoOther)
{
    auto* owner = reinterpret_cast<WindowHandle>(std::uintptr_t{0x1234});
    // A failing result is needed because the owner and the text are visible only through the
    // report.
    m_calls.result = 0xC0000005;
    int ended = m_ended;
    ASSERT_TRUE(m_keys->RunAction(3, kTarget, owner, u"button text"));
    // A second action, by key or by button, is refused while this one runs.
    EXPECT_FALSE(m_keys->RunAction(6, kTarget, owner, u"other"));
    m_keys->OnClipboardHotKey(m_keys->entries()[7].atom);
    waitUntil([&] { return m_ended > ended; });
    EXPECT_EQ(m_log, (Steps{"clear", "ctrl+C", "init", "encrypt", "uninit", "report 12 button text"}));
    EXPECT_EQ(m_calls.reportOwner, owner);
    EXPECT_EQ(clipboardText(), QStringLiteral("what the user copied")) << "the copied text went";

    // A key pressed afterwards reports with the key's own text and owner again.
    m_log.clear();
    // The failing result is still set, so this press reports too and shows that the owner and text
    // given to RunAction lasted for that one action.
    press(6);
    EXPECT_EQ(m_log.back(), "report 12 text6");
    EXPECT_EQ(m_calls.reportOwner, nullptr);
    EXPECT_FALSE(m_keys->RunAction(kHotKeyCount, kTarget, owner, u"no such entry"));
}

// The references to ZXP_TEST_ATOM go 1, 2, 1, 2, 1, 0 through the calls below. Atoms made from
// names start at 0xC000, as on Windows.
TEST(HotKeyAtomsTest, AtomsAreCountedAndNamesShareOne)
{
    const int first = addAtom(u"ZXP_TEST_ATOM");
    EXPECT_GE(first, 0xC000);
    EXPECT_EQ(addAtom(u"ZXP_TEST_ATOM"), first);
    EXPECT_NE(addAtom(u"ZXP_TEST_OTHER"), first);
    deleteAtom(first);
    EXPECT_EQ(addAtom(u"ZXP_TEST_ATOM"), first); // one reference was still held
    deleteAtom(first);
    deleteAtom(first);
}

TEST(TextToolMutexTest, TheToolCountsAsRunningWhileItsMutexIsHeld)
{
    EXPECT_FALSE(IsTextToolRunning());
    // FALSE creates the mutex without acquiring it, so the check depends on the named object
    // existing and not on anyone owning it.
    const win::HANDLE held = win::CreateMutexW(nullptr, FALSE, kTextToolMutex);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(IsTextToolRunning());
    win::CloseHandle(held);
    // This also shows that the check above kept no handle of its own, since an open handle would
    // keep the name alive.
    EXPECT_FALSE(IsTextToolRunning());
}

} // namespace
} // namespace zxp::hotkeys
