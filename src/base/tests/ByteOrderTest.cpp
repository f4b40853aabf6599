/*
 * Checks the little-endian and big-endian load and store helpers against one fixed byte pattern.
 * Reads and writes are tried at eight successive offsets, and the writes are also checked for
 * touching bytes outside their field. A last test sends extreme values through store and load.
 */
#include "base/ByteOrder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace zxp {
namespace {

// One byte pattern read at every offset of a buffer, so unaligned fields are covered.
constexpr std::array<std::uint8_t, 8> kField = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The field needs 8 bytes, so `at` may be at most 16 in this 24-byte buffer.
std::array<std::uint8_t, 24> bufferWithFieldAt(std::size_t at)
{
    std::array<std::uint8_t, 24> b{};
    // 0x5A does not occur in kField, so a read that strays outside the field gives a wrong value.
    b.fill(0x5A);
    for (std::size_t i = 0; i < kField.size(); ++i)
        b[at + i] = kField[i];
    return b;
}

TEST(ByteOrder, ReadsFieldsOfBothOrdersAtAnyAlignment)
{
    // Eight successive offsets cover every alignment of an 8-byte field, wherever the array itself
    // starts.
    for (std::size_t at = 0; at < 8; ++at) {
        SCOPED_TRACE(at);
        const auto b = bufferWithFieldAt(at);
        const std::uint8_t* p = b.data() + at;
        EXPECT_EQ(loadLe16(p), 0x2301u);
        EXPECT_EQ(loadLe32(p), 0x67452301u);
        EXPECT_EQ(loadLe64(p), 0xEFCDAB8967452301ull);
        EXPECT_EQ(loadBe16(p), 0x0123u);
        EXPECT_EQ(loadBe32(p), 0x01234567u);
        EXPECT_EQ(loadBe64(p), 0x0123456789ABCDEFull);
    }
}

TEST(ByteOrder, WritesExactlyTheFieldsBytes)
{
    struct Case
    {
        void (*write)(std::uint8_t*);
        std::size_t size;
    };
    // Each value is chosen so that its stored bytes are the first bytes of kField: 0x2301
    // little-endian and 0x0123 big-endian both give 01 23. One comparison then serves all cases.
    const Case cases[] = {
        {[](std::uint8_t* p) { storeLe16(p, 0x2301); }, 2},
        {[](std::uint8_t* p) { storeLe32(p, 0x67452301u); }, 4},
        {[](std::uint8_t* p) { storeLe64(p, 0xEFCDAB8967452301ull); }, 8},
        {[](std::uint8_t* p) { storeBe16(p, 0x0123); }, 2},
        {[](std::uint8_t* p) { storeBe32(p, 0x01234567u); }, 4},
        {[](std::uint8_t* p) { storeBe64(p, 0x0123456789ABCDEFull); }, 8},
    };
    for (const Case& c : cases) {
        for (std::size_t at = 0; at < 8; ++at) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << " at " << at);
            std::array<std::uint8_t, 24> b{};
            b.fill(0x5A);
            c.write(b.data() + at);
            for (std::size_t i = 0; i < b.size(); ++i) {
                // For size 2 at offset 3, bytes 3 and 4 must hold the field and the other 22 must
                // still be 0x5A.
                const bool inField = i >= at && i < at + c.size;
                EXPECT_EQ(b[i], inField ? kField[i - at] : 0x5A) << "byte " << i;
            }
        }
    }
}

TEST(ByteOrder, RoundTripsTheExtremes)
{
    std::uint8_t b[8];
    // The last value has only its highest and lowest bits set; cut to 32 or 16 bits it becomes 1.
    for (const std::uint64_t v : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{0x8000000000000001ull}}) {
        storeLe64(b, v);
        EXPECT_EQ(loadLe64(b), v);
        storeBe64(b, v);
        EXPECT_EQ(loadBe64(b), v);
        storeLe32(b, static_cast<std::uint32_t>(v));
        EXPECT_EQ(loadLe32(b), static_cast<std::uint32_t>(v));
        storeBe16(b, static_cast<std::uint16_t>(v));
        EXPECT_EQ(loadBe16(b), static_cast<std::uint16_t>(v));
    }
}

} // namespace
} // namespace zxp
