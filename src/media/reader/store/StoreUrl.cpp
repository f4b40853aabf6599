/*
 * Converts between percent-encoded text and bytes, and turns a request URL into a relative tree
 * path. MapUrlToPath cuts off scheme and authority, splits the rest at either kind of slash, and
 * passes each raw segment through UrlDecode before checking it. An encoded separator therefore
 * turns up inside its segment and is refused instead of acting as a split. The functions keep no
 * state between calls.
 */
#include "media/reader/store/StoreUrl.h"

#include <cctype>
#include <cstring>

#include <strings.h>

#include "base/HexDigits.h"
#include "formats/media/MediaNames.h"

namespace zxp::roam {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::string UrlDecode(std::string_view text, bool plusAsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "a%4" the index 1 + 2 equals the size 3, so the
        // percent sign is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = zxp::hexDigitValue(text[i + 1]), low = zxp::hexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += plusAsSpace && text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

std::string UrlEncode(std::string_view text, bool encodeSlash)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || std::strchr("$-_.+!*',", c) != nullptr || (c == '/' && !encodeSlash)) {
            // isalnum follows the current locale and may accept bytes above 0x7F; those fall
            // through to the escape, so 0xC3 becomes "%C3".
            if (u < 0x80) {
                out += c;
                continue;
            }
        }
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    return out;
}

std::optional<MappedPath> MapUrlToPath(std::string_view url)
{
    if (url.starts_with("http://")) {
        url.remove_prefix(7);
        const std::string_view authority = url.substr(0, url.find('/'));
        const std::string_view host = authority.substr(0, authority.find(':'));
        if (!equalsNoCase(host, "localhost") && !equalsNoCase(host, "127.0.0.1"))
            return std::nullopt;
        url.remove_prefix(authority.size());
    }
    MappedPath mapped;
    mapped.trailingSeparator = !url.empty() && (url.back() == '/' || url.back() == '\\');
    bool first = true;
    while (!url.empty()) {
        const std::size_t end = url.find_first_of("/\\");
        const std::string_view raw = url.substr(0, end);
        url = end == std::string_view::npos ? std::string_view{} : url.substr(end + 1);
        if (raw.empty())
            continue;
        const std::string segment = UrlDecode(raw, false);
        // The separator set needs its explicit length 3, because the literal starts with NUL and
        // would otherwise read as empty. A raw "%2e%2e" arrives here as ".." and is refused.
        if (segment == "." || segment == ".." ||
            segment.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
            return std::nullopt;
        if (first) {
            if (!equalsNoCase(segment, media::kStoreFolder))
                return std::nullopt;
            // The constant's spelling is stored, not the URL's, so "ZXPENC" and "zxpenc" give the
            // same relative path.
            mapped.relative = std::string(media::kStoreFolder);
            first = false;
        } else {
            mapped.relative += "/" + media::StoredEntryName(segment);
        }
        mapped.leaf = segment;
    }
    if (first)
        return std::nullopt;
    mapped.isRoot = mapped.relative == media::kStoreFolder && !mapped.trailingSeparator;
    return mapped;
}

} // namespace zxp::roam
