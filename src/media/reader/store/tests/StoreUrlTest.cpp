/*
 * Pins down the text rules by which a URL becomes a path in the store, as tables of input and
 * expected result that need no files. Decoding and encoding come first, then the mapping: it drops
 * a local host and repeated slashes, decodes each part once and adds .zxpext, or refuses the URL.
 */
#include <gtest/gtest.h>

#include "media/reader/store/StoreUrl.h"

namespace zxp::roam {
namespace {

// Broken escapes such as "%4" or "%zz" stay as text instead of being refused. The flag of
// UrlDecode turns "+" into a space; that of UrlEncode escapes "/" as well, so the result is a
// single path part.
TEST(StoreUrl, DecodeAndEncode)
{
    const struct
    {
        const char* in;
        bool plus;
        const char* out;
    } decodes[] = {{"%4", false, "%4"},
                   {"%zz", false, "%zz"},
                   {"%41%42", false, "AB"},
                   {"a+b", false, "a+b"},
                   {"a+b", true, "a b"},
                   {"%", false, "%"},
                   {"%e2%82%ac", false, "\xE2\x82\xAC"}};
    for (const auto& c : decodes)
        EXPECT_EQ(UrlDecode(c.in, c.plus), c.out) << c.in;
    EXPECT_EQ(UrlEncode("a b/c", false), "a%20b/c");
    EXPECT_EQ(UrlEncode("a b/c", true), "a%20b%2Fc");
    EXPECT_EQ(UrlEncode("\xC3\xBC$-_.+!*',", false), "%C3%BC$-_.+!*',");
}

TEST(StoreUrl, MappingTable)
{
    const struct
    {
        const char* url;
        const char* relative; // null: outside the namespace
        // True only for the bare "/zxpenc", with or without a host; a slash at the end gives the
        // same path but leaves the flag unset.
        bool isRoot;
        const char* leaf;
    } cases[] = {
        {"/zxpenc", "zxpenc", true, "zxpenc"},
        {"/zxpenc/", "zxpenc", false, "zxpenc"},
        {"/ZXPENC/Docs/a.txt", "zxpenc/Docs.zxpext/a.txt.zxpext", false, "a.txt"},
        {"/zxpenc//Docs///a%20b.txt", "zxpenc/Docs.zxpext/a b.txt.zxpext", false, "a b.txt"},
        {"http://127.0.0.1:8080/zxpenc", "zxpenc", true, "zxpenc"},
        {"http://LOCALHOST/zxpenc/x", "zxpenc/x.zxpext", false, "x"},
        {"http://evil.example/zxpenc/x", nullptr, false, ""},
        {"/other/x", nullptr, false, ""},
        {"/", nullptr, false, ""},
        {"/zxpenc/%2e%2e/%2e%2e/etc", nullptr, false, ""},
        {"/zxpenc/../x", nullptr, false, ""},
        {"/zxpenc/./x", nullptr, false, ""},
        {"/zxpenc/a%00b", nullptr, false, ""},
        {"/zxpenc/a%2Fb", nullptr, false, ""},
        {"/zxpenc/a%5Cb", nullptr, false, ""},
        {"\\zxpenc\\Docs", "zxpenc/Docs.zxpext", false, "Docs"},
        {"/zxpenc/%252e%252e", "zxpenc/%2e%2e.zxpext", false, "%2e%2e"}, // decoded once only
    };
    for (const auto& c : cases) {
        const auto mapped = MapUrlToPath(c.url);
        ASSERT_EQ(mapped.has_value(), c.relative != nullptr) << c.url;
        if (mapped) {
            EXPECT_EQ(mapped->relative, c.relative) << c.url;
            EXPECT_EQ(mapped->isRoot, c.isRoot) << c.url;
            EXPECT_EQ(mapped->leaf, c.leaf) << c.url;
        }
    }
}

} // namespace
} // namespace zxp::roam
