/*
 * Runs encrypt, decrypt and view actions on the clipboard or on another program's window, started
 * by page buttons or by global hot keys. A timer remembers the last foreign window in front; a
 * window or selection button activates it, waits until it is really there and only then hands the
 * action to m_hotKeys, whose end callback brings the dialog back. Clipboard buttons go to
 * m_hotKeys directly. Setup must install the key receiver before registering keys, and OnDestroy
 * takes down the timer, message endpoint and keys before the base class finishes.
 */
#include "desktop/text-encryption/TextToolDialog.h"

#include "desktop/text-encryption/TxtEncTexts.h"
#include "platform/registry/RegistryKey.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>

#include <cstring>
#include <vector>

namespace zxp::txtenc {

using platform::desktop::WindowId;

namespace {

using ui::Control;
using ui::ControlKind;
namespace F = ui::ControlFlag;

constexpr Control kMainControls[] = {
    // Enter ends the dialog through the hidden default button, as Exit does.
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {150, 126, 50, 14}, .flags = F::Hidden},
    {.id = IDC_TABS, .kind = ControlKind::Placeholder, .rect = {7, 7, 246, 115}},
    {.id = IDC_SETTINGS, .kind = ControlKind::Button, .text = u"Settings", .rect = {7, 126, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Exit", .rect = {203, 126, 50, 14}},
};

// The window and selection pages say the same about where the result goes.
constexpr Control kPasteBackNote{
    .id = 1026,
    .kind = ControlKind::Static,
    .text = u"The resulting text will be copied and pasted back to the window. If using the viewer, text is "
            u"decrypted to the viewer only, leaving the current selection unmodified.",
    .rect = {7, 41, 226, 28}};

// Ids 1024 to 1026 repeat on each page, so they are looked up through the page itself.
// OnInitDialog rewrites 1025 and hides 1026 here and on the selection page when the desktop cannot
// type; a change to these ids has to be made there too.
constexpr Control kWindowPage[] = {
    {.id = 1024,
     .kind = ControlKind::Static,
     .text = u"Encrypt or decrypt all text in the current window",
     .rect = {7, 6, 226, 10},
     .flags = F::Bold},
    {.id = 1025,
     .kind = ControlKind::Static,
     .text = u"Select the window you wish to encrypt or decrypt, and click the appropriate button below.",
     .rect = {7, 19, 226, 20}},
    kPasteBackNote,
    {.id = 1001, .kind = ControlKind::Button, .text = u"Encrypt", .rect = {7, 74, 70, 14}},
    {.id = 1002, .kind = ControlKind::Button, .text = u"Decrypt", .rect = {83, 74, 70, 14}},
    {.id = 1003, .kind = ControlKind::Button, .text = u"Decrypt To Viewer", .rect = {159, 74, 74, 14}},
};

// The button ids run downwards here: 1022, 1021 and 1020 belong to entries 3, 4 and 5 in kButtons.
constexpr Control kSelectionPage[] = {
    {.id = 1024,
     .kind = ControlKind::Static,
     .text = u"Encrypt or decrypt the current selection",
     .rect = {7, 6, 226, 10},
     .flags = F::Bold},
    {.id = 1025,
     .kind = ControlKind::Static,
     .text = u"Select text in the window you wish to encrypt or decrypt, and click the appropriate button below.",
     .rect = {7, 19, 226, 20}},
    kPasteBackNote,
    {.id = 1022, .kind = ControlKind::Button, .text = u"Encrypt", .rect = {7, 74, 70, 14}},
    {.id = 1021, .kind = ControlKind::Button, .text = u"Decrypt", .rect = {83, 74, 70, 14}},
    {.id = 1020, .kind = ControlKind::Button, .text = u"Decrypt To Viewer", .rect = {159, 74, 74, 14}},
};

// Has its own text for 1026, as the result goes to the clipboard and not into a window. These
// buttons stay enabled without a desktop that types.
constexpr Control kClipboardPage[] = {
    {.id = 1024,
     .kind = ControlKind::Static,
     .text = u"Encrypt or decrypt text in the clipboard.",
     .rect = {7, 6, 226, 10},
     .flags = F::Bold},
    {.id = 1025,
     .kind = ControlKind::Static,
     .text = u"Copy encrypted or non-encrypted text data to the clipboard and click one of the buttons below.",
     .rect = {7, 19, 226, 20}},
    {.id = 1026,
     .kind = ControlKind::Static,
     .text = u"Text will be encrypted or decrypted to the clipboard. If using the viewer, text is decrypted to the "
             u"viewer only leaving the clipboard data unmodified.",
     .rect = {7, 41, 226, 28}},
    {.id = 1017, .kind = ControlKind::Button, .text = u"Encrypt", .rect = {7, 74, 70, 14}},
    {.id = 1018, .kind = ControlKind::Button, .text = u"Decrypt", .rect = {83, 74, 70, 14}},
    {.id = 1019, .kind = ControlKind::Button, .text = u"Decrypt To Viewer", .rect = {159, 74, 74, 14}},
};

const ui::DialogTemplate& mainTemplate()
{
    static const ui::DialogTemplate t{.id = 102,
                                      .caption = u"Zentrox+ Text Encryption",
                                      .size = {260, 147},
                                      .controls = kMainControls,
                                      .module = &txtEncResources(),
                                      .style = ui::DialogStyle::Topmost};
    return t;
}

const ui::DialogTemplate& pageTemplate(int page)
{
    // The order of the templates is the page index used by m_pages, by Button::page and for the
    // tab titles. The index is not checked and must be 0 to 2.
    static const ui::DialogTemplate pages[] = {
        {.id = 129, .size = {240, 94}, .controls = kWindowPage, .module = &txtEncResources()},
        {.id = 131, .size = {240, 94}, .controls = kSelectionPage, .module = &txtEncResources()},
        {.id = 132, .size = {240, 94}, .controls = kClipboardPage, .module = &txtEncResources()},
    };
    return pages[page];
}

// Four 32-bit numbers: left, top, right and bottom of the window frame.
constexpr std::size_t kWindowPosSize = 16;

std::int32_t load32(const std::uint8_t* p)
{
    // Reads the low byte first in memory whatever the machine's byte order, by starting with the
    // highest byte. The bytes 2C 01 00 00 give 0, 0, 1 and then 1 * 256 + 44 = 300; FF FF FF FF
    // gives -1, as left of or above the screen's origin is a valid place.
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[i];
    return static_cast<std::int32_t>(v);
}

void store32(std::uint8_t* p, std::int32_t value)
{
    // The unsigned copy makes the shifts well defined for negative values: -8 is written as F8 FF
    // FF FF, which load32 turns back into -8.
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i, v >>= 8)
        p[i] = static_cast<std::uint8_t>(v);
}

} // namespace

struct TextToolDialog::Button
{
    int page;
    int id;
    int entry; // the hot-key action the button runs
    std::uint32_t failure;
    std::uint32_t focusFailure; // window and selection pages only
    std::uint32_t noWindow;
};

namespace {

using Button = TextToolDialog::Button;

// Entries 0 to 8 follow the same order as kHotKeyControls, so a button and its hot key run the
// same action. The zeros of the clipboard rows are not read, because onButton sends page 2 past
// startWindowAction.
constexpr Button kButtons[] = {
    {0, 1001, 0, txt::WindowEncryptFailed, txt::WindowFocusBeforeEncrypt, txt::WindowNoWindow},
    {0, 1002, 1, txt::WindowDecryptFailed, txt::WindowFocusBeforeDecrypt, txt::WindowNoWindow},
    {0, 1003, 2, txt::WindowViewerFailed, txt::WindowFocusBeforeDecrypt, txt::WindowNoWindow},
    {1, 1022, 3, txt::SelectionEncryptFailed, txt::SelectionFocusBeforeEncrypt, txt::SelectionNoWindow},
    {1, 1021, 4, txt::SelectionDecryptFailed, txt::SelectionFocusBeforeDecrypt, txt::SelectionNoWindow},
    {1, 1020, 5, txt::SelectionViewerFailed, txt::SelectionFocusBeforeDecrypt, txt::SelectionNoWindow},
    {2, 1017, 6, txt::ClipboardEncryptFailed, 0, 0},
    {2, 1018, 7, txt::ClipboardDecryptFailed, 0, 0},
    {2, 1019, 8, txt::ClipboardViewerFailed, 0, 0},
};

constexpr int kFrontPollMs = 50;

} // namespace

win::UINT comeForwardMessage()
{
    // Registering the same name gives the same number in each process of the session, which is how
    // a second start and the running dialog agree on the message.
    static const win::UINT message = win::RegisterWindowMessageW(u"ZxpTxtEnc.ComeForward");
    return message;
}

// ---- pages ----

ToolPage::ToolPage(const ui::DialogTemplate& t, std::function<void(int id)> onButton)
    : PropertyPage(t), m_onButton(std::move(onButton))
{}

void ToolPage::start()
{
    // The page sits in a plain tab widget, so its start is made by hand: first the window, then
    // OnInitDialog.
    beginWindow();
    OnInitDialog();
}

void ToolPage::OnCommand(int id, ui::Notification code)
{
    // Only clicks are passed on, and nothing goes to the base class, so a page button has no
    // effect beyond the main dialog's callback.
    if (code == ui::Notification::Clicked && m_onButton)
        m_onButton(id);
}

// ---- the dialog ----

TextToolDialog::TextToolDialog(const ToolOptions& options, QWidget* owner)
    : Dialog(mainTemplate(), owner), m_options(options),
      m_desktop(options.desktop != nullptr ? *options.desktop : platform::desktop::noDesktop())
{
    setWindowFlag(Qt::WindowSystemMenuHint, false);
    std::array<std::u16string, hotkeys::kHotKeyCount> texts;
    // Nine entries share eight texts: entry 6 takes text 6, while entries 7 and 8 both take text
    // 7. The text ids must therefore be consecutive.
    for (std::size_t i = 0; i < texts.size(); ++i)
        texts[i] = text(static_cast<std::uint32_t>(txt::HotKeyFailed0 + std::min<std::size_t>(i, 7)));
    // hotKeyCalls must not be null. m_desktop can be used without a test, since it refers to
    // noDesktop() when the options name no desktop; m_options.desktop is what tells the two cases
    // apart.
    m_hotKeys = std::make_unique<hotkeys::ClipboardHotKeys>(*m_options.hotKeyCalls, m_desktop, std::move(texts),
                                                            ui::toHandle(this));
    // Runs for keys and buttons alike; m_buttonAction tells them apart, so an action started by a
    // hot key does not pull the dialog in front. The flag is cleared before the outer callback,
    // which thus sees the action as finished.
    m_hotKeys->onActionEnded = [this] {
        if (m_buttonAction)
            endButtonAction();
        if (onActionEnded)
            onActionEnded();
    };
}

TextToolDialog::~TextToolDialog()
{
    // Repeats two steps of OnDestroy for a dialog that is destroyed without it. Both callbacks
    // hold this dialog's address, and the desktop belongs to the caller and can live longer.
    m_endpoint.close();
    if (m_options.desktop != nullptr)
        m_options.desktop->onHotKey = nullptr;
}

bool TextToolDialog::OnInitDialog()
{
    // Where the user left the dialog last time: only a record of exactly four numbers counts.
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, hotkeys::kToolsKey) == win::ERROR_SUCCESS) {
        win::DWORD type = 0;
        std::vector<std::uint8_t> value;
        // Only left and top are used; the size comes from the template. Qt's move() places the
        // corner of the frame, the same corner that writeWindowPos stores, so the dialog does not
        // creep by the title bar's height from run to run.
        if (key.readValue(kWindowPosValue, type, value) == win::ERROR_SUCCESS && type == win::REG_BINARY &&
            value.size() == kWindowPosSize)
            move(load32(value.data()), load32(value.data() + 4));
    }

    m_tabs = new QTabWidget;
    for (int i = 0; i < 3; ++i) {
        m_pages[static_cast<std::size_t>(i)] =
            std::make_unique<ToolPage>(pageTemplate(i), [this, i](int id) { onButton(i, id); });
        ToolPage* p = page(i);
        m_tabs->addTab(p, loadString(static_cast<std::uint32_t>(txt::TabWindow + i)));
        p->start();
    }
    replaceControl(IDC_TABS, m_tabs);
    if (!m_desktop.typesIntoWindows()) {
        // Nothing can type into another program's window here: the pages that would say so.
        for (int i = 0; i < 2; ++i) {
            // The note takes the room of the paste-back text, which does not apply here.
            page(i)->setItemText(1025, loadString(txt::NeedsX11));
            page(i)->showItem(1026, false);
            // The taller text ends at 19 + 50 = 69, just where the hidden note ended (41 + 28),
            // and so stays clear of the buttons at 74.
            page(i)->item(1025)->setGeometry(page(i)->mapDialogRect({7, 19, 226, 50}));
            for (const Button& b : kButtons) {
                if (b.page == i)
                    page(i)->enableItem(b.id, false);
            }
        }
    }

    // Zero means that no foreign window has been seen yet; until a poll finds one, the window and
    // selection buttons report that there is none.
    m_previous = 0;
    SetTimer(kPollTimer, kPollMs);

    m_settings = {};
    (void)hotkeys::ReadHotKeySettings(m_settings);
    // The receiver is set before registerKeys, so a key pressed right after its registration
    // already finds it.
    if (m_options.desktop != nullptr) {
        // A pressed key reaches the dialog's own loop, as any other message does.
        m_options.desktop->onHotKey = [this](int id) { post([this, id] { m_hotKeys->OnClipboardHotKey(id); }); };
        registerKeys();
    }

    // Another start finds the dialog by class and title and asks it to come forward.
    const QString title = windowTitle();
    // If the endpoint cannot be made, the dialog still works but cannot be called forward by
    // another start. Messages other than the registered one are answered with 0 and ignored.
    if (m_endpoint.create(kDialogClass, ui::u16(title), [this](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) {
            if (message == comeForwardMessage())
                comeForward();
            return win::LRESULT{0};
        }) == win::ERROR_SUCCESS) {
        // Ties the endpoint to Qt's event loop: when its descriptor becomes readable, the waiting
        // messages are dispatched on the dialog's own thread.
        m_notifier = new QSocketNotifier(m_endpoint.pollFd(), QSocketNotifier::Read, this);
        QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] { m_endpoint.dispatchPending(); });
    }
    return true;
}

