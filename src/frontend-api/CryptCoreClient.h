#pragma once
// The library's client of the crypto-core device: the connection it starts and ends with the
// process, and the key-handle transforms and random bytes that protect the auto-login record where
// the user's data protection cannot be used.
#include "platform/SecureBuffer.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace zxp::cryptcore {
class CryptCoreDevice;
}

namespace zxp::feapi {

using cryptcore::CryptCoreDevice;

// The tag of a protected registry value in device form, before its payload.
inline constexpr std::uint32_t kDeviceFormTag = 0x15FEEB1E;

// Opens the device and starts the connection; null when there is no device.
CryptCoreDevice* openCryptCore();
// Ends the connection and closes the device.
void closeCryptCore(CryptCoreDevice* device);

std::uint32_t ccStartup(CryptCoreDevice* device);
std::uint32_t ccShutdown(CryptCoreDevice* device);
std::uint32_t ccOpenTransform(CryptCoreDevice* device, const std::uint8_t* key32, const std::uint8_t* value32,
                              std::uint64_t& handle);
std::uint32_t ccOpenRandom(CryptCoreDevice* device, std::uint64_t& handle);
std::uint32_t ccTransform(CryptCoreDevice* device, std::uint64_t handle, std::uint8_t* data, std::uint32_t length);
std::uint32_t ccCloseHandle(CryptCoreDevice* device, std::uint64_t handle);
std::uint32_t ccRandom20(CryptCoreDevice* device, std::uint64_t handle, std::uint8_t* out20);

// The process's device (the library's), used by the operations below.
bool transformWithKey(std::span<std::uint8_t> data, const std::uint8_t* key32);
std::uint32_t unwrapWithWorkstationPair(std::span<std::uint8_t> data);
// HKCU CentralCtrl `RoamingWSKey` in device form, unwrapped: 0, or CannotOpen when it is missing or unusable.
std::uint32_t readWorkstationKey(SecureBuffer& key32);
// 20 random bytes from the device's random source.
std::uint32_t deviceRandom20(std::uint8_t* out20);

} // namespace zxp::feapi
