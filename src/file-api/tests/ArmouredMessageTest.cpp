// The armoured message codec over the in-process cipher: layout, round trips through what mail
// programs do to text, nesting, damage and the questions asked on the way.
#include "FakeCrypto.h"

#include "file-api/ArmouredMessage.h"
#include "file-api/Base64.h"
#include "file-api/Codes.h"
#include "file-api/Scramble.h"

#include <gtest/gtest.h>

using namespace zxp::maf;
using namespace zxp::maf::testing;

namespace {

// The fixture registers its token key under these same three values, which is how a message made
// with tokenKey() finds its key again.
constexpr std::uint32_t kSerial = 0x1234ABCD;
constexpr std::uint32_t kKeyId = 0x0BADCAFE;
constexpr std::uint16_t kKeySubId = 7;
constexpr std::string_view kBanner = "Encrypted with Zentrox+. https://www.zentrox.com/mail-encryption";

KeyChoice tokenKey()
{
    KeyChoice k;
    k.tokenSerial = kSerial;
    k.keyId = kKeyId;
    k.keySubId = kKeySubId;
    return k;
}

// Makes a digest without hashing anything: seed 1 gives 31, 32, 33 and so on, seed 2 gives 62, 63,
// 64. Different small seeds thus stand for different passphrases.
Digest passphraseDigest(std::uint8_t seed)
{
    Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return d;
}

// The default seed matches the fixture's default `answerPassphrase`, so a message made with it
// decrypts unless a test changes the answer.
KeyChoice passphraseKey(std::uint8_t seed = 1)
{
    KeyChoice k;
    k.tokenSerial = kSerial;
    k.passphrase = true;
    k.digest = passphraseDigest(seed);
    return k;
}

std::string asString(const zxp::SecureBuffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Each line of `text` (CR LF separated) with `quote` in front, joined by `lineEnd`.
std::string quoteLines(std::string_view text, std::string_view quote, std::string_view lineEnd = "\r\n",
                       std::string_view emptyLineQuote = {})
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        // Only CR LF ends a line here. A lone LF, such as rewrap() puts between payload lines,
        // stays inside the line, and what follows it gets no quote.
        const std::size_t end = text.find("\r\n", start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        out.append(line.empty() && !emptyLineQuote.empty() ? emptyLineQuote : quote);
        out.append(line);
        // Leaves before the line end is added, so the last line gets none. A text that ends in CR
        // LF therefore yields one more quoted, empty line.
        if (end == std::string_view::npos)
            break;
        out.append(lineEnd);
        start = end + 2;
    }
    return out;
}

// The payload lines joined and cut again at `width`, as a mail program that re-wraps does.
std::string rewrap(const std::string& message, std::size_t width)
{
    // The first empty line is the one after the banner; + 4 steps over its CR LF CR LF. The
    // message has no line break after the end marker, so the last CR LF is the one in front of
    // that marker.
    const std::size_t payloadStart = message.find("\r\n\r\n") + 4;
    const std::size_t payloadEnd = message.rfind("\r\n");
    std::string run;
    for (char c : message.substr(payloadStart, payloadEnd - payloadStart))
        if (c != '\r' && c != '\n')
            run.push_back(c);
    std::string out = message.substr(0, payloadStart);
    // `width` must not be 0, or `at` would never advance. The new breaks are bare LF while the
    // head and tail keep CR LF, so the result has mixed line ends.
    for (std::size_t at = 0; at < run.size(); at += width) {
        if (at != 0)
            out.append("\n");
        out.append(run.substr(at, width));
    }
    out.append(message.substr(payloadEnd));
    return out;
}

// Gives each test a cipher that holds one token key, and a decode context whose callbacks answer
// from the members below and record that they were asked. GoogleTest builds a new fixture for each
// test, so answers and counters start afresh there, but within one test the counters add up over
// calls.
class ArmouredMessageTest : public ::testing::Test
{
protected:
    void SetUp() override { crypto.addKey(kSerial, kKeyId, kKeySubId, {3, 256, 77}); }

