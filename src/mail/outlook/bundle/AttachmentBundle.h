#pragma once
// The attachment bundle ("Encrypted Message.Zentrox"): a 16-byte header, entries of a 16-byte entry
// header, a UTF-8 name and the data, and a 16-byte end record. The mail add-in writes it when a
// message goes out and expands it when one is read; the Debundler lists and decrypts it outside mail.
//
// Names inside a bundle are the sender's: they are returned as stored and must be reduced to a safe
// base name before they become part of a path.
#include "base/codes/MessageFileCodes.h"
#include "platform/sys/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::mail::bundle {

inline constexpr std::string_view kBundleMagic = "ZXPBUNDL";
inline constexpr std::uint32_t kBundleVersion = 0x00010000;
inline constexpr std::string_view kEntryTag = "BNDF";
inline constexpr std::string_view kEndTag = "ENDF";

// Entry kinds. Readers select attachments by the bit of value 2.
inline constexpr std::uint32_t MessageDetails = 1;
inline constexpr std::uint32_t EncryptedAttachment = 2;
inline constexpr std::uint32_t kAttachmentKindBit = 2;

// Bytes of a stored name readers take (cut back to a whole UTF-8 character).
inline constexpr std::size_t kNameReadLimit = 260;

inline constexpr std::string_view kBundleAttachmentName = "Encrypted Message.Zentrox";
inline constexpr std::string_view kBundleSuffix = ".zentrox";
inline constexpr std::string_view kDetailsEntryName = "Zentrox+.zxpm";

// The on-disk records. Each is read and written field by field in little-endian order.
struct BundleHeader
{
    unsigned char magic[8];
    std::uint32_t version;
    std::uint32_t reserved;
};
struct BundleEntryHeader
{
    unsigned char tag[4];
    std::uint32_t kind;
    std::uint32_t dataSize;
    std::uint32_t nameLength;
};
static_assert(sizeof(BundleHeader) == 16 && offsetof(BundleHeader, version) == 8);
static_assert(sizeof(BundleEntryHeader) == 16 && offsetof(BundleEntryHeader, dataSize) == 8 &&
              offsetof(BundleEntryHeader, nameLength) == 12);
inline constexpr std::size_t kRecordSize = 16;

namespace code {
inline constexpr std::uint32_t MissingArgument = codes::messagefile::MissingArgument;  // 0xC01E0004
inline constexpr std::uint32_t NotBundle = codes::messagefile::NotValid;               // 0xC01E0013
inline constexpr std::uint32_t BadEntryTag = codes::messagefile::IntegrityFailed;      // 0xC01E0014
inline constexpr std::uint32_t SourceTooLarge = codes::messagefile::SourceTooLarge;    // 0xC01E0017
inline constexpr std::uint32_t MissingHandleOrSource = codes::messagefile::SourceOpen; // 0xC01E0018
inline constexpr std::uint32_t CannotCreate = codes::messagefile::TargetCreate;        // 0xC01E0019
inline constexpr std::uint32_t ReadFailed = codes::messagefile::ReadFailed;            // 0xC01E001A
inline constexpr std::uint32_t WriteFailed = codes::messagefile::WriteFailed;          // 0xC01E001B
inline constexpr std::uint32_t EndOfBundle = codes::messagefile::SeekFailed;           // 0xC01E001C
inline constexpr std::uint32_t NoMemory = 0x2000000E;
} // namespace code

// An open bundle. The descriptor's offset is the bundle position the entry reads walk.
struct BundleHandle
{
    platform::UniqueFd fd;
    bool valid() const { return fd.valid(); }
    void close() { fd.reset(); }
};

// Creates or truncates `path` (never through a link, mode 0600) with the header and the end record.
[[nodiscard]] std::uint32_t CreateBundle(BundleHandle& out, const std::filesystem::path& path);

// Appends `source` (a regular file below 4 GiB, named by its last path element) as one entry of
// `kind`. On failure the bundle is cut back to what it held before and keeps a valid end record.
[[nodiscard]] std::uint32_t AppendBundleEntry(BundleHandle& bundle, const std::filesystem::path& source,
                                              std::uint32_t kind);

// Opens a bundle for reading and checks its header; the position is then 16. On failure `out` is
// closed.
[[nodiscard]] std::uint32_t OpenBundle(BundleHandle& out, const std::filesystem::path& path);

// Reads the entry header at the position and moves past the entry. With `name`, at most `nameLimit`
// bytes of the stored name, cut between characters. Every size is checked against the file's
// length, so an entry whose name or data would run past the end is a read failure. The end record
// gives EndOfBundle; on any failure the position stays where it was.
[[nodiscard]] std::uint32_t ReadBundleEntryHeader(BundleHandle& bundle, std::string* name, std::size_t nameLimit,
                                                  std::uint32_t& dataSize, std::uint32_t& kind,
                                                  std::uint64_t& dataOffset);
[[nodiscard]] std::uint32_t ReadFirstBundleEntry(BundleHandle& bundle, std::string* name, std::size_t nameLimit,
                                                 std::uint32_t& dataSize, std::uint32_t& kind,
                                                 std::uint64_t& dataOffset);

// Copies one entry's data to `target`, replacing a file there (never writing through a link there):
// the data goes to a new file beside it that takes the target's name only when whole. Nothing is
// left behind on failure; the bundle position is unchanged.
[[nodiscard]] std::uint32_t ExtractBundleEntry(BundleHandle& bundle, std::uint64_t dataOffset, std::uint32_t dataSize,
                                               const std::filesystem::path& target);

struct BundleEntry
{
    std::string name; // as stored, cut at kNameReadLimit bytes
    std::uint32_t kind = 0;
    std::uint32_t dataSize = 0;
    std::uint64_t dataOffset = 0;
    bool isAttachment() const { return (kind & kAttachmentKindBit) != 0; }
};

// Every entry from the first to the end record. Ok when the end record was reached; otherwise the
// error that stopped the walk, with the entries read before it.
[[nodiscard]] std::uint32_t ReadBundleEntries(BundleHandle& bundle, std::vector<BundleEntry>& entries);

// A file name that ends in `suffix` (".zentrox", ".zxp") and is longer than it, ASCII case ignored.
bool hasSuffixNoCase(std::string_view name, std::string_view suffix);

} // namespace zxp::mail::bundle
