// The text exports: armoured messages made from and decrypted into caller buffers. The narrow forms
// work on the bytes as given; the W forms go through UTF-8.
#include "file-api/ArmouredMessage.h"
#include "file-api/Ask.h"
#include "file-api/ExportSupport.h"
#include "file-api/FileApi.h"
#include "file-api/FrontEnd.h"
#include "file-api/MessageViewer.h"
#include "file-api/Resources.h"
#include "file-api/TextApi.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"
#include "ui/resources/Format.h"

#include <cstring>

using namespace zxp::maf;
using zxp::SecureBuffer;

namespace {

// The policy bits that forbid text encryption when both are set.
constexpr std::uint32_t kTextPolicyMask = 0x30;
// Counted in char16_t units, not bytes; it is both the size of the array and the capacity given to
// the formatter.
constexpr std::size_t kErrorTextChars = 512;

// The arguments of one encryption call, in one shape for the narrow, wide and Ex exports. The
// exports fill it by position, so a field that is moved or inserted changes what their braces
// mean. It owns nothing: text and the pointers must stay valid until encryptText returns.
struct EncryptCall
{
    WindowHandle owner = nullptr;
    std::uint32_t flags = 0;
    bool textGiven = false;
    std::string_view text; // UTF-8 or bytes
    // Only tells whether the caller passed a length pointer. The pointer itself stays with
    // encryptNarrow and encryptWide, which write through it.
    bool outLengthGiven = false;
    // encryptAttachments and params count only when this is set.
    bool ex = false;
    int* encryptAttachments = nullptr;
    EncryptionParams* params = nullptr;
};

// The message, or with the size flag only its estimate.
struct EncryptOutcome
{
    // Stays empty when only the size was asked for.
    std::string message;
    std::size_t length = 0;
};

// Does the work of all four encryption exports on bytes or UTF-8. The order of the checks decides
// which code a caller sees: the params record, the token, the policy, then the text. A null text
// without a logged-in token therefore reports the token's failure, not MissingArgument.
std::uint32_t encryptText(const EncryptCall& call, EncryptOutcome& out)
{
    const bool useParams = (call.flags & ZXPMAF_MSG_USE_PARAMS) != 0;
    // Tested even without the params flag, because the picker branch below writes into the same
    // record.
    if (call.ex && call.params != nullptr && call.params->recordSize != ZXPMAF_ENCRYPTION_PARAMS_SIZE)
        return code::MissingArgument;
    if (useParams && (!call.ex || call.params == nullptr))
        return code::MissingArgument;
    std::uint32_t serial = 0;
    if (std::uint32_t s = loggedInToken(serial); s != code::Ok)
        return s;
    std::uint32_t masked = 0;
    // A policy lookup that fails counts as forbidden. With masked at 0x10 or 0x20 the call goes
    // on; 0x30 stops it.
    if (!frontEnd().Policy_CheckFlagsAbsolute(serial, kTextPolicyMask, &masked) ||
        (masked & kTextPolicyMask) == kTextPolicyMask)
        return code::PolicyForbids;
    if (!call.textGiven || call.text.empty() || !call.outLengthGiven)
        return code::MissingArgument;

    const std::u16string banner16 = mafString(str::Banner);
    const std::string banner = zxp::platform::toUtf8Lossy(banner16);
    // Leaves before a key is chosen, so asking for the size shows no picker. The token, policy and
    // text checks above still apply.
    if ((call.flags & ZXPMAF_MSG_SIZE_ONLY) != 0) {
        out.length = armouredSizeEstimate(call.text.size(), formattedBanner(banner).size());
        return code::Ok;
    }

    KeyChoice key;
    key.tokenSerial = serial;
    if (useParams) {
        // keyMode 1 stands for a token key and any other value for a passphrase. The digest is
        // copied in both cases.
        key.passphrase = call.params->keyMode != 1;
        key.keyId = call.params->keyId;
        key.keySubId = call.params->keySubId;
        std::memcpy(key.digest.data(), call.params->passphraseDigest, kDigestSize);
    } else {
        // Goes to Picker as 1 with the key-first flag and is read again afterwards, when 0 means a
        // passphrase.
        int keyChosen = (call.flags & ZXPMAF_MSG_KEY_FIRST) != 0 ? 1 : 0;
        std::int32_t slot = 0;
        std::uint32_t keyId = 0;
        std::uint16_t keySubId = 0;
        std::int32_t attachmentSlot = -1;
        std::uint32_t attachmentKeyId = 0;
        std::uint16_t attachmentKeySubId = 0;
        if (std::uint32_t s = frontEnd().Picker(call.owner, serial, &keyChosen, &slot, &keyId, &keySubId,
                                                &attachmentSlot, &attachmentKeyId, &attachmentKeySubId,
                                                key.digest.data(), call.ex ? call.encryptAttachments : nullptr);
            s != code::Ok)
            return s;
        key.passphrase = keyChosen == 0;
        // With a passphrase the message gets the id pair 0/0, whatever Picker left in the two
        // variables.
        key.keyId = key.passphrase ? 0 : keyId;
        key.keySubId = key.passphrase ? 0 : keySubId;
        if (call.ex && call.params != nullptr) {
            // The choice for the attachments goes back to the caller.
            EncryptionParams& p = *call.params;
            p.recordSize = 0;
            p.tokenSerial = serial;
            // The same coding that the params branch above reads. The ids that follow are the
            // attachments' pair, which may differ from the pair used for the message.
            p.keyMode = key.passphrase ? 0 : 1;
            p.keyId = attachmentKeyId;
            p.keySubId = attachmentKeySubId;
            // With a token key the caller's digest field is left untouched.
            if (key.passphrase)
                std::memcpy(p.passphraseDigest, key.digest.data(), kDigestSize);
        }
    }
    const bool forceViewer = (call.flags & ZXPMAF_MSG_FORCE_VIEWER) != 0;
    if (std::uint32_t s =
            EncodeArmouredMessage(key, {reinterpret_cast<const std::uint8_t*>(call.text.data()), call.text.size()},
                                  forceViewer, banner, zxpapiCrypto(), out.message);
        s != code::Ok)
        return s;
    out.length = out.message.size();
    return code::Ok;
}

// Puts a text and its NUL into a caller buffer of `*length` units; BufferTooSmall and the length
// needed when it does not fit (a cut message or plaintext is worse than none).
template <typename Char> std::uint32_t deliver(std::basic_string_view<Char> text, Char* out, std::uint32_t* length)
{
    // Read before *length is overwritten: on entry it is the capacity including the NUL, on return
    // the text's length without it.
    const std::uint32_t capacity = *length;
    // Keeps the length within 32 bits, with one unit to spare for the NUL. On this return *length
    // is unchanged.
    if (text.size() >= 0xFFFFFFFFu)
        return code::NoMemory;
    *length = static_cast<std::uint32_t>(text.size());
    // A text of 5 units needs a capacity of 6. With 5, the caller gets BufferTooSmall and a length
    // of 5, so it must allocate one more than reported. A null out gives the same answer and so
    // serves as a size query.
    if (out == nullptr || text.size() + 1 > capacity)
        return code::BufferTooSmall;
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty())
        std::memcpy(out, text.data(), text.size() * sizeof(Char));
    out[text.size()] = Char{};
    return code::Ok;
}

