// Message Properties of the main window: the encryption details of the one selected message.
#include "base/ByteOrder.h"
#include "base/codes/ExchangeCodes.h"
#include "clients/zxpapi/zxpapi.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/MessageParts.h"
#include "mail/exchange/ext/ExchRoot.h"
#include "mail/exchange/ext/ExtensionDialogs.h"
#include "mail/exchange/ext/KeyTransferMail.h"
#include "mail/exchange/ext/StoreAccess.h"
#include "mail/exchange/ext/WindowCommands.h"
#include "mail/host/mapi/MapiMessage.h"
#include "platform/text/Text.h"

#include <cstdio>

namespace zxp::exch {

namespace code = codes::exchange;
using mail::S_OK;
using mail::mapi::MapiMessage;
using mail::om::ComPtr;

namespace {

// Folds only the ASCII letters A to Z, by adding 32, so u'I' (73) becomes u'i' (105). The result
// doesn't depend on a locale, and other characters must match exactly.
bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

// False means the user has already been told why, so a caller shows nothing more. A missing token
// or key still returns true: info.slot then carries kSlotNoToken or kSlotKeyAbsent for the dialog
// to show.
bool FillMessageProperties(MapiMessage* message, MessagePropertiesInfo& info, WindowHandle owner)
{
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> flagBytes;
    const std::uint32_t keyRead = ReadMessageHeaderField(message, 128, key);
    // Tested ahead of the other failures because an unencrypted message is an ordinary answer,
    // shown as information and not as an error.
    if (keyRead == code::NoArmouredBody) {
        services().inform(owner, LoadTextW(str::NotEncrypted), false);
        return false;
    }
    // The size test guards the copy into ref.bytes, and the four flag bytes are what loadLe32
    // reads further down.
    if (keyRead != code::Ok || key.size() != MessageKeyRef::kSize ||
        ReadMessageHeaderField(message, 8, flagBytes) != code::Ok || flagBytes.size() < 4) {
        services().inform(owner, LoadTextW(str::NoPropertiesNow), true);
        return false;
    }
    MessageKeyRef ref;
    std::copy(key.begin(), key.end(), ref.bytes.begin());
    // Cleared only once both fields are read: on false the caller's info is unchanged, on true no
    // earlier value survives.
    info = MessagePropertiesInfo{};
    char serial[16];
    // Eight and four hex digits make 12 characters: key id 0x1A2B with sub id 3 gives
    // "00001A2B0003". The loop copies these without the terminator.
    std::snprintf(serial, sizeof serial, "%08X%04X", ref.keyId(), static_cast<unsigned>(ref.keySubId()));
    for (std::size_t i = 0; i < 12; ++i)
        info.serial[i] = static_cast<char16_t>(serial[i]);
    info.algorithm = ref.algorithm();
    auto nonEmpty = [](std::u16string text) -> std::optional<std::u16string> {
        if (text.empty())
            return std::nullopt;
        return text;
    };
    // The subject as the conversation knows it: a request for the key answers it with its own "Re : ".
    info.subject = nonEmpty(NormalizedSubject(message));
    info.sender = nonEmpty(message->item()->SenderEmailAddress());
    // With this bit set, as in a flag word of 6, the details end here: no token is refreshed and
    // no key looked up.
    if ((loadLe32(flagBytes.data()) & 2) != 0) {
        info.password = 1;
        return true;
    }
    if (!RefreshLoggedInToken() || state().tokenSerial == 0) {
        info.slot = kSlotNoToken;
        return true;
    }
    std::uint8_t slot = 0;
    std::array<char16_t, 17> name{};
    const std::uint32_t status = Zxp_GetEncryptionKeyInformationW(
        state().tokenSerial, ref.keyId(), ref.keySubId(), &slot, name.data(), static_cast<std::uint32_t>(name.size()),
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    SetLastStatus(status);
    if (status != 0) {
        info.slot = kSlotKeyAbsent;
        return true;
    }
    info.slot = slot;
    info.keyName = name;
    // Forces a terminator into the last of the 17 places, which leaves at most 16 characters of
    // name.
    info.keyName.back() = 0;
    return true;
}

// Works on item 0 of the selection only. The result says whether the command was dealt with, which
// includes the case where the user was just told that the message isn't encrypted.
bool MessagePropertiesCommand(const CommandSite& site)
{
    ext::IExchExtCallback* callback = site.callback;
    std::uint32_t count = 0;
    if (callback == nullptr || callback->GetSelectionCount(&count) != S_OK || count == 0)
        return false;
    std::vector<std::uint8_t> entryId;
    std::u16string messageClass;
    // The whole class must match: "ipm.note" passes, "IPM.Note.Custom" fails on its length.
    if (callback->GetSelectionItem(0, &entryId, &messageClass) != S_OK ||
        !equalsIgnoringCase(messageClass, u"IPM.Note"))
        return false;
    ComPtr<mail::mapi::MapiSession> session;
    if (callback->GetSession(session.put()) != S_OK || !session)
        return false;
    ComPtr<MapiMessage> message;
    if (session->OpenEntry(entryId, message.put()) != S_OK || !message)
        return false;
    MessagePropertiesInfo info;
    if (!FillMessageProperties(message.get(), info, site.owner)) {
        std::vector<std::uint8_t> key;
        // FillMessageProperties returns false for two reasons, so the field is read again to tell
        // them apart: an unencrypted message counts as handled, other failures don't.
        return ReadMessageHeaderField(message.get(), 128, key) == code::NoArmouredBody;
    }
    std::u16string caption = LoadTextW(str::PropertiesCaptionPlain);
    if (info.subject) {
        caption = LoadTextW(str::PropertiesCaption);
        // Puts the subject in as plain text, so a percent sign inside it has no effect. A caption
        // without the placeholder stays as loaded.
        if (const auto at = caption.find(u"%s"); at != std::u16string::npos)
            caption.replace(at, 2, *info.subject);
    }
    // Holds session by reference, so it must not be called after this function returns.
    const RequestKeyFn request = [&](const MessagePropertiesInfo& i, std::string& id) {
        return RequestKeyFromSender(session.get(), i, id);
    };
    if (const auto draft = ShowMessageProperties(ui::widgetFromHandle(site.owner), caption, info, request)) {
        if (!DisplayItemById(session.get(), *draft))
            services().inform(site.owner, LoadTextW(str::NewDraftWaiting), false);
    }
    return true;
}

} // namespace zxp::exch
