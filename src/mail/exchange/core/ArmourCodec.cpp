/*
 * Turns a text into an armoured block and back: a start marker, a banner, base64 lines and an end
 * marker, where the first 284 base64 characters are a scrambled header and the rest is the
 * encrypted body. EncodeBlock builds one block, DecodeBlock replaces the first block of a text
 * with its plaintext, and DecodeText repeats that until no block is left. The header readers check
 * version and digest without needing a key, so they work before anyone is logged in. Both
 * directions share the message state: encoding without a caller's record takes the key chosen
 * there, and decoding takes the owner window for its questions from it. Results reach the caller's
 * output only on success.
 */
#include "mail/exchange/core/ArmourCodec.h"

#include "base/codes/ExchangeCodes.h"
#include "base/scramble/ByteChain.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/ArmouredMessage.h"
#include "file-api/Base64.h"
#include "file-api/Scramble.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchServices.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"
#include "mail/exchange/core/HeaderKeys.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

namespace zxp::exch {

namespace code = codes::exchange;
using maf::ZxpEncHeader;

namespace {

// Decrypted texts grow with every quote prefix put back; past this a text is refused.
constexpr std::size_t kMaxText = 512u << 20;

struct Block
{
    std::size_t marker = 0; // where the start marker begins
    std::size_t end = 0;    // where the end marker begins
    std::string_view quote;
};

// The quote prefix: what stands between the last line break before the marker and the marker.
std::string_view quoteBefore(std::string_view text, std::size_t marker)
{
    // For "Hi\r\n> " before the marker the result is "> "; with no line break before the marker,
    // the whole text before it counts as the quote. The view points into text and must not outlive
    // it.
    const std::string_view before = text.substr(0, marker);
    const std::size_t lastBreak = before.find_last_of("\r\n");
    return lastBreak == std::string_view::npos ? before : before.substr(lastBreak + 1);
}

// The base64 run of a block body: quote prefixes, the banner line and the empty line after it and
// every byte of 32 or less removed.
std::string cleanBody(std::string_view body, std::string_view quote)
{
    // Whitespace goes last because the banner and the empty line after it can only be found while
    // the line breaks are still there.
    std::string s(body);
    BlankOccurrences(s, quote, false);
    BlankLeadLines(s, quote.size());
    StripWhitespace(s);
    return s;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell where two digests part. The length comes from a alone: b must be at least as long.
bool sameDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// A view, not a copy: the bytes live only as long as the text behind s.
std::span<const std::uint8_t> bytesOf(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes the first 284 characters into the unscrambled header and checks version and digest.
std::uint32_t decodeHeader(std::string_view run, ZxpEncHeader& header)
{
    // The header is encoded apart from the body, so it takes a fixed number of characters and a
    // shorter run cannot hold one.
    if (run.size() < kHeaderTextLength)
        return code::DecryptFailed;
    SecureBuffer bytes;
    std::size_t length = 0;
    const std::uint32_t decoded = maf::Base64DecodeAlloc(run.substr(0, kHeaderTextLength), bytes, length);
    if (decoded == maf::kBase64NoMemory)
        return code::NoMemory;
    // 284 characters decode to at most 213 bytes, fewer with padding, so the length is checked
    // before the fixed-size copy below.
    if (decoded != maf::kBase64Ok || length < maf::kEncHeaderSize)
        return code::DecryptFailed;
    std::copy_n(bytes.data(), maf::kEncHeaderSize, header.bytes.begin());
    // Must come before the version is read: every header field is still scrambled up to here.
    scramble::ChainUnscramble(maf::kScrambleSeed, header.bytes.data(), static_cast<std::int32_t>(header.bytes.size()));

    // The old version's header digest was taken with the filter on, the current one's with it off,
    // so the version decides how to compute it. Any other version is refused before a digest is
    // tried.
    bool filtered = false;
    if (header.version() == maf::kHeaderVersionOld)
        filtered = true;
    else if (header.version() != maf::kHeaderVersion)
        return code::IntegrityFailed;
    Digest computed{};
    if (!TextDigest(std::span(header.bytes).first<ZxpEncHeader::kFileDigestedBytes>(), filtered, computed))
        return code::NoMemory;
    return sameDigest(computed, header.headerDigest()) ? code::Ok : code::IntegrityFailed;
}

// The key-use record and header key fields of an encoding: both from the caller's record, or both
// from the message key choice.
std::uint32_t chooseKey(const KeyUseRecord* use, KeyUseRecord& record, ZxpEncHeader& header, bool& password)
{
    // Without a caller's record the key, the token id and the key reference all come from the
    // message key choice. The token id goes into the reserved field that selector 32 of
    // ReadArmouredHeaderField reads back. No key chosen means a password message.
    if (use == nullptr) {
        const KeyChoice& choice = state().messageKey;
        record = KeyUseFromChoice(choice, state().tokenSerial);
        std::copy(choice.tokenId().begin(), choice.tokenId().end(),
                  header.bytes.begin() + ZxpEncHeader::kReserved132At);
        const MessageKeyRef ref = choice.keyRef();
        std::copy(ref.bytes.begin(), ref.bytes.end(), header.bytes.begin() + ZxpEncHeader::kAlgorithmAt);
        password = !choice.keyChosen();
        return code::Ok;
    }
    record = *use;
    password = use->usesPassword();
    // A password message names no algorithm.
    return NameKeyInHeader(*use, 0, header);
}

} // namespace

// Looks only for the start of the begin marker and an end marker after it, while DecodeBlock wants
// the whole begin marker; a text can therefore pass here and still fail to decode. An end marker
// that stands only before the begin marker does not count.
bool ContainsArmouredBlock(std::string_view text)
{
    const std::size_t begin = text.find(maf::kBeginPrefix);
    return begin != std::string_view::npos &&
           text.find(maf::kEndMarker, begin + maf::kBeginPrefix.size()) != std::string_view::npos;
}

// Reads the first block's header without a key and without looking at the body digest, so true
// does not mean that the body is intact.
bool ReadArmouredHeader(std::string_view text, ZxpEncHeader& header)
{
    try {
        std::size_t offset = 0;
        std::size_t length = 0;
        if (!FindMarkedRegion(text, maf::kBeginPrefix, maf::kEndMarker, offset, length))
            return false;
        // Steps back from the region to the first character of the marker, since the quote prefix
        // is what stands before that.
        const std::size_t marker = offset - maf::kBeginPrefix.size() - 1;
        // The region starts inside the full marker; the body follows the marker and its line break.
        const std::size_t skip = maf::kBeginMarker.size() - maf::kBeginPrefix.size() - 1 + 2;
        // Without this check length - skip would wrap round to a huge count for a block that ends
        // too early.
        if (length < skip)
            return false;
        const std::string run = cleanBody(text.substr(offset + skip, length - skip), quoteBefore(text, marker));
        const bool ok = decodeHeader(run, header) == code::Ok;
        // decodeHeader may already have filled the header when a check fails; wiping keeps a
        // caller from using unchecked fields.
        if (!ok)
            secureWipe(header.bytes.data(), header.bytes.size());
        return ok;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Copies one header field as its stored bytes and leaves out alone on failure. A text without a
// block gives NoArmouredBody, an unreadable header or unknown selector gives Failed.
std::uint32_t ReadArmouredHeaderField(std::string_view text, std::uint32_t selector, std::vector<std::uint8_t>& out)
{
    struct Field
    {
        std::uint32_t selector;
        std::size_t at;
        std::size_t size;
    };
    static constexpr Field kFields[] = {
        {1, ZxpEncHeader::kVersionAt, 4},
        {2, ZxpEncHeader::kPlainSizeAt, 4},
        {4, ZxpEncHeader::kReserved48At, 4},
        {8, ZxpEncHeader::kFlagsAt, 4},
        {16, ZxpEncHeader::kTimeAt, 16},
        {32, ZxpEncHeader::kReserved132At, kTokenIdSize},
        {64, ZxpEncHeader::kIvAt, maf::kIvSize},
        {128, ZxpEncHeader::kAlgorithmAt, MessageKeyRef::kSize},
        {256, ZxpEncHeader::kHeaderDigestAt, maf::kDigestSize},
        {512, ZxpEncHeader::kBodyDigestAt, maf::kDigestSize},
    };
    if (!ContainsArmouredBlock(text))
        return code::NoArmouredBody;
    ZxpEncHeader header;
    if (!ReadArmouredHeader(text, header))
        return code::Failed;
    for (const Field& f : kFields) {
        // Only the low 16 bits select, and they must equal one row: 0x10008 reads the flags like
        // 8, while 3 matches nothing and does not return two fields.
        if (f.selector == (selector & 0xFFFF)) {
            out.assign(header.bytes.begin() + static_cast<std::ptrdiff_t>(f.at),
                       header.bytes.begin() + static_cast<std::ptrdiff_t>(f.at + f.size));
            return code::Ok;
        }
    }
    return code::Failed;
}

// The order matters: the IV and key come first because both the body and the key-check block are
// encrypted with them, then the fields are filled, then the header is digested, and only then
// scrambled. The flags of the caller are combined with those for the viewer and for a password.
std::uint32_t EncodeBlock(std::string_view plaintext, bool forceViewer, const KeyUseRecord* use, std::uint32_t flags,
                          std::string& out)
{
    try {
        if (plaintext.empty())
            return code::NothingToEncrypt;
        if (plaintext.size() > kMaxText)
            return code::EncryptFailed;
        // Runs before chooseKey, which takes the token serial from the shared state.
        RefreshLoggedInToken();
        ZxpEncHeader header;
        if (FillRandom(header.iv()) != code::Ok)
            return code::Failed;
        KeyUseRecord record;
        bool password = false;
        if (std::uint32_t s = chooseKey(use, record, header, password); s != code::Ok)
            return s;

        std::string body;
        {
            // The cipher works in place, so it gets its own copy and the caller's plaintext stays
            // as it was.
            SecureBuffer cipher(plaintext.data(), plaintext.size());
            if (!CipherChunks(cipher.span(), header.iv(), record))
                return code::EncryptFailed;
            body.resize(maf::base64EncodedLength(cipher.size()));
            maf::base64EncodeTo(cipher.span(), body.data());
        }
        // Covers the base64 text, not the cipher bytes, and is taken before the lines are wrapped.
        // DecodeBlock can therefore compare it after removing breaks and quotes, before it decodes
        // anything.
        if (!TextDigest(bytesOf(body), true, header.bodyDigest()))
            return code::NoMemory;

        header.setVersion(maf::kHeaderVersion);
        header.setFlags(flags | (forceViewer ? maf::headerFlag::ForceViewer : 0u) |
                        (password ? maf::headerFlag::Passphrase : 0u));
        header.setPlainSize(static_cast<std::uint32_t>(plaintext.size()));
        win::SYSTEMTIME now{};
        win::GetSystemTime(&now);
        header.setTime(now);
        // Key-check block and fillers from the system's random source, the marker in the block.
        if (!maf::fillRandomFields(header))
            return code::Failed;
        // Encrypted with the body's IV and key, so that DecodeBlock can tell a wrong key through
        // CheckHeaderKey before it touches the body.
        if (!CipherChunks(header.keyCheck(), header.iv(), record))
            return code::EncryptFailed;
        // Taken once the key-check block has its final, encrypted form, because decodeHeader
        // verifies the digest before any key is known. A digested field changed after this makes
        // the block fail with IntegrityFailed.
        if (!TextDigest(std::span(header.bytes).first<ZxpEncHeader::kFileDigestedBytes>(), false,
                        header.headerDigest()))
            return code::NoMemory;
        scramble::ChainScramble(maf::kScrambleSeed, header.bytes.data(),
                                static_cast<std::int32_t>(header.bytes.size()));

        std::string run(kHeaderTextLength, '\0');
        maf::base64EncodeTo(header.bytes, run.data());
        run.append(body);
        const std::string wrapped = WrapLines(run, kArmourLineWidth);

        const std::string& banner = Banner();
        std::string block;
        // The 4 is for the two line breaks added below, two bytes each.
        block.reserve(maf::kBeginMarker.size() + banner.size() + wrapped.size() + maf::kEndMarker.size() + 4);
        block.append(maf::kBeginMarker);
        block.append(banner);
        block.append("\r\n");
        block.append(wrapped);
        block.append("\r\n");
        block.append(maf::kEndMarker);
        out = std::move(block);
        return code::Ok;
    } catch (const std::bad_alloc&) {
        return code::NoMemory;
    }
}

// Handles the first block only and keeps the text around it. Both digests are checked before a key
// is looked for, so a damaged block fails without reaching that step.
std::uint32_t DecodeBlock(std::string_view text, const KeyUseRecord* use, SecureBuffer& out)
{
    try {
        RefreshLoggedInToken();
        const std::size_t marker = text.find(maf::kBeginMarker);
        if (marker == std::string_view::npos)
            return code::Failed;
        const std::size_t end = text.find(maf::kEndMarker, marker + maf::kBeginMarker.size());
        if (end == std::string_view::npos)
            return code::Failed;
        const std::string_view prefix = text.substr(0, marker);
        const std::string_view suffix = text.substr(end + maf::kEndMarker.size());
        // Held at the end marker, so that a block with no room for a line break gives an empty
        // body instead of a wrapped length.
        std::size_t bodyStart = std::min(marker + maf::kBeginMarker.size() + 2, end);
        if (bodyStart < end && (text[bodyStart] == '\r' || text[bodyStart] == '\n'))
            ++bodyStart;
        const std::string_view quote = quoteBefore(text, marker);
        const std::string run = cleanBody(text.substr(bodyStart, end - bodyStart), quote);

        ZxpEncHeader header;
        if (std::uint32_t s = decodeHeader(run, header); s != code::Ok)
            return s;
        const std::string_view cipherText = std::string_view(run).substr(kHeaderTextLength);
        Digest computed{};
        if (!TextDigest(bytesOf(cipherText), true, computed))
            return code::NoMemory;
        if (!sameDigest(computed, header.bodyDigest()))
            return code::IntegrityFailed;
        SecureBuffer plain;
        std::size_t plainLength = 0;
        const std::uint32_t decoded = maf::Base64DecodeAlloc(cipherText, plain, plainLength);
        if (decoded == maf::kBase64NoMemory)
            return code::NoMemory;
        if (decoded != maf::kBase64Ok)
            return code::DecryptFailed;
        // A wrong length is not fatal by itself: if the user agrees, decoding goes on with the
        // length really decoded, not the one in the header.
        if (plainLength != header.plainSize() &&
            !services().askYesNo(state().owner, LoadTextW(str::MessageMayBeCorrupt)))
            return code::SizeMismatchDeclined;

        KeyUseRecord record;
        if (std::uint32_t s = KeyForHeader(header, use, str::EnterDataPassword, state().owner, record); s != code::Ok)
            return s;
        if (std::uint32_t s = CheckHeaderKey(header, record); s != code::Ok)
            return s;
        if (!CipherChunks(std::span(plain.data(), plainLength), header.iv(), record))
            return code::DecryptFailed;

        std::string_view plaintext(reinterpret_cast<const char*>(plain.data()), plainLength);
        // The text ends at its first zero byte: 10 bytes with a zero at index 6 give 6. Without
        // one, find returns npos and the minimum keeps the full size.
        plaintext = plaintext.substr(0, std::min(plaintext.size(), plaintext.find('\0')));
        std::optional<std::string> quoted;
        if (!quote.empty()) {
            // Estimates the growth before building the quoted copy, taking a line as at least two
            // bytes. With a 4-byte quote the limit is 134217728 lines, so plaintext from 268435458
            // bytes up is refused. Dividing avoids a product that could overflow.
            if (quote.size() > 1 && plaintext.size() / 2 > kMaxText / quote.size())
                return code::NoMemory;
            quoted = QuotePrefixLines(quote, plaintext);
        }
        const std::string_view body = quoted ? std::string_view(*quoted) : plaintext;
        // Must match the pieces put below exactly, as put copies without checking bounds; the 2 is
        // the line break after a prefix that is not empty.
        const std::size_t size = prefix.size() + (prefix.empty() ? 0 : 2) + body.size() + suffix.size();
        if (size > kMaxText) {
            // The quoted copy is an ordinary string holding decrypted text, so it is wiped by hand
            // here.
            if (quoted)
                secureWipe(quoted->data(), quoted->size());
            return code::NoMemory;
        }
        SecureBuffer result(size);
        std::size_t at = 0;
        const auto put = [&](std::string_view s) {
            if (!s.empty())
                std::memcpy(result.data() + at, s.data(), s.size());
            at += s.size();
        };
        put(prefix);
        if (!prefix.empty())
            put("\r\n");
        put(body);
        put(suffix);
        if (quoted)
            secureWipe(quoted->data(), quoted->size());
        out = std::move(result);
        return code::Ok;
    } catch (const std::bad_alloc&) {
        return code::NoMemory;
    }
}

// Each pass decodes the first block left, so several blocks in a row and a block inside another's
// plaintext both come out in one call. ViewerRequired is a success too: out is filled, and one of
// the blocks asked for the viewer.
std::uint32_t DecodeText(WindowHandle owner, std::string_view text, bool takePartial, const KeyUseRecord* use,
                         bool takePartial2, SecureBuffer& out)
{
    try {
        if (!ContainsArmouredBlock(text))
            return code::NotEncrypted;
        SecureBuffer working(text.data(), text.size());
        bool viewer = false;
        bool anyDecoded = false;
        for (;;) {
            const std::string_view now(reinterpret_cast<const char*>(working.data()), working.size());
            if (!ContainsArmouredBlock(now))
                break;
            std::vector<std::uint8_t> flags;
            // Read before decoding, because DecodeBlock's result no longer holds this block's
            // header.
            if (ReadArmouredHeaderField(now, 8, flags) == code::Ok && flags.size() == 4 &&
                (flags[0] & maf::headerFlag::ForceViewer) != 0)
                viewer = true;
            // Needs a buffer of its own, since now is a view into working until the block is
            // decoded.
            SecureBuffer next;
            const std::uint32_t status = DecodeBlock(now, use, next);
            if (status != code::Ok) {
                // A failure on the first block is returned as it is. After at least one success,
                // either flag or a yes from the user keeps what was decoded, with the failing
                // block still armoured in it; otherwise the status is returned and out stays
                // untouched.
                if (!anyDecoded)
                    return status;
                if (!takePartial && !takePartial2 && !services().askYesNo(owner, LoadTextW(str::ShowPartialText)))
                    return status;
                break;
            }
            anyDecoded = true;
            working = std::move(next);
        }
        out = std::move(working);
        return viewer ? code::ViewerRequired : code::Ok;
    } catch (const std::bad_alloc&) {
        return code::NoMemory;
    }
}

} // namespace zxp::exch