// outLength may be null on entry: encryptText refuses the call through outLengthGiven, so the
// writes below are reached only with a valid pointer.
std::uint32_t encryptNarrow(const EncryptCall& call, char* out, std::uint32_t* outLength)
{
    EncryptOutcome outcome;
    if (std::uint32_t s = encryptText(call, outcome); s != code::Ok)
        return s;
    // The estimate is capped at 0xFFFFFFFF; a plain cast would turn 4 GiB into 0.
    if ((call.flags & ZXPMAF_MSG_SIZE_ONLY) != 0) {
        *outLength = static_cast<std::uint32_t>(std::min<std::size_t>(outcome.length, 0xFFFFFFFFu));
        return code::Ok;
    }
    return deliver(std::string_view(outcome.message), out, outLength);
}

// A UTF-16 argument of `length` characters, or up to its NUL with -1.
std::optional<std::u16string_view> wideText(const char16_t* text, std::int32_t length)
{
    // Null and empty are kept apart, so that callers can refuse a missing argument.
    if (text == nullptr)
        return std::nullopt;
    // Any negative length, not just -1, reads up to the NUL.
    if (length < 0)
        return std::u16string_view(text);
    return std::u16string_view(text, static_cast<std::size_t>(length));
}

// Takes the call by value because it fills in the text fields and outLengthGiven itself. A null
// text leaves textGiven false, and encryptText then reports it in its usual order of checks.
std::uint32_t encryptWide(EncryptCall call, const char16_t* text, std::int32_t length, char16_t* out,
                          std::uint32_t* outLength)
{
    const std::optional<std::u16string_view> wide = wideText(text, length);
    // A text that is not valid UTF-16 would change on its way into the message: refused.
    std::optional<std::string> utf8;
    if (wide) {
        utf8 = zxp::platform::toUtf8(*wide);
        if (!utf8)
            return code::MissingArgument;
    }
    // call.text points into this buffer, so it has to outlive the call to encryptText.
    SecureBuffer plain;
    if (utf8) {
        plain = SecureBuffer(utf8->data(), utf8->size());
        // A std::string does not clear its memory when freed, so this copy of the plaintext is
        // wiped by hand, after plain has taken its bytes.
        zxp::secureWipe(utf8->data(), utf8->size());
        call.textGiven = true;
        call.text = std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size());
    }
    call.outLengthGiven = outLength != nullptr;
    EncryptOutcome outcome;
    if (std::uint32_t s = encryptText(call, outcome); s != code::Ok)
        return s;
    // The estimate counts UTF-8 bytes. Converted to UTF-16, a message never has more units than it
    // had bytes, so the number is large enough for this form too.
    if ((call.flags & ZXPMAF_MSG_SIZE_ONLY) != 0) {
        *outLength = static_cast<std::uint32_t>(std::min<std::size_t>(outcome.length, 0xFFFFFFFFu));
        return code::Ok;
    }
    const std::u16string message = zxp::platform::toUtf16Lossy(outcome.message);
    return deliver(std::u16string_view(message), out, outLength);
}

