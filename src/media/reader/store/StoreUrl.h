#pragma once
// WebDAV URLs of the served drive and the paths they stand for in the medium's zxpenc tree.
#include <optional>
#include <string>
#include <string_view>

namespace zxp::roam {

// %XY with two hex digits becomes that byte; anything else is copied ('+' becomes a blank only
// with plusAsSpace).
std::string UrlDecode(std::string_view text, bool plusAsSpace);
// Letters, digits, $-_.+!*', and '/' (unless encodeSlash) stay; other bytes become %XY.
std::string UrlEncode(std::string_view text, bool encodeSlash);

struct MappedPath
{
    std::string relative; // below the drive root: "zxpenc/Docs.zxpext/a.txt.zxpext"
    std::string leaf;     // the last segment as the URL names it (no suffix)
    bool isRoot = false;  // the URL named the tree's root without a trailing separator
    bool trailingSeparator = false;
};

// The tree path of a URL of the store's namespace: an "http://" URL must name localhost or 127.0.0.1;
// the first segment must be zxpenc (any case); every segment is decoded once and refused when it is
// "." or ".." or holds NUL, "/" or "\" (so nothing can name a place outside the tree); empty
// segments are skipped. Nothing when the URL lies outside.
std::optional<MappedPath> MapUrlToPath(std::string_view url);

} // namespace zxp::roam