void TextToolDialog::registerKeys()
{
    // With the switch off this returns without touching existing registrations, so old keys must
    // be removed beforehand, as the settings dialog does when it opens.
    if (m_options.desktop == nullptr || !m_settings.enabled())
        return;
    m_hotKeys->LoadHotKeyTable(m_settings);
    // Bit 29 is masked out of the status before it is reported: 0x20000005 would be shown as error
    // 5.
    const win::LSTATUS status = m_hotKeys->RegisterHotKeys();
    // One report for all the keys another program holds; the others work.
    if (status != win::ERROR_SUCCESS)
        m_options.calls->displayErrorContext(ui::toHandle(this), static_cast<std::uint32_t>(status) & ~0x20000000u,
                                             text(txt::RegisterContext));
}

SettingsHost TextToolDialog::settingsHost()
{
    // The host points into this dialog and must not outlive it. openSettings keeps to that by
    // running the settings dialog modally from a local variable.
    SettingsHost host;
    host.settings = &m_settings;
    host.unregisterKeys = [this] { m_hotKeys->UnregisterHotKeys(); };
    host.registerKeys = [this] { registerKeys(); };
    return host;
}

void TextToolDialog::OnTimer(int id)
{
    if (id != kPollTimer)
        return;
    // The buttons act on the last window of another program that was in front; a window whose
    // owner is unknown counts as another program's.
    const WindowId front = m_desktop.activeWindow();
    // No active window, or one of the tool's own, leaves the last value standing. Clicking a
    // button here therefore does not lose the window the user came from.
    if (front != 0 && !m_desktop.ownWindow(front))
        m_previous = front;
}