// ---- decryption ----

struct DecryptOutcome
{
    // Read by its size. It is empty once the text has gone to the viewer.
    SecureBuffer text;
};

// The common path of all decryption: check the header, find the token, wire the prompts into a
// DecodeContext, decrypt every block, then decide between the caller and the viewer. Only Ok means
// that out.text may be handed on; the callers deliver nothing on any other code.
std::uint32_t decryptText(WindowHandle owner, std::uint32_t flags, std::string_view text, const std::uint8_t* digest,
                          DecryptOutcome& out)
{
    std::vector<std::uint8_t> flagsField;
    // Called for its status alone: a text without a readable block is refused before a token is
    // needed or a passphrase asked for.
    if (std::uint32_t s = GetArmouredHeaderField(text, 8, zxpapiCrypto(), flagsField); s != code::Ok)
        return s;
    std::uint32_t serial = 0;
    if (std::uint32_t s = loggedInToken(serial); s != code::Ok)
        return s;

    DecodeContext context;
    context.tokenSerial = serial;
    context.crypto = &zxpapiCrypto();
    // The caller's pointer must hold kDigestSize bytes. With null the optional stays empty, and a
    // passphrase has to come from enterPassphrase.
    if (digest != nullptr) {
        context.passphrase.emplace();
        std::memcpy(context.passphrase->data(), digest, kDigestSize);
    }
    context.enterPassphrase = [owner](Digest& entered) {
        const std::u16string prompt = mafString(str::EnterDecryptionPassword);
        return frontEnd().EnterPassword(owner, prompt.c_str(), entered.data());
    };
    // Without a user interface ask answers a Yes/No box with No, so a length mismatch ends the
    // decoding there instead of being accepted. The same holds for keepPartialText below.
    context.continueDespiteLength = [owner] {
        return ask(owner, mafString(str::MessageMayBeCorrupt), mafString(str::AppTitle),
                   zxp::ui::MB_YESNO | zxp::ui::MB_ICONQUESTION) == zxp::ui::IDYES;
    };
    context.keepPartialText = [owner](std::uint32_t failure) {
        // Starts zeroed, so if the formatter writes nothing the question is still asked, with an
        // empty error text.
        char16_t error[kErrorTextChars] = {};
        (void)frontEnd().ZxpErr_FormatErrorMsg(failure, error, kErrorTextChars);
        const std::u16string_view errorText(error, zxp::platform::boundedLength(error, kErrorTextChars));
        const std::u16string question = zxp::ui::res::formatText(mafString(str::KeepPartialText), {errorText});
        return ask(owner, question, mafString(str::AppTitle), zxp::ui::MB_YESNO | zxp::ui::MB_ICONQUESTION) ==
               zxp::ui::IDYES;
    };

    // The export's flags go through unchanged, so the ZXPMAF_MSG_ bits have to agree with those in
    // decryptFlag.
    const std::uint32_t status = DecryptArmouredText(text, flags, context, out.text);
    if (status != code::Ok && status != code::ViewerRequested)
        return status;
    const bool forced = status == code::ViewerRequested;
    // The viewer is due when a block demands it or the caller sets the always flag. The never flag
    // then turns it into ViewerRequested, also when both flags are set. On a block that makes no
    // demand, the never flag alone changes nothing and the text is returned.
    if (forced || (flags & ZXPMAF_MSG_ALWAYS_VIEWER) != 0) {
        if ((flags & ZXPMAF_MSG_NEVER_VIEWER) != 0)
            return code::ViewerRequested;
        // The notice is for a demand made by the message; a caller that chose the viewer itself
        // needs no explanation.
        if (forced)
            (void)ask(owner, mafString(str::ForceViewerNotice), mafString(str::AppTitle),
                      zxp::ui::MB_OK | zxp::ui::MB_ICONINFORMATION);
        std::u16string shown = zxp::platform::toUtf16Lossy(
            std::string_view(reinterpret_cast<const char*>(out.text.data()), out.text.size()));
        // The text now belongs to the viewer and must not reach the caller's buffer as well.
        out.text.clear();
        // Where nothing can be shown, the caller hears that the viewer was asked for, not that
        // the text was shown.
        if (!showMessageViewer(owner, shown))
            return code::ViewerRequested;
        return code::ShownInViewer;
    }
    return code::Ok;
}

