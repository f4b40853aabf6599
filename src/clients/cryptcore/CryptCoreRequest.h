#pragma once
// The crypto-core request record: 84 bytes, little-endian, zero-filled, the same buffer in and
// out. Pointer fields hold addresses in the sender's memory; on the way to the device the client
// carries the bytes they point to inline.
#include "base/codes/CryptCoreCodes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/ByteOrder.h"

namespace zxp::cryptcore {

inline constexpr std::size_t kRequestSize = 84;
using CryptCoreRequest = std::array<std::uint8_t, kRequestSize>;
static_assert(sizeof(CryptCoreRequest) == 84);

// Control codes.
inline constexpr std::uint32_t CC_CODE_STARTUP = 0x80012004;
inline constexpr std::uint32_t CC_CODE_SHUTDOWN = 0x80012008;
inline constexpr std::uint32_t CC_CODE_OPERATION = 0x80012010;

// Operations at @16 of an operation request.
inline constexpr std::uint32_t CC_OP_OPEN = 1;
inline constexpr std::uint32_t CC_OP_CLOSE = 2;
inline constexpr std::uint32_t CC_OP_HASH = 3;
inline constexpr std::uint32_t CC_OP_TRANSFORM = 4;
inline constexpr std::uint32_t CC_OP_RANDOM = 6;

// Context kinds at @28 of an open.
inline constexpr std::uint32_t CC_KIND_KEYED = 0;
inline constexpr std::uint32_t CC_KIND_HASH = 2;
inline constexpr std::uint32_t CC_KIND_RANDOM = 3;

// Field offsets.
namespace off {
inline constexpr std::size_t tag = 0;
inline constexpr std::size_t size = 8;
inline constexpr std::size_t status = 12;
inline constexpr std::size_t operation = 16;
inline constexpr std::size_t handle = 20;
inline constexpr std::size_t kind = 28;      // open
inline constexpr std::size_t selector1 = 32; // open, kind 0: 2 (cipher) or 9 (password); kind 2: 1
inline constexpr std::size_t selector2 = 36;
inline constexpr std::size_t selector3 = 40;
inline constexpr std::size_t keyLength = 48; // open, kind 0: key or password digest
inline constexpr std::size_t keyAddress = 52;
inline constexpr std::size_t valueAddress = 60; // cipher: value B; password: salt
inline constexpr std::size_t valueLength = 68;
inline constexpr std::size_t ivAddress = 72; // password only
inline constexpr std::size_t ivLength = 80;
inline constexpr std::size_t hashFinal = 28;   // hash: u8
inline constexpr std::size_t hashAddress = 29; // hash: unaligned u64
inline constexpr std::size_t hashLength = 37;
inline constexpr std::size_t position = 28;    // transform: first byte's place in the stream
inline constexpr std::size_t dataAddress = 32; // transform
inline constexpr std::size_t dataLength = 40;
inline constexpr std::size_t randomAddress = 28; // random: unaligned u64
inline constexpr std::size_t randomLength = 36;
} // namespace off
static_assert(off::ivLength + 4 == kRequestSize);
static_assert(off::hashLength + 4 <= kRequestSize);

// Statuses the device writes at @12: the catalogue's facility 0x003 (base/codes/CryptCoreCodes.h).

// Selectors of the keyed opens: 2,2,2 a key and value B from the sender; 9,9,2 a password digest,
// salt and IV; 3,3,2 the device's own workstation-key pair, with no key or value in the request
// (lengths and addresses 0), so that no sender has to hold that secret.
inline constexpr std::uint32_t CC_SELECT_CIPHER = 2;
inline constexpr std::uint32_t CC_SELECT_WORKSTATION = 3;
inline constexpr std::uint32_t CC_SELECT_PASSWORD = 9;

inline std::uint32_t readU32(const CryptCoreRequest& r, std::size_t at)
{
    return loadLe32(r.data() + at);
}

inline std::uint64_t readU64(const CryptCoreRequest& r, std::size_t at)
{
    return loadLe64(r.data() + at);
}

inline void writeU32(CryptCoreRequest& r, std::size_t at, std::uint32_t v)
{
    storeLe32(r.data() + at, v);
}

inline void writeU64(CryptCoreRequest& r, std::size_t at, std::uint64_t v)
{
    storeLe64(r.data() + at, v);
}

inline void writeAddress(CryptCoreRequest& r, std::size_t at, const void* p)
{
    writeU64(r, at, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)));
}

inline std::uint8_t* readAddress(const CryptCoreRequest& r, std::size_t at)
{
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(readU64(r, at)));
}

} // namespace zxp::cryptcore
