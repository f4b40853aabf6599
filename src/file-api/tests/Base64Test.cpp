/*
 * Checks the Base64 allocating encoder and decoder against fixed vectors and against each other.
 * Two helpers turn the buffer-and-length interface into strings: encode checks status and
 * terminator itself, while decode hands the status back so that refusals can be compared too. The
 * tests cover exact output, what the decoder skips or ignores, what it refuses, and round trips of
 * binary data.
 */
#include "file-api/Base64.h"

#include <gtest/gtest.h>

#include <string>

using namespace zxp::maf;

namespace {

std::string encode(std::string_view bytes)
{
    zxp::SecureBuffer out;
    std::size_t length = 0;
    EXPECT_EQ(Base64EncodeAlloc({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out, length),
              kBase64Ok);
    // The reported length leaves out the closing NUL but the buffer has it: "foo" gives length 4
    // and a buffer of 5.
    EXPECT_EQ(out.size(), length + 1);
    EXPECT_EQ(out[length], 0) << "terminated";
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

struct Decoded
{
    std::uint32_t status;
    std::string bytes;
};

Decoded decode(std::string_view text)
{
    zxp::SecureBuffer out;
    std::size_t length = 0;
    const std::uint32_t status = Base64DecodeAlloc(text, out, length);
    // After a refusal the buffer is not read, so bytes is empty and only status has a meaning.
    return {status, status == kBase64Ok ? std::string(reinterpret_cast<const char*>(out.data()), length) : ""};
}

TEST(Base64, EncodesTheStandardVectors)
{
    // RFC 4648, section 10, and bytes that use the last two alphabet characters.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(encode(plain), text) << plain;
        EXPECT_EQ(base64EncodedLength(plain.size()), text.size());
        const Decoded d = decode(text);
        EXPECT_EQ(d.status, kBase64Ok) << text;
        EXPECT_EQ(d.bytes, plain) << text;
    }
}

TEST(Base64, DecodingSkipsWhiteSpaceAndStopsAtPadding)
{
    // Once the padding is complete the rest is not looked at, so even "!" passes there. White
    // space alone is valid and gives no bytes.
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\n\v\fZm9v", "foo"}, {"Z m\r\n9 v", "foo"}, {"Zm9v\r\n", "foo"},      {"Zg==", "f"},
        {"Zg==trailing!", "f"},     {"Zm8=Zm9v", "fo"},    {"Zm9vYmFy\n", "foobar"}, {"  ", ""},
    };
    for (const auto& [text, plain] : cases) {
        const Decoded d = decode(text);
        EXPECT_EQ(d.status, kBase64Ok) << text;
        EXPECT_EQ(d.bytes, plain) << text;
    }
}

TEST(Base64, DecodingRefusesBrokenText)
{
    // The last entry states its length, because the literal alone would end at the inner NUL.
    const std::string cases[] = {
        "Zm9",          // ends inside a group
        "Z",            //
        "Zm9vY",        //
        "Zm9v\xC3\xA9", // a byte above 0x7F
        "Zm-v",         // not in the alphabet
        "Zm9v*mFy",     //
        "=m9v",         // padding where none may stand
        "Z=9v",         //
        "Zm=v",         // a third "=" must be followed by a fourth
        std::string("Zm\0v", 4),
    };
    for (const std::string& text : cases)
        EXPECT_EQ(decode(text).status, kBase64Malformed) << text;
}

TEST(Base64, EveryByteValueRoundTrips)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // 37 leaves 1 when divided by 3, so the lengths 0, 37 and 74 need zero, two and one padding
    // characters, and so on in turn.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::string part = all.substr(0, n);
        const Decoded d = decode(encode(part));
        ASSERT_EQ(d.status, kBase64Ok);
        EXPECT_EQ(d.bytes, part);
    }
}

} // namespace