// Unlike encryption there is no size query: a null buffer or a capacity of 0 is refused before
// anything is decrypted. Nothing is kept between calls, so a retry after BufferTooSmall decrypts
// again and may prompt again.
std::uint32_t decryptNarrow(WindowHandle owner, std::uint32_t flags, const char* text, std::uint32_t length, char* out,
                            std::uint32_t* outLength, const std::uint8_t* digest)
{
    if (text == nullptr || outLength == nullptr || *outLength == 0 || out == nullptr)
        return code::MissingArgument;
    DecryptOutcome outcome;
    const std::uint32_t s = decryptText(owner, flags, std::string_view(text, length), digest, outcome);
    // The two viewer codes report a length of 0. After other failures of decryptText, *outLength
    // still holds the caller's capacity.
    if (s == code::ShownInViewer || s == code::ViewerRequested)
        *outLength = 0;
    if (s != code::Ok)
        return s;
    return deliver(std::string_view(reinterpret_cast<const char*>(outcome.text.data()), outcome.text.size()), out,
                   outLength);
}

// Same contract as decryptNarrow, with capacity and length counted in UTF-16 units and a negative
// length meaning NUL-terminated.
std::uint32_t decryptWide(WindowHandle owner, std::uint32_t flags, const char16_t* text, std::int32_t length,
                          char16_t* out, std::uint32_t* outLength, const std::uint8_t* digest)
{
    const std::optional<std::u16string_view> wide = wideText(text, length);
    if (!wide || outLength == nullptr || *outLength == 0 || out == nullptr)
        return code::MissingArgument;
    // Only the text around a message could hold a lone surrogate; it is kept as U+FFFD.
    std::string narrow = zxp::platform::toUtf8Lossy(*wide);
    DecryptOutcome outcome;
    const std::uint32_t s = decryptText(owner, flags, narrow, digest, outcome);
    if (s == code::ShownInViewer || s == code::ViewerRequested)
        *outLength = 0;
    if (s != code::Ok)
        return s;
    std::u16string plain = zxp::platform::toUtf16Lossy(
        std::string_view(reinterpret_cast<const char*>(outcome.text.data()), outcome.text.size()));
    const std::uint32_t delivered = deliver(std::u16string_view(plain), out, outLength);
    // Done after the delivery, whether or not the text fitted. secureWipe counts bytes, hence the
    // factor.
    zxp::secureWipe(plain.data(), plain.size() * sizeof(char16_t));
    return delivered;
}

