#pragma once
// The nine clipboard hot keys shared by the tray and the text encryption tool: the table of keys,
// their registration with the desktop, and the action a key runs (copy the window's text or the
// selection, encrypt or decrypt it through the clipboard, paste the result back).
//
// Two safeguards the plain sequence lacks: decrypted text is never left on the clipboard after a
// paste-back (the clipboard gets back what it held before the key was pressed, once the target
// has fetched the paste), and nothing is pasted when another program's window came to the front
// while the action ran.
#include "desktop/hotkeys/HotKeySettings.h"
#include "platform/desktop/Desktop.h"
#include "ui/WindowHandle.h"

#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QMimeData;

namespace zxp::hotkeys {

// The calls an action makes on the token and message-and-file libraries.
class HotKeyCalls
{
public:
    virtual ~HotKeyCalls() = default;
    virtual std::uint32_t initialise() = 0;
    virtual void uninitialise() = 0;
    virtual std::uint32_t lastError() = 0;
    virtual std::uint32_t clipboardEncrypt(WindowHandle owner) = 0;
    virtual std::uint32_t clipboardDecrypt(WindowHandle owner, std::uint32_t flags) = 0;
    virtual std::uint32_t clipboardClear() = 0;
    virtual void report(WindowHandle owner, std::uint32_t status, std::uint32_t extended,
                        const std::u16string& text) = 0;
};
// Bound to the libraries' exports.
HotKeyCalls& libraryHotKeyCalls();

inline constexpr std::uint32_t kShowInViewer = 8;

struct HotKeyEntry
{
    std::uint16_t key = 0;
    bool registered = false;
    int atom = 0;
    const char16_t* name = u"";
};

// The entries' names, which are also what the desktop knows them by.
extern const std::array<const char16_t*, kHotKeyCount> kHotKeyNames;

// A process table of names to ids from 0xC000, counted as often as added.
int addAtom(const std::u16string& name);
void deleteAtom(int atom);

// The text encryption tool runs (it holds its single-instance mutex).
inline constexpr char16_t kTextToolMutex[] = u"Local\\{A3AB2564-F48F-45be-BB89-1365FD6462F0}";
bool IsTextToolRunning();

class ClipboardHotKeys
{
public:
    // `errorTexts` are the nine entries' report texts; `owner` is the program's own window.
    ClipboardHotKeys(HotKeyCalls& calls, platform::desktop::DesktopAutomation& desktop,
                     std::array<std::u16string, kHotKeyCount> errorTexts, WindowHandle owner);
    ~ClipboardHotKeys();

    // The nine keys from the copy of the record.
    void LoadHotKeyTable(const HotKeySettings& settings);
    // Registers every entry that has a key; the last failure (0 when none failed).
    win::LSTATUS RegisterHotKeys();
    // Unregisters every entry and gives its atom back.
    void UnregisterHotKeys();
    // Runs the action of the key with this id, unless one runs already (then the press is dropped).
    void OnClipboardHotKey(int id);
    // Runs an entry's action at once on `target`, which must be in front already (the text tool's
    // buttons: they bring their window forward themselves), reporting a failure with `failureText`
    // owned by `owner`. False, and nothing done, while another action runs.
    bool RunAction(int entry, platform::desktop::WindowId target, WindowHandle owner, std::u16string failureText);
    bool running() const { return m_running; }
    const std::array<HotKeyEntry, kHotKeyCount>& entries() const { return m_entries; }

    // Ctrl+key into the focused window, then the 100 ms pause, then `next`.
    void SendCtrlKey(std::uint32_t vk, std::function<void()> next);

    // The action ended (tests wait for it).
    std::function<void()> onActionEnded;
    // How long a paste may take before the clipboard gets its old content back.
    int pasteFetchTimeoutMs = 2000;

private:
    void runEntry(int entry, platform::desktop::WindowId front);
    void awaitCopy(int entry, platform::desktop::WindowId front, int waitedMs);
    void clipboardStep(int entry, platform::desktop::WindowId front);
    void pasteBack(int entry, platform::desktop::WindowId front);
    void restoreClipboard();
    void finish(int entry, platform::desktop::WindowId front);
    void after(int ms, std::function<void()> step);

    HotKeyCalls& m_calls;
    platform::desktop::DesktopAutomation& m_desktop;
    std::array<std::u16string, kHotKeyCount> m_texts;
    WindowHandle m_owner;
    std::array<HotKeyEntry, kHotKeyCount> m_entries;
    bool m_running = false;
    // Who owns the running action's error report, and its text.
    WindowHandle m_actionOwner = nullptr;
    std::u16string m_actionText;
    std::unique_ptr<QMimeData> m_before;
    bool m_haveBefore = false;
    QObject m_context;
};

} // namespace zxp::hotkeys
