#include "desktop/hotkeys/HotKeys.h"

#include "platform/named/NamedObjects.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <map>
#include <mutex>

namespace zxp::hotkeys {

using platform::desktop::WindowId;

const std::array<const char16_t*, kHotKeyCount> kHotKeyNames{
    u"ZXPFE_ZXPTOOLS_HOTKEYENCRYPTWINDOW",    u"ZXPFE_ZXPTOOLS_HOTKEYDECRYPTWINDOW",
    u"ZXPFE_ZXPTOOLS_HOTKEYSHOWINVIEWER",     u"ZXPFE_ZXPTOOLS_HOTKEYENCRYPTSELECTION",
    u"ZXPFE_ZXPTOOLS_HOTKEYDECRYPTSELECTION", u"ZXPFE_ZXPTOOLS_HOTKEYSHOWSELINVIEWER",
    u"ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD", u"ZXPFE_ZXPTOOLS_HOTKEYDECRYPTCLIPBOARD",
    u"ZXPFE_ZXPTOOLS_HOTKEYSHOWCLIPINVIEWER",
};

namespace {

// What each key does, for a desktop that shows the user the shortcuts a program binds.
constexpr std::array<const char16_t*, kHotKeyCount> kDescriptions{
    u"Encrypt the text of the window in front",
    u"Decrypt the text of the window in front",
    u"Show the message of the window in front in the viewer",
    u"Encrypt the selected text",
    u"Decrypt the selected text",
    u"Show the selected message in the viewer",
    u"Encrypt the clipboard",
    u"Decrypt the clipboard",
    u"Show the clipboard's message in the viewer",
};

// The keys that act on a window's text (copy, paste); the others need the clipboard only.
constexpr int kFirstClipboardEntry = 6;

constexpr std::uint32_t kVkA = 0x41;
constexpr std::uint32_t kVkC = 0x43;
constexpr std::uint32_t kVkV = 0x56;
constexpr int kKeyWaitMs = 500;
constexpr int kAfterKeyMs = 100;
constexpr int kFetchPollMs = 50;
constexpr int kCopyWaitMs = 1500;
// A paste fetches the list of formats and then the text: the clipboard waits for a quiet spell.
constexpr int kFetchQuietMs = 250;

struct AtomTable
{
    std::mutex lock;
    std::map<std::u16string, std::pair<int, int>> byName; // atom, count
    int next = 0xC000;
};

AtomTable& atoms()
{
    static AtomTable table;
    return table;
}

bool pastesBack(int entry)
{
    return entry == 0 || entry == 1 || entry == 3 || entry == 4;
}

bool decryptsIntoWindow(int entry)
{
    return entry == 1 || entry == 4;
}

bool isError(std::uint32_t status)
{
    return (status & 0xC0000000u) == 0xC0000000u;
}

} // namespace

int addAtom(const std::u16string& name)
{
    AtomTable& table = atoms();
    std::lock_guard guard(table.lock);
    auto it = table.byName.find(name);
    if (it != table.byName.end()) {
        ++it->second.second;
        return it->second.first;
    }
    if (table.next > 0xFFFF)
        return 0;
    const int atom = table.next++;
    table.byName.emplace(name, std::make_pair(atom, 1));
    return atom;
}

void deleteAtom(int atom)
{
    AtomTable& table = atoms();
    std::lock_guard guard(table.lock);
    for (auto it = table.byName.begin(); it != table.byName.end(); ++it) {
        if (it->second.first == atom) {
            if (--it->second.second == 0)
                table.byName.erase(it);
            return;
        }
    }
}

bool IsTextToolRunning()
{
    const win::HANDLE mutex = win::OpenMutexW(0, FALSE, kTextToolMutex);
    const win::LSTATUS error = win::GetLastError();
    if (mutex != nullptr)
        win::CloseHandle(mutex);
    return error == win::ERROR_ACCESS_DENIED || error == win::ERROR_ALREADY_EXISTS;
}

ClipboardHotKeys::ClipboardHotKeys(HotKeyCalls& calls, platform::desktop::DesktopAutomation& desktop,
                                   std::array<std::u16string, kHotKeyCount> errorTexts, WindowHandle owner)
    : m_calls(calls), m_desktop(desktop), m_texts(std::move(errorTexts)), m_owner(owner)
{
    for (int i = 0; i < kHotKeyCount; ++i)
        m_entries[static_cast<std::size_t>(i)].name = kHotKeyNames[static_cast<std::size_t>(i)];
}

ClipboardHotKeys::~ClipboardHotKeys()
{
    UnregisterHotKeys();
}

void ClipboardHotKeys::LoadHotKeyTable(const HotKeySettings& settings)
{
    for (int i = 0; i < kHotKeyCount; ++i)
        m_entries[static_cast<std::size_t>(i)].key = settings.key(i);
}

win::LSTATUS ClipboardHotKeys::RegisterHotKeys()
{
    win::LSTATUS last = win::ERROR_SUCCESS;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        HotKeyEntry& entry = m_entries[i];
        if (entry.atom != 0)
            continue; // registered already; a second registration would only fail
        entry.atom = addAtom(entry.name);
        entry.registered = false;
        if (entry.key == 0 || entry.atom == 0)
            continue;
        // Where nothing can be typed into another window, a key that copies or pastes a window's
        // text could only fail: it is not offered.
        if (!m_desktop.typesIntoWindows() && static_cast<int>(i) < kFirstClipboardEntry)
            continue;
        const win::LSTATUS status =
            m_desktop.registerNamedHotKey(entry.atom, entry.name, kDescriptions[i], entry.key >> 8, entry.key & 0xFF);
        if (status == win::ERROR_SUCCESS)
            entry.registered = true;
        else
            last = status;
    }
    return last;
}

