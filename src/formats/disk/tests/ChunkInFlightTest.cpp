/*
 * Tests how far an interrupted chunk write got, worked out from nothing but per-unit checks and
 * the sum of the ciphertext checks. makeChunk builds a chunk with a known number of written units,
 * the checks callback reports it unit by unit, and FindWrittenPrefix must return that number or
 * -1. A last test reads the record that describes such a chunk from a 512-byte block.
 */
#include "formats/disk/ChunkInFlight.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zxp::disk {
namespace {

// Per-unit checks of a chunk whose write reached `written` units: as read, and as read then
// encrypted (a unit that is ciphertext already comes out encrypted twice).
struct Chunk
{
    std::vector<std::uint64_t> plain, cipher, twice;
    std::uint32_t written = 0;
    bool encrypting = true;
    std::int64_t failAt = -1;
};

bool checks(void* context, std::uint32_t unit, std::uint64_t* asRead, std::uint64_t* asCipher)
{
    const auto* c = static_cast<const Chunk*>(context);
    // With failAt at -1 no unit ever matches, so reads fail only where a test asks for it.
    if (static_cast<std::int64_t>(unit) == c->failAt)
        return false;
    // Encrypting turns the written units into ciphertext, while decrypting leaves ciphertext only
    // in those not yet written. With 5 of 16 units encrypted, units 0 to 4 as read plus units 5 to
    // 15 as encrypted add up to the full ciphertext sum, which identifies 5.
    const bool isCipher = c->encrypting ? unit < c->written : unit >= c->written;
    *asRead = isCipher ? c->cipher[unit] : c->plain[unit];
    *asCipher = isCipher ? c->twice[unit] : c->cipher[unit];
    return true;
}

Chunk makeChunk(std::uint32_t units, std::uint32_t written, bool encrypting)
{
    Chunk c;
    for (std::uint32_t i = 0; i < units; ++i) {
        // Three differing series stand in for real checks, so a wrong split between them does not
        // add up to the expected sum.
        c.plain.push_back(0x9E3779B97F4A7C15ull * (i + 1));
        c.cipher.push_back(0xC2B2AE3D27D4EB4Full * (i + 7) ^ 0x5555);
        c.twice.push_back(0x165667B19E3779F9ull * (i + 3) ^ 0xAAAA);
    }
    c.written = written;
    c.encrypting = encrypting;
    return c;
}

std::uint64_t sum(const std::vector<std::uint64_t>& v)
{
    // The unsigned sum wraps modulo 2^64, which is well defined and loses nothing for an equality
    // test.
    std::uint64_t s = 0;
    for (const auto x : v)
        s += x;
    return s;
}

TEST(FindWrittenPrefix, FindsHowFarTheWriteReachedInWholeSectors)
{
    struct Case
    {
        bool encrypting;
        std::uint32_t units, perSector, written;
        std::int64_t expected;
    } cases[] =
        {
            {true, 16, 1, 0, 0},  {true, 16, 1, 5, 5},    {true, 16, 1, 16, 16}, {false, 16, 1, 0, 0},
            {false, 16, 1, 9, 9}, {false, 16, 1, 16, 16}, {true, 32, 8, 8, 8},   {false, 32, 8, 24, 24},
            {true, 32, 8, 5, -1}, // a sector is written whole or not at all: a torn one matches nothing
        };
    for (const Case& c : cases) {
        Chunk chunk = makeChunk(c.units, c.written, c.encrypting);
        EXPECT_EQ(FindWrittenPrefix(c.encrypting, c.units, c.perSector, sum(chunk.cipher), checks, &chunk), c.expected)
            << c.encrypting << " " << c.written << "/" << c.units;
    }
}

TEST(FindWrittenPrefix, AWrongCheckOrAFailedReadMatchesNothing)
{
    Chunk chunk = makeChunk(8, 3, true);
    EXPECT_EQ(FindWrittenPrefix(true, 8, 1, sum(chunk.cipher) + 1, checks, &chunk), -1);
    // Unit 6 lies behind the 3 written units, yet its failed read must still spoil the whole
    // search.
    chunk.failAt = 6;
    EXPECT_EQ(FindWrittenPrefix(true, 8, 1, sum(chunk.cipher), checks, &chunk), -1);
    EXPECT_EQ(FindWrittenPrefix(true, 8, 0, sum(chunk.cipher), checks, &chunk), -1);
}

TEST(ChunkInFlightRecord, NeedsKindAndMarker)
{
    std::uint8_t block[512] = {};
    ChunkInFlightRecord record{};
    EXPECT_FALSE(ReadChunkInFlight(block, &record));
    block[inflight::kKind] = inflight::kDecrypting;
    EXPECT_FALSE(ReadChunkInFlight(block, &record)) << "no marker";
    zxp::storeLe16(block + inflight::kMarker, inflight::kMarkerValue);
    // This value needs more than 32 bits, so a reader that took only four bytes would be caught.
    zxp::storeLe64(block + inflight::kFirst, 0x1122334455ull);
    zxp::storeLe32(block + inflight::kCount, 128);
    ASSERT_TRUE(ReadChunkInFlight(block, &record));
    EXPECT_EQ(record.kind, inflight::kDecrypting);
    EXPECT_EQ(record.first, 0x1122334455ull);
    EXPECT_EQ(record.count, 128u);
}

} // namespace
} // namespace zxp::disk