void TextToolDialog::OnCommand(int id, ui::Notification code)
{
    if (id == IDC_SETTINGS && code == ui::Notification::Clicked) {
        openSettings();
        return;
    }
    Dialog::OnCommand(id, code);
}

void TextToolDialog::openSettings()
{
    writeWindowPos();
    // The timer fires inside DoModal's event loop. Having the dialog as its context drops the call
    // if the dialog is gone first, so the captured reference cannot dangle.
    SettingsDialog settings(settingsHost(), this);
    if (onSettingsShown)
        QTimer::singleShot(0, &settings, [this, &settings] { onSettingsShown(settings); });
    settings.DoModal();
}

void TextToolDialog::onButton(int pageIndex, int id)
{
    for (const Button& b : kButtons) {
        if (b.page != pageIndex || b.id != id)
            continue;
        // A clipboard action needs no target window and starts at once. It leaves m_buttonAction
        // unset, so its end does not call endButtonAction.
        if (b.page == 2)
            (void)m_hotKeys->RunAction(b.entry, 0, ui::toHandle(page(2)), text(b.failure));
        else
            startWindowAction(b, page(pageIndex));
        return;
    }
}

void TextToolDialog::startWindowAction(const Button& button, ToolPage* from)
{
    // One action at a time: a click is ignored while m_hotKeys is busy or while an earlier button
    // still waits for its window.
    if (!m_desktop.typesIntoWindows() || m_hotKeys->running() || m_buttonAction)
        return;
    // The target is fixed here, as the poll timer can change m_previous during the wait.
    const WindowId target = m_previous;
    if (target == 0) {
        ui::PromptService::messageBox(from, loadString(button.noWindow), loadString(txt::ErrorCaption),
                                      ui::MB_OK | ui::MB_ICONERROR);
        return;
    }
    // From here on each way out has to reach endButtonAction, or the window and selection buttons
    // would stay dead: the timeout, a refused RunAction and the end callback of m_hotKeys all do.
    m_buttonAction = true;
    (void)m_desktop.activate(target);
    awaitFront(button, from, target, 0);
}