void ClipboardHotKeys::UnregisterHotKeys()
{
    for (HotKeyEntry& entry : m_entries) {
        if (entry.atom == 0)
            continue;
        if (entry.registered)
            (void)m_desktop.unregisterHotKey(entry.atom);
        deleteAtom(entry.atom);
        entry.atom = 0;
        entry.registered = false;
    }
}

void ClipboardHotKeys::after(int ms, std::function<void()> step)
{
    QTimer::singleShot(ms, &m_context, std::move(step));
}

void ClipboardHotKeys::SendCtrlKey(std::uint32_t vk, std::function<void()> next)
{
    (void)m_desktop.sendCtrlKey(vk);
    after(kAfterKeyMs, std::move(next));
}

void ClipboardHotKeys::OnClipboardHotKey(int id)
{
    const WindowId front = m_desktop.activeWindow();
    int found = -1;
    for (int i = 0; i < kHotKeyCount; ++i) {
        const HotKeyEntry& entry = m_entries[static_cast<std::size_t>(i)];
        if (entry.registered && entry.atom == (id & 0xFFFF)) {
            found = i;
            break;
        }
    }
    if (found < 0 || m_running)
        return;
    m_running = true;
    m_actionOwner = m_owner;
    m_actionText = m_texts[static_cast<std::size_t>(found)];
    after(kKeyWaitMs, [this, found, front] { runEntry(found, front); });
}

bool ClipboardHotKeys::RunAction(int entry, WindowId target, WindowHandle owner, std::u16string failureText)
{
    if (entry < 0 || entry >= kHotKeyCount || m_running)
        return false;
    m_running = true;
    m_actionOwner = owner;
    m_actionText = std::move(failureText);
    runEntry(entry, target);
    return true;
}

void ClipboardHotKeys::runEntry(int entry, WindowId front)
{
    if (entry > 5) {
        clipboardStep(entry, front);
        return;
    }
    // The key was meant for the window that was in front when it was pressed; if another one came
    // forward meanwhile, its text is not the user's choice.
    if (front == 0 || m_desktop.activeWindow() != front) {
        finish(entry, 0);
        return;
    }
    // What the clipboard held, to give back once the copied or decrypted text has served: the
    // window's text is only borrowed the clipboard.
    m_before = std::make_unique<QMimeData>();
    if (const QMimeData* now = QGuiApplication::clipboard()->mimeData()) {
        // Only the content: the selection's own bookkeeping targets (TARGETS, MULTIPLE, TIMESTAMP)
        // are answered by whoever owns it, and offering the old owner's list as data breaks the paste.
        for (const QString& format : now->formats()) {
            if (format.contains(QLatin1Char('/')))
                m_before->setData(format, now->data(format));
        }
    }
    m_haveBefore = true;
    (void)m_calls.clipboardClear();
    const auto copy = [this, entry, front] { SendCtrlKey(kVkC, [this, entry, front] { awaitCopy(entry, front, 0); }); };
    if (entry <= 2)
        SendCtrlKey(kVkA, copy);
    else
        copy();
}

