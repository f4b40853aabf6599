/*
 * Turns bytes into an encrypted text block between two markers, and such blocks inside a larger
 * text back into plaintext. A block carries a banner, then one base64 run: a scrambled header of
 * fixed length followed by the ciphertext. Encoding makes the body first, because the header holds
 * its digest, then digests the header and scrambles it last. Decoding runs the other way and
 * checks both digests and the key before it decrypts. DecryptArmouredText repeats this while
 * blocks remain, and the DecodeContext carries the passphrase digest from one round to the next.
 */
#include "file-api/ArmouredMessage.h"

#include "file-api/Base64.h"
#include "file-api/Codes.h"
#include "file-api/EncryptedFile.h"
#include "file-api/Scramble.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zxp::maf {

namespace {

// The views point into the text given to findBlock, so that text must outlive them. `quote` is the
// part of the prefix that stands on the start marker's own line, such as "> " in a quoted mail.
struct BlockParts
{
    std::size_t begin = 0; // where the start marker (its prefix) begins
    std::size_t end = 0;   // where the end marker begins
    std::string_view prefix;
    std::string_view suffix;
    std::string_view quote;
};

std::optional<BlockParts> findBlock(std::string_view text)
{
    const std::size_t begin = text.find(kBeginPrefix);
    if (begin == std::string_view::npos)
        return std::nullopt;
    // Searched only behind the start marker, so a stray end marker earlier in the text is ignored.
    const std::size_t end = text.find(kEndMarker, begin + kBeginPrefix.size());
    if (end == std::string_view::npos)
        return std::nullopt;
    BlockParts parts;
    parts.begin = begin;
    parts.end = end;
    parts.prefix = text.substr(0, begin);
    parts.suffix = text.substr(end + kEndMarker.size());
    // For "Hello\r\n> " in front of the marker the quote is "> ". Without a line break the whole
    // prefix counts as the quote.
    const std::size_t lastBreak = parts.prefix.find_last_of("\r\n");
    parts.quote = lastBreak == std::string_view::npos ? parts.prefix : parts.prefix.substr(lastBreak + 1);
    return parts;
}

// The base64 run of a block: the lines between the markers without banner, quote prefixes, line
// breaks and anything else that is no printable character.
std::string extractPayload(std::string_view text, const BlockParts& parts)
{
    const std::size_t afterMarker = text.find('\n', parts.begin);
    // The payload begins on the line after the start marker. With no line break before the end
    // marker the region is empty.
    const std::size_t start =
        afterMarker == std::string_view::npos || afterMarker >= parts.end ? parts.end : afterMarker + 1;
    std::string region(text.substr(start, parts.end - start));

    // Lines before the banner are dropped.
    std::size_t banner = region.find("Enc");
    // The banner is recognised by the letters "Enc" alone; a region without them is taken as
    // payload from its first line. At position 0 there is no earlier line to drop, and banner - 1
    // would wrap.
    if (banner != std::string::npos) {
        const std::size_t lineStart = banner == 0 ? std::string::npos : region.rfind('\n', banner - 1);
        if (lineStart != std::string::npos) {
            region.erase(0, lineStart + 1);
            banner -= lineStart + 1;
        }
    }
    if (!parts.quote.empty()) {
        // Overwrites each quote with as many line breaks instead of erasing it, so the banner's
        // position stays right. The filter at the end removes the breaks.
        for (std::size_t at = region.find(parts.quote); at != std::string::npos;
             at = region.find(parts.quote, at + parts.quote.size()))
            std::fill_n(region.begin() + static_cast<std::ptrdiff_t>(at), parts.quote.size(), '\n');
    }
    // The banner line and the (empty) line after it. The blanking starts at the banner itself, so
    // that a quote prefix that is not repeated on the banner's line (text before the start marker
    // on the same line) leaves nothing of the banner behind.
    if (banner != std::string::npos) {
        // With "Enc x\r\n\r\nQUJD" the first loop blanks up to the line break, the step over it
        // reaches the empty line, and the second loop blanks that line's CR. "QUJD" is left.
        std::size_t at = banner;
        for (; at < region.size() && region[at] != '\n'; ++at)
            region[at] = '\n';
        for (++at; at < region.size() && region[at] != '\n'; ++at)
            region[at] = '\n';
    }
    std::string payload;
    payload.reserve(region.size());
    for (char c : region) {
        const auto b = static_cast<unsigned char>(c);
        // Drops spaces, tabs, line breaks and bytes from 0xA0 up. Other stray characters stay in
        // the payload and count towards the body's digest.
        if (b >= 0x21 && b <= 0x9F)
            payload.push_back(c);
    }
    return payload;
}

// Decodes and checks the key header at the start of a payload.
std::uint32_t decodeHeader(std::string_view payload, CoreCrypto& crypto, ZxpEncHeader& header)
{
    if (payload.size() < kHeaderBase64Length)
        return code::IntegrityFailed;
    SecureBuffer bytes;
    std::size_t length = 0;
    const std::uint32_t decoded = Base64DecodeAlloc(payload.substr(0, kHeaderBase64Length), bytes, length);
    if (decoded == kBase64NoMemory)
        return code::NoMemory;
    if (decoded != kBase64Ok || length != kEncHeaderSize)
        return code::IntegrityFailed;
    std::copy_n(bytes.data(), kEncHeaderSize, header.bytes.begin());
    // Must come before the fields are read: the version, which decides how the digest is computed,
    // is itself scrambled.
    headerUnscramble(header.bytes);

    Digest computed{};
    if (header.version() == kHeaderVersion) {
        // The digest covers the unscrambled bytes, matching the encoder, which scrambles only
        // after digesting.
        if (std::uint32_t s =
                crypto.digest(std::span(header.bytes).first<ZxpEncHeader::kMessageDigestedBytes>(), computed);
            s != code::Ok)
            return s;
    } else if (header.version() == kHeaderVersionOld) {
        // The first writers digested the header as text: only CR, LF and 0x20-0x7F, less the last.
        std::vector<std::uint8_t> text;
        for (std::size_t i = 0; i < ZxpEncHeader::kFileDigestedBytes; ++i) {
            const std::uint8_t b = header.bytes[i];
            if (b == '\r' || b == '\n' || (b >= 0x20 && b <= 0x7F))
                text.push_back(b);
        }
        if (!text.empty())
            text.pop_back();
        if (std::uint32_t s = crypto.digest(text, computed); s != code::Ok)
            return s;
    } else {
        return code::IntegrityFailed;
    }
    return sameDigest(computed, header.headerDigest()) ? code::Ok : code::IntegrityFailed;
}

// Drops one terminating NUL.
std::string_view withoutNul(std::string_view s)
{
    return !s.empty() && s.back() == '\0' ? s.substr(0, s.size() - 1) : s;
}

// Does no bounds check: the caller must have sized `out` for everything it appends. The copy is
// skipped for an empty view, whose pointer may be null.
void append(SecureBuffer& out, std::size_t& at, std::string_view s)
{
    if (!s.empty())
        std::memcpy(out.data() + at, s.data(), s.size());
    at += s.size();
}

} // namespace