    std::string encode(std::string_view plain, const KeyChoice& key, bool forceViewer = false)
    {
        std::string message;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // cannot be used in a function that returns a string.
        EXPECT_EQ(EncodeArmouredMessage(key, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()},
                                        forceViewer, kBanner, crypto, message),
                  0u);
        return message;
    }

    // The callbacks capture `this` and read the answers when they are called, so a test may change
    // an answer after making the context. The context must not outlive the fixture.
    DecodeContext context()
    {
        DecodeContext c;
        c.tokenSerial = kSerial;
        c.crypto = &crypto;
        c.enterPassphrase = [this](Digest& d) {
            ++prompts;
            // No answer set means the user cancelled the prompt. The prompt is counted before this
            // check, so cancelled prompts count too.
            if (!answerPassphrase)
                return 0x401C000Au;
            d = *answerPassphrase;
            return 0u;
        };
        c.continueDespiteLength = [this] {
            ++lengthQuestions;
            return continueAnswer;
        };
        c.keepPartialText = [this](std::uint32_t failure) {
            partialFailures.push_back(failure);
            return keepAnswer;
        };
        return c;
    }

    // Uses a new context for each call, so a passphrase entered during one call is not there for
    // the next. `plain` is overwritten even when decryption fails.
    std::uint32_t decryptAll(std::string_view text, std::string& plain, std::uint32_t flags = 0)
    {
        DecodeContext c = context();
        zxp::SecureBuffer out;
        const std::uint32_t s = DecryptArmouredText(text, flags, c, out);
        plain = asString(out);
        return s;
    }

    FakeCrypto crypto;
    std::optional<Digest> answerPassphrase = passphraseDigest(1);
    bool continueAnswer = false;
    bool keepAnswer = false;
    int prompts = 0;
    int lengthQuestions = 0;
    std::vector<std::uint32_t> partialFailures;
};

TEST_F(ArmouredMessageTest, MessageHasTheFormatsLayout)
{
    const std::string message = encode("Meet me at noon.", tokenKey());
    const std::string head = std::string(kBeginMarker) + "\r\n" + std::string(kBanner) + "\r\n\r\n";
    ASSERT_EQ(message.substr(0, head.size()), head);
    const std::string tail = "\r\n" + std::string(kEndMarker);
    ASSERT_EQ(message.substr(message.size() - tail.size()), tail);

    const std::string payload = message.substr(head.size(), message.size() - head.size() - tail.size());
    std::string run;
    std::size_t at = 0;
    // Joins the payload lines and checks their lengths on the way: each line that has another
    // after it must be exactly full, and only the last may be shorter.
    while (true) {
        const std::size_t end = payload.find("\r\n", at);
        const std::string line = payload.substr(at, end == std::string::npos ? std::string::npos : end - at);
        run += line;
        if (end == std::string::npos) {
            EXPECT_LE(line.size(), kPayloadLineLength);
            break;
        }
        EXPECT_EQ(line.size(), kPayloadLineLength);
        at = end + 2;
    }
    // The text is 16 bytes long. Header and body are encoded separately, so their base64 lengths
    // add up, and the header ends in its own "=" before the body starts.
    EXPECT_EQ(run.size(), kHeaderBase64Length + base64EncodedLength(16));
    EXPECT_EQ(run[kHeaderBase64Length - 1], '=');
    // Only CR, LF and printable ASCII may appear. A byte above 0x7E fails whether char is signed
    // or not: it is either negative or too large.
    for (char c : message)
        EXPECT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
}