void ClipboardHotKeys::awaitCopy(int entry, WindowId front, int waitedMs)
{
    // A busy target may take longer than the pause to answer Ctrl+C; an empty clipboard would then
    // fail the action although the text is on its way.
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    if ((now != nullptr && !now->formats().isEmpty()) || waitedMs >= kCopyWaitMs) {
        clipboardStep(entry, front);
        return;
    }
    after(kFetchPollMs, [this, entry, front, waitedMs] { awaitCopy(entry, front, waitedMs + kFetchPollMs); });
}

void ClipboardHotKeys::clipboardStep(int entry, WindowId front)
{
    const bool viewer = entry == 2 || entry == 5 || entry == 8;
    const bool encrypt = entry == 0 || entry == 3 || entry == 6;
    (void)m_calls.initialise();
    const std::uint32_t status = encrypt ? m_calls.clipboardEncrypt(m_actionOwner)
                                         : m_calls.clipboardDecrypt(m_actionOwner, viewer ? kShowInViewer : 0);
    const std::uint32_t extended = isError(status) ? m_calls.lastError() : 0;
    const std::u16string& text = m_actionText;
    if (isError(status) && viewer)
        m_calls.report(m_actionOwner, status, extended, text);
    m_calls.uninitialise();
    if (isError(status) && !viewer)
        m_calls.report(m_actionOwner, status, extended, text);

    if (status == 0 && pastesBack(entry)) {
        pasteBack(entry, front);
        return;
    }
    // Nothing was pasted: the window's text (plain text when an encryption failed) leaves the
    // clipboard, and a viewer key leaves the clipboard as it found it.
    restoreClipboard();
    finish(entry, front);
}

void ClipboardHotKeys::pasteBack(int entry, WindowId front)
{
    const auto paste = [this, entry, front] {
        // Only into the window the text came from: another program may have come forward meanwhile.
        if (front == 0 || m_desktop.activeWindow() != front) {
            if (decryptsIntoWindow(entry))
                restoreClipboard();
            finish(entry, front);
            return;
        }
        const std::uint64_t before = m_desktop.clipboardRequests();
        SendCtrlKey(kVkV, [this, entry, front, before] {
            if (!decryptsIntoWindow(entry)) {
                finish(entry, front);
                return;
            }
            // The decrypted text stays only until the target has fetched it.
            auto waited = std::make_shared<int>(0);
            auto lastCount = std::make_shared<std::uint64_t>(before);
            auto quiet = std::make_shared<int>(0);
            auto poll = std::make_shared<std::function<void()>>();
            *poll = [this, entry, front, before, waited, lastCount, quiet, poll] {
                const std::uint64_t now = m_desktop.clipboardRequests();
                *quiet = now == *lastCount ? *quiet + kFetchPollMs : 0;
                *lastCount = now;
                *waited += kFetchPollMs;
                if ((now > before && *quiet >= kFetchQuietMs) || *waited >= pasteFetchTimeoutMs) {
                    restoreClipboard();
                    finish(entry, front);
                    *poll = nullptr; // ends the cycle of the closure holding itself
                    return;
                }
                after(kFetchPollMs, *poll);
            };
            after(kFetchPollMs, *poll);
        });
    };
    const WindowId now = m_desktop.activeWindow();
    if (now == front || (now != 0 && !m_desktop.ownWindow(now))) {
        paste();
        return;
    }
    // One of this program's own dialogs had the focus, or none: the text's window comes back first.
    m_desktop.activate(front);
    after(kAfterKeyMs, paste);
}

void ClipboardHotKeys::restoreClipboard()
{
    if (!std::exchange(m_haveBefore, false))
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (m_before && !m_before->formats().isEmpty())
        clipboard->setMimeData(m_before.release());
    else
        clipboard->clear();
    m_before.reset();
}

void ClipboardHotKeys::finish(int entry, WindowId front)
{
    if ((entry == 0 || entry == 1) && front != 0)
        m_desktop.activate(front);
    m_before.reset();
    m_haveBefore = false;
    m_running = false;
    if (onActionEnded)
        onActionEnded();
}

} // namespace zxp::hotkeys