DecodeContext::~DecodeContext()
{
    // The digest opens passphrase blocks just as the passphrase would, so it is wiped when the
    // context ends.
    if (passphrase)
        secureWipe(passphrase->data(), passphrase->size());
}

std::string formattedBanner(std::string_view banner)
{
    if (banner.size() > kMaxBannerBytes) {
        std::size_t cut = kMaxBannerBytes;
        // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so no
        // character is cut in half. If the limit falls inside C3 A9, the cut moves in front of C3
        // and the whole character goes.
        while (cut > 0 && (static_cast<unsigned char>(banner[cut]) & 0xC0) == 0x80)
            --cut;
        banner = banner.substr(0, cut);
    }
    // The first break ends the start marker's line, the second the banner's.
    std::string out = "\r\n";
    out.append(banner);
    out.append("\r\n");
    return out;
}

std::size_t armouredSizeEstimate(std::size_t plainLength, std::size_t formattedBannerLength)
{
    const std::size_t o = base64EncodedLength(plainLength);
    const std::size_t l = o + 444;
    // Adds two characters for each line of 50, less one break when the last line is exactly full,
    // then a tenth as margin. With o = 56 and a banner of 28: l = 500, w = 500 + 20 - 2 = 518, v =
    // 518 + 54 + 28 = 600, result 660.
    std::size_t w = l + 2 * (l / 50);
    if (l % 50 == 0)
        w -= 2;
    const std::size_t v = w + 54 + formattedBannerLength;
    return v + (10 * v) / 100;
}

