#pragma once
// The passphrase policy the client's password dialogs meter against: configuration flags (bit 0 a
// minimum length, bit 1 a minimum quality, bits 2-5 upper case, lower case, digits, symbols
// required) and a strength word (minimum length low 16 bits, minimum quality in bits high 16).
#include <cstdint>
#include <functional>
#include <optional>

namespace zxp::enterprise {

struct PassphrasePolicy
{
    std::uint32_t config = 0;
    std::uint32_t strength = 0;
};

// Normalises `policy` in place (required classes imply a minimum length of at least their count)
// and returns the total the quality meter works towards; 0 means no policy.
std::uint32_t NormalisePassphrasePolicy(PassphrasePolicy& policy);

// The password options of the current key-file, when there is one and its library answers.
using KeyFilePolicyQuery = std::function<std::optional<PassphrasePolicy>()>;

// The current key-file's own options when `keyFile` gives them (even both 0), else HKLM
// Software\Zentrox\Client\Software\Policy's PassphraseConfig and PassphraseStrength.
PassphrasePolicy ReadPassphrasePolicy(const KeyFilePolicyQuery& keyFile);

// The given policy when both words are given and the flags are non-zero, else the stored one;
// normalised, written back where given, and its total returned.
std::uint32_t GetPassphrasePolicy(std::uint32_t* config, std::uint32_t* strength, const KeyFilePolicyQuery& keyFile);

// The query over the token library for a key-file serial.
KeyFilePolicyQuery KeyFilePolicyOf(std::optional<std::uint32_t> serial);

} // namespace zxp::enterprise