// Needs neither a token nor a passphrase, since it reads only the first block's header. The three
// number pointers may each be null; name is set on success only.
std::uint32_t messageInfo(std::string_view text, std::uint32_t* keyId, std::uint16_t* keySubId,
                          std::uint32_t* passphrase, std::u16string& name)
{
    ZxpEncHeader header;
    if (std::uint32_t s = ReadFirstArmouredHeader(text, zxpapiCrypto(), header); s != code::Ok)
        return s;
    // A passphrase message may carry an id pair in its header, but 0/0 is reported for it.
    const bool byPassphrase = header.passphraseKeyed();
    if (keyId != nullptr)
        *keyId = byPassphrase ? 0 : header.keyId();
    if (keySubId != nullptr)
        *keySubId = byPassphrase ? 0 : header.keySubId();
    if (passphrase != nullptr)
        *passphrase = byPassphrase ? 1 : 0;
    if (byPassphrase) {
        name = mafString(str::Password);
    } else {
        char16_t buffer[64] = {};
        // The header's algorithm number is translated to the API's numbering before the lookup. A
        // number without a name gives the Unknown text, not a failure.
        if (frontEnd().GetAlgorithmForIDW(ConvertAlgoTypeToApi(header.algorithm()), buffer, 64))
            name.assign(buffer, zxp::platform::boundedLength(buffer, 64));
        else
            name = mafString(str::Unknown);
    }
    return code::Ok;
}

} // namespace

namespace zxp::maf {

// For callers inside the library that want a string of any length instead of a fixed buffer. No
// digest is passed, so a passphrase has to be prompted for. When a code other than Ok is returned,
// plain is empty, also when the viewer showed the text.
std::uint32_t decryptWholeText(WindowHandle owner, std::uint32_t flags, std::u16string_view text, std::u16string& plain)
{
    plain.clear();
    std::string narrow = zxp::platform::toUtf8Lossy(text);
    DecryptOutcome outcome;
    const std::uint32_t s = decryptText(owner, flags, narrow, nullptr, outcome);
    // Comes before the status test, so that the copy is cleared after a failure too.
    zxp::secureWipe(narrow.data(), narrow.size());
    if (s != code::Ok)
        return s;
    plain = zxp::platform::toUtf16Lossy(
        std::string_view(reinterpret_cast<const char*>(outcome.text.data()), outcome.text.size()));
    return code::Ok;
}

} // namespace zxp::maf

