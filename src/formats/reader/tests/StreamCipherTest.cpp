/*
 * Checks the AES-256 counter-mode transform against the openssl command and against itself, then
 * the byte search and the checksum that sit beside it. The transform is addressed by byte position
 * in the stream, so the tests look above all at positions inside a block, at large offsets and at
 * data handled in pieces. The tests share one key and one counter start, and the comparison with
 * openssl is skipped where the command is missing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/reader/StreamCipher.h"

namespace zxp::roam {
namespace {

// 32 bytes, as AES-256 takes. The same bytes go to openssl as hex text, so both sides work from
// one key.
const std::uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                               0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                               0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
// The low half is close to overflowing, so positions past 4 GiB carry into the high half.
const std::uint8_t kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xf0, 0xff, 0xfe};

std::string hex(const std::uint8_t* p, std::size_t n)
{
    std::string out;
    // Room for two digits and the closing zero that snprintf writes.
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// The keystream of the command-line tool for `length` bytes from the block holding `position`,
// with the counter start worked out here in 128-bit arithmetic rather than by the code under test.
std::vector<std::uint8_t> opensslKeystream(std::uint64_t position, std::size_t length)
{
    // The 16 bytes of kIv are read as one number, highest byte first, and each 16-byte block of
    // the stream adds one to it.
    __extension__ using U128 = unsigned __int128;
    U128 counter = 0;
    for (std::uint8_t b : kIv)
        counter = (counter << 8) | b;
    // At position 0xFFFFFFF0 the block number is 0x0FFFFFFF. Added to the low half of kIv it
    // passes 2^64, and the 128-bit sum carries the one into the high half.
    counter += position / 16;
    std::uint8_t iv[16];
    // Writes the sum back highest byte first, so the lowest byte lands in iv[15].
    for (int i = 15; i >= 0; --i, counter >>= 8)
        iv[i] = static_cast<std::uint8_t>(counter);
    // openssl can only start at a block boundary. For position 100 it starts with block 6, at byte
    // 96, and the first 4 bytes are produced and then cut off on return.
    const std::size_t skip = position % 16;
    // An array rather than a pointer to a literal, because mkstemp writes the chosen name into it.
    char in[] = "/tmp/zxproam_ctr_inXXXXXX";
    const int fd = ::mkstemp(in);
    // Counter mode combines data and keystream by XOR, so encrypting zeros yields the keystream
    // itself. The buffers under test start as zeros for the same reason.
    std::vector<std::uint8_t> zeros(skip + length, 0);
    EXPECT_EQ(::write(fd, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
    const std::string command =
        "openssl enc -aes-256-ctr -nosalt -K " + hex(kKey, 32) + " -iv " + hex(iv, 16) + " -in " + in + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<std::uint8_t> out(zeros.size());
    // If openssl fails, less arrives than was asked for. The length check below reports that as a
    // failure of its own before the bytes are compared.
    const std::size_t got = pipe != nullptr ? std::fread(out.data(), 1, out.size(), pipe) : 0;
    if (pipe != nullptr)
        ::pclose(pipe);
    ::unlink(in);
    EXPECT_EQ(got, out.size());
    return {out.begin() + static_cast<std::ptrdiff_t>(skip), out.end()};
}

TEST(StreamCipher, MatchesOpensslAtAnyPosition)
{
    if (std::system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the openssl command is not installed";
    // Block starts and odd offsets, both sides of 256 KiB, and both sides of 4 GiB. The 600 bytes
    // from 0xFFFFFFF0 run across the 4 GiB mark within one call.
    const std::uint64_t positions[] = {
        0, 1, 100, 262140, 262144 + 7, 0xFFFFFFF0ull, 0x100000000ull + 5, 0x7FFFFFFFFFull + 3};
    for (std::uint64_t position : positions) {
        SCOPED_TRACE(position);
        const std::size_t length = 600;
        std::vector<std::uint8_t> buffer(length, 0);
        std::uint64_t p = position;
        ASSERT_TRUE(CtrTransformAt(kKey, kIv, p, buffer.data(), buffer.size()));
        // The position is passed by reference and moved on by the length, so a caller can continue
        // with the next piece.
        EXPECT_EQ(p, position + length);
        EXPECT_EQ(buffer, opensslKeystream(position, length));
    }
}

TEST(StreamCipher, PiecesGiveTheSameBytesAsOneTransform)
{
    std::vector<std::uint8_t> whole(600000);
    for (std::size_t i = 0; i < whole.size(); ++i)
        whole[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> pieces = whole;
    std::uint64_t p = 100;
    ASSERT_TRUE(CtrTransformAt(kKey, kIv, p, whole.data(), whole.size()));
    // Each position is 100 plus the offset, and the lengths add up to 600000. The pieces start at
    // bytes 4, 0 and 12 of a block, so both aligned and unaligned starts have to fit together.
    const struct
    {
        std::uint64_t position;
        std::size_t offset, length;
    } split[] = {{100, 0, 262140}, {262240, 262140, 262140}, {524380, 524280, 75720}};
    for (const auto& s : split) {
        // A copy, because the transform moves the position on and the table is const.
        std::uint64_t q = s.position;
        ASSERT_TRUE(CtrTransformAt(kKey, kIv, q, pieces.data() + s.offset, s.length));
    }
    EXPECT_EQ(whole, pieces);
    // And the transform is its own inverse.
    p = 100;
    // From the same position the same keystream is applied a second time, and XOR with equal bytes
    // cancels out.
    ASSERT_TRUE(CtrTransformAt(kKey, kIv, p, whole.data(), whole.size()));
    for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(whole[i], static_cast<std::uint8_t>(i * 7));
}

TEST(StreamCipher, CipherObjectServesManyPositions)
{
    AesCipherPtr cipher(CreateAesCipher(kKey));
    ASSERT_TRUE(cipher);
    std::vector<std::uint8_t> a(64, 0), b(64, 0);
    std::uint64_t p = 33;
    ASSERT_TRUE(CtrTransformAt(kKey, kIv, p, a.data(), a.size()));
    // If the cipher object kept a counter or a partly used block from this call, the next one at
    // position 33 would differ from a. Position 33 lies one byte into block 2.
    ASSERT_TRUE(CtrTransformWithCipher(cipher.get(), kIv, 1000, b.data(), 10)); // a different position first
    std::fill(b.begin(), b.end(), 0);
    ASSERT_TRUE(CtrTransformWithCipher(cipher.get(), kIv, 33, b.data(), b.size()));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(CtrTransformWithCipher(nullptr, kIv, 0, b.data(), b.size()));
}

TEST(StreamCipher, FindBytesReportsTheOffsetBehindTheMatch)
{
    std::uint8_t sector[512] = {};
    const std::uint8_t magic[4] = {'Z', 'X', 'R', 'S'};
    const struct
    {
        // 508 is the last place where four bytes fit, and its result is 512, the size of the
        // sector. A result equal to the size is therefore a match, and -1 is the sole sign of
        // none.
        std::size_t at; // where the magic is put; 512 = nowhere
        std::int64_t expected;
    } cases[] = {{0, 4}, {196, 200}, {508, 512}, {512, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        std::memset(sector, 0, sizeof sector);
        if (c.at < sizeof sector)
            std::memcpy(sector + c.at, magic, 4);
        EXPECT_EQ(FindBytes(sector, sizeof sector, magic, 4), c.expected);
    }
    // A buffer shorter than the pattern and an empty pattern both count as not found.
    EXPECT_EQ(FindBytes(magic, 3, magic, 4), -1);
    EXPECT_EQ(FindBytes(magic, 4, magic, 0), -1);
}

TEST(StreamCipher, Crc32HasNoFinalInversion)
{
    EXPECT_EQ(RoamCrc32("abc", 3), 0xCADBBE3Du);
    // With no input the starting value comes back as it is, all ones. Inverting a result gives the
    // usual CRC-32, as the next check does.
    EXPECT_EQ(RoamCrc32("", 0), 0xFFFFFFFFu);
    EXPECT_EQ(~RoamCrc32("123456789", 9), 0xCBF43926u); // the standard check value
}

} // namespace
} // namespace zxp::roam
