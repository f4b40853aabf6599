// The records of the server's full-disk calls, byte for byte as the client fills them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "clients/service/FdeRecords.h"

namespace zxp::service {
namespace {

// Every byte not set here stays zero through the value-initialised record, including the rest of
// adminName after its five letters. The fields mostly hold different values, so a shifted or
// swapped field shows up in the comparison.
FdeUserRecord sampleUser()
{
    FdeUserRecord r{};
    std::memcpy(r.adminName, "admin", 5);
    std::memset(r.adminDigest, 0xA1, 20);
    std::memcpy(r.userName, "ABCDEFGHIJKLMNOPQRST", 20); // a full name has no terminator
    std::memset(r.userDigest, 0xB2, 32);
    r.userType = 4;
    r.userRights = 0x01020304;
    r.userRetries = 5;
    r.userUses = 255;
    std::memset(r.recoveryDigest, 0xC3, 20);
    r.recoveryRetries = 0;
    r.recoveryUses = 255;
    r.passphraseStrength = 0x11223344;
    r.passphraseConfig = 0x55667788;
    return r;
}

// Built from plain offsets and not from the struct, so that a changed field order, width or
// padding cannot alter both sides of the comparison alike.
std::vector<std::uint8_t> goldenUser()
{
    std::vector<std::uint8_t> g(172, 0);
    std::memcpy(g.data(), "admin", 5);
    // These 20 bytes end at 39 and the user name starts at 52, so the 12 bytes between must be
    // zero.
    std::memset(g.data() + 20, 0xA1, 20);
    std::memcpy(g.data() + 52, "ABCDEFGHIJKLMNOPQRST", 20);
    std::memset(g.data() + 72, 0xB2, 32);
    // Words are little-endian: userRights 0x01020304 appears as 4, 3, 2, 1 at 112. The zero word
    // at 108 belongs to nothing sampleUser sets.
    const std::uint8_t tail[] = {4, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 5, 0, 0, 0, 0xFF, 0, 0, 0}; // 104..123
    std::memcpy(g.data() + 104, tail, sizeof tail);
    std::memset(g.data() + 124, 0xC3, 20);
    const std::uint8_t counts[] = {0, 0, 0, 0, 0xFF, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    std::memcpy(g.data() + 156, counts, sizeof counts);
    return g;
}

TEST(FdeRecords, UserRecordBytes)
{
    const FdeUserRecord r = sampleUser();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + sizeof r), goldenUser());
}

TEST(FdeRecords, ManagedStartRecordBytes)
{
    ManagedStartRecord r{};
    r.startFlags = managedstart::kAlwaysSet | managedstart::kCompatibilityOverride | managedstart::kIgnoreDiskErrors;
    r.options = managedstart::kOptionsBase | 1;
    r.scheme = 6;
    r.disk = 2;
    r.mask = 0xFFFFFFFF;
    r.adminRetries = 255;
    r.user = sampleUser();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
    // Six little-endian words take 24 bytes and the 172-byte user record follows without a gap,
    // 196 bytes in all.
    std::vector<std::uint8_t> golden = {0x1D, 0, 0, 0, 0x41, 0,    0,    0,    6,    0, 0, 0,
                                        2,    0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    const auto user = goldenUser();
    golden.insert(golden.end(), user.begin(), user.end());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + sizeof r), golden);
}

} // namespace
} // namespace zxp::service
