#pragma once
// The detector's client of the crypto-core device: started once per process, contexts opened and
// closed around each use, random bytes for new drive blocks and the SHA-1 digest that a portable-
// reader password is known by. The device handle is shared by the window thread and the worker;
// the calls are serialised.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zxp::rdd {

// HKLM `SYSTEM\CurrentControlSet\services\ZXPCRYPT\parameters` `ForceFIPS` (REG_DWORD, non-zero
// on); a missing key or value means off.
bool readForceFips();

// 0, the device's start status, or 0xC0030001 when the device is missing.
std::uint32_t StartCryptoCore(bool forceFips);
// Always 0; sends the stop only when the device is open.
std::uint32_t StopCryptoCore();

// Context calls answer 0xC0030002 while the core is not started.
std::uint32_t OpenRandomContext(std::uint64_t& context);
std::uint32_t OpenHashContext(std::uint64_t& context);
std::uint32_t CloseContext(std::uint64_t context);
std::uint32_t FillRandom(std::uint64_t context, std::uint8_t* buffer, std::uint32_t length);
// With `final` the 20-byte digest goes to `data`.
std::uint32_t HashData(std::uint64_t context, std::uint8_t* data, std::uint32_t length, bool final);

// Opens a random context, fills, closes it: the fill's result or the open's failure.
std::uint32_t GetRandomBytes(std::span<std::uint8_t> buffer);

// The 20-byte SHA-1 of the password's narrow (UTF-8) bytes; the typed text is not passed on.
std::uint32_t PasswordDigest(std::string_view narrowPassword, SecureBuffer& digest20);

} // namespace zxp::rdd
