#pragma once
// Encrypting and decrypting single files: the checks, questions and file handling around the
// encrypted-file codec that the ZXPMAF_*File* exports run.
//
// Outputs are never written in place. The writer fills a new file beside the target and renames
// it over the target only when everything succeeded; on any failure that new file is shredded and
// whatever was at the target before is left as it was. A source is never its own target.
#include "file-api/ByteFile.h"
#include "file-api/CoreCrypto.h"
#include "file-api/EncFormat.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zxp::maf {

namespace fileFlag {
inline constexpr std::uint32_t Silent = 0x02;       // no working dialog, no questions; overwrite
inline constexpr std::uint32_t KeyFirst = 0x04;     // the picker opens on the key choice
inline constexpr std::uint32_t MayPrompt = 0x40;    // decryption may ask for the passphrase
inline constexpr std::uint32_t Overwrite = 0x80;    // overwrite an existing target without asking
inline constexpr std::uint32_t WorkingCopy = 0x100; // the output is removed once used: not synced
} // namespace fileFlag

// The policy bits that forbid file encryption when both are set.
inline constexpr std::uint32_t kFilePolicyMask = 0x1020;

struct FileOperation
{
    WindowHandle owner = nullptr;
    std::uint32_t flags = 0;
    std::u16string source;
    std::optional<std::u16string> target;
    // Null: the token and key library.
    CoreCrypto* crypto = nullptr;
    // Test seam: what the output is written through, given its descriptor.
    std::function<std::unique_ptr<ByteFile>(int fd)> wrapOutput;
};

// Encrypts with `key`, whose token serial is the logged-in token's.
std::uint32_t EncryptFileWorker(const FileOperation& op, const KeyChoice& key);

// Checks and decrypts; `digest` is the passphrase digest or null.
std::uint32_t DecryptFileWorker(const FileOperation& op, const std::uint8_t* digest);

struct FileInfo
{
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::u16string algorithmName;
    bool passphrase = false;
    win::SYSTEMTIME time{};
    std::uint32_t plainSize = 0;
};
std::uint32_t GetFileInfo(std::u16string_view path, FileInfo& info, CoreCrypto* crypto = nullptr);

// The logged-in token for an operation: the front end's error unchanged, NotLoggedIn when no
// token is logged in.
std::uint32_t loggedInToken(std::uint32_t& serial);

} // namespace zxp::maf