void TextToolDialog::awaitFront(const Button& button, ToolPage* from, WindowId target, int waitedMs)
{
    // The window manager brings the window forward in its own time; the keys are typed only once
    // it is there, so they never reach another window.
    if (m_desktop.activeWindow() == target) {
        // False means the action ends right here. On true the flag stays set until m_hotKeys
        // reports the end.
        if (!m_hotKeys->RunAction(button.entry, target, ui::toHandle(this), text(button.failure)))
            endButtonAction();
        return;
    }
    // Time is counted in poll steps. With the default 1500 ms the window is looked for at 0, 50
    // and so on up to 1500, which makes 31 looks and 30 waits before the failure is shown.
    if (waitedMs >= m_options.focusWaitMs) {
        ui::PromptService::messageBox(from, loadString(button.focusFailure), loadString(txt::ErrorCaption),
                                      ui::MB_OK | ui::MB_ICONERROR);
        endButtonAction();
        return;
    }
    // m_context is the last declared member and so is destroyed first; that cancels a pending wait
    // before the pages and m_hotKeys used by the lambda go away.
    QTimer::singleShot(kFrontPollMs, &m_context, [this, button, from, target, waitedMs] {
        awaitFront(button, from, target, waitedMs + kFrontPollMs);
    });
}

void TextToolDialog::endButtonAction()
{
    // Cleared first, so the buttons accept clicks again even if the window system does not bring
    // the dialog forward. The windowHandle test matters because winId() would otherwise create a
    // native window just to be activated.
    m_buttonAction = false;
    // The dialog comes back in front of the window it acted on, and stays on top.
    if (windowHandle() != nullptr)
        (void)m_desktop.activate(static_cast<WindowId>(winId()));
    raise();
    activateWindow();
}

