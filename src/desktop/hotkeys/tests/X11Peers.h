#pragma once
// Real peers for tests on an X server: xdotool presses keys and moves the focus, xclip owns and
// reads the clipboard, a small Qt text window (zxphotkeys_text_target, built beside the tests) is
// the target, and the test binary runs one of its own cases again under xvfb-run, bounded in time.
// The libraries' clipboard calls are stood in for by an armour anyone can read, so a run needs no
// key-file.
#include "desktop/hotkeys/HotKeys.h"
#include "platform/desktop/Desktop.h"
#include "testing/XServerRun.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace zxp::hotkeys::x11peers {

using platform::desktop::X11Desktop;
namespace pd = platform::desktop;

inline const QString kBegin = QStringLiteral("-----BEGIN TEST MESSAGE-----\n");
inline const QString kEnd = QStringLiteral("\n-----END TEST MESSAGE-----");

inline bool waitUntil(const std::function<bool()>& done, int ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

inline QString run(const QString& program, const QStringList& args, const QByteArray& input = {})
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

// Runs this test binary's X11 case under xvfb-run; skips naming what the machine lacks.
inline void runUnderXvfb(const char* testName, bool withWindowManager)
{
    zxp::testing::XServerRunOptions options;
    options.tools = {"xdotool", "xclip"};
    if (withWindowManager) {
        options.tools.push_back("openbox");
        options.environment = "ZXP_X11_WM=openbox";
    }
    zxp::testing::runCaseUnderXServer(testName, options);
}

} // namespace zxp::hotkeys::x11peers
