#pragma once
// The crash-dump and hibernation path. A dump is written past the filter device, so the second
// instance that the dump stack loads asks the running instance for the boot disk (the dump-key
// handshake) and encrypts every dump write into a scratch buffer prepared at its entry: the dump
// writes go down as ciphertext exactly where the sector map says, and never as plaintext or as the
// scratch buffer's stale contents.
#include <cstdint>
#include <functional>
#include <memory>

#include "devices/kernel/Io.h"
#include "disk/driver/Disk.h"

namespace zxp::fde {

inline constexpr std::uint32_t IOCTL_ZXPFDE_INTERNAL_GETDUMPKEY = 0x80062000;
inline constexpr NTSTATUS kStatusNoSuchDisk = static_cast<NTSTATUS>(0xC0010009u);

// `ZxpFdeDumpKeyRequest`: 120 bytes, little-endian, one buffer for input and output.
namespace dumpkey {
inline constexpr std::uint32_t kRecordSize = 120;
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kSize = 0;
inline constexpr std::size_t kRecordVersion = 4;
inline constexpr std::size_t kResult = 8;
inline constexpr std::size_t kDiskNumber = 12;
inline constexpr std::size_t kTransform = 16;
inline constexpr std::size_t kKeyObject = 24;
inline constexpr std::size_t kKeyObjectSize = 32;
inline constexpr std::size_t kKeyMaterial = 36;
inline constexpr std::size_t kBootDisk = 100;
inline constexpr std::size_t kStatusBlock = 108;
inline constexpr std::size_t kWindowsPartition = 116;
static_assert(kWindowsPartition + 4 == kRecordSize);
inline constexpr std::uint32_t kKeyObjectBytes = 896;
} // namespace dumpkey

// The running instance's side: an internal device control on the private device. Only a caller
// inside the driver host may ask (the record carries the disk key and object addresses), never a
// peer of the control socket: STATUS_INVALID_PARAMETER otherwise, as for a wrong length or no
// buffer; a wrong code or record version STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS HandleGetDumpKey(kernel::IoRequest& request, bool fromKernel);

// How the dump instance reaches the running one.
struct DumpKeyChannel
{
    // The running instance's version words (the four of its version request); a failure means no
    // instance answers.
    std::function<NTSTATUS(std::uint32_t (&version)[4])> getVersion;
    // The 120-byte handshake record, sent as an internal device control.
    std::function<NTSTATUS(std::uint8_t* record120)> getDumpKey;
};
// The host's own channel: the version over the private device, the handshake in-process.
DumpKeyChannel DefaultDumpKeyChannel();

// What the dump stack hands the filter at its entry (the initialisation data and the dump
// target's geometry and partition).
struct DumpFilterInit
{
    std::uint32_t maxPagesPerWrite = 0;
    std::uint32_t bytesPerSector = 512;
    std::uint64_t partitionOffset = 0; // the dump partition's starting byte offset on the disk
    // Filled by the entry: the filter's version and flags.
    std::uint16_t majorVersion = 0;
    std::uint16_t minorVersion = 0;
    std::uint32_t flags = 0;
};

inline constexpr std::uint32_t kDumpPageSize = 4096;

class ZxpFdeDumpFilter
{
public:
    // DumpFilterEntry: STATUS_INVALID_PARAMETER without pages per write (or with a sector size the
    // transforms cannot take), STATUS_INSUFFICIENT_RESOURCES when the scratch buffer cannot be had.
    // A failed handshake still gives a filter, with encryption off.
    static NTSTATUS Entry(DumpFilterInit& init, const DumpKeyChannel& channel, std::unique_ptr<ZxpFdeDumpFilter>& out);
    // DumpFilterUnload: the scratch buffer and the key material kept are wiped.
    ~ZxpFdeDumpFilter();
    ZxpFdeDumpFilter(const ZxpFdeDumpFilter&) = delete;
    ZxpFdeDumpFilter& operator=(const ZxpFdeDumpFilter&) = delete;

    bool enabled() const { return m_enabled; }
    std::uint32_t scratchSize() const { return m_scratchSize; }
    std::uint8_t layout() const { return m_layout; }

    // DumpFilterWrite. With encryption on, the data is encrypted into the scratch buffer and `mdl`
    // is pointed at it; the write must then go down with `mdl`. Refused, with `mdl` untouched, when
    // the data cannot be reached (STATUS_INSUFFICIENT_RESOURCES), is larger than the scratch buffer
    // or not whole sectors (STATUS_INVALID_PARAMETER): such a write must not go out at all.
    NTSTATUS Write(std::uint64_t diskByteOffset, kernel::Mdl& mdl);
    // A whole dump write of any length: split into pieces that fit the scratch buffer, each encrypted
    // and handed to `lowerWrite`; the first failure stops it.
    NTSTATUS WriteThrough(std::uint64_t diskByteOffset, const std::uint8_t* data, std::uint32_t length,
                          const std::function<NTSTATUS(std::uint64_t diskByteOffset, kernel::Mdl& mdl)>& lowerWrite);

private:
    ZxpFdeDumpFilter() = default;
    NTSTATUS FetchDumpKey(const DumpKeyChannel& channel);

    bool m_enabled = false;
    std::uint8_t* m_scratch = nullptr;
    std::uint32_t m_scratchSize = 0;
    std::uint32_t m_bytesPerSector = 512;
    std::uint64_t m_partitionOffset = 0;
    ZxpFdeDisk* m_bootDisk = nullptr;
    const std::uint8_t* m_statusBlock = nullptr;
    std::uint32_t m_windowsPartition = 0;
    std::uint8_t m_keyMaterial[64] = {};
    std::uint64_t m_keyObject = 0;
    std::uint8_t m_layout = 0;
};

} // namespace zxp::fde
