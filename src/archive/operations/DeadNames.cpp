/*
 * Makes the names that deleted members are renamed to: a colon and random hexadecimal digits,
 * drawn again until the engine finds no member of that name.
 */
#include "archive/operations/DeadNames.h"

#include <algorithm>
#include <vector>

#include "platform/sys/Random.h"

namespace zxp::archive::ops {

namespace {

constexpr std::size_t kShortest = 9; // ":" and 32 random bits

bool randomHex(std::string& out, std::size_t digits)
{
    // Rounded up for an odd count: 9 digits draw 5 bytes and leave the last low half unused.
    std::vector<std::uint8_t> bytes((digits + 1) / 2);
    if (!platform::fillRandom(bytes))
        return false;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < digits; ++i)
        out.push_back(kHex[(bytes[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xF]);
    return true;
}

} // namespace

std::optional<std::string> deadName(const ArchiveEngine& engine, const std::string& name)
{
    // A 20-byte name gives length 20, a 5-byte one gives 9, and 16 clashes at 9 lead to 17.
    std::size_t length = std::max(name.size(), kShortest);
    for (;;) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string dead = ":";
            if (!randomHex(dead, length - 1))
                return std::nullopt;
            if (!engine.findMember(dead, NameCase::Insensitive))
                return dead;
        }
        length += 8; // the names of this length are crowded: take more randomness
    }
}

} // namespace zxp::archive::ops