// Writes `message` only when every step has succeeded; on failure the caller's string is
// unchanged.
std::uint32_t EncodeArmouredMessage(const KeyChoice& key, std::span<const std::uint8_t> plaintext, bool forceViewer,
                                    std::string_view banner, CoreCrypto& crypto, std::string& message)
{
    try {
        const std::string bannerText = formattedBanner(banner);
        std::uint32_t algorithm = 0;
        std::uint32_t keyLength = 0;
        // Only a token key has an algorithm and length to look up. For a passphrase both are
        // written to the header as 0.
        if (!key.passphrase)
            if (std::uint32_t s = crypto.keyInformation(key.tokenSerial, key.keyId, key.keySubId, algorithm, keyLength);
                s != code::Ok)
                return s;

        ZxpEncHeader header;
        // Written straight into the header, because the decoder needs the same vector for the
        // body; the key check below uses it too.
        if (crypto.generateIv(header.iv()) != code::Ok)
            return code::NoMemory;

        std::string body;
        {
            // Encryption works in place, so it runs on a copy and leaves the caller's plaintext
            // alone. The copy is released as soon as its base64 form is in `body`.
            SecureBuffer ciphertext(plaintext.data(), plaintext.size());
            if (std::uint32_t s = crypto.transform(key, header.iv(), 0, ciphertext.span()); s != code::Ok) {
                (void)crypto.lastError();
                return s;
            }
            body.resize(base64EncodedLength(ciphertext.size()));
            base64EncodeTo(ciphertext.span(), body.data());
        }
        // The digest leaves out the last base64 character, and DecodeArmouredBlock does the same;
        // changing one side alone makes every message fail its check. The test for an empty body
        // keeps size() - 1 from wrapping.
        const std::string_view digested = std::string_view(body).substr(0, body.empty() ? 0 : body.size() - 1);
        if (std::uint32_t s = crypto.digest({reinterpret_cast<const std::uint8_t*>(digested.data()), digested.size()},
                                            header.bodyDigest());
            s != code::Ok)
            return s;

        header.setVersion(kHeaderVersion);
        header.setFlags((forceViewer ? headerFlag::ForceViewer : 0u) | (key.passphrase ? headerFlag::Passphrase : 0u));
        header.setPlainSize(static_cast<std::uint32_t>(plaintext.size()));
        win::SYSTEMTIME now{};
        win::GetSystemTime(&now);
        header.setTime(now);
        header.setReserved132(0);
        header.setTokenSerial(key.tokenSerial);
        header.setAlgorithm(key.passphrase ? 0 : ConvertApiAlgoType(algorithm));
        header.setKeyLength(key.passphrase ? 0 : keyLength);
        header.setKeySubId(key.keySubId);
        header.setKeyId(key.keyId);
        if (!fillRandomFields(header))
            return code::NoMemory;
        // Encrypted under the same key and vector as the body. DecodeArmouredBlock calls CheckKey
        // with this header before it touches the body.
        if (std::uint32_t s = crypto.transform(key, header.iv(), 0, header.keyCheck()); s != code::Ok)
            return s;
        // Taken once the fields above are final and before the scrambling, since decodeHeader
        // unscrambles first and then recomputes it. A field set after this point could break the
        // digest.
        if (std::uint32_t s = crypto.digest(std::span(header.bytes).first<ZxpEncHeader::kMessageDigestedBytes>(),
                                            header.headerDigest());
            s != code::Ok)
            return s;
        headerScramble(header.bytes);

        std::string run(kHeaderBase64Length, '\0');
        base64EncodeTo(header.bytes, run.data());
        run.append(body);

        std::string out;
        out.reserve(kBeginMarker.size() + bannerText.size() + run.size() + run.size() / kPayloadLineLength * 2 +
                    kEndMarker.size() + 8);
        out.append(kBeginMarker);
        out.append(bannerText);
        // Together with the break that ends the banner this makes an empty line. extractPayload
        // blanks the line after the banner, so without it the first line of payload would be lost.
        out.append("\r\n");
        for (std::size_t at = 0; at < run.size(); at += kPayloadLineLength) {
            // Breaks go between lines only, so a run that is an exact multiple of the line length
            // does not end in an empty line.
            if (at != 0)
                out.append("\r\n");
            out.append(run, at, kPayloadLineLength);
        }
        out.append("\r\n");
        out.append(kEndMarker);
        message = std::move(out);
        return code::Ok;
    } catch (const std::bad_alloc&) {
        return code::NoMemory;
    }
}

