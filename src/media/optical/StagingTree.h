#pragma once
// The folder trees of a burn: the check that every name still fits once mirrored onto the disc,
// the size of the source, the mirror with every file encrypted under the disc's data key, and the
// removal of the private staging folder. Walks go through folder descriptors and never follow a
// link to a folder; a link to a file is encrypted as its target.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::optical {

// The longest path a reader on Windows opens ("X:\zxpenc\…"), the longest name, and the longest
// Joliet name a mirrored entry may have before Joliet readers see it cut.
inline constexpr std::size_t kMaxDiscPath = 260;
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxJolietName = 103;
inline constexpr std::string_view kDiscRootPath = "X:\\zxpenc";
// Stream positions of the cipher are 32-bit: larger files are refused.
inline constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;
inline constexpr std::size_t kEncryptionBuffer = 262140;

struct SourceCheck
{
    std::vector<std::string> tooLong;       // paths below the source, in the order found
    std::vector<std::string> tooBig;        // files of 4 GiB or more
    std::vector<std::string> linkedFolders; // links to folders: not entered, so not on the disc
    std::vector<std::string> unreadable;    // folders that could not be read
    bool ok() const { return tooLong.empty() && tooBig.empty() && linkedFolders.empty() && unreadable.empty(); }
};

// status is called with every file looked at (its path below the source).
SourceCheck CheckSourceTree(const std::string& source, const std::function<void(const std::string&)>& status = {});

// The bytes of all files below folder (links to files count with their target); 0 when it cannot
// be read.
std::uint64_t GetTreeSize(const std::string& folder);

struct MirrorHooks
{
    std::function<void(const std::string& relative)> status; // before each file
    std::function<void(std::uint64_t size)> fileDone;        // after each file, with its size
};

struct MirrorResult
{
    bool foldersMade = true;
    std::vector<std::string> failedFiles; // below the source
};

// Makes destination and mirrors source into it: every folder and file name with ".zxpext"
// appended, every file encrypted (same length, no header) from position 0 with key and iv.
MirrorResult MirrorTree(const std::string& source, const std::string& destination, const std::uint8_t key[32],
                        const std::uint8_t iv[32], const MirrorHooks& hooks = {});

// One file: false when it could not be opened, read whole, encrypted or written (then no target
// is left). srcFollow: the entry is a link to a file, opened as its target.
bool EncryptFileTo(int srcDirFd, const char* srcName, bool srcFollow, int dstDirFd, const char* dstName,
                   const std::uint8_t key[32], const std::uint8_t iv[32]);

// A new private staging folder (0700) in the user's temporary folder ($TMPDIR, else /tmp); none when
// that names no folder or the folder cannot be made there.
std::optional<std::string> CreateStagingFolder();

// Removes a tree without following links: 0, 44 (an entry stayed) or 48 (a folder stayed).
int DeleteTree(const std::string& path);

} // namespace zxp::optical
