#pragma once
// The crypto-core requests that every sender builds the same way: one operation on an open device,
// contexts opened and closed around each use, hashing and random bytes. Each returns 0, the
// device's status, or 0xC0030001 when the request could not be delivered.
#include <cstdint>

#include "clients/cryptcore/CryptCoreDevice.h"

namespace zxp::cryptcore {

std::uint32_t ccOperate(CryptCoreDevice* device, CryptCoreRequest& record);

std::uint32_t ccOpenRandomContext(CryptCoreDevice* device, std::uint64_t& context);
std::uint32_t ccOpenHashContext(CryptCoreDevice* device, std::uint64_t& context);
std::uint32_t ccCloseContext(CryptCoreDevice* device, std::uint64_t context);

// With `final` the digest (20 bytes) is written to `data`, which must hold that many.
std::uint32_t ccHashData(CryptCoreDevice* device, std::uint64_t context, std::uint8_t* data, std::uint32_t length,
                         bool final);
std::uint32_t ccFillRandom(CryptCoreDevice* device, std::uint64_t context, std::uint8_t* buffer, std::uint32_t length);

} // namespace zxp::cryptcore
