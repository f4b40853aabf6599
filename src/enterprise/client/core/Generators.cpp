/*
 * Makes passwords by drawing random bytes and keeping those that fall in an allowed character
 * class. GeneratePassword raises the length to what the requirements need, fills the caller's
 * buffer, and starts again from the first character until the result meets them. Both generators
 * go through drawCharacter, which takes its bytes from a RandomBytes object that lives for one
 * call; a failing random source ends the call with false.
 */
#include "enterprise/client/core/Generators.h"

#include "platform/SecureBuffer.h"
#include "platform/sys/Random.h"

#include <array>

namespace zxp::enterprise {

namespace {

struct ClassRule
{
    std::uint32_t flag;
    char first;
    char last;
};
// Both bounds are inclusive, so '#' to '&' gives four symbols.
constexpr std::array<ClassRule, 4> kClasses{{
    {kGenLower, 'a', 'z'},
    {kGenUpper, 'A', 'Z'},
    {kGenDigits, '0', '9'},
    {kGenSymbols, '#', '&'},
}};

// The requirement masks contain their class bits too, so a requirement whose class is not allowed
// is ignored instead of being impossible to meet: 0x21 & 0x24 is 0x20, not 0x24, and no digit is
// demanded.
bool active(std::uint32_t flags, std::uint32_t mask)
{
    return (flags & mask) == mask;
}

std::uint32_t effectiveFlags(std::uint32_t flags)
{
    return flags == 0 ? 0x07 : flags;
}

// Random bytes drawn in blocks, so a rejected byte costs no system call; the block is wiped.
class RandomBytes
{
public:
    ~RandomBytes() { secureWipe(m_block.data(), m_block.size()); }
    bool next(std::uint8_t& byte)
    {
        if (m_used == m_block.size()) {
            if (!platform::fillRandom(m_block))
                return false;
            m_used = 0;
        }
        byte = m_block[m_used++];
        return true;
    }

private:
    std::array<std::uint8_t, 256> m_block{};
    // Starts as used up, so the first next() fills the block.
    std::size_t m_used = 256;
};

// The class bit of a character, or 0 when no allowed class holds it.
std::uint32_t classOf(char c, std::uint32_t allowed)
{
    for (const ClassRule& rule : kClasses)
        if ((allowed & rule.flag) != 0 && c >= rule.first && c <= rule.last)
            return rule.flag;
    return 0;
}

// Rejecting bytes, rather than reducing them modulo the class size, keeps the allowed characters
// equally likely; with 0x07, 62 of the 256 byte values pass.
bool drawCharacter(RandomBytes& random, std::uint32_t allowed, char& c, std::uint32_t& cls)
{
    for (;;) {
        std::uint8_t byte = 0;
        if (!random.next(byte))
            return false;
        c = static_cast<char>(byte);
        cls = classOf(c, allowed);
        if (cls != 0)
            return true;
    }
}

} // namespace

std::uint32_t GeneratedPasswordLength(std::uint32_t length, std::uint32_t flags)
{
    flags = effectiveFlags(flags);
    std::uint32_t needed = 0;
    needed += active(flags, kGenNeedLetter) ? 1 : 0;
    needed += active(flags, kGenNeedBothCases) ? 2 : 0;
    needed += active(flags, kGenNeedDigit) ? 1 : 0;
    needed += active(flags, kGenNeedSymbol) ? 1 : 0;
    return length < needed ? needed : length;
}

bool GeneratePassword(std::span<char> buffer, std::uint32_t length, std::uint32_t flags)
{
    flags = effectiveFlags(flags);
    const std::uint32_t allowed = flags & 0x0F;
    length = GeneratedPasswordLength(length, flags);
    // Flags of 0x10 are not zero, so no default applies and no class is allowed; drawCharacter
    // would then loop without end.
    if (buffer.size() < std::size_t{length} + 1 || allowed == 0) {
        secureWipe(buffer.data(), buffer.size());
        return false;
    }
    RandomBytes random;
    for (;;) {
        std::uint32_t seen = 0;
        for (std::uint32_t i = 0; i < length; ++i) {
            std::uint32_t cls = 0;
            if (!drawCharacter(random, allowed, buffer[i], cls)) {
                secureWipe(buffer.data(), buffer.size());
                return false;
            }
            seen |= cls;
        }
        buffer[length] = '\0';
        const bool letter = (seen & (kGenLower | kGenUpper)) != 0;
        const bool bothCases = (seen & kGenLower) != 0 && (seen & kGenUpper) != 0;
        // A miss discards the whole attempt, since forcing a missing class into a fixed place
        // would make the password more predictable.
        if ((!active(flags, kGenNeedLetter) || letter) && (!active(flags, kGenNeedBothCases) || bothCases) &&
            (!active(flags, kGenNeedDigit) || (seen & kGenDigits) != 0) &&
            (!active(flags, kGenNeedSymbol) || (seen & kGenSymbols) != 0))
            return true;
    }
}

bool GenerateBasicPassword(std::string& out)
{
    std::array<char, 8> chars{};
    RandomBytes random;
    for (char& c : chars) {
        std::uint32_t cls = 0;
        if (!drawCharacter(random, kGenLower | kGenUpper | kGenDigits, c, cls)) {
            secureWipe(chars.data(), chars.size());
            return false;
        }
    }
    out.append(chars.data(), chars.size());
    secureWipe(chars.data(), chars.size());
    return true;
}

} // namespace zxp::enterprise
