#pragma once
// The list of paths a shred request hands to the shredding program: each path as little-endian
// UTF-16 with one 0x0000 after it, then one more 0x0000 that ends the list; nothing else, so a list
// whose characters add up to n (terminators counted) takes 2n + 2 bytes.
//
// Linux file names are bytes, not UTF-16. A byte that is not part of valid UTF-8 travels as the lone
// low surrogate U+DC80 + byte and comes back as that byte, so every name crosses unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zxp::shredder {

// The receiver reads at most this many bytes of a block.
inline constexpr std::size_t kMaxBlockBytes = 64u << 20;

std::u16string pathToBlockText(const std::filesystem::path& path);
std::filesystem::path blockTextToPath(std::u16string_view text);

std::vector<std::uint8_t> encodePathBlock(std::span<const std::u16string> paths);

// Every string of the block in order up to the empty one that ends it. A block cut short, or whose
// last string has no terminator, gives the strings that were whole; an odd last byte is ignored.
std::vector<std::u16string> decodePathBlock(std::span<const std::uint8_t> block);

using EncryptedFolderCheck = std::function<bool(const std::filesystem::path&)>;

// The paths of a block that the shredding program takes, in order: absolute ones that are no root
// left out (below). (Roots are what the system's three-character rule kept out; a short name such
// as "/ab" is an ordinary file here.)
std::vector<std::filesystem::path> shredPathsFromBlock(std::span<const std::uint8_t> block,
                                                       const EncryptedFolderCheck& isEncryptedFolder = {});

// Whether the path names "/" or a mount point (its folder is on another device than its parent).
bool isFileSystemRoot(const std::filesystem::path& path);

// Whether a chosen path is a root the shredder leaves out silently. An encrypted folder is not: while
// its key is logged in it is the mount point of the overlay over it, and the shredding program
// leaves it whole and reports it, so that a user who chose it alone is told what became of it.
bool isRootLeftOut(const std::filesystem::path& path, const EncryptedFolderCheck& isEncryptedFolder);

} // namespace zxp::shredder