void TextToolDialog::writeWindowPos()
{
    const QRect frame = frameGeometry();
    std::array<std::uint8_t, kWindowPosSize> bytes{};
    store32(bytes.data(), frame.left());
    store32(bytes.data() + 4, frame.top());
    // Right and bottom are computed as exclusive edges, since QRect::right() is one less: left 100
    // and width 400 store 500, where right() would give 499.
    store32(bytes.data() + 8, frame.left() + frame.width());
    store32(bytes.data() + 12, frame.top() + frame.height());
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, hotkeys::kToolsKey) == win::ERROR_SUCCESS)
        (void)key.writeBinary(kWindowPosValue, bytes);
}

void TextToolDialog::comeForward()
{
    ++m_forwardRequests;
    // raise() alone does not restore a minimized window, so it is shown normally first.
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    if (windowHandle() != nullptr && m_options.desktop != nullptr)
        (void)m_desktop.activate(static_cast<WindowId>(winId()));
}

void TextToolDialog::OnDestroy()
{
    KillTimer(kPollTimer);
    // Must run while the window still has its frame, so before the base class's OnDestroy.
    writeWindowPos();
    if (m_notifier != nullptr) {
        // The notifier is switched off before the endpoint closes the descriptor it watches.
        // deleteLater keeps the object alive until control is back in the event loop, so a signal
        // being delivered can finish.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    m_endpoint.close();
    // The receiver goes before the keys are unregistered, so a late key press is no longer posted
    // to a dialog that is closing.
    if (m_options.desktop != nullptr)
        m_options.desktop->onHotKey = nullptr;
    m_hotKeys->UnregisterHotKeys();
    Dialog::OnDestroy();
}

} // namespace zxp::txtenc
