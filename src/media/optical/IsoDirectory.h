#pragma once
// Directory records of an ISO 9660 image, read and marked in place. The image writer cannot set a
// record's hidden (existence) flag, so the stream to the drive passes through HiddenEntryMarker,
// which finds the ISO 9660 and Joliet root directories from the volume descriptors that come first
// and sets bit 0 of the file-flags byte of the named root entries as their sectors go by. Tests read
// images back with the same reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::optical {

inline constexpr std::size_t kSectorSize = 2048;
inline constexpr std::uint64_t kFirstDescriptorSector = 16;
inline constexpr std::uint8_t kHiddenFlag = 0x01;
inline constexpr std::uint8_t kDirectoryFlag = 0x02;

struct RootDirectory
{
    std::uint32_t sector = 0;
    std::uint32_t length = 0;
    bool joliet = false;
};

// The root directory a primary (type 1) or Joliet supplementary (type 2, UCS-2 escape) volume
// descriptor names; nothing for other descriptors.
std::optional<RootDirectory> DescriptorRoot(std::span<const std::uint8_t> sector);
// True for the set terminator (type 255).
bool IsDescriptorTerminator(std::span<const std::uint8_t> sector);

struct DirectoryRecord
{
    std::size_t offset = 0; // in the sector
    std::uint8_t flags = 0;
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
    std::string name; // without ";1", UTF-8 for Joliet; "." and ".." for the two first records
};

// The records of one directory sector (never beyond it).
std::vector<DirectoryRecord> ReadDirectorySector(std::span<const std::uint8_t> sector, bool joliet);

class HiddenEntryMarker
{
public:
    // names: root entries to hide, compared without regard to case.
    explicit HiddenEntryMarker(std::vector<std::string> names) : m_names(std::move(names)) {}
    // One whole sector of the stream at its sector number; marks it in place when it is a root
    // directory sector. Answers how many records it marked.
    int passSector(std::uint64_t number, std::span<std::uint8_t> sector);
    // How many root entries were marked so far (each entry once per tree).
    int marked() const { return m_marked; }

private:
    std::vector<std::string> m_names;
    std::vector<RootDirectory> m_roots;
    bool m_descriptorsDone = false;
    int m_marked = 0;
};

// Reads the root entries of an image file's ISO 9660 (joliet false) or Joliet tree.
std::optional<std::vector<DirectoryRecord>> ReadImageRoot(const std::string& image, bool joliet);

} // namespace zxp::optical
