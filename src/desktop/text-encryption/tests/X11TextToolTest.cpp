// The tool on a real X server with real peers (see X11Peers.h): its hot keys and buttons turn a
// real window's text into a message and back, a decrypt leaves the clipboard as it was, the viewer
// changes neither the window nor the clipboard, the clipboard keys need no window, and a key that
// another client grabbed first is reported once while the others work. Once without a window
// manager (the input focus names the window in front) and once under openbox.
#include "desktop/hotkeys/HotKeyRules.h"
#include "desktop/hotkeys/tests/X11Peers.h"
#include "desktop/text-encryption/TextToolDialog.h"
#include "desktop/text-encryption/tests/FakeTxtEncCalls.h"
#include "platform/desktop/Desktop.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace zxp::txtenc {
namespace {

using namespace hotkeys::x11peers;

// Ctrl+Alt+T taken by another client before the tool starts.
xcb_connection_t* grabCtrlAltT()
{
    xcb_connection_t* rival = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(rival) != 0)
        return nullptr;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(rival);
    xcb_keycode_t* t = xcb_key_symbols_get_keycode(symbols, 't');
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(rival)).data->root;
    xcb_generic_error_t* error =
        xcb_request_check(rival, xcb_grab_key_checked(rival, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, t[0],
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(t);
    xcb_key_symbols_free(symbols);
    if (error != nullptr) {
        std::free(error);
        xcb_disconnect(rival);
        return nullptr;
    }
    return rival;
}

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
    xcb_connection_t* rival = grabCtrlAltT();
    ASSERT_NE(rival, nullptr);

    hotkeys::HotKeySettings settings;
    settings.setKey(0, 0x0345); // Ctrl+Alt+E: encrypt the window
    settings.setKey(1, 0x0344); // Ctrl+Alt+D: decrypt the window
    settings.setKey(2, 0x0356); // Ctrl+Alt+V: the window to the viewer
    settings.setKey(3, 0x0354); // Ctrl+Alt+T: held by the rival
    settings.setKey(6, 0x0343); // Ctrl+Alt+C: encrypt the clipboard
    settings.setEnabled(true);
    ASSERT_TRUE(hotkeys::WriteHotKeySettings(settings));

    ArmourCalls armour;
    fakes::FakeTxtEncCalls calls;
    ui::ScriptedPrompts prompts;
    ToolOptions options;
    options.calls = &calls;
    options.hotKeyCalls = &armour;
    options.desktop = x.desktop();
    TextToolDialog dialog(options);
    int ended = 0;
    dialog.onActionEnded = [&] { ++ended; };
    ASSERT_TRUE(dialog.Create());
    ASSERT_EQ(calls.reports.size(), 1u);
    EXPECT_EQ(calls.reports[0].status, platform::desktop::ERROR_HOTKEY_ALREADY_REGISTERED);
    EXPECT_EQ(calls.reports[0].text, u"attempting to register one or more hotkeys");
    xcb_disconnect(rival);

    const auto press = [&](const QString& typed) {
        const int before = ended;
        X11HotKeys::key(typed);
        return waitUntil([&] { return ended > before; }, 15000);
    };
    const auto click = [&](int page, int id) {
        const int before = ended;
        ui::testing::clickControl(dialog.page(page), id);
        return waitUntil([&] { return ended > before; }, 15000);
    };

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TextWindow note(dir.path(), QStringLiteral("note"), QStringLiteral("my secret note"));
    ASSERT_NE(note.id(), 0u);

    // By hot key: encrypt, look in the viewer, decrypt.
    ASSERT_TRUE(x.focus(note));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+e")));
    ASSERT_TRUE(waitUntil([&] { return note.text().startsWith(kBegin); })) << note.text().toStdString();
    const QString message = note.text();
    X11HotKeys::setClipboard(QStringLiteral("user clip"));
    ASSERT_TRUE(x.focus(note));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+v")));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(note.text(), message);
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard() == QStringLiteral("user clip"); }))
        << X11HotKeys::clipboard().toStdString();
    ASSERT_TRUE(x.focus(note));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+d")));
    EXPECT_TRUE(waitUntil([&] { return note.text() == QStringLiteral("my secret note"); }))
        << note.text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard() == QStringLiteral("user clip"); }))
        << X11HotKeys::clipboard().toStdString();

    // By button, on the window that was in front before the tool.
    ASSERT_TRUE(x.focus(note));
    ASSERT_TRUE(waitUntil([&] {
        dialog.fireTimer(kPollTimer);
        return dialog.previousWindow() == note.id();
    }));
    ASSERT_TRUE(click(0, 1001));
    ASSERT_TRUE(waitUntil([&] { return note.text().startsWith(kBegin); })) << note.text().toStdString();
    X11HotKeys::setClipboard(QStringLiteral("user clip"));
    ASSERT_TRUE(click(0, 1002));
    EXPECT_TRUE(waitUntil([&] { return note.text() == QStringLiteral("my secret note"); }))
        << note.text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard() == QStringLiteral("user clip"); }))
        << X11HotKeys::clipboard().toStdString();

    // The clipboard key works with the focus anywhere.
    X11HotKeys::setClipboard(QStringLiteral("clip only"));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+c")));
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard().startsWith(kBegin); }))
        << X11HotKeys::clipboard().toStdString();
    EXPECT_EQ(note.text(), QStringLiteral("my secret note"));
    EXPECT_EQ(armour.reports, 0);
    EXPECT_TRUE(prompts.shown().empty());
    dialog.DestroyWindow();
}

TEST(X11TextToolTest, ActOnARealWindow)
{
    if (!qEnvironmentVariableIsSet("ZXP_UNDER_XVFB")) {
        runUnderXvfb("X11TextToolTest.ActOnARealWindow", false);
        return;
    }
    std::printf("x server up\n");
    std::fflush(stdout);
    underX();
}

TEST(X11TextToolTest, ActOnARealWindowUnderAWindowManager)
{
    if (qEnvironmentVariableIsSet("ZXP_UNDER_XVFB"))
        GTEST_SKIP() << "runs only outside the X server";
    runUnderXvfb("X11TextToolTest.ActOnARealWindow", true);
}

} // namespace
} // namespace zxp::txtenc
