#pragma once
// The virtual disk container as the portable reader sees it: the header ("DVC2") with its key
// area, the portable reader block with the password check and the attempt counters, and the
// sector cipher of the FAT volume inside. The formats travel between machines, so their weak
// points stay (the sector cipher repeats its key stream when a sector is rewritten; the password
// check is an unsalted digest with a CRC-32, so about one wrong password in 2^32 passes it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zxp::roam::container {

inline constexpr std::size_t kHeaderSize = 2048;
inline constexpr std::size_t kReaderBlockSize = 512;
inline constexpr std::size_t kSectorSize = 512;

inline constexpr std::uint32_t kFlagPortable = 0x20;
inline constexpr std::uint32_t kFlagMultiPart = 0x40;
inline constexpr std::uint32_t kFlagDeviceBound = 0x80;

namespace headeroff {
inline constexpr std::size_t flags = 32;
inline constexpr std::size_t dataStart = 61;
inline constexpr std::size_t partCount = 69;
inline constexpr std::size_t deviceIv = 77;
inline constexpr std::size_t keyAreaMagic = 512;
inline constexpr std::size_t keyArea = 524;
inline constexpr std::size_t keyAreaSize = 74;
inline constexpr std::size_t readerBlock = 1359;
} // namespace headeroff

namespace blockoff {
inline constexpr std::size_t version = 12;
inline constexpr std::size_t passwordArea = 47;
inline constexpr std::size_t passwordAreaSize = 260;
inline constexpr std::size_t keyAreaIv = 55;
inline constexpr std::size_t keyAreaKey = 75;
inline constexpr std::size_t passwordIv = 307;
inline constexpr std::size_t crc = 343;
inline constexpr std::size_t triesLeft = 347;
inline constexpr std::size_t limit = 348;
} // namespace blockoff

// Within the decrypted key area.
inline constexpr std::size_t kVolumeKeyAt = 10;
inline constexpr std::size_t kVolumeKeySize = 32;
inline constexpr std::size_t kIvSeedAt = 43;
inline constexpr std::size_t kIvSeedSize = 20;

struct Header
{
    std::uint32_t flags = 0;
    std::uint64_t dataStart = 0;
    std::uint32_t partCount = 0;
    std::uint32_t readerBlockOffset = 0;
};

// False unless the header is "DVC2" with portable access allowed and a reader block that lies
// wholly before the data and not at 0.
[[nodiscard]] bool ParseHeader(const std::uint8_t header[kHeaderSize], Header& parsed);

// data XORed in place with AES in counter mode (keyBits 128, 192 or 256) from the 16-byte counter iv.
[[nodiscard]] bool AesCtr(unsigned keyBits, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* data,
                          std::size_t length);

// CRC-32 of the reader block with its CRC field taken as zero.
std::uint32_t ReaderBlockCrc(const std::uint8_t block[kReaderBlockSize]);
// The block's CRC field brought up to date.
void SealReaderBlockCrc(std::uint8_t block[kReaderBlockSize]);

// When password opens block: the key area of header decrypted into volumeKey and ivSeed (the block's
// password area left decrypted in the caller's copy). False for a wrong password, a header without
// its key area, or a cipher failure; nothing of the key material is left behind then.
[[nodiscard]] bool UnlockReaderBlock(std::uint8_t block[kReaderBlockSize], const std::uint8_t header[kHeaderSize],
                                     std::string_view password, SecureBuffer& volumeKey, SecureBuffer& ivSeed);

// The volume's sectors: AES-128-CTR under the first 16 bytes of the volume key, each sector from the
// counter SHA-1(ivSeed ‖ offset LE64)[0..16].
class SectorCipher
{
public:
    SectorCipher() = default;
    ~SectorCipher();
    SectorCipher(const SectorCipher&) = delete;
    SectorCipher& operator=(const SectorCipher&) = delete;
    [[nodiscard]] bool Key(const std::uint8_t* volumeKey, const std::uint8_t* ivSeed);
    bool IsKeyed() const { return m_context != nullptr; }
    void Reset();
    // count sectors in place, the first at volume sector `first`.
    [[nodiscard]] bool Transform(std::uint8_t* sectors, std::uint64_t first, std::size_t count);

private:
    struct Context;
    Context* m_context = nullptr;
    std::array<std::uint8_t, kIvSeedSize> m_seed{};
};

} // namespace zxp::roam::container