// Looks at the header alone, so success says nothing about the body or the key. Every failure of
// decodeHeader, a NoMemory included, becomes NotValid; only an allocation that throws gives
// NoMemory.
std::uint32_t ReadFirstArmouredHeader(std::string_view text, CoreCrypto& crypto, ZxpEncHeader& header)
{
    try {
        const std::optional<BlockParts> parts = findBlock(text);
        if (!parts)
            return code::NotValid;
        return decodeHeader(extractPayload(text, *parts), crypto, header) == code::Ok ? code::Ok : code::NotValid;
    } catch (const std::bad_alloc&) {
        return code::NoMemory;
    }
}

std::uint32_t GetArmouredHeaderField(std::string_view text, std::uint32_t selector, CoreCrypto& crypto,
                                     std::vector<std::uint8_t>& field)
{
    struct Field
    {
        std::uint32_t selector;
        std::size_t at;
        std::size_t size;
    };
    // Selectors are powers of two but are compared for equality, so they cannot be combined: 3
    // does not mean 1 and 2, it matches no entry. The same goes for 32, which the table leaves
    // out.
    static constexpr Field kFields[] = {
        {1, ZxpEncHeader::kVersionAt, 4},
        {2, ZxpEncHeader::kPlainSizeAt, 4},
        {4, ZxpEncHeader::kReserved48At, 4},
        {8, ZxpEncHeader::kFlagsAt, 4},
        {16, ZxpEncHeader::kTimeAt, 16},
        {64, ZxpEncHeader::kIvAt, kIvSize},
        {128, ZxpEncHeader::kAlgorithmAt, 14},
        {256, ZxpEncHeader::kHeaderDigestAt, kDigestSize},
        {512, ZxpEncHeader::kBodyDigestAt, kDigestSize},
    };
    ZxpEncHeader header;
    if (std::uint32_t s = ReadFirstArmouredHeader(text, crypto, header); s != code::Ok)
        return s;
    for (const Field& f : kFields) {
        if (f.selector == selector) {
            // Copies the bytes as they lie in the unscrambled header, without converting numbers
            // or times.
            field.assign(header.bytes.begin() + static_cast<std::ptrdiff_t>(f.at),
                         header.bytes.begin() + static_cast<std::ptrdiff_t>(f.at + f.size));
            return code::Ok;
        }
    }
    return code::NoBlockOrWindow;
}

