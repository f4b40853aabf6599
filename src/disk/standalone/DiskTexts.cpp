/*
 * Turns a byte count into text with a unit, and a scheme number with two flag words into one
 * conversion state. The two functions are independent and keep no state, so they can be called in
 * any order. The size is matched against rising limits, while the state comes from a fixed order
 * of bit tests in which the first match answers.
 */
#include "disk/standalone/DiskTexts.h"

#include <cstdio>

namespace zxp::sde {

bool formatByteSize(std::uint64_t size, std::u16string& text, const SizeUnits& units)
{
    char number[64];
    if (size < 1024) {
        std::snprintf(number, sizeof number, "%u ", static_cast<unsigned>(size));
        text.assign(number, number + std::char_traits<char>::length(number));
        text += units.bytes;
        return true;
    }
    struct Step
    {
        std::uint64_t last;
        const std::u16string* unit;
    };
    const Step steps[] = {{1048575, &units.kb},
                          {0x3FFFFFFF, &units.mb},
                          {0xFFFFFFFFFF, &units.gb},
                          {(std::uint64_t{1} << 50) - 1, &units.tb}};
    double value = static_cast<double>(size);
    for (const Step& step : steps) {
        // The division comes before the comparison so that `value` is already in this step's unit:
        // 1536 gives "1.50 KB", while 1048576 passes the first limit, is divided again and gives
        // "1.00 MB".
        value /= 1024.0;
        if (size <= step.last) {
            std::snprintf(number, sizeof number, "%.2f ", value);
            text.assign(number, number + std::char_traits<char>::length(number));
            text += *step.unit;
            return true;
        }
    }
    return false;
}

ConversionState volumeConversionState(std::uint32_t scheme, std::uint32_t a, std::uint32_t b)
{
    using S = ConversionState;
    const bool a0 = (a & 1) != 0, a1 = (a & 2) != 0, a2 = (a & 4) != 0;
    const bool b0 = (b & 1) != 0, b1 = (b & 2) != 0, b3 = (b & 8) != 0;
    if (scheme == 0) {
        // The order matters when both bits are set: a = 3 is Decrypting here, but under the last
        // scheme branch a = 3 with b = 2 is Encrypting.
        if (a1)
            return S::Decrypting;
        if (a0)
            return S::Encrypting;
        return a2 ? S::Encrypted : S::NotEncrypted;
    }
    if (scheme == 1) {
        // Here b's bit 3 says that a conversion is running and a's bit 0 gives its direction: a =
        // 1, b = 8 is Encrypting, a = 0, b = 8 is Decrypting.
        if (b3)
            return a0 ? S::Encrypting : S::Decrypting;
        return a2 && b0 ? S::Encrypted : S::NotEncrypted;
    }
    if (a0 || a1) {
        if (b1)
            return a0 ? S::Encrypting : S::Decrypting;
        return b0 ? S::Encrypted : S::NotEncrypted;
    }
    return a2 && b0 ? S::Encrypted : S::NotEncrypted;
}

} // namespace zxp::sde
