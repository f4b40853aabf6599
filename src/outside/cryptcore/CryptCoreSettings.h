#pragma once
// The crypto-core's fixed values: the request tag that every sender and the device agree on, and
// the three 32-byte values that the senders hold. They are a machine setting that only root may
// change, with the same defaults on every install: data wrapped with them (the workstation key of
// a roaming profile) must unwrap on every host.
#include <array>
#include <cstdint>

namespace zxp::cryptcore {

struct CryptCoreSettings
{
    std::array<std::uint8_t, 8> requestTag{};
    std::array<std::uint8_t, 32> sessionValue{};     // value B used with every caller-supplied key
    std::array<std::uint8_t, 32> workstationKey{};   // the workstation-key pair that wraps
    std::array<std::uint8_t, 32> workstationValue{}; //   protected registry values
};

// The values every install starts with.
const CryptCoreSettings& defaultCryptCoreSettings();

// The values in force, read once per process.
const CryptCoreSettings& cryptCoreSettings();

} // namespace zxp::cryptcore