// Decodes the first block and joins the text around it to the plaintext. `result` is set only on
// success.
std::uint32_t DecodeArmouredBlock(std::string_view text, DecodeContext& context, SecureBuffer& result)
{
    try {
        CoreCrypto& crypto = *context.crypto;
        const std::optional<BlockParts> parts = findBlock(text);
        if (!parts)
            return code::NoBlockOrWindow;
        const std::string payload = extractPayload(text, *parts);
        ZxpEncHeader header;
        if (std::uint32_t s = decodeHeader(payload, crypto, header); s != code::Ok)
            return s;

        // Cannot go out of range, as decodeHeader has already refused a payload shorter than the
        // header.
        const std::string_view body = std::string_view(payload).substr(kHeaderBase64Length);
        if (body.empty())
            return code::IntegrityFailed;
        Digest computed{};
        // Leaves out the last character as the encoder does; the check for an empty body above
        // keeps the length from wrapping.
        if (std::uint32_t s =
                crypto.digest({reinterpret_cast<const std::uint8_t*>(body.data()), body.size() - 1}, computed);
            s != code::Ok)
            return s;
        if (!sameDigest(computed, header.bodyDigest()))
            return code::IntegrityFailed;
        SecureBuffer plain;
        std::size_t plainLength = 0;
        const std::uint32_t decoded = Base64DecodeAlloc(body, plain, plainLength);
        if (decoded == kBase64NoMemory)
            return code::NoMemory;
        if (decoded != kBase64Ok)
            return code::IntegrityFailed;
        // A length that differs from the header's is refused unless the callback exists and
        // agrees. From here on the decoded length counts, not the one in the header.
        if (plainLength != header.plainSize() && !(context.continueDespiteLength && context.continueDespiteLength()))
            return code::IntegrityFailed;

        KeyChoice key;
        if (header.passphraseKeyed()) {
            // Asks at most once per context: the digest is kept there, so further passphrase
            // blocks in the same text open without another prompt.
            if (!context.passphrase) {
                if (!context.mayPrompt || !context.enterPassphrase)
                    return code::PassphraseNeeded;
                Digest entered{};
                const std::uint32_t s = context.enterPassphrase(entered);
                if (s == code::Ok)
                    context.passphrase = entered;
                // Done before the status is looked at, so the local copy is wiped after a
                // cancelled or failed entry too.
                secureWipe(entered.data(), entered.size());
                if (s != code::Ok)
                    return s;
            }
            key.tokenSerial = context.tokenSerial;
            key.passphrase = true;
            key.digest = *context.passphrase;
        } else if (std::uint32_t s = ResolveHeaderKey(header, context.tokenSerial, crypto, key); s != code::Ok) {
            return s;
        }
        // Stops at a wrong key here, before the body is transformed into bytes that only look like
        // a result.
        if (std::uint32_t s = CheckKey(header, key, crypto); s != code::Ok)
            return s;
        if (std::uint32_t s = crypto.transform(key, header.iv(), 0, std::span(plain.data(), plainLength));
            s != code::Ok)
            return s;

        // Each piece may end in a NUL of its own, which would otherwise land in the middle of the
        // joined text.
        const std::string_view prefix = withoutNul(parts->prefix);
        const std::string_view suffix = withoutNul(parts->suffix);
        const std::string_view plaintext =
            withoutNul(std::string_view(reinterpret_cast<const char*>(plain.data()), plainLength));
        const std::string_view quote = parts->quote;
        // If the block stood behind a quote, each line of the plaintext gets that quote too.
        // Prefix "Hi\r\n> " with plaintext "a\nb" gives "Hi\r\n> \r\n> a\n> b": 6 + 2 + 3 + 2
        // quotes of 2 = 15 bytes.
        const bool quoting = !quote.empty() && !plaintext.empty();
        const std::size_t lineFeeds =
            quoting ? static_cast<std::size_t>(std::count(plaintext.begin(), plaintext.end(), '\n')) : 0;
        const std::size_t quotes = quoting ? lineFeeds + 1 : 0;
        // Compares by division, because quotes * quote.size() could wrap before it was checked.
        if (quotes != 0 && quote.size() > (kMaxDecryptedText - plaintext.size()) / quotes)
            return code::NoMemory;
        const std::size_t size =
            prefix.size() + (prefix.empty() ? 0 : 2) + plaintext.size() + quotes * quote.size() + suffix.size();
        if (size > kMaxDecryptedText)
            return code::NoMemory;

        // Allocated at exactly the computed size. The appends below must add up to it, so a change
        // to what is joined has to be made in both places.
        SecureBuffer out(size);
        std::size_t at = 0;
        append(out, at, prefix);
        if (!prefix.empty())
            append(out, at, "\r\n");
        if (quoting) {
            // The first quote goes in front, then one after every line feed. That makes lineFeeds
            // + 1 in all, and a plaintext ending in a line feed ends with a bare quote.
            append(out, at, quote);
            std::size_t lineStart = 0;
            for (std::size_t i = 0; i < plaintext.size(); ++i) {
                if (plaintext[i] == '\n') {
                    append(out, at, plaintext.substr(lineStart, i + 1 - lineStart));
                    append(out, at, quote);
                    lineStart = i + 1;
                }
            }
            append(out, at, plaintext.substr(lineStart));
        } else {
            append(out, at, plaintext);
        }
        append(out, at, suffix);
        result = std::move(out);
        return code::Ok;
    } catch (const std::bad_alloc&) {
        return code::NoMemory;
    }
}

