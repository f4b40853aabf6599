// The extension's text functions, records and status handling, without a token agent.
#include "ScriptedServices.h"

#include "base/codes/ExchangeCodes.h"
#include "clients/zxpapi/zxpapi.h"
#include "mail/exchange/core/ExchRecords.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/core/ExchState.h"
#include "mail/exchange/core/ExchText.h"
#include "ui/resources/GraphicsAssets.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace zxp::exch;
using zxp::exch::testing::ScriptedServices;
namespace code = zxp::codes::exchange;

namespace {

// Expected digests come from the token library's own hash call, so the tests compare against that
// library and not against stored bytes. A failing hash is recorded by EXPECT and the digest is
// returned zero-filled, because ASSERT cannot be used in a function that returns a value.
Digest sha1(std::string_view s)
{
    Digest d{};
    EXPECT_EQ(Zxp_HashBuffer(d.data(), s.data(), static_cast<std::uint32_t>(s.size())), 0u);
    return d;
}

// The span points into the caller's characters without copying them, so the text must outlive it.
// The literals and locals passed here do.
std::span<const std::uint8_t> bytes(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ExchText, WrappedLengthAndWrapLines)
{
    struct Case
    {
        std::size_t n;
        std::size_t wrapped;
    };
    // A CR LF pair goes between full lines of 50 and none follows the last line. So 50 characters
    // stay 50, 100 take one break (102) and 101 take two (105). WrappedLength has to agree with
    // the size WrapLines really produces.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{50, 50}, Case{100, 102}, Case{101, 105}}) {
        EXPECT_EQ(WrappedLength(c.n, 50), c.wrapped) << c.n;
        const std::string text(c.n, 'x');
        const std::string wrapped = WrapLines(text, 50);
        EXPECT_EQ(wrapped.size(), c.wrapped) << c.n;
        EXPECT_FALSE(wrapped.ends_with("\r\n")) << c.n;
    }
    // The break falls exactly after the 50th character: no letter of either half crosses it.
    EXPECT_EQ(WrapLines(std::string(50, 'a') + std::string(50, 'b'), 50),
              std::string(50, 'a') + "\r\n" + std::string(50, 'b'));
}

TEST(ExchText, TextDigestHashesAllButTheLastKeptByte)
{
    // With the filter off, 0xE9 is hashed like any other byte, and of the 172 bytes only the first
    // 171 count.
    std::string text(172, 'h');
    text[3] = '\xE9';
    Digest unfiltered{};
    ASSERT_TRUE(TextDigest(bytes(text), false, unfiltered));
    EXPECT_EQ(unfiltered, sha1(std::string_view(text).substr(0, 171)));

    // Filtered: 0x20-0x7F, CR and LF are kept, so 0xE9 and the tab go.
    Digest filtered{};
    // Six bytes survive the filter (a, b, c, CR, LF, z). Leaving out the last of them, z, gives
    // the five bytes hashed on the next line.
    ASSERT_TRUE(TextDigest(bytes("ab\xE9\tc\r\nz"), true, filtered));
    EXPECT_EQ(filtered, sha1("abc\r\n"));

    // Empty text has no last byte to leave out. The call still succeeds and gives the digest of
    // zero bytes, so the length must not be counted down below zero.
    Digest empty{};
    ASSERT_TRUE(TextDigest({}, false, empty));
    EXPECT_EQ(empty, sha1(""));
}

