// Encrypt Now in a compose window. The draft is stored only once, encrypted: a new item has no
// entry id before that, so nothing is saved with its plaintext to learn one. Attachments are
// replaced one at a time (the encrypted file is added before the original goes), so a failure
// keeps every attachment not yet replaced, and their temporary copies live in a folder of this
// command only, shredded whatever happens.
#include "mail/exchange/ext/EncryptNow.h"
#include "base/codes/ExchangeCodes.h"
#include "mail/exchange/core/AttachmentFiles.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"
#include "mail/exchange/core/MessageEditors.h"
#include "mail/exchange/ext/CommandFolder.h"
#include "mail/exchange/ext/ExchRoot.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/exchange/ext/StoreAccess.h"
#include "mail/exchange/ext/WindowCommands.h"
#include "mail/host/AttachmentFiles.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <algorithm>

namespace zxp::exch {

namespace code = codes::exchange;
using mail::om::ComPtr;

namespace {

constexpr std::uint32_t kEFail = 0x80004005;

PrepareHook& prepareHook()
{
    static PrepareHook hook;
    return hook;
}

std::uint32_t prepare(const std::filesystem::path& saved, std::string& target, const KeyUseRecord* use)
{
    if (prepareHook()) {
        if (const std::optional<std::uint32_t> injected = prepareHook()(saved))
            return *injected;
    }
    return PrepareAttachment(saved, target, use);
}

// Every attachment in turn: saved to the command's folder, prepared, added, and only then the
// original removed. Originals that could not be replaced stay in front, in their order.
void replaceAttachments(WindowHandle owner, mail::om::_MailItem* item, const KeyUseRecord& use)
{
    CommandFolder folder("encrypt-");
    if (!folder.valid()) {
        services().inform(owner, LoadTextW(str::NoTempFolder), true);
        return;
    }
    const std::int32_t count = item->AttachmentCount();
    std::int32_t kept = 0;
    for (std::int32_t n = 0; n < count; ++n) {
        const std::int32_t at = kept + 1;
        mail::om::AttachmentDetails details;
        if (item->GetAttachment(at, details) != mail::S_OK)
            break;
        const std::string name =
            mail::safeAttachmentName(platform::toUtf8Lossy(details.fileName), static_cast<std::size_t>(n));
        const std::filesystem::path copy = folder.path() / ("copy-" + std::to_string(n));
        std::string target = (folder.path() / name).string();
        if (item->SaveAttachmentAsWorkingCopy(at, copy) != mail::S_OK) {
            CommandFolder::remove(copy);
            break; // the object model failed: the rest stays as it is
        }
        const std::uint32_t prepared = prepare(copy, target, &use);
        CommandFolder::remove(copy);
        if (prepared != code::Ok) {
            CommandFolder::remove(target);
            std::u16string text = LoadTextW(str::CannotEncryptFile);
            if (const auto pos = text.find(u"%s"); pos != std::u16string::npos)
                text.replace(pos, 2, details.fileName);
            else
                text = LoadTextW(str::CannotEncryptAttachment);
            services().inform(owner, text, true);
            ++kept;
            continue;
        }
        const std::filesystem::path added(target);
        const bool replaced =
            item->AddAttachment(added, platform::toUtf16Lossy(added.filename().string())) == mail::S_OK &&
            item->RemoveAttachment(at) == mail::S_OK;
        CommandFolder::remove(added);
        if (!replaced)
            break;
    }
}

// Any text in the item's plain body, or an HTML body at all.
bool itemHasBody(mail::om::_MailItem& item)
{
    WipedString<char16_t> plain, html;
    plain.text = item.Body();
    const bool blank = std::all_of(plain.text.begin(), plain.text.end(),
                                   [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; });
    if (!blank)
        return true;
    html.text = item.HTMLBody();
    return !html.text.empty();
}

} // namespace

void SetPrepareHook(PrepareHook hook)
{
    prepareHook() = std::move(hook);
}

std::uint32_t EncryptNow(const CommandSite& site)
{
    WindowState& w = site.root->window();
    ExchState& s = state();
    const ExtensionSettings& settings = CurrentSettings();
    bool encryptAttachments = settings.encryptAttachments != 0;
    EditorWindowInfo info;
    mail::EditorHost* editors = site.editors();
    mail::MessageEditor* editor = editors != nullptr ? FindEditorWindow(*editors, info) : nullptr;
    if (editor != nullptr && info.formatted() && settings.formatWarning != 0 && !AskFormattedText(site.owner))
        return 0;

    bool hasAttachments = w.attachmentAdded != 0;
    ComPtr<mail::om::_MailItem> item = GetCurrentItem(site.callback);
    if (item) {
        if (item->AttachmentCount() == 0) {
            hasAttachments = false;
            encryptAttachments = false;
        } else {
            hasAttachments = true;
        }
    }
    // The text is what the editor shows, whatever kind of editor it is: an HTML editor reaches the
    // item only as markup when the window saves, so the item's plain text may be older than what
    // the user typed, or missing. A body that only the item holds is refused rather than left in
    // the clear beside encrypted attachments.
    WipedString<char16_t> text;
    if (auto got = StreamOutEditor(editor, false, false)) {
        text.text = std::move(*got);
    } else if (item && itemHasBody(*item.get())) {
        (void)ReportError(str::CtxEncryptMessage, code::BodyOpenFailed);
        return kEFail;
    }
    if (IsAllSpacesW(text.text))
        text.text.clear();
    const bool hasText = !text.text.empty();
    if (hasAttachments && hasText && editor != nullptr && info.formatted() && info.isHtml == 0) {
        if (!services().askYesNo(site.owner, LoadTextW(str::EmbeddedAttachments)))
            return 0;
        hasAttachments = false;
    }
    if (!hasText && !hasAttachments) {
        services().inform(site.owner, LoadTextW(str::NothingToEncrypt), false);
        return 0;
    }
    if (RequireLogin(site.owner, true) != code::Ok)
        return kEFail;

    // The key of the message being answered is offered first.
    std::int32_t preset = -1;
    if (w.messageKey.keyId() != 0 && !FindKeySlot(w.messageKey, preset))
        preset = -1;
    s.messageKey.reset();
    s.attachmentKey.reset();
    std::int32_t slot = preset;
    std::int32_t attachmentSlot = preset;
    std::uint32_t keyChosen = 0;
    std::uint32_t encryptChoice = encryptAttachments ? 1 : 0;
    std::array<std::uint8_t, 20> digest{};
    const std::uint32_t picked =
        services().picker(site.owner, s.tokenSerial, keyChosen, slot, hasAttachments ? &attachmentSlot : nullptr,
                          digest, hasAttachments ? &encryptChoice : nullptr);
    auto finish = [&](std::uint32_t result) {
        secureWipe(digest.data(), digest.size());
        s.messageKey.reset();
        s.attachmentKey.reset();
        s.tokenSerial = 0;
        return result;
    };
    if (picked != 0)
        return finish(kEFail);
    encryptAttachments = hasAttachments && encryptChoice != 0;
    bool sameKey = true;
    if (keyChosen != 0) {
        s.messageKey.setKeyChosen(true);
        s.messageKey.setSlot(static_cast<std::uint32_t>(slot));
        if (!FillKeyChoice(s.messageKey))
            return finish(kEFail);
        if (encryptAttachments) {
            if (attachmentSlot == slot) {
                s.attachmentKey = s.messageKey;
            } else {
                sameKey = false;
                s.attachmentKey.setKeyChosen(true);
                s.attachmentKey.setSlot(static_cast<std::uint32_t>(attachmentSlot));
                if (!FillKeyChoice(s.attachmentKey))
                    return finish(kEFail);
            }
        }
    } else {
        s.messageKey.setKeyChosen(false);
        std::copy(digest.begin(), digest.end(), s.messageKey.passwordHash().begin());
        if (encryptAttachments)
            s.attachmentKey = s.messageKey;
    }
    const KeyUseRecord shared = KeyUseFromChoice(s.messageKey, s.tokenSerial);

    bool changed = false;
    if (hasText) {
        WipedString<char> utf8;
        std::uint32_t status = WideToUtf8(text.text, utf8.text);
        if (status == code::Ok)
            status = EncodeIntoEditor(editor, utf8.text, w.forceViewer != 0, &shared, 0);
        if (status == code::Ok && item) {
            // The item takes what the editor now shows, as its only body: storing it stores the
            // armour, and no HTML form of the plaintext stays beside it.
            if (auto armoured = StreamOutEditor(editor, false, false))
                (void)item->put_Body(*armoured);
        }
        if (status == code::Ok) {
            w.encryptedNow = 1;
            w.encryptOnSend = 0;
            changed = true;
        } else if (status != code::NothingToEncrypt) {
            (void)ReportError(str::CtxEncryptMessage, status);
        }
    }
    if (encryptAttachments && item) {
        const KeyUseRecord use = sameKey ? shared : KeyUseFromChoice(s.attachmentKey, s.tokenSerial);
        replaceAttachments(site.owner, item.get(), use);
        changed = true;
    }
    // Stored once, encrypted; the window's close offers to drop this draft.
    if (changed && item && item->Save() == mail::S_OK) {
        const std::u16string id = item->EntryID();
        if (!id.empty())
            w.savedDraft = platform::toUtf8Lossy(id);
    }
    return finish(0);
}

} // namespace zxp::exch
