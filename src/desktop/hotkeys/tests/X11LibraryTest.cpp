// The hot keys' real library calls end to end on an X server: a logged-in key-file with its token
// agent, the message-and-file library encrypting and decrypting through the clipboard, the front
// end's picker, password prompt and message viewer answered as a user answers them, and a text
// window of the test's own as the target. A wrong viewer or paste flag shows here: the viewer key
// must show the text without touching the window, the decrypt key must put it back into the window.
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/hotkeys/tests/LibraryAnswers.h"
#include "desktop/hotkeys/tests/X11Peers.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/desktop/Desktop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

namespace zxp::hotkeys {
namespace {

using namespace x11peers;

constexpr std::u16string_view kKeyFilePassword = u"hot key library test";

void underX()
{
    zxpapi::testing::TestAgent agent;
    const std::uint32_t serial = loggedInKeyFile(agent, kKeyFilePassword);
    ASSERT_NE(serial, 0u);

    X11HotKeys x;
    ASSERT_NE(x.desktop(), nullptr);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::array<std::u16string, kHotKeyCount> texts;
    ClipboardHotKeys hotKeys(libraryHotKeyCalls(), *x.desktop(), texts, nullptr);
    int ended = 0;
    hotKeys.onActionEnded = [&] { ++ended; };
    HotKeySettings settings;
    settings.setKey(0, 0x0345); // Ctrl+Alt+E: encrypt the window
    settings.setKey(1, 0x0344); // Ctrl+Alt+D: decrypt the window
    settings.setKey(2, 0x0356); // Ctrl+Alt+V: show the window's message in the viewer
    settings.setEnabled(true);
    hotKeys.LoadHotKeyTable(settings);
    ASSERT_EQ(hotKeys.RegisterHotKeys(), win::ERROR_SUCCESS);
    x.desktop()->onHotKey = [&](int key) { hotKeys.OnClipboardHotKey(key); };
    const auto press = [&](const QString& typed) {
        const int before = ended;
        X11HotKeys::key(typed);
        return waitUntil([&] { return ended > before; }, 30000);
    };

    const QString plain = QStringLiteral("my secret note");
    TextWindow note(dir.path(), QStringLiteral("note"), plain);
    ASSERT_NE(note.id(), 0u);
    ASSERT_TRUE(x.focus(note));
    Answers answers;

    // Encrypt: the picker asks how; the window then holds a message of the library's own.
    X11HotKeys::setClipboard(QStringLiteral("user clip"));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+e")));
    ASSERT_TRUE(waitUntil([&] { return note.text() != plain && !note.text().isEmpty(); })) << note.text().toStdString();
    const QString message = note.text();
    EXPECT_FALSE(message.contains(plain));
    std::uint32_t keyId = 0;
    const std::u16string message16 = message.toStdU16String();
    EXPECT_EQ(ZXPMAF_GetMsgInfoW(message16.c_str(), -1, &keyId, nullptr, nullptr, 0, nullptr), 0u)
        << "the window holds a message: " << message.toStdString();
    EXPECT_EQ(answers.seen, std::vector<std::string>{"picker"});

    // The viewer key: the text shows in the viewer, the window keeps its message, the clipboard
    // gets back what it held.
    answers.seen.clear();
    ASSERT_TRUE(x.focus(note));
    X11HotKeys::setClipboard(QStringLiteral("user clip"));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+v")));
    EXPECT_EQ(answers.viewerText, plain);
    EXPECT_FALSE(answers.seen.empty());
    EXPECT_EQ(answers.seen.back(), "viewer");
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(note.text(), message) << "the viewer key leaves the window alone";
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard() == QStringLiteral("user clip"); }))
        << X11HotKeys::clipboard().toStdString();

    // The decrypt key: the text is back in the window, no viewer, and the plain text leaves the
    // clipboard once pasted.
    answers.seen.clear();
    answers.viewerText.clear();
    ASSERT_TRUE(x.focus(note));
    X11HotKeys::setClipboard(QStringLiteral("user clip"));
    ASSERT_TRUE(press(QStringLiteral("ctrl+alt+d")));
    EXPECT_TRUE(waitUntil([&] { return note.text() == plain; })) << note.text().toStdString();
    EXPECT_TRUE(answers.viewerText.isEmpty());
    for (const std::string& s : answers.seen)
        EXPECT_NE(s, "viewer");
    EXPECT_TRUE(waitUntil([&] { return X11HotKeys::clipboard() == QStringLiteral("user clip"); }))
        << X11HotKeys::clipboard().toStdString();

    hotKeys.UnregisterHotKeys();
    x.desktop()->onHotKey = nullptr;
    (void)Zxp_Logout(serial);
}

// The text tool as a user starts it in a session without the tray: closed from the window
// manager, the program ends (nothing else could bring its window back).
void textToolEndsWhenClosed()
{
    auto wm = std::make_unique<QProcess>();
    wm->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    ASSERT_TRUE(wm->waitForStarted(5000));
    zxpapi::testing::TestAgent agent;
    const std::uint32_t serial = loggedInKeyFile(agent, kKeyFilePassword);
    ASSERT_NE(serial, 0u);

    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(ZXP_TEXT_TOOL), {});
    ASSERT_TRUE(tool.waitForStarted(5000));
    QString window;
    ASSERT_TRUE(waitUntil(
        [&] {
            window = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"),
                                                     QStringLiteral("Zentrox\\+ Text Encryption")})
                         .trimmed();
            return !window.isEmpty() || tool.state() == QProcess::NotRunning;
        },
        20000))
        << tool.readAll().toStdString();
    ASSERT_FALSE(window.isEmpty()) << "the tool's window; output: " << tool.readAll().toStdString();
    window = window.section(QLatin1Char('\n'), 0, 0);
    run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    X11HotKeys::key(QStringLiteral("alt+F4"));
    const bool ended = waitUntil([&] { return tool.state() == QProcess::NotRunning; }, 15000);
    EXPECT_TRUE(ended) << "the tool kept running after its window closed; output: " << tool.readAll().toStdString();
    if (!ended) {
        tool.kill();
        tool.waitForFinished(5000);
    } else {
        EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(tool.exitCode(), 0) << tool.readAll().toStdString();
    }
    (void)Zxp_Logout(serial);
    wm->terminate();
    wm->waitForFinished(5000);
}

TEST(X11HotKeyLibraryTest, TheTextToolWithoutATrayEndsWhenItsWindowCloses)
{
    if (!zxp::testing::underXServer()) {
        zxp::testing::XServerRunOptions options;
        options.tools = {"xdotool", "xclip", "openbox"};
        zxp::testing::runCaseUnderXServer("X11HotKeyLibraryTest.TheTextToolWithoutATrayEndsWhenItsWindowCloses",
                                          options);
        return;
    }
    zxp::testing::sayXServerUp();
    textToolEndsWhenClosed();
}

TEST(X11HotKeyLibraryTest, EncryptViewAndDecryptAWindowThroughTheLibraries)
{
    if (!zxp::testing::underXServer()) {
        x11peers::runUnderXvfb("X11HotKeyLibraryTest.EncryptViewAndDecryptAWindowThroughTheLibraries", false);
        return;
    }
    zxp::testing::sayXServerUp();
    underX();
}

} // namespace
} // namespace zxp::hotkeys