std::uint32_t DecryptArmouredText(std::string_view text, std::uint32_t flags, DecodeContext& context,
                                  SecureBuffer& result)
{
    try {
        // A text without a complete block is refused here as NotValid, before the context is
        // changed or the text copied.
        const std::size_t begin = text.find(kBeginPrefix);
        if (begin == std::string_view::npos ||
            text.find(kEndMarker, begin + kBeginPrefix.size()) == std::string_view::npos)
            return code::NotValid;
        // The flag decides for the whole call and overwrites what the caller had set in the
        // context.
        context.mayPrompt = (flags & decryptFlag::NeverPrompt) == 0;

        SecureBuffer current(text.data(), text.size());
        bool forceViewer = false;
        bool anyDecoded = false;
        for (;;) {
            // This view and those DecodeArmouredBlock derives from it point into `current`, so the
            // new text is built in `next` and moved over only afterwards.
            const std::string_view now(reinterpret_cast<const char*>(current.data()), current.size());
            std::uint32_t status = code::Ok;
            ZxpEncHeader header;
            // A header that cannot be read is no error yet: DecodeArmouredBlock meets it again and
            // returns the precise code. The viewer flag sticks once one block has asked for it,
            // even if that block then fails to decode.
            if (ReadFirstArmouredHeader(now, *context.crypto, header) == code::Ok) {
                if ((header.flags() & headerFlag::ForceViewer) != 0)
                    forceViewer = true;
                if (header.passphraseKeyed() && !context.passphrase && !context.mayPrompt)
                    status = code::PassphraseNeeded;
            }
            SecureBuffer next;
            if (status == code::Ok)
                status = DecodeArmouredBlock(now, context, next);
            if (status != code::Ok) {
                // If the first block fails, its status goes straight to the caller. If a later one
                // fails, the text decoded so far is kept when the flag or the callback says so,
                // and otherwise the call ends as Cancelled.
                if (!anyDecoded)
                    return status;
                const bool keep = (flags & decryptFlag::KeepPartial) != 0 ||
                                  (context.keepPartialText && context.keepPartialText(status));
                if (!keep)
                    return code::Cancelled;
                break;
            }
            anyDecoded = true;
            current = std::move(next);
            const std::string_view decoded(reinterpret_cast<const char*>(current.data()), current.size());
            // Goes round again only while the new text still holds a start marker with an end
            // marker behind it, be it inside the decrypted text or further on in the original.
            if (decoded.size() < kBeginPrefix.size())
                break;
            const std::size_t again = decoded.find(kBeginPrefix);
            if (again == std::string_view::npos || decoded.find(kEndMarker, again + 16) == std::string_view::npos)
                break;
        }
        result = std::move(current);
        // ViewerRequested is a success as well: `result` is filled just as with Ok.
        return forceViewer ? code::ViewerRequested : code::Ok;
    } catch (const std::bad_alloc&) {
        return code::NoMemory;
    }
}

} // namespace zxp::maf
