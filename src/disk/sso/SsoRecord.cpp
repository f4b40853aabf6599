/*
 * Turns account names and passwords into the exact bytes that single sign-on stores or compares,
 * and back again. buildAuthParams and readAuthParams are the two halves of one record layout, so a
 * change to the header, the name order or the length limit has to be made in both. passwordUtf8
 * supplies the bytes that credentialDigest hashes. passwordUtf16 goes the other way and is
 * stricter: it refuses malformed input, where passwordUtf8 replaces it.
 */
#include "disk/sso/SsoRecord.h"

#include "formats/disk/Hash.h"

namespace zxp::sso {

bool buildAuthParams(std::u16string_view user, std::u16string_view domain, AuthParams& record)
{
    // Zeroing first supplies the upper three bytes of the version, both terminators and the tail,
    // none of which is written below.
    record.fill(0);
    if (user.size() + domain.size() > kMaxAccountChars)
        return false;
    record[0] = 1;
    record[1] = 2; // the u32 at byte 1, little-endian
    // With user "kim" and domain "CORP" the user fills bytes 5 to 10 and its zero unit 11 and 12;
    // the domain fills 13 to 20 and its zero unit 21 and 22.
    std::size_t at = 5;
    for (const std::u16string_view name : {user, domain}) {
        for (const char16_t c : name) {
            record[at++] = static_cast<std::uint8_t>(c & 0xFF);
            record[at++] = static_cast<std::uint8_t>(c >> 8);
        }
        at += 2; // the zero unit that ends the name
    }
    return true;
}

// The names are filled while reading, so after a false return they may hold partial text and must
// not be used.
bool readAuthParams(std::span<const std::uint8_t, kAuthParamsSize> record, std::u16string& user, std::u16string& domain)
{
    user.clear();
    domain.clear();
    if (record[0] != 1 || record[1] != 2 || record[2] != 0 || record[3] != 0 || record[4] != 0)
        return false;
    // The filled part ends by byte 250 (121 characters and three zero units after the header).
    constexpr std::size_t kFilledEnd = 5 + 2 * (kMaxAccountChars + 2);
    std::size_t at = 5;
    for (std::u16string* name : {&user, &domain}) {
        for (;;) {
            if (at + 2 > kFilledEnd)
                return false;
            const char16_t c = static_cast<char16_t>(record[at] | record[at + 1] << 8);
            at += 2;
            if (c == 0)
                break;
            name->push_back(c);
        }
    }
    for (; at < record.size(); ++at) {
        if (record[at] != 0)
            return false;
    }
    return !user.empty();
}

SecureBuffer passwordUtf8(std::u16string_view password)
{
    // Sized for the longest form first, so the bytes are never moved to a new block.
    SecureBuffer out(password.size() * 3);
    std::size_t n = 0;
    for (std::size_t i = 0; i < password.size(); ++i) {
        std::uint32_t c = password[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < password.size() && password[i + 1] >= 0xDC00 &&
            password[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F
            // 98 80. A pair takes four bytes for two units, within the three per unit reserved.
            c = 0x10000 + ((c - 0xD800) << 10) + (password[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out[n++] = static_cast<std::uint8_t>(c);
        } else if (c < 0x800) {
            out[n++] = static_cast<std::uint8_t>(0xC0 | c >> 6);
            out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[n++] = static_cast<std::uint8_t>(0xE0 | c >> 12);
            out[n++] = static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F));
            out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else {
            out[n++] = static_cast<std::uint8_t>(0xF0 | c >> 18);
            out[n++] = static_cast<std::uint8_t>(0x80 | (c >> 12 & 0x3F));
            out[n++] = static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F));
            out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
    }
    out.resize(n);
    return out;
}

bool passwordUtf16(std::span<const std::uint8_t> utf8, SecureBuffer& out, std::size_t& units)
{
    const std::uint8_t* text = utf8.data();
    const std::size_t length = utf8.size();
    // No input byte yields more than one unit (four bytes make at most two), so the writes through
    // `w` need no bounds check.
    out = SecureBuffer((length + 1) * 2 * sizeof(char16_t));
    auto* w = reinterpret_cast<char16_t*>(out.data());
    units = 0;
    for (std::size_t i = 0; i < length;) {
        std::uint32_t c = text[i];
        std::size_t more = 0;
        if (c < 0x80)
            more = 0;
        else if ((c & 0xE0) == 0xC0)
            more = 1, c &= 0x1F;
        else if ((c & 0xF0) == 0xE0)
            more = 2, c &= 0x0F;
        else if ((c & 0xF8) == 0xF0)
            more = 3, c &= 0x07;
        else
            return false;
        if (more != 0 && i + more >= length)
            return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
            c = c << 6 | (text[i + k] & 0x3F);
        }
        // The smallest value each length may carry, which refuses overlong forms: C0 80 decodes to
        // 0 with one continuation byte, below 0x80.
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (c < least[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += more + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            w[units++] = static_cast<char16_t>(0xD800 + (c >> 10));
            w[units++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            w[units++] = static_cast<char16_t>(c);
        }
    }
    return units * 2 <= 0xFFFF;
}

SecureBuffer credentialDigest(std::u16string_view password)
{
    const SecureBuffer bytes = passwordUtf8(password);
    SecureBuffer digest(kCredentialDigestSize);
    disk::Sha1Hash sha;
    sha.CalculateDigest(digest.data(), bytes.data(), bytes.size());
    return digest;
}

} // namespace zxp::sso
