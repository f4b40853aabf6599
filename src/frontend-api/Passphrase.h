#pragma once
// The passphrase policy as a target score, and the score of a candidate against it.
#include <cstdint>
#include <string>
#include <string_view>

namespace zxp::feapi {

namespace passphrase {
inline constexpr std::uint32_t kLength = 0x01;
inline constexpr std::uint32_t kQuality = 0x02;
inline constexpr std::uint32_t kUpper = 0x04;
inline constexpr std::uint32_t kLower = 0x08;
inline constexpr std::uint32_t kDigit = 0x10;
inline constexpr std::uint32_t kSymbol = 0x20;
inline constexpr std::uint32_t kClasses = 0x3C;
inline constexpr std::uint32_t kAll = 0x3F;
// A key-file password guards every key in the file: where neither the key-file nor the machine
// asks for anything, a new key-file password is still held to this length.
inline constexpr std::uint32_t kKeyFileMinimumLength = 8;
} // namespace passphrase

// The policy a new key-file password is held to, as `target` (the library's
// ZxpFEApi_GetTargetPassphraseScore, reached however the caller binds it) gives it for the
// key-file, or else the key-file minimum length. Returns the target score; fills flags and strength.
template <typename Target>
std::uint32_t keyFilePasswordTarget(Target target, std::uint32_t serial, std::uint32_t* flags, std::uint32_t* strength)
{
    if (const std::uint32_t given = target(serial, flags, strength); given != 0)
        return given;
    *flags = passphrase::kLength;
    *strength = passphrase::kKeyFileMinimumLength;
    // The serial that means "score against the policy passed in".
    return target(0xFFFFFFFFu, flags, strength);
}

struct PassphrasePolicy
{
    std::uint32_t flags = 0;
    std::uint32_t strength = 0; // low 16 bits minimum length, high 16 bits minimum quality in bits
};

// The policy of a token (0: none) as the key-file and the machine give it.
PassphrasePolicy readPassphrasePolicy(std::uint32_t serial);
// The target score; raises the policy's minimum length to the number of required classes.
std::uint32_t targetScore(PassphrasePolicy& policy);
// The estimated strength in bits.
std::uint32_t strengthEstimate(std::u16string_view passphrase);
std::uint32_t passphraseScore(std::u16string_view passphrase, const PassphrasePolicy& policy, std::uint32_t* met);
std::u16string policyHintText(std::uint32_t met, const PassphrasePolicy& policy);

} // namespace zxp::feapi
