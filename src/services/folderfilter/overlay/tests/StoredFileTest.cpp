// The stored-file header: the frozen bytes, and every way a header is not one.
#include "services/folderfilter/overlay/StoredFile.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace zxp::folderfilter::overlay {
namespace {

// Each field gets its own value, and the key id four different bytes, so a swapped field or byte
// order shows in the encoded header.
StoredHeader sampleHeader()
{
    StoredHeader h;
    h.keyId = 0x11223344;
    h.subId = 0x5566;
    h.algorithm = 3;
    for (std::size_t i = 0; i < h.iv.size(); ++i)
        h.iv[i] = static_cast<std::uint8_t>(0xA0 + i);
    return h;
}

TEST(StoredFile, HeaderBytesAreFrozen)
{
    const StoredHeaderBytes b = encodeStoredHeader(sampleHeader());
    std::ifstream golden(std::string(ZXP_OVERLAY_TEST_DATA) + "/stored-header.bin", std::ios::binary);
    ASSERT_TRUE(golden) << "golden file missing";
    const std::vector<std::uint8_t> expected = zxp::testing::readRestAs(golden);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), expected);
    EXPECT_EQ(b[0], 'Z');
    // The key id is stored low byte first: 0x11223344 begins with 0x44.
    EXPECT_EQ(b[storedoff::keyId], 0x44);
    const std::optional<StoredHeader> back = decodeStoredHeader(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->keyId, 0x11223344u);
    EXPECT_EQ(back->subId, 0x5566);
    EXPECT_EQ(back->algorithm, 3);
    EXPECT_EQ(back->iv, sampleHeader().iv);
}

TEST(StoredFile, DamagedHeadersAreShownAsTheyAre)
{
    const StoredHeaderBytes good = encodeStoredHeader(sampleHeader());
    struct Case
    {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    const Case cases[] = {
        {"magic", 3, '2'},          {"version", 4, 2},        {"header length", 6, 65}, {"CRC", 60, 0},
        {"key id under CRC", 8, 0}, {"reserved byte", 15, 1}, {"reserved tail", 40, 1},
    };
    for (const Case& c : cases) {
        StoredHeaderBytes b = good;
        // The table's values are XOR masks, not the bytes written. A mask of 0 would change
        // nothing, so it stands for 0xFF, which inverts the byte; every case thus differs from the
        // good header in exactly one byte.
        b[c.offset] = static_cast<std::uint8_t>(b[c.offset] ^ (c.value == 0 ? 0xFF : c.value));
        EXPECT_FALSE(decodeStoredHeader(b)) << c.what;
    }
    EXPECT_FALSE(decodeStoredHeader(std::span<const std::uint8_t>(good.data(), 63))) << "short file";
    for (std::uint8_t algorithm : {0, 4}) {
        StoredHeader h = sampleHeader();
        // The algorithm is set before encoding instead of being patched into the finished bytes,
        // so the refusal is not owed to a byte changed afterwards. 0 and 4 lie on either side of
        // the 3 that the sample decodes with.
        h.algorithm = algorithm;
        EXPECT_FALSE(decodeStoredHeader(encodeStoredHeader(h))) << "algorithm " << int(algorithm);
    }
    // Bytes after the header (the body) do not matter.
    std::vector<std::uint8_t> longer(good.begin(), good.end());
    longer.resize(200, 0x5A);
    EXPECT_TRUE(decodeStoredHeader(longer));
}

} // namespace
} // namespace zxp::folderfilter::overlay
