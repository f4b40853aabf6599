#pragma once
// The container file: the "DVC2" header the portable reader also reads, this library's own
// section ("ZXVD", in header bytes the reader never looks at) that says how the key area is
// protected, and the sector-encrypted FAT volume from the data start on. The key area's own key
// is kept wrapped in that section: under a key of the user's key-file, or under a key derived with
// salted PBKDF2-HMAC-SHA256 from the 20-byte password digest callers hand over.
//
// Known limit kept for the reader's sake: the sector cipher is counter mode keyed per sector
// offset, so rewriting a sector reuses its key stream.
#include <cstdint>
#include <functional>
#include <string>

#include "formats/media/fat/Fat.h"
#include "media/reader/store/ContainerFormat.h"
#include "platform/SecureBuffer.h"

namespace zxp::vdisk {

inline constexpr std::uint32_t kProtectedByKey = 1;
inline constexpr std::uint32_t kProtectedByPassword = 2;
inline constexpr std::uint32_t kFormatEnhanced = 22;
inline constexpr std::uint32_t kFormatEnhancedSparse = 23;
inline constexpr std::uint32_t kFormatCompatible = 54;
inline constexpr std::uint32_t kPasswordIterations = 200000;
inline constexpr std::size_t kDigestSize = 20;
inline constexpr std::uint64_t kDataStart = 4096;
inline constexpr std::uint32_t kReaderBlockAt = 2048;

namespace zxvd {
inline constexpr std::size_t magic = 1024;
inline constexpr std::size_t version = 1028;
inline constexpr std::size_t protection = 1032;
inline constexpr std::size_t keyId = 1036;
inline constexpr std::size_t keySubId = 1040;
inline constexpr std::size_t formatCode = 1042;
inline constexpr std::size_t iterations = 1046;
inline constexpr std::size_t salt = 1050;      // 16
inline constexpr std::size_t wrapIv = 1066;    // 20
inline constexpr std::size_t wrapped = 1086;   // 48: key-area key and counter
inline constexpr std::size_t check = 1134;     // 16
inline constexpr std::size_t preferred = 1150; // one letter, 0 for none
inline constexpr std::size_t containerId = 1152;
inline constexpr std::size_t end = 1160;
} // namespace zxvd

// A key of the logged-in key-file applied in place (the token library's own transform, its own
// inverse); returns 0 or the token library's result.
using KeyTransform = std::function<std::uint32_t(std::uint32_t keyId, std::uint16_t keySubId, const std::uint8_t iv[20],
                                                 std::uint8_t* data, std::uint32_t length)>;

// Creation progress: bytes done and in total; answering non-zero (CreationStopped) stops it.
using CreateProgress = std::function<std::uint32_t(std::uint64_t done, std::uint64_t total)>;

struct ContainerFacts
{
    std::uint32_t protection = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::uint32_t formatCode = 0;
    char16_t preferredLetter = 0; // 0: the first free slot
    std::uint64_t containerId = 0;
    std::uint64_t volumeBytes = 0;
    std::uint32_t iterations = 0;
    bool readerBlock = false;
};

struct CreateRequest
{
    std::string path;
    std::uint32_t formatCode = kFormatEnhancedSparse;
    std::uint64_t size = 0; // of the FAT volume, whole sectors
    std::uint32_t protection = kProtectedByPassword;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    const std::uint8_t* digest = nullptr; // password containers
    std::uint32_t iterations = kPasswordIterations;
    char16_t preferredLetter = 0;
    CreateProgress progress;
    KeyTransform keyTransform; // key containers
};

// Creates the container; never follows a symbolic link and never replaces a file. On any failure
// (CreationStopped included) the partial file is removed.
std::uint32_t createContainer(const CreateRequest& request);

// The header's facts without unlocking.
std::uint32_t readFacts(const std::string& path, ContainerFacts& facts);
// The same from header bytes and the file's size; false when the header is not one of ours.
bool parseFacts(const std::uint8_t header[roam::container::kHeaderSize], std::uint64_t fileSize, ContainerFacts& facts);

// Stores the preferred letter (0 clears it).
std::uint32_t setPreferredLetter(const std::string& path, char16_t letter);

// The key area's own key and counter (48 bytes) for the password digest or the key-file's key:
// WrongPassword or the key transform's result otherwise.
std::uint32_t unwrapAreaKey(const std::uint8_t header[roam::container::kHeaderSize], const std::uint8_t* digest,
                            const KeyTransform& keyTransform, SecureBuffer& areaKey);

// Writes the portable reader's block for its password digest (SHA-1 of the password) and attempt
// limit, and allows portable access; a null digest removes the block and forbids it again.
std::uint32_t setReaderPassword(const std::string& path, const std::uint8_t* ownerDigest,
                                const KeyTransform& keyTransform, const std::uint8_t* readerDigest,
                                std::uint8_t attemptLimit);

// The container's FAT volume as a disk layer for the FAT module: 512-byte sectors from the data
// start, encrypted on the way out. Opened writable or read-only; the file lock is the caller's.
class ContainerDisk final : public fat::FatDiskLayer
{
public:
    ContainerDisk() = default;
    ~ContainerDisk() override;
    ContainerDisk(const ContainerDisk&) = delete;
    ContainerDisk& operator=(const ContainerDisk&) = delete;

    // Opens and unlocks; WrongPassword, KeyNotHeld, NotAContainer, CannotOpen.
    std::uint32_t open(const std::string& path, bool writable, const std::uint8_t* digest,
                       const KeyTransform& keyTransform);
    // Takes a descriptor already open on a container whose key area is given decrypted.
    bool attach(int fd, std::uint64_t dataStart, const std::uint8_t* volumeKey, const std::uint8_t* ivSeed,
                std::uint64_t volumeBytes);
    void close();
    int fd() const { return m_fd; }
    std::uint64_t volumeSectors() const { return m_volumeBytes / roam::container::kSectorSize; }

    int disk_state(std::uint8_t drive) override;
    int disk_control(std::uint8_t drive, std::uint8_t command, void* buffer) override;
    int disk_read(std::uint8_t drive, std::uint8_t* buffer, std::uint32_t sector, unsigned count) override;
    int disk_write(std::uint8_t drive, const std::uint8_t* buffer, std::uint32_t sector, unsigned count) override;
    std::uint32_t fat_timestamp() override;

private:
    int m_fd = -1;
    bool m_ownFd = false;
    std::uint64_t m_dataStart = 0;
    std::uint64_t m_volumeBytes = 0;
    roam::container::SectorCipher m_cipher;
};

} // namespace zxp::vdisk
