/*
 * Connects the extension's commands to the host's menus, toolbar and command dispatch.
 * `InstallCommands` claims a run of command ids and button indices for the window's context, and
 * the later callbacks translate those numbers back through `m_ids` and `m_buttons`. `DoCommand`
 * sends the extension's own ids to `ownCommand` and the rest to `hostCommand`, where S_FALSE lets
 * the host carry on with its own action. State is kept per window in `WindowState` and per process
 * in `extensionProcess()`, which carries the key of an answered message from the reply command to
 * the compose window that opens next.
 */
#include "mail/exchange/ext/ExchCommands.h"

#include "base/codes/ExchangeCodes.h"

#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/MessageEditors.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/exchange/ext/ConfigurationPage.h"
#include "mail/exchange/ext/ExchRoot.h"
#include "mail/exchange/ext/ExtensionDialogs.h"
#include "mail/exchange/ext/MessageDecryption.h"
#include "mail/exchange/ext/ReadWatch.h"
#include "mail/exchange/ext/StoreAccess.h"
#include "mail/exchange/ext/WindowCommands.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"
#include "platform/time/Time.h"

#include <QApplication>
#include <QPrintDialog>
#include <QPrinter>

#include <algorithm>

namespace zxp::exch {

namespace {

using mail::S_FALSE;
using mail::S_OK;
using mail::mapi::MapiMessage;
using mail::om::ComPtr;

constexpr std::size_t idx(Cmd c)
{
    return static_cast<std::size_t>(c);
}

// Resource ids for one command's menu entry, status line, tooltip and button image, with `check`
// marking the commands that toggle.
struct CommandText
{
    Cmd cmd;
    std::uint32_t menu;
    std::uint32_t status; // 0: none
    std::uint32_t tip;    // 0: none (and no button)
    std::uint32_t bitmap;
    bool check;
};

// Rows must stay in the order of the `Cmd` enumerators, because `textOf` and `QueryButtonInfo`
// index this table by the enumerator's value. A row out of place would give a command another
// one's texts.
constexpr CommandText kTexts[] = {
    {Cmd::About, 280, 0, 0, 0, false},
    {Cmd::Configuration, 277, 296, 306, 167, false},
    {Cmd::MessageProperties, 278, 297, 307, 169, false},
    {Cmd::PrintDecrypted, 0, 0, 0, 0, false},
    {Cmd::DecryptForReply, 281, 298, 308, 163, false},
    {Cmd::EncryptAndSend, 282, 299, 309, 187, false},
    {Cmd::RequestKey, 283, 0, 0, 0, false},
    {Cmd::EncryptNow, 284, 300, 310, 174, false},
    {Cmd::EncryptOnSend, 285, 301, 311, 176, true},
    {Cmd::ForceViewer, 286, 302, 312, 180, true},
    {Cmd::DecryptNow, 287, 303, 313, 163, false},
    {Cmd::DetachFiles, 288, 304, 314, 157, false},
    {Cmd::EncryptMessage, 289, 305, 315, 174, false},
    {Cmd::ProcessKeyRequest, 290, 0, 0, 0, false},
    {Cmd::ProcessKeyUpdate, 291, 0, 0, 0, false},
};

const CommandText& textOf(Cmd c)
{
    return kTexts[idx(c)];
}

bool isAllZero(const MessageKeyRef& key)
{
    return std::all_of(key.bytes.begin(), key.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Wiping leaves all zeros, which is the state `isAllZero` reads as no key waiting.
void clearReplyKey()
{
    MessageKeyRef& key = extensionProcess().replyKey;
    secureWipe(key.bytes.data(), key.bytes.size());
}

WindowHandle ownerOf(mail::om::HostWindow window)
{
    return reinterpret_cast<WindowHandle>(window);
}

// The message a reply, forward or print command is about: the main window's one selected message,
// or the compose or read window's own.
ComPtr<MapiMessage> currentMessage(ext::IExchExtCallback* callback, std::uint32_t context)
{
    ComPtr<MapiMessage> message;
    // Compose and read windows have their message at hand; the main window must open the selected
    // one through the session.
    if (context != ext::EECONTEXT_VIEWER) {
        if (callback->GetObject(message.put()) != S_OK)
            return {};
        return message;
    }
    std::uint32_t count = 0;
    std::vector<std::uint8_t> entryId;
    std::u16string messageClass;
    // No selection or several selected messages give an empty result, which callers treat as no
    // message.
    if (callback->GetSelectionCount(&count) != S_OK || count != 1 ||
        callback->GetSelectionItem(0, &entryId, &messageClass) != S_OK)
        return {};
    ComPtr<mail::mapi::MapiSession> session;
    if (callback->GetSession(session.put()) != S_OK || !session)
        return {};
    if (session->OpenEntry(entryId, message.put()) != S_OK)
        return {};
    return message;
}

} // namespace

bool ExchCommands::ours() const
{
    return m_root != nullptr && (m_context == ext::EECONTEXT_VIEWER || m_context == ext::EECONTEXT_SENDNOTEMESSAGE ||
                                 m_context == ext::EECONTEXT_READNOTEMESSAGE);
}

std::optional<Cmd> ExchCommands::commandOf(std::uint32_t id) const
{
    // Zero is refused before the search, so a command whose slot holds 0 cannot be matched by
    // accident.
    if (id == 0)
        return std::nullopt;
    for (std::size_t i = 0; i < m_ids.size(); ++i)
        if (m_ids[i] == id)
            return static_cast<Cmd>(i);
    return std::nullopt;
}

HRESULT ExchCommands::InstallCommands(ext::IExchExtCallback* callback, mail::om::HostWindow window, ext::MenuModel*,
                                      std::uint32_t* firstCommandId, ext::TBENTRY* toolbars, std::uint32_t toolbarCount,
                                      std::uint32_t)
{
    if (!ours() || callback == nullptr || firstCommandId == nullptr)
        return S_FALSE;
    m_window = window;
    WindowState& w = m_root->window();
    w.encryptNowUnavailable = 0;
    // -1 marks a command without a button; `QueryButtonInfo` skips such entries.
    m_buttons.fill(-1);
    m_bitmaps.fill(-1);
    HRESULT result = S_FALSE;
    std::uint32_t next = *firstCommandId;
    // `take` reserves an id without a menu entry, and `add` reserves one and appends the entry. In
    // the main window with a first id of 100, About gets 100, Configuration 101, MessageProperties
    // 102 and PrintDecrypted 103, and the host is told 104 is the next free id.
    auto take = [&](Cmd c) { m_ids[idx(c)] = next++; };
    auto add = [&](Cmd c) {
        take(c);
        m_popup->append({.id = m_ids[idx(c)], .text = LoadTextW(textOf(c).menu), .checkMarks = textOf(c).check});
    };
    auto separator = [&] { m_popup->append({.separator = true}); };

    if (m_context == ext::EECONTEXT_VIEWER) {
        ext::MenuModel* help = nullptr;
        std::uint32_t at = 0;
        // Nothing has been claimed at this point, so the host's counter is left as it was.
        if (callback->GetMenuPos(ext::EECMDID_HelpAbout, &help, &at) != S_OK || help == nullptr)
            return S_FALSE;
        take(Cmd::About);
        help->append({.id = m_ids[idx(Cmd::About)], .text = LoadTextW(textOf(Cmd::About).menu)});
        result = S_OK;
    }
    ext::MenuModel* tools = nullptr;
    std::uint32_t toolsAt = 0;
    // Without the Tools menu there is no submenu, yet About may already hold an id, so the counter
    // is written back before returning.
    if (callback->GetMenuPos(ext::EECMDID_ToolsOptions, &tools, &toolsAt) != S_OK || tools == nullptr) {
        *firstCommandId = next;
        return result;
    }
    // The submenu is shared with the host's menu and kept in `m_popup`, so that entries can be
    // removed from it later.
    m_popup = std::make_shared<ext::MenuModel>();
    tools->insert(toolsAt, {.text = LoadTextW(str::MenuPopup), .popup = m_popup});

    switch (m_context) {
    case ext::EECONTEXT_VIEWER:
        add(Cmd::Configuration);
        add(Cmd::MessageProperties);
        take(Cmd::PrintDecrypted);
        break;
    case ext::EECONTEXT_SENDNOTEMESSAGE: {
        take(Cmd::PrintDecrypted);
        // The key of the message being answered becomes this reply's message key.
        MessageKeyRef& reply = extensionProcess().replyKey;
        // The waiting key moves into this window unless the window already has one. It is wiped
        // after the move, so the next compose window does not inherit it.
        if (!isAllZero(reply) && isAllZero(w.messageKey)) {
            w.messageKey = reply;
            clearReplyKey();
        }
        separator();
        add(Cmd::DecryptForReply);
        separator();
        add(Cmd::EncryptAndSend);
        add(Cmd::RequestKey);
        separator();
        add(Cmd::EncryptNow);
        separator();
        add(Cmd::EncryptOnSend);
        add(Cmd::ForceViewer);
        const ExtensionSettings& settings = CurrentSettings();
        // Attachment encryption takes the user's setting when the window is to encrypt on sending,
        // and is off otherwise.
        w.encryptAttachments = w.encryptOnSend != 0 ? settings.encryptAttachments : 0;
        w.forceViewer = settings.forceViewer;
        break;
    }
    case ext::EECONTEXT_READNOTEMESSAGE:
        // Opening a message to read ends any pending reply, so its key must not reach a compose
        // window opened later.
        clearReplyKey();
        take(Cmd::PrintDecrypted);
        separator();
        add(Cmd::DecryptNow);
        add(Cmd::DetachFiles);
        separator();
        add(Cmd::EncryptMessage);
        separator();
        add(Cmd::ProcessKeyRequest);
        add(Cmd::ProcessKeyUpdate);
        break;
    default:
        break;
    }
    if (m_context == ext::EECONTEXT_VIEWER)
        clearReplyKey();
    *firstCommandId = next;

    ext::TBENTRY* standard = nullptr;
    // Searches from the last entry to the first. `i` is one above the index, so the unsigned
    // counter can stop at 0, and a null array skips the loop.
    for (std::uint32_t i = toolbarCount; toolbars != nullptr && i > 0; --i) {
        if (toolbars[i - 1].tbid == ext::EETBID_STANDARD) {
            standard = &toolbars[i - 1];
            break;
        }
    }
    if (standard == nullptr)
        return result;
    ext::ToolbarModel* toolbar = nullptr;
    (void)callback->GetToolbar(ext::EETBID_STANDARD, &toolbar);
    std::vector<Cmd> buttons;
    switch (m_context) {
    case ext::EECONTEXT_VIEWER:
        buttons = {Cmd::Configuration, Cmd::MessageProperties};
        break;
    case ext::EECONTEXT_SENDNOTEMESSAGE:
        buttons = {Cmd::DecryptForReply, Cmd::EncryptAndSend, Cmd::EncryptOnSend, Cmd::EncryptNow, Cmd::ForceViewer};
        break;
    default:
        buttons = {Cmd::DecryptNow, Cmd::DetachFiles, Cmd::EncryptMessage};
        break;
    }
    for (Cmd c : buttons) {
        // Advancing `itbbBase` claims the index from the host. From 10 in the main window,
        // Configuration gets 10, MessageProperties 11, and the host continues at 12.
        m_buttons[idx(c)] = standard->itbbBase++;
        m_bitmaps[idx(c)] = toolbar != nullptr ? toolbar->addBitmap(textOf(c).bitmap) : -1;
    }
    return result;
}

void ExchCommands::enableButtons(ext::ToolbarModel* toolbar, const std::vector<Cmd>& commands, bool enable)
{
    for (Cmd c : commands)
        (void)toolbar->enableButton(commandId(c), enable);
}

// Brings menu and toolbar in line with the window's state. `ownCommand` calls it again after
// commands that may change that state, so it has to give the right picture on repeated calls.
void ExchCommands::InitMenu(ext::IExchExtCallback* callback)
{
    if (m_root == nullptr || callback == nullptr ||
        (m_context != ext::EECONTEXT_SENDNOTEMESSAGE && m_context != ext::EECONTEXT_READNOTEMESSAGE))
        return;
    ext::ToolbarModel* toolbar = nullptr;
    if (callback->GetToolbar(ext::EETBID_STANDARD, &toolbar) != S_OK || toolbar == nullptr)
        return;
    ext::MenuModel* menu = nullptr;
    (void)callback->GetMenu(&menu);
    WindowState& w = m_root->window();
    if (m_context == ext::EECONTEXT_SENDNOTEMESSAGE) {
        // Once a compose window found no other instance loaded, Encrypt and Send stays off in every
        // compose window of the process.
        if (extensionProcess().firstCompose)
            enableButtons(toolbar, {Cmd::EncryptAndSend}, false);
        // The flags are cleared before the marks below are drawn, so a window with encryption
        // disabled shows both toggles as off.
        if (w.encryptionDisabled != 0) {
            enableButtons(toolbar, {Cmd::EncryptNow, Cmd::EncryptOnSend, Cmd::ForceViewer, Cmd::EncryptAndSend}, false);
            w.encryptOnSend = w.encryptAttachments = w.forceViewer = 0;
        }
        // Menu and toolbar are set together so they agree; the menu may be null, while the toolbar
        // was checked above.
        auto mark = [&](Cmd c, bool on) {
            if (menu != nullptr)
                (void)menu->setState(commandId(c), on ? ext::MFS_CHECKED : ext::MFS_ENABLED);
            (void)toolbar->checkButton(commandId(c), on);
        };
        mark(Cmd::EncryptOnSend, w.encryptOnSend != 0);
        mark(Cmd::ForceViewer, w.forceViewer != 0);
        // Finding a Word editor sets a flag that lasts until `InstallCommands` runs again, so
        // Encrypt Now stays off even if a later call finds no editor.
        if (mail::EditorHost* editors = CommandSite{callback, ownerOf(m_window), m_root}.editors()) {
            EditorWindowInfo info;
            if (FindEditorWindow(*editors, info) != nullptr && info.isWord != 0)
                w.encryptNowUnavailable = 1;
        }
        if (w.encryptNowUnavailable != 0) {
            if (menu != nullptr)
                (void)menu->setState(commandId(Cmd::EncryptNow), ext::MFS_GRAYED);
            enableButtons(toolbar, {Cmd::EncryptNow}, false);
        }
        return;
    }
    const bool detach = w.hasEncryptedAttachments != 0;
    if (menu != nullptr)
        (void)menu->setState(commandId(Cmd::DetachFiles), detach ? ext::MFS_ENABLED : ext::MFS_GRAYED);
    enableButtons(toolbar, {Cmd::DetachFiles}, detach);
    // These two entries are removed rather than grayed, and nothing here adds them back. The two
    // flags therefore need their values before the menu is first initialised.
    if (w.hasKeyRequest == 0 && m_popup)
        (void)m_popup->remove(commandId(Cmd::ProcessKeyRequest));
    if (w.hasKeyUpdate == 0 && m_popup)
        (void)m_popup->remove(commandId(Cmd::ProcessKeyUpdate));
}

HRESULT ExchCommands::DoCommand(ext::IExchExtCallback* callback, std::uint32_t commandId)
{
    if (!ours() || callback == nullptr)
        return S_FALSE;
    std::uintptr_t window = 0;
    if (const HRESULT got = callback->GetWindow(&window); got != S_OK)
        return got;
    const WindowHandle owner = ownerOf(window);
    // The extension's ids are tried first; an id that `commandOf` does not know is taken as one of
    // the host's.
    if (const std::optional<Cmd> c = commandOf(commandId))
        return ownCommand(callback, owner, *c);
    return hostCommand(callback, owner, commandId);
}

// Does the extension's side work for a host command. Printing is the one case that can answer S_OK
// and so keep the host from acting; the others end in S_FALSE.
HRESULT ExchCommands::hostCommand(ext::IExchExtCallback* callback, WindowHandle owner, std::uint32_t id)
{
    ExtensionProcess& p = extensionProcess();
    WindowState& w = m_root->window();
    switch (id) {
    case ext::EECMDID_FileSave:
        // What the window saves is what it shows now.
        if (m_root->readWatch())
            m_root->readWatch()->dropSnapshot();
        // In a read window the reply key is deleted from the message before the host goes on to
        // save it.
        if (m_context == ext::EECONTEXT_READNOTEMESSAGE) {
            ComPtr<MapiMessage> message;
            if (callback->GetObject(message.put()) == S_OK && message)
                DeleteReplyKey(message.get());
        }
        return S_FALSE;
    case ext::EECMDID_ComposeNewMessage:
    case ext::EECMDID_NewMessage:
        if ((RefreshPolicyFlags() & policy::NoExtension) == 0) {
            if (IsWordMailEditor(p.hostMajor)) {
                // The warning appears once for as long as Word stays the mail editor. Finding
                // another editor resets the flag, so a later switch back to Word warns again.
                if (!p.wordWarningShown)
                    services().inform(owner, LoadTextW(str::WordEditorUnsupported), false);
                p.wordWarningShown = true;
            } else {
                p.wordWarningShown = false;
            }
        }
        // A new message answers nothing, so a key left from an earlier reply command must not
        // become its key.
        clearReplyKey();
        return S_FALSE;
    case ext::EECMDID_FilePrint:
        return printCommand(callback, owner);
    case ext::EECMDID_ComposeReplyToSender:
    case ext::EECMDID_ComposeReplyToAll:
    case ext::EECMDID_ComposeForward: {
        if (CurrentSettings().autoDecrypt != 0)
            p.replyOpen = true;
        if (ComPtr<MapiMessage> message = currentMessage(callback, m_context)) {
            MessageKeyRef key;
            // The key is kept for the process on success alone, and the local copy is wiped either
            // way.
            if (GetReplyKey(message.get(), key) == 0)
                p.replyKey = key;
            secureWipe(key.bytes.data(), key.bytes.size());
        }
        return S_FALSE;
    }
    case ext::EECMDID_WindowClose: {
        // The first `FindOrDeleteDraft` call, with false, looks for the draft, and the question is
        // asked when it returns 1. Answering No leads to the second call, with true, which deletes
        // it. The id is then cleared whatever happened, so closing again does not repeat the
        // question.
        if (!w.savedDraft.empty()) {
            ComPtr<mail::mapi::MapiSession> session;
            if (callback->GetSession(session.put()) == S_OK &&
                FindOrDeleteDraft(session.get(), false, w.savedDraft) == 1 &&
                !services().askYesNo(owner, LoadTextW(str::DraftKeepCopy)))
                (void)FindOrDeleteDraft(session.get(), true, w.savedDraft);
            w.savedDraft.clear();
        }
        // With the modified mark cleared, the decrypted text shown in the editor does not count as
        // an edit when the window closes.
        if (w.decryptedInWindow != 0) {
            if (mail::EditorHost* editors = CommandSite{callback, owner, m_root}.editors()) {
                EditorWindowInfo info;
                if (mail::MessageEditor* editor = FindEditorWindow(*editors, info))
                    editor->setModified(false);
            }
        }
        if (m_root->readWatch())
            w.closePending = 1;
        return S_FALSE;
    }
    default:
        return S_FALSE;
    }
}

// Decides between the host's printing and a decrypted copy. S_FALSE lets the host print the
// message as it stands, S_OK ends the command here.
HRESULT ExchCommands::printCommand(ext::IExchExtCallback* callback, WindowHandle owner)
{
    ComPtr<MapiMessage> message = currentMessage(callback, m_context);
    if (!message)
        return S_FALSE;
    std::vector<std::uint8_t> flags;
    // When the lowest bit of the first byte is set, the user decides: Yes passes the command on to
    // the host, No stops it.
    if (ReadMessageHeaderField(message.get(), 8, flags) == 0 && !flags.empty() && (flags[0] & 1) != 0)
        return services().askYesNo(owner, LoadTextW(str::PrintNeedsViewer)) ? S_FALSE : S_OK;
    if (!BodyHasArmouredBlock(message.get()))
        return S_FALSE;
    // With a logged-in token, Yes prints the decrypted copy and No lets the host print the
    // encrypted text. After Yes the answer is S_OK even if printing failed, as `ownCommand` has
    // reported that and the host must not print as well.
    if (RefreshLoggedInToken() && state().tokenSerial != 0) {
        if (!services().askYesNo(owner, LoadTextW(str::PrintDecrypted)))
            return S_FALSE;
        (void)ownCommand(callback, owner, Cmd::PrintDecrypted);
        return S_OK;
    }
    // Without a token just the encrypted text can be printed, so No cancels the command.
    return services().askYesNo(owner, LoadTextW(str::PrintEncryptedOnly)) ? S_FALSE : S_OK;
}

HRESULT ExchCommands::ownCommand(ext::IExchExtCallback* callback, WindowHandle owner, Cmd c)
{
    WindowState& w = m_root->window();
    const CommandSite site{callback, owner, m_root};
    ext::ToolbarModel* toolbar = nullptr;
    (void)callback->GetToolbar(ext::EETBID_STANDARD, &toolbar);
    switch (c) {
    case Cmd::PrintDecrypted: {
        // The user picks the printer, as for any print of the window; nothing is decrypted before.
        QPrinter printer;
        // Widget dialogs need a `QApplication`; under a plainer Qt application object the default
        // printer is used without asking.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
            QPrintDialog choose(&printer, ui::widgetFromHandle(owner));
            if (choose.exec() != QDialog::Accepted)
                return S_OK;
        }
        bool printed = false;
        ComPtr<MapiMessage> message = currentMessage(callback, m_context);
        ComPtr<mail::mapi::MapiSession> session;
        const std::u16string entryId = message ? message->item()->EntryID() : std::u16string();
        // The copy is printed by entry id, so a message without one, such as an unsaved item, ends
        // in the failure notice.
        if (!entryId.empty() && callback->GetSession(session.put()) == S_OK) {
            std::u16string text;
            const std::uint32_t s = DecryptBodyToText(message.get(), text, nullptr, true);
            // Text that came back along with an error status is still printed; an error with no
            // text counts as a failed print.
            if (s == 0 || !text.empty())
                printed = PrintDecryptedCopy(session.get(), platform::toUtf8Lossy(entryId), text, &printer);
            // The size is in bytes, so 100 characters wipe 200 bytes. This must come after
            // printing, which still reads the text.
            secureWipe(text.data(), text.size() * sizeof(char16_t));
        }
        if (!printed)
            services().inform(owner, LoadTextW(str::PrintFailed), true);
        return S_OK;
    }
    case Cmd::Configuration:
        if (ShowConfigurationSheet(ui::widgetFromHandle(owner)) != 0)
            InitMenu(callback);
        return S_OK;
    case Cmd::About:
        ShowAboutBox(owner);
        return S_OK;
    case Cmd::MessageProperties:
        // Whether anything was shown goes back to the host, so a command line can tell it.
        return MessagePropertiesCommand(site) ? S_OK : mail::MAPI_E_CALL_FAILED;
    case Cmd::EncryptNow: {
        HRESULT answer = S_OK;
        // The command can arrive by other ways than its disabled button or grayed menu entry, so
        // the flag is checked again here.
        if (w.encryptNowUnavailable == 0)
            answer = static_cast<HRESULT>(EncryptNow(site));
        InitMenu(callback);
        return answer;
    }
    case Cmd::EncryptOnSend:
        EncryptOnSendCommand(site);
        InitMenu(callback);
        return S_OK;
    case Cmd::RequestKey:
        // A nonzero result leaves the window as it was; the changes below belong to a request that
        // succeeded.
        if (RequestKeyCommand(site) != 0)
            return S_OK;
        if (m_popup)
            (void)m_popup->remove(commandId(Cmd::RequestKey));
        if (toolbar != nullptr)
            enableButtons(toolbar, {Cmd::EncryptNow, Cmd::EncryptOnSend, Cmd::ForceViewer, Cmd::EncryptAndSend}, false);
        w.encryptAttachments = w.encryptOnSend = w.forceViewer = 0;
        // `InitMenu` reads this flag, so the encryption buttons are disabled again each time the
        // menu is initialised.
        w.encryptionDisabled = 1;
        return S_OK;
    case Cmd::ForceViewer:
        // The notice does not stop the toggle: the flag still changes and applies to what is
        // encrypted afterwards.
        if ((w.encryptedNow != 0 || w.encryptedNow2 != 0) && w.forceViewer == 0)
            services().inform(owner, LoadTextW(str::ForceViewerTooLate), false);
        w.forceViewer = w.forceViewer != 0 ? 0 : 1;
        InitMenu(callback);
        return S_OK;
    case Cmd::EncryptAndSend:
        if (EncryptAndSendCommand(site) == 1)
            InitMenu(callback);
        return S_OK;
    case Cmd::DecryptForReply:
        // The tick is taken before the command runs, so it marks the start and not the end of the
        // decryption.
        w.lastCommandTick = win::GetTickCount64();
        (void)DecryptForReplyCommand(site);
        return S_OK;
    case Cmd::DecryptNow:
        return static_cast<HRESULT>(DecryptNowCommand(site));
    case Cmd::DetachFiles: {
        const bool detached = DetachFilesCommand(site);
        InitMenu(callback);
        return detached ? S_OK : mail::MAPI_E_CALL_FAILED;
    }
    case Cmd::EncryptMessage:
        // After a successful encryption the read window's three buttons are switched off together;
        // on failure they keep their state.
        if (EncryptMessageCommand(site) && toolbar != nullptr)
            enableButtons(toolbar, {Cmd::EncryptMessage, Cmd::DecryptNow, Cmd::DetachFiles}, false);
        return S_OK;
    case Cmd::ProcessKeyRequest:
    case Cmd::ProcessKeyUpdate: {
        // The outcome goes back to the host, so a command line can tell it.
        const std::uint32_t status =
            c == Cmd::ProcessKeyRequest ? ProcessKeyRequestCommand(site) : ProcessKeyUpdateCommand(site);
        InitMenu(callback);
        namespace code = codes::exchange;
        // Three outcomes stay distinct for the host: success gives S_OK, the user's cancel gives
        // E_ABORT, and any other status gives MAPI_E_CALL_FAILED.
        return status == code::Ok ? S_OK : status == code::Cancelled ? mail::E_ABORT : mail::MAPI_E_CALL_FAILED;
    }
    case Cmd::Count:
        break;
    }
    return S_FALSE;
}

HRESULT ExchCommands::Help(ext::IExchExtCallback*, std::uint32_t commandId)
{
    // An unknown id gives an empty optional, which differs from Configuration, so this one test
    // turns away foreign ids as well.
    if (!ours() || commandOf(commandId) != Cmd::Configuration)
        return S_FALSE;
    services().about(ownerOf(m_window), LoadTextW(str::PluginDescription), LoadTextW(str::PluginDescriptionCaption));
    return S_OK;
}

HRESULT ExchCommands::QueryHelpText(std::uint32_t commandId, std::uint32_t flags, std::u16string* text)
{
    const std::optional<Cmd> c = commandOf(commandId);
    if (!ours() || !c || text == nullptr)
        return S_FALSE;
    const std::uint32_t id = flags == ext::EECQHT_STATUS    ? textOf(*c).status
                             : flags == ext::EECQHT_TOOLTIP ? textOf(*c).tip
                                                            : 0;
    // Zero covers both an unsupported kind of text and a command without one; About, for instance,
    // has neither a status line nor a tooltip.
    if (id == 0)
        return S_FALSE;
    *text = LoadTextW(id);
    return S_OK;
}

HRESULT ExchCommands::QueryButtonInfo(std::uint32_t, std::uint32_t buttonIndex, ext::TBBUTTON* button,
                                      std::u16string* text, std::uint32_t)
{
    if (!ours() || button == nullptr)
        return S_FALSE;
    for (std::size_t i = 0; i < m_buttons.size(); ++i) {
        // The sign is tested before the cast, because -1 would turn into 0xFFFFFFFF and could
        // match a host index of that value.
        if (m_buttons[i] < 0 || static_cast<std::uint32_t>(m_buttons[i]) != buttonIndex)
            continue;
        // The position in `m_buttons` is also the command's value, so the same `i` selects the
        // text row, the bitmap and the command id.
        const CommandText& t = kTexts[i];
        *button = ext::TBBUTTON{.iBitmap = m_bitmaps[i],
                                .idCommand = m_ids[i],
                                .fsState = ext::TBSTATE_ENABLED,
                                .fsStyle = t.check ? ext::TBSTYLE_CHECK : ext::TBSTYLE_BUTTON,
                                .dwData = 0,
                                .iString = -1};
        if (text != nullptr)
            *text = LoadTextW(t.tip);
        return S_OK;
    }
    return S_FALSE;
}

} // namespace zxp::exch