TEST(ExchText, QuotePrefixLines)
{
    struct Case
    {
        std::string_view prefix;
        std::string_view text;
        std::optional<std::string> quoted;
    };
    // The prefix goes in front of each line, and a line feed with one more prefix closes the
    // result. A CR before a line feed stays where it was, as the first case shows. An empty prefix
    // or an empty text gives no value at all, which differs from an empty string.
    const Case cases[] = {
        {"> ", "one\r\ntwo", "> one\r\n> two\n> "},
        {"> ", "a\n\nb\n", "> a\n> b\n> "},              // empty lines are dropped
        {"> ", std::string_view("a\0\0", 3), "> a\n> "}, // the text ends at its NUL
        {"", "text", std::nullopt},
        {"> ", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuotePrefixLines(c.prefix, c.text), c.quoted) << c.text;
}

TEST(ExchText, LineCleaningStaysInsideTheText)
{
    std::string s = "Banner\r\n\r\nABC";
    EXPECT_EQ(BlankLeadLines(s, 0), 9u);
    EXPECT_EQ(s, "\n\n\n\n\n\n\n\n\n\nABC");
    // Without a line feed the result is the text's size, not an index inside it. A caller has to
    // allow for that before using it as a position.
    std::string noBreak = "no line feed at all";
    EXPECT_EQ(BlankLeadLines(noBreak, 3), noBreak.size());
    std::string shortText = "ab";
    EXPECT_EQ(BlankLeadLines(shortText, 10), 2u);
    EXPECT_EQ(shortText, "ab");

    // Both bytes of each "> " become line feeds, so offsets into the text stay valid.
    // StripWhitespace then removes these fillers together with the original CR LF and leaves "ab".
    std::string quoted = "> a\r\n> b";
    BlankOccurrences(quoted, "> ", false);
    EXPECT_EQ(quoted, "\n\na\r\n\n\nb");
    StripWhitespace(quoted);
    EXPECT_EQ(quoted, "ab");

    std::size_t offset = 0;
    std::size_t length = 0;
    EXPECT_FALSE(FindMarkedRegion("text BEGIN", "BEGIN", "END", offset, length));
    EXPECT_FALSE(FindMarkedRegion("BEGIN xx", "BEGIN", "END", offset, length));
    // The opening marker fills bytes 1 to 5 and a space follows at 6, so the region starts at 7.
    // Its five bytes are "body " with the trailing space, since it runs right up to the closing
    // marker at 12.
    ASSERT_TRUE(FindMarkedRegion("xBEGIN body END", "BEGIN", "END", offset, length));
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(length, 5u);
    // A needle longer than the text must not be compared past its end, and an empty needle counts
    // as not found, even in an empty text.
    EXPECT_FALSE(FindBytes("abc", "abcd"));
    EXPECT_FALSE(FindBytes("", ""));
}

TEST(ExchText, HtmlParagraphsEscapeTheSendersText)
{
    // Four lines give four paragraphs. The empty line and the one holding only spaces both become
    // a paragraph with a non-breaking space.
    EXPECT_EQ(PlainTextToHtmlParagraphs("a\r\n\r\n   \r\nb"),
              "<DIV><SPAN>a</SPAN></DIV>\r\n<DIV><SPAN></SPAN>&nbsp;</DIV>\r\n<DIV><SPAN></SPAN>&nbsp;</DIV>\r\n"
              "<DIV><SPAN>b</SPAN></DIV>\r\n");
    // The ampersands of the inserted entities must not be escaped again: "<" has to end as "&lt;"
    // and not as "&amp;lt;".
    EXPECT_EQ(PlainTextToHtmlParagraphs("<script>x=\"&\"</script>"),
              "<DIV><SPAN>&lt;script&gt;x=&quot;&amp;&quot;&lt;/script&gt;</SPAN></DIV>\r\n");
}

TEST(ExchText, NormaliseLineEnds)
{
    struct Case
    {
        std::string_view in;
        std::string_view out;
    };
    // A lone CR, a lone LF and a CR LF pair each count as one break. "\r\r\n\n" therefore splits
    // into CR, CR LF and LF, and gives three breaks, while an existing pair is not doubled.
    for (const Case c :
         {Case{"\nx\r", "\r\nx\r\n"}, Case{"a\r\nb", "a\r\nb"}, Case{"\r\r\n\n", "\r\n\r\n\r\n"}, Case{"", ""}})
        EXPECT_EQ(NormaliseLineEnds(c.in), c.out) << c.in;
}

TEST(ExchText, SmallMaps)
{
    // The two numberings overlap: 3 is a valid value in both but means different algorithms, 9
    // internally when it comes from outside and 1 externally when it comes from inside. A value
    // must therefore never be converted twice or in the wrong direction.
    const std::pair<std::int32_t, std::int32_t> algorithms[] = {{1, 3}, {2, 5}, {3, 9}};
    for (const auto& [api, stored] : algorithms) {
        EXPECT_EQ(AlgorithmIdToInternal(api), stored);
        EXPECT_EQ(AlgorithmIdToExternal(stored), api);
    }
    // None of these values is valid in either numbering. The error value -1 is among them, so a
    // failed conversion stays a failure if it is passed on.
    for (const std::int32_t other : {0, 4, 11, -1}) {
        EXPECT_EQ(AlgorithmIdToInternal(other), -1);
        EXPECT_EQ(AlgorithmIdToExternal(other), -1);
    }
    // The comparison ignores case and looks only at the last extension, so ".zxp" in the middle of
    // a name does not count.
    EXPECT_TRUE(HasExtension("report.PDF.ZXP", ".zxp"));
    EXPECT_FALSE(HasExtension("report.zxp.pdf", ".zxp"));
    EXPECT_FALSE(HasExtension("noextension", ".zxp"));
    EXPECT_FALSE(HasExtension("a.zxp", ""));
    EXPECT_EQ(StripExtension("/tmp/a.b.zxp", ".zxp"), "/tmp/a.b");
    EXPECT_EQ(StripExtension("/tmp/a.b.doc", ".zxp"), "/tmp/a.b.doc");
    // An empty extension means something different in the two functions: StripExtension then
    // removes whatever extension is last, while HasExtension matches nothing.
    EXPECT_EQ(StripExtension("/tmp/a.b.doc", ""), "/tmp/a.b");
    // The explicit length keeps the embedded NULs in the string. The result is the number of bytes
    // left (a, b, c), not the number removed, which would be 2.
    std::string nuls("ab\0c\0", 5);
    EXPECT_EQ(RemoveByte(nuls, '\0'), 3u);
    EXPECT_TRUE(IsAllSpaces(""));
    EXPECT_FALSE(IsAllSpacesW(u"  x"));
}

TEST(ExchRecords, LayoutsAreTheExchangedBytes)
{
    // Checking raw offsets fixes the layout itself. A setter and getter that moved together would
    // still agree with each other, but not with these positions.
    KeyChoice choice;
    EXPECT_EQ(choice.slot(), 0xFFFFFFFFu);
    choice.setKeyChosen(true);
    choice.setAlgorithm(9);
    choice.setAttribute(256);
    // The serial number is stored little-endian in bytes 2 to 5 of the token id: 0x78 at 2 is the
    // lowest byte and 0x12 at 5 the highest, which gives 0x12000078.
    choice.tokenId()[2] = 0x78;
    choice.tokenId()[5] = 0x12;
    choice.setKeySubId(0xBEEF);
    choice.setKeyId(0x01020304);
    EXPECT_EQ(choice.bytes[0], 1);
    EXPECT_EQ(choice.bytes[4], 9);
    EXPECT_EQ(choice.bytes[9], 1); // 256, little-endian
    EXPECT_EQ(choice.tokenSerial(), 0x12000078u);
    EXPECT_EQ(choice.bytes[22], 0xEF);
    EXPECT_EQ(choice.bytes[24], 0x04);
    const MessageKeyRef ref = choice.keyRef();
    // The fourteen bytes are the algorithm (4), the attribute (4), the key's sub-id (2) and the
    // key id (4), all little-endian. The key id therefore starts at offset 10.
    const std::array<std::uint8_t, 14> expected = {9, 0, 0, 0, 0, 1, 0, 0, 0xEF, 0xBE, 4, 3, 2, 1};
    EXPECT_EQ(ref.bytes, expected);

    // The serial comes from the argument, not from the token id inside the choice, which still
    // says 0x12000078.
    KeyUseRecord use = KeyUseFromChoice(choice, 77);
    EXPECT_EQ(use.tokenSerial(), 77u);
    EXPECT_FALSE(use.usesPassword());
    EXPECT_EQ(use.bytes[8], 0xEF);
    // The key-chosen flag alone decides. The key ids are still set in the choice, yet the record
    // now asks for the password and carries its hash from byte 14.
    choice.setKeyChosen(false);
    choice.passwordHash()[0] = 0xAA;
    use = KeyUseFromChoice(choice, 77);
    EXPECT_TRUE(use.usesPassword());
    EXPECT_EQ(use.bytes[10], 1);
    EXPECT_EQ(use.bytes[14], 0xAA);
}

// Binds scripted services for each test and clears the last status, which outlives a single test.
// The order of the members matters: scripted must exist before bound is built from it and must
// stay until bound is gone.
class ExchStateTest : public ::testing::Test
{
protected:
    void SetUp() override { SetLastStatus(0); }
    ScriptedServices scripted;
    ScopedServices bound{scripted};
};

TEST_F(ExchStateTest, QuietStatusesAreNeverReported)
{
    EXPECT_TRUE(IsQuietStatus(code::Cancelled));
    EXPECT_TRUE(IsQuietStatus(code::SizeMismatchDeclined));
    EXPECT_FALSE(IsQuietStatus(code::Failed));
    EXPECT_FALSE(IsQuietStatus(0x801E0001));

    // A quiet status is swallowed and leaves the last status untouched. A real one is reported
    // with that last status and then clears it. Both calls return 1, so the return value does not
    // tell whether anything was shown.
    SetLastStatus(0xC0070005);
    EXPECT_EQ(ReportError(str::CtxDecryptMessage, code::Cancelled), 1u);
    EXPECT_TRUE(scripted.reports.empty());
    EXPECT_EQ(GetLastStatus(), 0xC0070005u);

    EXPECT_EQ(ReportError(str::CtxDecryptMessage, code::Failed), 1u);
    ASSERT_EQ(scripted.reports.size(), 1u);
    EXPECT_EQ(scripted.reports[0].code, code::Failed);
    EXPECT_EQ(scripted.reports[0].lastStatus, 0xC0070005u);
    EXPECT_EQ(scripted.reports[0].context, u"decrypt the message");
    EXPECT_EQ(GetLastStatus(), 0u);
}

TEST_F(ExchStateTest, RequireLoginAsksAndStillEnds)
{
    scripted.serial = 0x80001234;
    EXPECT_EQ(RequireLogin(nullptr, true), 0u);
    EXPECT_EQ(state().tokenSerial, 0x80001234u);

    // A key-file that is not logged in: offered the login, and the command still ends.
    scripted.loggedIn = false;
    scripted.answers = {true};
    EXPECT_EQ(RequireLogin(nullptr, true), code::NotLoggedIn);
    EXPECT_EQ(scripted.logins, 1);
    // With the second argument false the user is not asked, so the number of questions stays at
    // the one from the call before.
    EXPECT_EQ(RequireLogin(nullptr, false), code::NotLoggedIn);
    EXPECT_EQ(scripted.questions.size(), 1u);

    // Serial 0 stands for no key-file. The serial remembered by the first call must be cleared
    // too, or later code would go on using a token that is gone.
    scripted.serial = 0;
    EXPECT_EQ(RequireLogin(nullptr, true), code::NoKeyFile);
    EXPECT_EQ(scripted.notices.size(), 1u);
    EXPECT_EQ(state().tokenSerial, 0u);
}

TEST_F(ExchStateTest, BannerIsOneShortLine)
{
    BuildBanner();
    const std::string& banner = Banner();
    EXPECT_TRUE(banner.starts_with("\r\nEncrypted with Zentrox+. "));
    EXPECT_TRUE(banner.ends_with("\r\n"));
    EXPECT_LE(banner.size(), 104u);
    // An unknown id yields a readable text instead of an empty string, so a missing resource shows
    // up where it is used.
    EXPECT_EQ(LoadTextW(99999), u"Error loading string 99999");
    EXPECT_EQ(LoadTextA(str::Caption, 100), "Zentrox+");
    // The size counts the terminating NUL: 4 leaves room for three characters, and 0 gives an
    // empty string without writing anything.
    EXPECT_EQ(LoadTextA(str::Caption, 4), "Zen");
    EXPECT_EQ(LoadTextA(str::Caption, 0), "");
}

TEST(ExchResources, PngImagesComeFromTheAssetBundle)
{
    ASSERT_TRUE(zxp::ui::res::GraphicsAssets::instance().load(ZXP_ASSET_BUNDLE));
    const std::optional<QImage> splash = LoadPngImage(232);
    // The ASSERT guards the dereference below, since an id that is not in the bundle yields no
    // image.
    ASSERT_TRUE(splash);
    EXPECT_EQ(splash->size(), QSize(400, 250));
    EXPECT_FALSE(LoadPngImage(9999));
    // The asset bundle belongs to one instance shared by the whole process, so it is released here
    // for the tests that follow.
    zxp::ui::res::GraphicsAssets::instance().reset();
}

} // namespace
