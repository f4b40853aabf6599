#pragma once
// The secure-delete engine: overwrites every byte of a file (and the slack of its last block) in the
// passes of an overwrite method, truncates it, sets its times to a fixed date, renames it eight times
// to random names and deletes it. The file API removes failed outputs with it; the shredder programs,
// the mail add-ins and the front-end library link the same engine.
//
// What it can promise depends on the medium. On file systems that write in place (ext2/3/4, XFS,
// FAT, exFAT, NTFS, tmpfs) every pass reaches the blocks that held the data. Copy-on-write file
// systems (btrfs, ZFS, bcachefs, snapshots under overlay) and flash devices with wear levelling put
// new data in new blocks, so the old content may survive the passes; the file is still truncated,
// renamed and unlinked there, which is the most this layer can do.
//
// Symbolic links are never followed: a link, a folder or a device gives kCannotOpen and is left alone.
#include "base/codes/ShredCodes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace zxp::shred {

namespace code = codes::shred;

// One pass of a method: a three-byte pattern repeated through the range, or random data.
struct ShredPass
{
    enum Kind : std::uint8_t
    {
        Random = 0,
        Pattern = 1,
    };
    Kind kind = Random;
    std::array<std::uint8_t, 3> pattern = {};
};

struct ShredMethod
{
    std::u16string_view name;
    std::span<const ShredPass> passes;
};

// Method numbers count from 1, in the table's order.
inline constexpr int kMethodDoD3 = 1;
inline constexpr int kMethodDoD7 = 2;
inline constexpr int kMethodGutmann = 3;
inline constexpr int kMethodCryptoPrng = 4;
// The options word that the file API and the mail add-ins pass.
inline constexpr std::uint32_t kDefaultOptions = 7;

std::span<const ShredMethod> shredMethods();
// Null for a number outside 1..4.
const ShredMethod* shredMethod(int number);

// The work buffer: 258 pages, a multiple of every sector size.
inline constexpr std::size_t kWorkBufferSize = 0x102000;

// A data stream of a file: here, the file itself.
struct ShredStream
{
    std::filesystem::path path;
};

// Writes `data` at `offset` of the open stream; false when the write failed or was short.
using PositionedWrite = std::function<bool(int fd, std::uint64_t offset, std::span<const std::uint8_t> data)>;
// The real positioned write (pwrite until done, EINTR retried).
bool writeAt(int fd, std::uint64_t offset, std::span<const std::uint8_t> data);

struct ShredProgress
{
    std::uint64_t bytesDone = 0;  // bytes of all passes written so far, over all streams
    std::uint64_t bytesTotal = 0; // rounded stream sizes × passes
    std::size_t pass = 0;         // the pass just written, counting from 0
};

struct ShredOptions
{
    int method = kMethodCryptoPrng;
    std::uint32_t optionBits = kDefaultOptions; // carried for callers that pass it; no bit changes the work
    std::function<void(const ShredProgress&)> progress;
    // Every pass write goes through here; empty means writeAt. Tests observe and fail writes here.
    PositionedWrite write;
};

struct ShredResult
{
    std::uint32_t status = code::Ok;
    // The last name the file had: on success the name it was deleted under.
    std::filesystem::path finalPath;
};

// Shreds one file. Errors stop at once and leave the file as far as it got; it is unlinked only
// after every byte of it was overwritten by every pass.
ShredResult ShredFile(const std::filesystem::path& path, const ShredOptions& options = {});

// The single-file entry of the file API and the mail add-ins: method 4, options 7, no progress.
// Any path length the system accepts is shredded.
std::uint32_t ShredPath(const std::filesystem::path& path);

// Runs every pass of `method` over [offset, offset + length) of the open stream, filling `buffer`
// (at least `length` bytes) for each pass and writing it through `write`. `length` larger than the
// buffer gives BadMethodOrRange; the random source failing zeroes the buffer and gives RandomFailed.
std::uint32_t ShredPassWriter(const ShredMethod* method, std::uint64_t offset, std::size_t length,
                              std::span<std::uint8_t> buffer, const PositionedWrite& write, int fd,
                              const std::function<void(std::size_t pass)>& afterPass = {});

// The streams to overwrite, the file first. Linux files have one data stream; extended attributes
// are metadata and go with the inode when it is freed.
std::vector<ShredStream> ShredFileStreams(const std::filesystem::path& path, std::uint32_t& status);

// Sets access and modification time to 5 May 1974, 00:00:00 local time. The birth time of a Linux
// file cannot be set; it goes with the inode.
bool ShredResetTimes(int fd);

// Eight renames to random names of the same length inside the same folder, never replacing a file
// that exists; a rename that fails keeps the current name. Returns the last name.
std::filesystem::path ShredRandomRename(const std::filesystem::path& path);

// The 51 characters random names are made of.
inline constexpr std::string_view kRenameAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!$%^&()#~@;<>,`";

// Whether the file system with this statfs magic is one the engine works on.
bool isShreddableFileSystem(long magic);

} // namespace zxp::shred
