// The hot keys on a real X server with real peers: xdotool presses keys and moves the focus, xclip
// owns and reads the clipboard, and a small Qt text window of the test's own is the target. The
// test runs itself again under xvfb-run (once without a window manager, where the input focus
// names the window in front, and once under openbox, where the window manager does), bounded in
// time. The libraries' clipboard calls are stood in for by an armour of the test's own, so the
// run needs no key-file; the real calls are the message-and-file library's tests' business.
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/hotkeys/tests/X11Peers.h"
#include "platform/desktop/Desktop.h"
#include "platform/desktop/VirtualKeys.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace zxp::hotkeys {
namespace {

using platform::desktop::X11Desktop;
namespace pd = platform::desktop;
using namespace x11peers;

void underX()
{
    std::unique_ptr<QProcess> wm;
    if (qEnvironmentVariableIsSet("ZXP_X11_WM")) {
        wm = std::make_unique<QProcess>();
        wm->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        ASSERT_TRUE(wm->waitForStarted(5000));
    }
    X11HotKeys x;
    ASSERT_NE(x.desktop(), nullptr);
    std::vector<int> pressed;
    x.desktop()->onHotKey = [&](int id) { pressed.push_back(id); };

    // The key table against the keysyms xdotool types; Caps Lock does not matter.
    struct Key
    {
        std::uint32_t vk;
        std::uint32_t modifiers;
        const char* typed;
    };
    const Key keys[] = {
        {'E', pd::kModControl | pd::kModAlt, "ctrl+alt+e"},
        {'7', pd::kModControl, "ctrl+7"},
        {0x74, pd::kModShift, "shift+F5"},
        {0x87, pd::kModAlt, "alt+F24"},
        {0x6B, pd::kModControl, "ctrl+KP_Add"},
        {0xDB, pd::kModAlt, "alt+bracketleft"},
        {0x2E, pd::kModControl | pd::kModShift, "ctrl+shift+Delete"},
        {0xBF, pd::kModControl, "ctrl+slash"},
        {0x24, pd::kModAlt, "alt+Home"},
    };
    int id = 1;
    for (const Key& k : keys) {
        const win::LSTATUS status = x.desktop()->registerHotKey(id, k.modifiers, k.vk);
        // F24 may be missing from a keymap; every other key must be there.
        if (k.vk == 0x87 && status == win::ERROR_INVALID_PARAMETER) {
            ++id;
            continue;
        }
        ASSERT_EQ(status, win::ERROR_SUCCESS) << k.typed;
        pressed.clear();
        X11HotKeys::key(QString::fromLatin1(k.typed));
        EXPECT_TRUE(waitUntil([&] { return !pressed.empty(); }, 5000)) << k.typed;
        EXPECT_EQ(pressed, std::vector<int>{id}) << k.typed;
        ++id;
    }
    pressed.clear();
    X11HotKeys::key(QStringLiteral("Caps_Lock"));
    X11HotKeys::key(QStringLiteral("ctrl+alt+e"));
    X11HotKeys::key(QStringLiteral("Caps_Lock"));
    EXPECT_TRUE(waitUntil([&] { return pressed == std::vector<int>{1}; }, 5000));
    // The same combination twice, and an unknown key.
    EXPECT_EQ(x.desktop()->registerHotKey(50, pd::kModControl | pd::kModAlt, 'E'), pd::ERROR_HOTKEY_ALREADY_REGISTERED);
    EXPECT_EQ(x.desktop()->registerHotKey(51, pd::kModControl, 0xFF), win::ERROR_INVALID_PARAMETER);
    for (int i = 1; i < id; ++i)
        (void)x.desktop()->unregisterHotKey(i);
    EXPECT_EQ(x.desktop()->unregisterHotKey(1), pd::ERROR_HOTKEY_NOT_REGISTERED);

    // A combination another client holds is refused, and the others still work.
    xcb_connection_t* rival = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(rival), 0);
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(rival);
    xcb_keycode_t* t = xcb_key_symbols_get_keycode(symbols, 't');
    ASSERT_NE(t, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(rival)).data->root;
    ASSERT_EQ(xcb_request_check(rival, xcb_grab_key_checked(rival, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, t[0],
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
              nullptr);
    std::free(t);
    xcb_key_symbols_free(symbols);
    EXPECT_EQ(x.desktop()->registerHotKey(60, pd::kModControl | pd::kModAlt, 'T'), pd::ERROR_HOTKEY_ALREADY_REGISTERED);
    xcb_disconnect(rival);

    // The actions on a real window.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ArmourCalls calls;
    std::array<std::u16string, kHotKeyCount> texts;
    ClipboardHotKeys hotKeys(calls, *x.desktop(), texts, nullptr);
    int ended = 0;
    hotKeys.onActionEnded = [&] { ++ended; };
    HotKeySettings settings;
    settings.setKey(0, 0x0345); // Ctrl+Alt+E: encrypt the window
    settings.setKey(1, 0x0344); // Ctrl+Alt+D: decrypt the window
    settings.setEnabled(true);
    hotKeys.LoadHotKeyTable(settings);
    ASSERT_EQ(hotKeys.RegisterHotKeys(), win::ERROR_SUCCESS);
    x.desktop()->onHotKey = [&](int key) { hotKeys.OnClipboardHotKey(key); };
    const auto press = [&](const QString& typed, const std::function<void()>& meanwhile = {}) {
        const int before = ended;
        X11HotKeys::key(typed);
        if (meanwhile)
            meanwhile();
        return waitUntil([&] { return ended > before; }, 15000);
    };

    TextWindow note(dir.path(), QStringLiteral("note"), QStringLiteral("my secret note"));
    ASSERT_NE(note.id(), 0u);
    ASSERT_TRUE(x.focus(note));
    X11HotKeys::setClipboard(QStringLiteral("user clip"));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+e")));
    ASSERT_TRUE(waitUntil([&] { return note.text().startsWith(kBegin); })) << note.text().toStdString();

    // Decrypt and paste: the text is back and the clipboard holds what it held before the key.
    X11HotKeys::setClipboard(QStringLiteral("user clip"));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+d")));
    EXPECT_TRUE(waitUntil([&] { return note.text() == QStringLiteral("my secret note"); }))
        << note.text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard() == QStringLiteral("user clip"); }))
        << X11HotKeys::clipboard().toStdString();

    // Another program's window comes forward while the text is decrypted: nothing is pasted anywhere.
    TextWindow other(dir.path(), QStringLiteral("other"), QStringLiteral("other window"));
    ASSERT_NE(other.id(), 0u);
    ASSERT_TRUE(x.focus(note));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+e")));
    ASSERT_TRUE(waitUntil([&] { return note.text().startsWith(kBegin); }));
    X11HotKeys::setClipboard(QStringLiteral("user clip"));
    calls.duringDecrypt = [&] { x.focus(other); };
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+d")));
    calls.duringDecrypt = nullptr;
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(other.text(), QStringLiteral("other window"));
    EXPECT_TRUE(note.text().startsWith(kBegin));
    EXPECT_EQ(X11HotKeys::clipboard(), QStringLiteral("user clip"));

    // The focus moves during the wait after the key: nothing is copied from the new window either.
    ASSERT_TRUE(x.focus(note));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+d"), [&] { x.focus(other); }));
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(other.text(), QStringLiteral("other window"));
    EXPECT_TRUE(note.text().startsWith(kBegin));
    EXPECT_EQ(X11HotKeys::clipboard(), QStringLiteral("user clip"));
    EXPECT_EQ(calls.reports, 0);
}

void runUnderXvfb(bool withWindowManager)
{
    x11peers::runUnderXvfb("X11HotKeysTest.ActOnARealWindow", withWindowManager);
}

TEST(X11HotKeysTest, ActOnARealWindow)
{
    if (!qEnvironmentVariableIsSet("ZXP_UNDER_XVFB")) {
        runUnderXvfb(false);
        return;
    }
    std::printf("x server up\n");
    std::fflush(stdout);
    underX();
}

TEST(X11HotKeysTest, ActOnARealWindowUnderAWindowManager)
{
    if (qEnvironmentVariableIsSet("ZXP_UNDER_XVFB"))
        GTEST_SKIP() << "runs only outside the X server";
    runUnderXvfb(true);
}

} // namespace
} // namespace zxp::hotkeys
