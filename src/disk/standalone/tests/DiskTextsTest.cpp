/*
 * Table-driven checks of two helpers: one turns a byte count into text with a unit, the other
 * derives a volume's conversion state from a scheme number and two flag words. A table row is one
 * call with its expected result, traced so that a failure in the loop names its row.
 */
#include <gtest/gtest.h>

#include "disk/standalone/DiskTexts.h"

namespace zxp::sde {
namespace {

TEST(DiskTexts, ByteSizesChangeUnitAtTheirBoundaries)
{
    struct Case
    {
        std::uint64_t size;
        const char16_t* text; // null: no unit, text unchanged
    };
    // The unit is chosen from the size before rounding: 1048575 / 1024 is 1023.999, which stays in
    // KB and prints as 1024.00. From 2^50 on the call returns false.
    const Case cases[] = {
        {0, u"0 bytes"},
        {1023, u"1023 bytes"},
        {1024, u"1.00 KB"},
        {1048575, u"1024.00 KB"},
        {1048576, u"1.00 MB"},
        {0x3FFFFFFF, u"1024.00 MB"},
        {0x40000000, u"1.00 GB"},
        {0x10000000000, u"1.00 TB"},
        {(std::uint64_t{1} << 50) - 1, u"1024.00 TB"},
        {std::uint64_t{1} << 50, nullptr},
        {~std::uint64_t{0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Preset, so a refusing call that cleared its output would be noticed.
        std::u16string text = u"before";
        EXPECT_EQ(formatByteSize(c.size, text), c.text != nullptr);
        EXPECT_EQ(text, c.text != nullptr ? c.text : u"before");
    }
    std::u16string text;
    SizeUnits units;
    units.kb = u"Ko";
    ASSERT_TRUE(formatByteSize(2048, text, units));
    EXPECT_EQ(text, u"2.00 Ko");
}

TEST(DiskTexts, VolumeStateFromSchemeAndFlags)
{
    using S = ConversionState;
    struct Case
    {
        std::uint32_t scheme, a, b;
        S state;
    };
    // B = 0xFF in scheme 0 shows that B has no say there. In schemes 5 and 6, B = 2 means
    // converting and A's bit 0 gives the direction: A = 3 encrypts, A = 2 decrypts.
    const Case cases[] = {
        // Scheme 0: flags A alone; decrypting wins over encrypting.
        {0, 3, 0, S::Decrypting},
        {0, 1, 0xFF, S::Encrypting},
        {0, 4, 0, S::Encrypted},
        {0, 0, 0xFF, S::NotEncrypted},
        // Scheme 1: B's bit 3 marks a conversion, its direction from A's bit 0.
        {1, 1, 8, S::Encrypting},
        {1, 0, 8, S::Decrypting},
        {1, 4, 1, S::Encrypted},
        {1, 4, 0, S::NotEncrypted},
        {1, 1, 1, S::NotEncrypted},
        // Any other scheme.
        {5, 1, 2, S::Encrypting},
        {5, 1, 1, S::Encrypted},
        {5, 1, 0, S::NotEncrypted},
        {6, 2, 2, S::Decrypting},
        {6, 3, 2, S::Encrypting},
        {6, 2, 1, S::Encrypted},
        {6, 2, 0, S::NotEncrypted},
        {7, 4, 1, S::Encrypted},
        {7, 4, 0, S::NotEncrypted},
        {7, 0, 1, S::NotEncrypted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scheme << " " << c.a << " " << c.b);
        EXPECT_EQ(volumeConversionState(c.scheme, c.a, c.b), c.state);
    }
}

} // namespace
} // namespace zxp::sde
