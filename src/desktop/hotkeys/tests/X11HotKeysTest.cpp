// The hot keys on a real X server with real peers: xdotool presses keys and moves the focus, xclip
// owns and reads the clipboard, and a small Qt text window of the test's own is the target. The
// test runs itself again under xvfb-run (once without a window manager, where the input focus
// names the window in front, and once under openbox, where the window manager does), bounded in
// time. The libraries' clipboard calls are stood in for by an armour of the test's own, so the
// run needs no key-file; the real calls are the message-and-file library's tests' business.
#include "desktop/hotkeys/HotKeys.h"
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

const QString kBegin = QStringLiteral("-----BEGIN TEST MESSAGE-----\n");
const QString kEnd = QStringLiteral("\n-----END TEST MESSAGE-----");

bool waitUntil(const std::function<bool()>& done, int ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

QString run(const QString& program, const QStringList& args, const QByteArray& input = {})
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(5000))
        return QStringLiteral("<not started>");
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    // xclip -i stays behind to serve the selection; its output channels are not waited for.
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Stands in for the message-and-file library: an armour anyone can read, on the real clipboard.
struct ArmourCalls : HotKeyCalls
{
    std::function<void()> duringDecrypt;
    int reports = 0;

    std::uint32_t initialise() override { return 0; }
    void uninitialise() override {}
    std::uint32_t lastError() override { return 0; }
    std::uint32_t clipboardEncrypt(WindowHandle) override
    {
        const QString text = QGuiApplication::clipboard()->text();
        if (text.isEmpty())
            return 0xC0000001;
        QGuiApplication::clipboard()->setText(kBegin + QString::fromLatin1(text.toUtf8().toBase64()) + kEnd);
        return 0;
    }
    std::uint32_t clipboardDecrypt(WindowHandle, std::uint32_t flags) override
    {
        const QString text = QGuiApplication::clipboard()->text();
        if (!text.startsWith(kBegin) || !text.endsWith(kEnd))
            return 0xC0000002;
        if (duringDecrypt)
            duringDecrypt();
        if (flags == 0) {
            const QString body = text.mid(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
            QGuiApplication::clipboard()->setText(QString::fromUtf8(QByteArray::fromBase64(body.toLatin1())));
        }
        return 0;
    }
    std::uint32_t clipboardClear() override
    {
        QGuiApplication::clipboard()->clear();
        return 0;
    }
    void report(WindowHandle, std::uint32_t, std::uint32_t, const std::u16string&) override { ++reports; }
};

class TextWindow
{
public:
    TextWindow(const QString& dir, const QString& name, const QString& text) : m_file(dir + QLatin1Char('/') + name)
    {
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/zxphotkeys_text_target"),
                        {text, m_file, name});
    }
    ~TextWindow()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    pd::WindowId id()
    {
        if (m_id == 0) {
            waitUntil([&] { return QFile::exists(m_file + QStringLiteral(".id")); });
            QFile file(m_file + QStringLiteral(".id"));
            if (file.open(QIODevice::ReadOnly))
                m_id = static_cast<pd::WindowId>(file.readAll().toULongLong());
        }
        return m_id;
    }
    QString text() const
    {
        QFile file(m_file);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QString m_file;
    QProcess m_process;
    pd::WindowId m_id = 0;
};

class X11HotKeys
{
public:
    X11HotKeys() : m_desktop(X11Desktop::instance()), m_managed(qEnvironmentVariableIsSet("ZXP_X11_WM")) {}

    X11Desktop* desktop() { return m_desktop; }

    bool focus(TextWindow& window)
    {
        const QString id = QString::number(window.id());
        run(QStringLiteral("xdotool"), {m_managed ? QStringLiteral("windowactivate") : QStringLiteral("windowfocus"),
                                        QStringLiteral("--sync"), id});
        return waitUntil([&] { return m_desktop->activeWindow() == window.id(); });
    }

    static void key(const QString& name) { run(QStringLiteral("xdotool"), {QStringLiteral("key"), name}); }

    static void setClipboard(const QString& text)
    {
        run(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-i")},
            text.toUtf8());
        waitUntil([&] { return clipboard() == text; });
    }

    static QString clipboard()
    {
        return run(QStringLiteral("xclip"),
                   {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
    }

private:
    X11Desktop* m_desktop;
    bool m_managed;
};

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

// Runs this test binary's X11 case under xvfb-run; skips naming what the machine lacks.
void runUnderXvfb(bool withWindowManager)
{
    for (const char* tool : {"xvfb-run", "xdotool", "xclip"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    }
    if (withWindowManager && QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
        GTEST_SKIP() << "openbox is not installed";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string("ZXP_UNDER_XVFB=1 ZXP_TEST_QPA=xcb ") +
                                (withWindowManager ? "ZXP_X11_WM=openbox " : "") +
                                "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0:strict_string_checks=0\" "
                                "timeout -k 5 100 xvfb-run -a -s '-nolisten tcp' '" +
                                self + "' --gtest_filter=X11HotKeysTest.ActOnARealWindow 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    const int status = ::pclose(pipe);
    if (output.find("x server up") == std::string::npos)
        GTEST_SKIP() << "xvfb-run could not start an X server here:\n" << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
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
