/*
 * Parses ISO 9660 directory sectors and sets the hidden flag on chosen root entries while an image
 * streams past. DescriptorRoot takes a root directory's position and length from a volume
 * descriptor, and ReadDirectorySector splits one directory sector into records. HiddenEntryMarker
 * combines the two on a live stream, so sectors have to reach it in ascending order: it collects
 * roots until the terminator and marks entries after that. ReadImageRoot takes the same path over
 * a finished image file, using positioned reads.
 */
#include "media/optical/IsoDirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

namespace zxp::optical {

namespace {

constexpr std::size_t kRootRecordOffset = 156;
constexpr std::size_t kEscapeOffset = 88;

std::string stripVersion(std::string name)
{
    // The version is cut before the dot, because ISO 9660 writes a name without extension as
    // "NAME.;1": that becomes "NAME." and then "NAME".
    if (const auto semi = name.rfind(';'); semi != std::string::npos)
        name.resize(semi);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

std::string decodeName(const std::uint8_t* p, std::size_t n, bool joliet)
{
    // The first two records of a directory carry a single byte, 0 for itself and 1 for its parent.
    // A Joliet name takes two bytes per character, so a one-byte name cannot be a real Joliet
    // entry.
    if (n == 1 && (p[0] == 0 || p[0] == 1))
        return p[0] == 0 ? "." : "..";
    if (!joliet)
        return stripVersion(std::string(reinterpret_cast<const char*>(p), n));
    std::u16string wide;
    // Joliet stores names big-endian, so bytes 0x00 0x41 give 'A'. An odd last byte is dropped
    // rather than read past the end.
    for (std::size_t i = 0; i + 1 < n; i += 2)
        wide.push_back(static_cast<char16_t>((p[i] << 8) | p[i + 1]));
    return stripVersion(platform::toUtf8Lossy(wide));
}

bool readSector(int fd, std::uint64_t number, std::uint8_t* out)
{
    // A short read counts as failure, so an image that ends inside the sector never yields a
    // half-filled buffer as valid data.
    return ::pread(fd, out, kSectorSize, static_cast<off_t>(number * kSectorSize)) == static_cast<ssize_t>(kSectorSize);
}

} // namespace

std::optional<RootDirectory> DescriptorRoot(std::span<const std::uint8_t> s)
{
    if (s.size() < kSectorSize || std::memcmp(s.data() + 1, "CD001", 5) != 0)
        return std::nullopt;
    RootDirectory root;
    if (s[0] == 2) {
        // Joliet: UCS-2 level 1, 2 or 3 escape sequences.
        const std::uint8_t* e = s.data() + kEscapeOffset;
        if (!(e[0] == '%' && e[1] == '/' && (e[2] == '@' || e[2] == 'C' || e[2] == 'E')))
            return std::nullopt;
        root.joliet = true;
    } else if (s[0] != 1) {
        return std::nullopt;
    }
    // The descriptor embeds the root's own directory record, laid out like the records in a
    // directory sector: extent at byte 2, length at byte 10, little-endian copies first.
    const std::uint8_t* record = s.data() + kRootRecordOffset;
    root.sector = loadLe32(record + 2);
    root.length = loadLe32(record + 10);
    return root;
}

bool IsDescriptorTerminator(std::span<const std::uint8_t> s)
{
    return s.size() >= kSectorSize && s[0] == 255 && std::memcmp(s.data() + 1, "CD001", 5) == 0;
}

std::vector<DirectoryRecord> ReadDirectorySector(std::span<const std::uint8_t> sector, bool joliet)
{
    std::vector<DirectoryRecord> records;
    std::size_t at = 0;
    while (at + 33 <= sector.size()) {
        const std::uint8_t length = sector[at];
        // A zero length pads the rest of the sector: records never cross a sector boundary.
        if (length == 0)
            break;
        const std::uint8_t nameLength = sector[at + 32];
        // The fixed part of a record is 33 bytes, so a 12-byte name needs a length of at least 45.
        // A record that breaks this or leaves the sector ends the parse, and the records before it
        // are kept.
        if (length < 33 || at + length > sector.size() || 33u + nameLength > length)
            break;
        DirectoryRecord r;
        r.offset = at;
        r.extent = loadLe32(sector.data() + at + 2);
        r.size = loadLe32(sector.data() + at + 10);
        r.flags = sector[at + 25];
        r.name = decodeName(sector.data() + at + 33, nameLength, joliet);
        records.push_back(std::move(r));
        at += length;
    }
    return records;
}

int HiddenEntryMarker::passSector(std::uint64_t number, std::span<std::uint8_t> sector)
{
    if (number < kFirstDescriptorSector)
        return 0;
    // Sectors before the terminator are taken as descriptors and never marked; the roots gathered
    // here are what later sectors are matched against.
    if (!m_descriptorsDone) {
        if (IsDescriptorTerminator(sector))
            m_descriptorsDone = true;
        else if (auto root = DescriptorRoot(sector))
            m_roots.push_back(*root);
        return 0;
    }
    int count = 0;
    for (const RootDirectory& root : m_roots) {
        // The length is rounded up to whole sectors: 2049 bytes at sector 20 cover sectors 20 and
        // 21.
        const std::uint64_t sectors = (root.length + kSectorSize - 1) / kSectorSize;
        if (number < root.sector || number >= root.sector + sectors)
            continue;
        for (const DirectoryRecord& r : ReadDirectorySector(sector, root.joliet)) {
            const bool named = std::any_of(m_names.begin(), m_names.end(),
                                           [&](const std::string& n) { return platform::equalsNoCase(n, r.name); });
            if (named) {
                // Byte 25 of the record is the flags byte. It is or-ed in the caller's buffer, so
                // the other flags survive and the change travels on with the sector.
                sector[r.offset + 25] |= kHiddenFlag;
                ++count;
            }
        }
    }
    m_marked += count;
    return count;
}

std::optional<std::vector<DirectoryRecord>> ReadImageRoot(const std::string& image, bool joliet)
{
    platform::UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::vector<std::uint8_t> sector(kSectorSize);
    for (std::uint64_t n = kFirstDescriptorSector; n < kFirstDescriptorSector + 32; ++n) {
        if (!readSector(fd.get(), n, sector.data()) || IsDescriptorTerminator(sector))
            break;
        const auto root = DescriptorRoot(sector);
        if (!root || root->joliet != joliet)
            continue;
        // The sector buffer is reused for the directory from here on, which works because root is
        // a copy and the loop does not return to the descriptors.
        std::vector<DirectoryRecord> all;
        const std::uint64_t sectors = (root->length + kSectorSize - 1) / kSectorSize;
        for (std::uint64_t i = 0; i < sectors; ++i) {
            // One unreadable directory sector discards the whole answer, so a caller never takes a
            // partial listing for the full root.
            if (!readSector(fd.get(), root->sector + i, sector.data()))
                return std::nullopt;
            auto part = ReadDirectorySector(sector, joliet);
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }
    return std::nullopt;
}

} // namespace zxp::optical
