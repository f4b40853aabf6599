#pragma once
// What the fuzz targets share: the in-process cipher with one token key and one passphrase, and
// in-memory files.
#include "../tests/FakeCrypto.h"
#include "../tests/TestFiles.h"

namespace zxp::maf::fuzz {

using FakeCryptoForFuzz = testing::FakeCrypto;
using MemoryFileForFuzz = testing::MemoryFile;

inline constexpr std::uint32_t kFuzzSerial = 0x0F0F0F0F;
inline constexpr std::uint32_t kFuzzKeyId = 0x12345678;
inline constexpr std::uint16_t kFuzzKeySubId = 0x9ABC;
// Inputs stay small so that each run is quick; the format's size classes are the unit tests' job.
inline constexpr std::size_t kMaxFuzzFile = 1u << 16;

inline FakeCryptoForFuzz& fuzzCrypto()
{
    static FakeCryptoForFuzz* crypto = [] {
        auto* c = new FakeCryptoForFuzz;
        c->addKey(kFuzzSerial, kFuzzKeyId, kFuzzKeySubId, {3, 256, 0x5EED});
        return c;
    }();
    return *crypto;
}

inline KeyChoice fuzzTokenKey()
{
    KeyChoice k;
    k.tokenSerial = kFuzzSerial;
    k.keyId = kFuzzKeyId;
    k.keySubId = kFuzzKeySubId;
    return k;
}

inline KeyChoice fuzzPassphrase()
{
    KeyChoice k;
    k.tokenSerial = kFuzzSerial;
    k.passphrase = true;
    k.digest.fill(0x42);
    return k;
}

} // namespace zxp::maf::fuzz
