/*
 * Carries out the decrypt, encrypt and detach commands for one window, described by a CommandSite.
 * A command first gets the message or the body editor, then asks for the login, and only then
 * touches text or keys. What must outlast the command, such as the encrypt-on-send choice or the
 * key of a quoted message, goes into the root's WindowState, where the later send finds it.
 * Failures are shown to the user here, so several commands answer S_OK even when nothing was
 * decrypted.
 */
#include "mail/exchange/ext/WindowCommands.h"

#include "base/ByteOrder.h"
#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/MessageEditors.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/exchange/ext/ExchRoot.h"
#include "mail/exchange/ext/ExtensionDialogs.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/exchange/ext/MessageDecryption.h"
#include "mail/exchange/ext/MessageEncryption.h"
#include "mail/exchange/ext/StoreAccess.h"
#include "mail/host/exchext/ExtensionHost.h"
#include "mail/host/mapi/MapiMessage.h"
#include "platform/SecureBuffer.h"

#include "ui/UiConstants.h"

#include <QWidget>

namespace zxp::exch {

namespace code = codes::exchange;
using mail::S_OK;
using mail::mapi::MapiMessage;
using mail::om::ComPtr;

// The callback is asked first; when it offers no editors, the owner window itself is tried. The
// dynamic_cast gives null for a widget that is not an editor host.
mail::EditorHost* CommandSite::editors() const
{
    mail::EditorHost* host = nullptr;
    if (callback != nullptr && callback->GetEditors(&host) == S_OK && host != nullptr)
        return host;
    return dynamic_cast<mail::EditorHost*>(ui::widgetFromHandle(owner));
}

namespace {

// The window's message; said so (354) when there is none.
ComPtr<MapiMessage> windowMessage(const CommandSite& site)
{
    ComPtr<MapiMessage> message;
    if (site.callback == nullptr || site.callback->GetObject(message.put()) != S_OK || !message) {
        services().inform(site.owner, LoadTextW(str::NotNow), true);
        return {};
    }
    return message;
}

mail::MessageEditor* bodyEditor(const CommandSite& site, EditorWindowInfo& info)
{
    mail::EditorHost* editors = site.editors();
    return editors != nullptr ? FindEditorWindow(*editors, info) : nullptr;
}

// A window without a body editor counts as unformatted, so its commands go on without the
// formatted-text warning.
bool formattedBody(const CommandSite& site)
{
    EditorWindowInfo info;
    return bodyEditor(site, info) != nullptr && info.formatted();
}

} // namespace

bool AskFormattedText(WindowHandle owner)
{
    std::u16string none;
    // Only No declines: closing the warning in some other way counts as going on.
    return ShowExtensionDialog(owner, kWarnFormatted, none) != ui::IDNO;
}

std::uint32_t DecryptNowCommand(const CommandSite& site)
{
    ComPtr<MapiMessage> message = windowMessage(site);
    if (!message)
        return S_OK;
    std::vector<std::uint8_t> flagBytes;
    // The flags are read before the login is asked for, so a message without a usable header does
    // not raise a password prompt. Failed is told to the user, while other results end the command
    // quietly.
    const std::uint32_t read = ReadMessageHeaderField(message.get(), 8, flagBytes);
    if (read == code::Failed) {
        services().inform(site.owner, LoadTextW(str::HeadersUnreadable), true);
        return S_OK;
    }
    // loadLe32 below reads four bytes, so a shorter field must be turned away here.
    if (read != code::Ok || flagBytes.size() < 4)
        return S_OK;
    if (RequireLogin(site.owner, true) != code::Ok)
        return S_OK;
    const std::uint32_t flags = loadLe32(flagBytes.data());
    const ExtensionSettings& settings = CurrentSettings();
    // Bit 0 sends the text to the viewer, and the editor and the stored message stay as they are.
    // Flags of 3 take this branch, flags of 2 go on to the editor.
    if ((flags & 1) != 0) {
        if (settings.viewerWarning != 0) {
            std::u16string none;
            (void)ShowExtensionDialog(site.owner, kWarnViewerForced, none);
        }
        if (const std::uint32_t s = DecryptBodyToViewer(site.owner, message.get()); s != code::Ok)
            (void)ReportError(str::CtxDecryptMessage, s);
        return S_OK;
    }
    EditorWindowInfo info;
    mail::MessageEditor* editor = bodyEditor(site, info);
    if (editor == nullptr) {
        services().inform(site.owner, LoadTextW(str::NotNow), true);
        return S_OK;
    }
    ComPtr<mail::om::_MailItem> item = GetCurrentItem(site.callback);
    const bool autoSave = settings.autoSave != 0;
    const std::uint32_t status = DecryptEditorText(site.owner, editor, info, item.get(), !autoSave);
    // Tested ahead of the general failure so that this outcome is not reported as an error.
    if (status == code::ViewerRequired)
        return S_OK;
    if (status != code::Ok) {
        (void)ReportError(str::CtxDecryptMessage, status);
        return S_OK;
    }
    if (autoSave && item) {
        // The stored message becomes what was decrypted. A formatted body's text went into the item
        // itself, while its editor still shows the armour; a plain body's went into the editor.
        if (info.isHtml == 0 && info.isWord == 0) {
            // The plain text is read back out of the editor that DecryptEditorText has just
            // filled, so this must follow the decryption.
            if (auto text = StreamOutEditor(editor, false, false)) {
                (void)item->put_Body(*text);
                // The size is in bytes: 100 UTF-16 units are 200 bytes. The wipe comes after
                // put_Body has used the text.
                secureWipe(text->data(), text->size() * sizeof(char16_t));
            }
        }
        (void)item->Save();
    } else if (!autoSave) {
        // Notes that the window now shows text which was not saved to the store.
        site.root->window().decryptedInWindow = 1;
    }
    return S_OK;
}

std::uint32_t DecryptForReplyCommand(const CommandSite& site)
{
    ComPtr<MapiMessage> message = windowMessage(site);
    if (!message || RequireLogin(site.owner, true) != code::Ok)
        return S_OK;
    EditorWindowInfo info;
    mail::MessageEditor* editor = bodyEditor(site, info);
    if (editor == nullptr) {
        services().inform(site.owner, LoadTextW(str::NotNow), true);
        return S_OK;
    }
    // With host version 11 an HTML body is marked as Word's too. It must be set before `info` is
    // handed to the decryption below.
    if (site.root->outlookMajor() == 11 && info.isHtml != 0)
        info.isWord = 1;
    ComPtr<mail::om::_MailItem> item = GetCurrentItem(site.callback);
    // The quoted message's key is written into the window's state, so that the send of this reply
    // can offer it.
    const std::uint32_t status =
        DecryptEditorTextForReply(site.owner, editor, true, info, item.get(), &site.root->window().messageKey);
    if (status == code::ViewerRequired)
        services().inform(site.owner, LoadTextW(str::ViewerOnlyInReader), false);
    else if (status != code::Ok)
        (void)ReportError(str::CtxDecryptMessage, status);
    return S_OK;
}

void EncryptOnSendCommand(const CommandSite& site)
{
    WindowState& w = site.root->window();
    // Once the message has been encrypted in the window, the toggle no longer changes anything.
    if (w.encryptedNow != 0 || w.encryptedNow2 != 0)
        return;
    w.encryptOnSend = w.encryptOnSend != 0 ? 0 : 1;
    // Only turning the option on can raise the warning. From 0 it becomes 1 and a No puts it back
    // to 0; from 1 it becomes 0 without a question.
    if (w.encryptOnSend != 0 && CurrentSettings().formatWarning != 0 && formattedBody(site) &&
        !AskFormattedText(site.owner))
        w.encryptOnSend = 0;
}

std::uint32_t EncryptAndSendCommand(const CommandSite& site)
{
    WindowState& w = site.root->window();
    // The marks must stand before the Send command is posted, because the send that follows works
    // from them.
    w.encryptAndSend = 1;
    if (CurrentSettings().encryptAttachments != 0)
        w.encryptAttachments = 1;
    if (CurrentSettings().formatWarning != 0 && formattedBody(site) && !AskFormattedText(site.owner)) {
        w.encryptAndSend = 0;
        return 1;
    }
    // Send is posted to the host's window, so this command returns before the host handles it.
    std::uintptr_t window = 0;
    if (site.callback != nullptr && site.callback->GetWindow(&window) == S_OK)
        mail::exchext::postWindowCommand(window, mail::exchext::EECMDID_Send);
    return 0;
}

bool EncryptMessageCommand(const CommandSite& site)
{
    ComPtr<MapiMessage> message = windowMessage(site);
    if (!message || RequireLogin(site.owner, true) != code::Ok)
        return false;
    ExchState& s = state();
    std::uint32_t keyChosen = 0;
    std::int32_t slot = -1;
    std::array<std::uint8_t, 20> digest{};
    // The picker fills in either a key slot or a password digest, with `keyChosen` telling which.
    // A nonzero status, such as a cancel, leaves before the shared state is changed.
    if (services().picker(site.owner, s.tokenSerial, keyChosen, slot, nullptr, digest, nullptr) != 0) {
        secureWipe(digest.data(), digest.size());
        return false;
    }
    // The key choice lives in state shared beyond this window, so an earlier choice is cleared
    // before this one is filled in.
    s.messageKey.reset();
    bool filled = true;
    if (keyChosen != 0) {
        s.messageKey.setKeyChosen(true);
        s.messageKey.setSlot(static_cast<std::uint32_t>(slot));
        filled = FillKeyChoice(s.messageKey);
    } else {
        s.messageKey.setKeyChosen(false);
        std::copy(digest.begin(), digest.end(), s.messageKey.passwordHash().begin());
    }
    secureWipe(digest.data(), digest.size());
    // Starts as Failed so that a key choice which could not be filled in is reported through the
    // same path as a failed encryption.
    std::uint32_t status = code::Failed;
    if (filled) {
        // Copied only after the choice is complete, so that the attachments get the same key or
        // password as the body.
        s.attachmentKey = s.messageKey;
        const KeyUseRecord use = KeyUseFromChoice(s.messageKey, s.tokenSerial);
        status = EncryptStoredMessage(site.owner, message.get(), true, true, CurrentSettings().changeSubject != 0,
                                      false, &use, 0);
    }
    // Cleared on success and on failure alike, before the error return below, so that the next
    // message does not inherit this key.
    s.messageKey.reset();
    s.attachmentKey.reset();
    s.tokenSerial = 0;
    if (status != code::Ok) {
        (void)ReportError(str::CtxEncryptAll, status);
        return false;
    }
    // A message that is not stored (the command line's file) is written back by its caller.
    if (!message->item()->EntryID().empty())
        (void)message->SaveChanges(mail::mapi::KEEP_OPEN_READWRITE);
    services().inform(site.owner, LoadTextW(str::MessageEncryptedReopen), false);
    return true;
}

bool DetachFilesCommand(const CommandSite& site)
{
    // Checked first, so a window without encrypted attachments does not ask for a login.
    if (site.root->window().hasEncryptedAttachments == 0)
        return false;
    ComPtr<MapiMessage> message = windowMessage(site);
    if (!message || RequireLogin(site.owner, true) != code::Ok)
        return false;
    if (const std::uint32_t s = DetachEncryptedAttachments(message.get()); s != code::Ok) {
        (void)ReportError(str::CtxDecryptAttachments, s);
        return false;
    }
    return true;
}

} // namespace zxp::exch
