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
#include <string_view>
#include <system_error>

#include "base/ByteOrder.h"
#include "clients/folderfilter/FilterProtocol.h"

namespace zxp::maf {

using folderfilter::kFolderMarkerMagic;
using folderfilter::kFolderMarkerName;
using folderfilter::kFolderMarkerSize;
using folderfilter::kMarkerHideFolder;
namespace markeroff = folderfilter::markeroff;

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
// flushed), mode 0644 as the wizard makes it. False when that failed, with the system's reason in
// `error` when given; the old marker then stays.
bool writeFolderMarker(const std::filesystem::path& folder, const FolderMarkerRecord& record,
                       std::error_code* error = nullptr);

// The folder key as the key list gives it (the key slot record's fields the marker takes).
struct MarkerKey
{
    std::uint8_t slot = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::uint32_t apiAlgorithm = 0; // 1, 2, 3
    std::u16string keyName;
};

// A step's outcome: 0, or the status with the tag and sub-tag the caller writes to its trail log.
struct MarkerOutcome
{
    std::uint32_t status = 0;
    const char* tag = "";
    const char* subTag = "";
    std::uint32_t systemError = 0; // the Windows error behind a failed write of the marker
};

// The names as the marker holds them: UTF-8, at most 16 bytes, cut before a character that would
// not fit whole.
std::string markerName(std::u16string_view name);

// Builds a new marker for the key on the token: names, IV, random bytes, time (UTC), flags 0x50
// (0x51 with hide), the key check encrypted in place with the folder key.
MarkerOutcome buildFolderMarker(std::uint32_t serial, const MarkerKey& key, bool hide, FolderMarkerRecord& record);

// Makes a folder an encrypted folder: writes the marker, has the overlay serve the folder, and
// writes, flushes and deletes the probe file through it, so that nothing is copied in before the
// folder is proven to be served. When the overlay cannot serve it the marker goes again and the
// answer is 0xC023001F: a folder is never left marked but plain.
MarkerOutcome protectNewFolder(const std::filesystem::path& folder, const FolderMarkerRecord& record);

inline constexpr char kProbeFileName[] = "{004C4A2E-E856-4c3f-A71C-B088757A055A}.dat";

} // namespace zxp::maf