TEST_F(ArmouredMessageTest, SizeEstimateIsNeverShort)
{
    const std::size_t banner = formattedBanner(kBanner).size();
    // 1, 2 and 3 bytes cover the three base64 padding cases. The estimate must exceed the finished
    // message by at least one byte.
    for (std::size_t n : {1u, 2u, 3u, 4u, 49u, 50u, 51u, 150u, 999u, 4096u, 20000u}) {
        const std::string message = encode(std::string(n, 'x'), tokenKey());
        EXPECT_GE(armouredSizeEstimate(n, banner), message.size() + 1) << n;
    }
    // n = 3: o = 4, L = 448, W = 448 + 16 = 464, V = 464 + 54 + banner; estimate V + V / 10.
    const std::size_t v = 464 + 54 + banner;
    EXPECT_EQ(armouredSizeEstimate(3, banner), v + v / 10);
    // L a multiple of 50 has no break after its last line: n = 42, o = 56, L = 500, W = 518.
    const std::size_t v50 = 518 + 54 + banner;
    // 500 characters in lines of 50 make 10 lines with 9 breaks of two characters, hence 500 + 18
    // = 518.
    EXPECT_EQ(armouredSizeEstimate(42, banner), v50 + v50 / 10);
}

TEST_F(ArmouredMessageTest, RoundTripsKeepingTheTextAroundIt)
{
    const std::string plain = "Line one\r\nLine two \xC3\xA4\xC3\xB6\r\n";
    for (const KeyChoice& key : {tokenKey(), passphraseKey()}) {
        const std::string message = encode(plain, key);
        struct Case
        {
            std::string text;
            std::string expected;
        };
        // A message at the very start is replaced by its plain text alone. With text in front, a
        // CR LF is put before the plain text, hence the empty line after "Hello Bob,". The NUL
        // after the last message is dropped, not copied.
        const Case cases[] = {
            {message, plain},
            {"Hello Bob,\r\n" + message + "\r\nRegards", "Hello Bob,\r\n\r\n" + plain + "\r\nRegards"},
            {message + std::string(1, '\0'), plain},
        };
        for (const Case& c : cases) {
            std::string out;
            EXPECT_EQ(decryptAll(c.text, out), 0u);
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST_F(ArmouredMessageTest, QuotedRepliesDecryptWithTheQuotePutBack)
{
    const std::string plain = "first line\nsecond line\nthird";
    const std::string message = encode(plain, tokenKey());
    struct Case
    {
        const char* name;
        std::string lineEnd;
        std::string emptyLineQuote;
    };
    // The empty line after the banner is where the two quoting styles differ: with a bare ">" it
    // does not carry the full "> " that stands before the other lines.
    const Case cases[] = {
        {"CR LF", "\r\n", ""},
        {"LF", "\n", ""},
        {"CR LF, bare '>' on the empty line", "\r\n", ">"},
        {"LF, bare '>' on the empty line", "\n", ">"},
    };
    for (const Case& c : cases) {
        const std::string quoted = quoteLines(message, "> ", c.lineEnd, c.emptyLineQuote);
        const std::string text = "On Monday Bob wrote:" + c.lineEnd + quoted + c.lineEnd;
        std::string out;
        ASSERT_EQ(decryptAll(text, out), 0u) << c.name;
        // The quote before the start marker stays, then comes a CR LF, even in a text with LF line
        // ends. Each decrypted line then gets the quote again and keeps its own LF.
        EXPECT_EQ(out, "On Monday Bob wrote:" + c.lineEnd + "> \r\n> first line\n> second line\n> third" + c.lineEnd)
            << c.name;
    }
}

TEST_F(ArmouredMessageTest, RewrappedMessagesDecrypt)
{
    const std::string plain(700, 'w');
    const std::string message = encode(plain, passphraseKey());
    std::string banner2 = message;
    // A mail program that wraps the banner line at its space before the address.
    const std::size_t space = banner2.find(" https://");
    // The banner now takes two lines, so the payload can't be found by counting lines from the
    // marker.
    banner2.replace(space, 1, "\r\n");

    // The widths include a single character per line and the last case adds quoting, where the
    // payload lines after the first carry no quote.
    const std::string cases[] = {rewrap(message, 64), rewrap(message, 76), rewrap(message, 1), banner2,
                                 quoteLines(rewrap(message, 72), "> ", "\n")};
    for (const std::string& text : cases) {
        std::string out;
        ASSERT_EQ(decryptAll(text, out), 0u) << text;
        // Searches rather than compares, because the quoted case has the quote in front of the
        // text. The plain text has no line break, so no quote can fall inside it.
        EXPECT_NE(out.find(plain), std::string::npos);
    }
}

TEST_F(ArmouredMessageTest, TextBeforeTheMarkerOnItsLineIsTheQuotePrefix)
{
    const std::string message = encode("a\nb", tokenKey());
    std::string out;
    ASSERT_EQ(decryptAll("Secret: " + message, out), 0u);
    // "Secret: " stays before the inserted CR LF and is then repeated before each line of the
    // plain text "a\nb".
    EXPECT_EQ(out, "Secret: \r\nSecret: a\nSecret: b");
}

TEST_F(ArmouredMessageTest, TwoMessagesAndNestedMessagesAskForThePassphraseOnce)
{
    const std::string first = encode("first secret", passphraseKey(1));
    const std::string second = encode("second secret", passphraseKey(1));
    const std::string inner = encode("innermost", passphraseKey(1));
    const std::string outer = encode("before\r\n" + inner + "\r\nafter", tokenKey());
    // Three layers: passphrase, token key, passphrase. The answer given for the outermost layer
    // must still be known when the innermost is reached, with a token layer between them.
    const std::string twice = encode(outer, passphraseKey(1));

    struct Case
    {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {first + "\r\n--\r\n" + second, "first secret\r\n--\r\n\r\nsecond secret"},
        {outer, "before\r\n\r\ninnermost\r\nafter"},
        {twice, "before\r\n\r\ninnermost\r\nafter"},
    };
    for (const Case& c : cases) {
        // The counter runs on over the cases, so it is cleared for each to be held to one prompt.
        prompts = 0;
        std::string out;
        ASSERT_EQ(decryptAll(c.text, out), 0u);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(prompts, 1);
    }
}

TEST_F(ArmouredMessageTest, CallersPassphraseServesEveryBlockWithoutAPrompt)
{
    const std::string text = encode("one", passphraseKey(1)) + "\r\n" + encode("two", passphraseKey(1));
    DecodeContext c = context();
    c.passphrase = passphraseDigest(1);
    zxp::SecureBuffer out;
    // With NeverPrompt a missing passphrase is an error, as the next test shows, so success here
    // means that both blocks used the digest set in the context.
    ASSERT_EQ(DecryptArmouredText(text, decryptFlag::NeverPrompt, c, out), 0u);
    EXPECT_EQ(asString(out), "one\r\n\r\ntwo");
    EXPECT_EQ(prompts, 0);
}

TEST_F(ArmouredMessageTest, PassphraseProblems)
{
    const std::string message = encode("x", passphraseKey(1));
    std::string out;
    EXPECT_EQ(decryptAll(message, out, decryptFlag::NeverPrompt), code::PassphraseNeeded);
    EXPECT_EQ(prompts, 0);
    // The message was made with seed 1, so the prompt now answers with a digest that does not fit.
    // The reset below turns the answer into a cancel, whose code must come back unchanged.
    answerPassphrase = passphraseDigest(2);
    EXPECT_EQ(decryptAll(message, out), code::WrongPassphrase);
    answerPassphrase.reset();
    EXPECT_EQ(decryptAll(message, out), 0x401C000Au) << "the prompt's cancel code";
}

TEST_F(ArmouredMessageTest, DamageIsFound)
{
    const std::string message = encode("The quick brown fox jumps over the lazy dog", tokenKey());
    const std::size_t payload = message.find("\r\n\r\n") + 4;
    // Index of the first body character: the header's base64 characters plus two for the CR LF
    // after each full line they fill.
    const std::size_t bodyStart = payload + kHeaderBase64Length + 2 * (kHeaderBase64Length / kPayloadLineLength);
    struct Case
    {
        const char* name;
        std::string text;
        std::uint32_t expected;
    };
    std::string removedFromBody = message;
    removedFromBody.erase(bodyStart + 3, 1);
    std::string removedFromHeader = message;
    removedFromHeader.erase(payload + 10, 1);
    std::string changedHeader = message;
    // Swaps in a character that is sure to differ. With lines of 50 the first break lies at
    // offsets 50 and 51, so offset 100 is a payload character, number 98 of the joined run counted
    // from 0.
    changedHeader[payload + 100] = changedHeader[payload + 100] == 'A' ? 'B' : 'A';
    std::string foreignCharacter = message;
    foreignCharacter[bodyStart + 5] = '*';
    // The expected codes separate two kinds of damage: without a complete pair of markers the text
    // is NotValid, while a marked block with bad or no content is IntegrityFailed.
    const Case cases[] = {
        {"a character less in the body", removedFromBody, code::IntegrityFailed},
        {"a character less in the header", removedFromHeader, code::IntegrityFailed},
        {"a changed header character", changedHeader, code::IntegrityFailed},
        {"a character outside the alphabet", foreignCharacter, code::IntegrityFailed},
        {"no end marker", message.substr(0, message.size() - 3), code::NotValid},
        {"no start marker", message.substr(20), code::NotValid},
        {"nothing but the markers", std::string(kBeginMarker) + "\r\n" + std::string(kEndMarker),
         code::IntegrityFailed},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(decryptAll(c.text, out), c.expected) << c.name;
    }
    zxp::SecureBuffer out;
    DecodeContext ctx = context();
    // Asked for one block directly, the decoder reports a text without any as NoBlockOrWindow, not
    // as the NotValid that decryptAll() gets above.
    EXPECT_EQ(DecodeArmouredBlock("no message here", ctx, out), code::NoBlockOrWindow);
}

TEST_F(ArmouredMessageTest, LengthDifferingFromTheHeaderAsksFirst)
{
    // 44 bytes: the ciphertext's base64 ends in one "=", the character the body digest leaves out.
    const std::string plain(44, 'p');
    const std::string message = encode(plain, tokenKey());
    const std::size_t last = message.rfind('=');
    // Makes sure that the "=" found is the very last payload character, since changing any other
    // would damage the digested part.
    ASSERT_EQ(message.substr(last + 1), "\r\n" + std::string(kEndMarker));
    std::string longer = message;
    // 44 bytes encode to 60 characters, the last one "=". With 'A' in its place all 15 groups are
    // full and decode to 45 bytes, one more than the header states, while the body digest still
    // matches.
    longer[last] = 'A';

    std::string out;
    continueAnswer = false;
    // A refused question ends as an integrity failure. The count shows that the user was asked
    // once and not passed over.
    EXPECT_EQ(decryptAll(longer, out), code::IntegrityFailed);
    EXPECT_EQ(lengthQuestions, 1);
    continueAnswer = true;
    ASSERT_EQ(decryptAll(longer, out), 0u);
    // The byte past the header's length decrypts to whatever the key stream makes of it, and a NUL
    // there is taken for the text's terminator; another last character then gives another byte.
    if (out.size() == plain.size()) {
        // 'A' stands for 0 and 'B' for 1 in base64, so only the lowest bit of the 45th byte
        // changes, enough to turn its decrypted value away from NUL.
        longer[last] = 'B';
        ASSERT_EQ(decryptAll(longer, out), 0u);
    }
    EXPECT_EQ(out.size(), plain.size() + 1);
    EXPECT_EQ(out.substr(0, plain.size()), plain);
}

TEST_F(ArmouredMessageTest, LaterFailureKeepsTheTextDecryptedSoFarOnlyWhenAllowed)
{
    std::string broken = encode("second", tokenKey());
    // Takes one character out of the second block's payload and leaves both markers whole, so the
    // block is still found but fails its integrity check.
    broken.erase(broken.size() - 40, 1);
    const std::string text = encode("first", tokenKey()) + "\r\n" + broken;

    std::string out;
    // KeepPartial answers the question in advance: the call succeeds and the callback is not used,
    // although `keepAnswer` is false.
    ASSERT_EQ(decryptAll(text, out, decryptFlag::KeepPartial), 0u);
    EXPECT_TRUE(partialFailures.empty()) << "nobody is asked";
    EXPECT_EQ(out.substr(0, 7), "first\r\n");
    EXPECT_NE(out.find(kBeginMarker), std::string::npos) << "the broken block stays as it was";

    keepAnswer = true;
    ASSERT_EQ(decryptAll(text, out), 0u);
    // The callback is given the code of the block that failed. If the user declines, the call
    // returns Cancelled instead of that code.
    EXPECT_EQ(partialFailures, std::vector<std::uint32_t>{code::IntegrityFailed});
    keepAnswer = false;
    EXPECT_EQ(decryptAll(text, out), code::Cancelled);

    // A failing first block is reported as it is, without a question.
    partialFailures.clear();
    // With nothing decrypted yet there is no partial text to offer, and the good block after the
    // broken one does not change the result.
    EXPECT_EQ(decryptAll(broken + "\r\n" + encode("later", tokenKey()), out), code::IntegrityFailed);
    EXPECT_TRUE(partialFailures.empty());
}

TEST_F(ArmouredMessageTest, ForceViewerIsReported)
{
    std::string out;
    // ViewerRequested is returned along with the decrypted text, so a result other than 0 does not
    // always mean that there is no output.
    EXPECT_EQ(decryptAll(encode("for your eyes", tokenKey(), true), out), code::ViewerRequested);
    EXPECT_EQ(out, "for your eyes");
    // Only the inner message carries the request; the outer one is made without it.
    const std::string nested = encode(encode("inner", tokenKey(), true), tokenKey());
    EXPECT_EQ(decryptAll(nested, out), code::ViewerRequested) << "a request anywhere counts";
}

TEST_F(ArmouredMessageTest, KeyNotOnTheTokenIsNamed)
{
    const std::string message = encode("x", tokenKey());
    // The message has to be encoded first, while the key is still there. Assigning to the member
    // empties the cipher in place, and context() points at that same object.
    crypto = FakeCrypto();
    std::string out;
    EXPECT_EQ(decryptAll(message, out), code::KeyNotHeld);
}

TEST_F(ArmouredMessageTest, HeaderFieldsBySelector)
{
    const std::string message = encode("twelve bytes", tokenKey(), true);
    ZxpEncHeader header;
    ASSERT_EQ(ReadFirstArmouredHeader(message, crypto, header), 0u);
    struct Case
    {
        std::uint32_t selector;
        std::size_t at, size;
    };
    // Each selector is a single bit that picks one range of the header: 64, for instance, gives
    // the 20 bytes from offset 138. The range is compared with the header that
    // ReadFirstArmouredHeader() returned.
    const Case cases[] = {{1, 0, 4},     {2, 24, 4},     {4, 48, 4},     {8, 72, 4},    {16, 96, 16},
                          {64, 138, 20}, {128, 158, 14}, {256, 172, 20}, {512, 192, 20}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> field;
        ASSERT_EQ(GetArmouredHeaderField(message, c.selector, crypto, field), 0u) << c.selector;
        EXPECT_EQ(field, std::vector<std::uint8_t>(header.bytes.begin() + static_cast<std::ptrdiff_t>(c.at),
                                                   header.bytes.begin() + static_cast<std::ptrdiff_t>(c.at + c.size)))
            << c.selector;
    }
    std::vector<std::uint8_t> field;
    // 3 is 1 and 2 together: selectors can't be combined to get two fields at once.
    EXPECT_EQ(GetArmouredHeaderField(message, 3, crypto, field), code::NoBlockOrWindow);
    EXPECT_EQ(GetArmouredHeaderField("plain text", 1, crypto, field), code::NotValid);
    EXPECT_EQ(header.flags(), headerFlag::ForceViewer);
    EXPECT_EQ(header.plainSize(), 12u);
    EXPECT_EQ(header.algorithm(), 9u);
    EXPECT_EQ(header.keyId(), kKeyId);

    ZxpEncHeader byPassphrase;
    ASSERT_EQ(ReadFirstArmouredHeader(encode("x", passphraseKey()), crypto, byPassphrase), 0u);
    // Flags are compared as a whole, so this also shows that no viewer request is set. No token
    // key is involved, and the algorithm and key length fields are 0.
    EXPECT_EQ(byPassphrase.flags(), headerFlag::Passphrase);
    EXPECT_EQ(byPassphrase.algorithm(), 0u);
    EXPECT_EQ(byPassphrase.keyLength(), 0u);
}

TEST_F(ArmouredMessageTest, FirstVersionHeadersAreRead)
{
    const std::string message = encode("from an old writer", tokenKey());
    const std::size_t payload = message.find("\r\n\r\n") + 4;
    // Rebuild the header as the first writers did: version 0x00010000 and the text-only digest.
    std::string run;
    // Drops the line breaks, so the header is exactly the first kHeaderBase64Length characters of
    // the run and the rest is the body.
    for (char c : message.substr(payload, message.rfind("\r\n") - payload))
        if (c != '\r' && c != '\n')
            run.push_back(c);
    zxp::SecureBuffer bytes;
    std::size_t length = 0;
    ASSERT_EQ(Base64DecodeAlloc(run.substr(0, kHeaderBase64Length), bytes, length), 0u);
    ZxpEncHeader h;
    std::copy_n(bytes.data(), kEncHeaderSize, h.bytes.begin());
    // Fields can only be changed in the unscrambled header; rebuild() scrambles it again before
    // encoding.
    headerUnscramble(h.bytes);

    const auto rebuild = [&](std::uint32_t version) {
        // The version goes in before the digest is computed, as the digest is taken over the
        // header's own bytes.
        h.setVersion(version);
        std::vector<std::uint8_t> text;
        // Collects only the CR, LF and 0x20 to 0x7F bytes among the first 172, then leaves out the
        // last one collected. Bytes 41 00 0A 7F would be digested as 41 0A.
        for (std::size_t i = 0; i < 172; ++i)
            if (h.bytes[i] == '\r' || h.bytes[i] == '\n' || (h.bytes[i] >= 0x20 && h.bytes[i] <= 0x7F))
                text.push_back(h.bytes[i]);
        text.pop_back();
        crypto.digest(text, h.headerDigest());
        // Scrambles a copy, so `h` stays readable for the next call with another version.
        ZxpEncHeader stored = h;
        headerScramble(stored.bytes);
        std::string encoded(kHeaderBase64Length, '\0');
        base64EncodeTo(stored.bytes, encoded.data());
        // The body characters are reused as they were, and the whole payload is now one long line,
        // which the reader has to accept as well.
        return message.substr(0, payload) + encoded + run.substr(kHeaderBase64Length) + "\r\n" +
               std::string(kEndMarker);
    };
    std::string out;
    ASSERT_EQ(decryptAll(rebuild(kHeaderVersionOld), out), 0u);
    EXPECT_EQ(out, "from an old writer");
    // Built in the same way as the accepted message but for the version number, so the refusal
    // comes from that alone.
    EXPECT_EQ(decryptAll(rebuild(0x00020000), out), code::IntegrityFailed) << "an unknown version";
}

} // namespace