extern "C" {

// length is an exact byte count with no -1 form, and the text needs no NUL. With the size flag out
// is not touched and may be null.
uint32_t ZXPMAF_EncryptBufferAPIA(WindowHandle owner, uint32_t flags, const char* text, uint32_t length, char* out,
                                  uint32_t* outLength)
{
    return guarded([&] {
        // ex stays false, so the params flag is refused with MissingArgument here.
        EncryptCall call{owner, flags, text != nullptr, text != nullptr ? std::string_view(text, length) : "",
                         outLength != nullptr};
        return encryptNarrow(call, out, outLength);
    });
}

uint32_t ZXPMAF_EncryptBufferAPIW(WindowHandle owner, uint32_t flags, const char16_t* text, int32_t length,
                                  char16_t* out, uint32_t* outLength)
{
    return guarded([&] { return encryptWide(EncryptCall{owner, flags}, text, length, out, outLength); });
}

// params works in two directions: with the params flag it supplies the key and no picker appears;
// without it, a non-null record receives the choice made for the attachments.
uint32_t ZXPMAF_EncryptBufferAPIExA(WindowHandle owner, uint32_t flags, const char* text, uint32_t length, char* out,
                                    uint32_t* outLength, int* encryptAttachments, EncryptionParams* params)
{
    return guarded([&] {
        EncryptCall call{owner,
                         flags,
                         text != nullptr,
                         text != nullptr ? std::string_view(text, length) : "",
                         outLength != nullptr,
                         true,
                         encryptAttachments,
                         params};
        return encryptNarrow(call, out, outLength);
    });
}

uint32_t ZXPMAF_EncryptBufferAPIExW(WindowHandle owner, uint32_t flags, const char16_t* text, int32_t length,
                                    char16_t* out, uint32_t* outLength, int* encryptAttachments,
                                    EncryptionParams* params)
{
    return guarded([&] {
        // The text fields and outLengthGiven are left at false and empty because encryptWide sets
        // them.
        EncryptCall call{owner, flags, false, {}, false, true, encryptAttachments, params};
        return encryptWide(call, text, length, out, outLength);
    });
}

uint32_t ZXPMAF_DecryptBufferAPIA(WindowHandle owner, uint32_t flags, const char* text, uint32_t length, char* out,
                                  uint32_t* outLength)
{
    return guarded([&] { return decryptNarrow(owner, flags, text, length, out, outLength, nullptr); });
}

uint32_t ZXPMAF_DecryptBufferAPIW(WindowHandle owner, uint32_t flags, const char16_t* text, int32_t length,
                                  char16_t* out, uint32_t* outLength)
{
    return guarded([&] { return decryptWide(owner, flags, text, length, out, outLength, nullptr); });
}

// A null digest makes this the same call as the form without Ex.
uint32_t ZXPMAF_DecryptBufferAPIExA(WindowHandle owner, uint32_t flags, const char* text, uint32_t length, char* out,
                                    uint32_t* outLength, const uint8_t* digest)
{
    return guarded([&] { return decryptNarrow(owner, flags, text, length, out, outLength, digest); });
}

uint32_t ZXPMAF_DecryptBufferAPIExW(WindowHandle owner, uint32_t flags, const char16_t* text, int32_t length,
                                    char16_t* out, uint32_t* outLength, const uint8_t* digest)
{
    return guarded([&] { return decryptWide(owner, flags, text, length, out, outLength, digest); });
}

uint32_t ZXPMAF_GetMsgInfoA(const char* text, uint32_t length, uint32_t* keyId, uint16_t* keySubId, char* algorithmName,
                            uint32_t nameCapacity, uint32_t* passphrase)
{
    return guarded([&] {
        if (text == nullptr)
            return code::MissingArgument;
        std::u16string name;
        if (std::uint32_t s = messageInfo(std::string_view(text, length), keyId, keySubId, passphrase, name);
            s != code::Ok)
            return s;
        // Converted, not cut to its first byte.
        copyName(zxp::platform::toUtf8Lossy(name), algorithmName, nameCapacity);
        return code::Ok;
    });
}

uint32_t ZXPMAF_GetMsgInfoW(const char16_t* text, int32_t length, uint32_t* keyId, uint16_t* keySubId,
                            char16_t* algorithmName, uint32_t nameCapacity, uint32_t* passphrase)
{
    return guarded([&] {
        const std::optional<std::u16string_view> wide = wideText(text, length);
        if (!wide)
            return code::MissingArgument;
        std::u16string name;
        // The temporary UTF-8 string lives until messageInfo has returned, and name is a string of
        // its own, so no view is left pointing at freed text.
        if (std::uint32_t s = messageInfo(zxp::platform::toUtf8Lossy(*wide), keyId, keySubId, passphrase, name);
            s != code::Ok)
            return s;
        copyName(name, algorithmName, nameCapacity);
        return code::Ok;
    });
}

} // extern "C"
