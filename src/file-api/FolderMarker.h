#pragma once
// The marker record of a protected folder: the 127 bytes of its hidden file `zxkpdir.info`, written
// by the folder encryption wizard. This library reads it and rewrites one bit of it; every other
// byte is carried as it was.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/ByteOrder.h"

namespace zxp::maf {

inline constexpr char kFolderMarkerName[] = "zxkpdir.info";
inline constexpr std::size_t kFolderMarkerSize = 127;
inline constexpr std::uint32_t kFolderMarkerMagic = 0x5741AB3D;

namespace markeroff {
inline constexpr std::size_t magic = 0;
inline constexpr std::size_t keyId = 5;
inline constexpr std::size_t keySubId = 9;
inline constexpr std::size_t keyName = 11; // 16 narrow characters, a zero byte at 27
inline constexpr std::size_t algorithm = 28;
inline constexpr std::size_t tokenName = 61; // 16 narrow characters, a zero byte at 77
inline constexpr std::size_t time = 78;      // 16-byte time record
inline constexpr std::size_t flags = 94;
inline constexpr std::size_t nameLength = 16;
inline constexpr std::size_t timeSize = 16;
} // namespace markeroff
static_assert(markeroff::flags + 4 <= kFolderMarkerSize);

inline constexpr std::uint32_t kMarkerHideFolder = 0x1;

class FolderMarkerRecord
{
public:
    using Bytes = std::array<std::uint8_t, kFolderMarkerSize>;

    FolderMarkerRecord() = default;
    explicit FolderMarkerRecord(const Bytes& bytes) : m_bytes(bytes) {}

    const Bytes& bytes() const { return m_bytes; }
    bool magicValid() const { return u32(markeroff::magic) == kFolderMarkerMagic; }
    std::uint32_t keyId() const { return u32(markeroff::keyId); }
    std::uint16_t keySubId() const { return loadLe16(m_bytes.data() + markeroff::keySubId); }
    std::uint8_t algorithm() const { return m_bytes[markeroff::algorithm]; }
    // The names as stored: up to 16 bytes, ending early at a zero byte.
    std::string keyName() const { return name(markeroff::keyName); }
    std::string tokenName() const { return name(markeroff::tokenName); }
    const std::uint8_t* time() const { return m_bytes.data() + markeroff::time; }
    std::uint32_t flags() const { return u32(markeroff::flags); }
    bool hidden() const { return (flags() & kMarkerHideFolder) != 0; }
    void setHidden(bool hide);

    void setU32(std::size_t offset, std::uint32_t value);

private:
    std::uint32_t u32(std::size_t offset) const { return loadLe32(m_bytes.data() + offset); }
    std::string name(std::size_t offset) const;

    Bytes m_bytes{};
};

enum class MarkerRead
{
    Present,    // read, magic right
    Absent,     // no marker file: the folder is not protected
    Unreadable, // cannot be opened or read as 127 bytes, or the magic is wrong
};

// Reads the marker of a folder. Links are not followed: a marker that is a link is unreadable.
MarkerRead readFolderMarker(const std::filesystem::path& folder, FolderMarkerRecord& record);
// Replaces the marker atomically (a new file beside it, flushed, renamed over it, the folder
// flushed), mode 0644 as the wizard makes it. False when that failed; the old marker then stays.
bool writeFolderMarker(const std::filesystem::path& folder, const FolderMarkerRecord& record);

} // namespace zxp::maf
