#pragma once
// A recording desktop and recording libraries for tests of the actions' order: the desktop types
// the window's text onto the real (offscreen) clipboard on Ctrl+C and takes the paste on Ctrl+V;
// the libraries wrap and unwrap the clipboard's text in a visible armour.
#include "desktop/hotkeys/HotKeys.h"

#include <QClipboard>
#include <QGuiApplication>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zxp::hotkeys::fakes {

using platform::desktop::WindowId;

inline constexpr WindowId kTarget = 0x400001;
inline constexpr WindowId kOther = 0x600001;
inline constexpr WindowId kOwnDialog = 0x800001;

inline QString clipboardText()
{
    return QGuiApplication::clipboard()->text();
}

inline void setClipboard(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
}

struct FakeDesktop : platform::desktop::DesktopAutomation
{
    std::vector<std::string>& log;
    std::map<int, std::uint32_t> grabs;
    std::set<std::uint32_t> taken; // combinations another program holds
    WindowId front = kTarget;
    // The window that comes forward when the copy key is typed (a focus change during the action).
    WindowId frontAfterCopy = 0;
    std::uint64_t requests = 0;
    QString windowText = QStringLiteral("window text");
    QString pasted;

    explicit FakeDesktop(std::vector<std::string>& l) : log(l) {}

    win::LSTATUS registerHotKey(int id, std::uint32_t modifiers, std::uint32_t vk) override
    {
        const std::uint32_t combination = modifiers << 8 | vk;
        if (taken.count(combination) != 0)
            return platform::desktop::ERROR_HOTKEY_ALREADY_REGISTERED;
        grabs[id] = combination;
        return win::ERROR_SUCCESS;
    }
    win::LSTATUS unregisterHotKey(int id) override
    {
        return grabs.erase(id) != 0 ? win::ERROR_SUCCESS : platform::desktop::ERROR_HOTKEY_NOT_REGISTERED;
    }
    WindowId activeWindow() override { return front; }
    bool activate(WindowId window) override
    {
        log.push_back("activate " + std::to_string(window == kTarget));
        if (front == kOwnDialog || front == 0)
            front = window;
        return true;
    }
    bool sendCtrlKey(std::uint32_t vk) override
    {
        log.push_back(std::string("ctrl+") + static_cast<char>(vk));
        if (vk == 'C') {
            setClipboard(windowText);
            if (frontAfterCopy != 0)
                front = frontAfterCopy;
        }
        if (vk == 'V') {
            // The target fetches the paste: the list of formats first, then the text.
            pasted = clipboardText();
            requests += 2;
        }
        return true;
    }
    bool ownWindow(WindowId window) override { return window == kOwnDialog; }
    std::uint64_t clipboardRequests() const override { return requests; }
};

struct FakeCalls : HotKeyCalls
{
    std::vector<std::string>& log;
    std::uint32_t result = 0;
    bool openDialog = false; // the call shows a dialog of this program, which takes the focus
    FakeDesktop* desktop = nullptr;

    explicit FakeCalls(std::vector<std::string>& l) : log(l) {}

    std::uint32_t initialise() override
    {
        log.push_back("init");
        return 0;
    }
    void uninitialise() override { log.push_back("uninit"); }
    std::uint32_t lastError() override { return 0x7000123; }
    std::uint32_t clipboardEncrypt(WindowHandle) override
    {
        log.push_back("encrypt");
        if (result == 0)
            setClipboard(QStringLiteral("ARMOURED(") + clipboardText() + QStringLiteral(")"));
        return result;
    }
    std::uint32_t clipboardDecrypt(WindowHandle, std::uint32_t flags) override
    {
        log.push_back("decrypt " + std::to_string(flags));
        if (openDialog)
            desktop->front = kOwnDialog;
        if (result == 0 && flags == 0)
            setClipboard(QStringLiteral("plain text"));
        return result;
    }
    std::uint32_t clipboardClear() override
    {
        log.push_back("clear");
        QGuiApplication::clipboard()->clear();
        return 0;
    }
    WindowHandle reportOwner = nullptr;

    void report(WindowHandle owner, std::uint32_t status, std::uint32_t extended, const std::u16string& text) override
    {
        (void)extended;
        reportOwner = owner;
        log.push_back("report " + std::to_string(status >> 28) + " " + std::string(text.begin(), text.end()));
    }
};

} // namespace zxp::hotkeys::fakes
