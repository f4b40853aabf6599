#pragma once
// The three AES implementations behind Cipher.h and the sector cipher. Round keys are
// (rounds + 1) x 16 bytes in FIPS 197 byte order; decryption keys are those of the equivalent inverse
// cipher, stored from round 0 to round Nr like the encryption keys, and applied from the last.
#include <cstddef>
#include <cstdint>

namespace zxp::disk::aes {

inline constexpr int kMaxRounds = 14;
inline constexpr std::size_t kMaxRoundKeyBytes = (kMaxRounds + 1) * 16;

// nk: key length in 32-bit words (4, 6 or 8). Writes (nk + 7) x 16 bytes. Constant-time.
void expandKey(const std::uint8_t* key, int nk, std::uint8_t* roundKeys);
// Turns encryption round keys into those of the equivalent inverse cipher. dec may equal enc.
void inverseKeys(const std::uint8_t* enc, int rounds, std::uint8_t* dec);

void tableEncrypt(const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out);
void tableDecrypt(const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out);

// Up to kCtLanes blocks at once; the cost is the same for one block as for four.
inline constexpr std::size_t kCtLanes = 4;
struct CtRoundKeys
{
    std::uint64_t planes[kMaxRounds + 1][8];
    int rounds;
};
void ctPrepareKeys(const std::uint8_t* roundKeys, int rounds, CtRoundKeys* out);
void ctEncrypt(const CtRoundKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
void ctDecrypt(const CtRoundKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);

bool cpuHasAesNi();
void niEncrypt(const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out);
void niDecrypt(const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out);
// `blocks` independent blocks (in == out allowed), eight in flight at a time.
void niEncryptBlocks(const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out,
                     std::size_t blocks);
// One XTS data unit of `blocks` 16-byte blocks under AES-128: dataKeys are the encryption or the
// decryption round keys of K1 as `decrypt` says, tweakKeys the encryption round keys of K2.
void niXts(const std::uint8_t* dataKeys, const std::uint8_t* tweakKeys, bool decrypt, std::uint64_t unit,
           const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
// `units` whole 512-byte data units numbered from firstUnit, with the same keys as niXts.
void niXtsUnits(const std::uint8_t* dataKeys, const std::uint8_t* tweakKeys, bool decrypt, std::uint64_t firstUnit,
                const std::uint8_t* in, std::uint8_t* out, std::size_t units);

// The sector transform uses 512-bit VAES where the processor and the system allow it; tests switch it
// off to check the 128-bit AES-NI code on the same machine.
bool wideHardwareAvailable();
void allowWideHardware(bool allowed);

enum Path : int
{
    PathHardware = 1,
    PathConstantTime = 2,
    PathTable = 3,
};
Path activePath();

} // namespace zxp::disk::aes
