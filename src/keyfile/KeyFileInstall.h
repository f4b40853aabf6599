#pragma once
// Key-files an administrator prepared: the `.keyfile` install file (a 1024-byte header, then the
// key-file itself) and putting its body in place of the user's key-file. The header is read with
// explicit little-endian reads; its size field must equal the file's real size, so a body is
// never read short or past the end. The new key-file is written beside the target, synced and
// checked before a rename puts it in place; the old one is kept under a free backup name and comes
// back, with the settings as they were, on any failure.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zxp::keyfile {

namespace fs = std::filesystem;

// The key-file's clear head, as tools check it without the password: at least 112 bytes, "VTCF",
// and a set-up state byte with bit 0 or 1 set.
bool isKeyFileHead(std::span<const std::uint8_t> bytes);

namespace install {

inline constexpr std::size_t kHeaderSize = 1024;
inline constexpr std::size_t kSizeOffset = 8;
inline constexpr std::size_t kAddressDigestOffset = 20;
inline constexpr std::size_t kBodyDigestOffset = 40;

struct Header
{
    std::uint32_t fileSize = 0;
    std::array<std::uint8_t, 20> addressDigest{};
    std::array<std::uint8_t, 20> bodyDigest{};
};

// nullopt when fewer than 1024 bytes are given.
std::optional<Header> readHeader(std::span<const std::uint8_t> file);

// SHA-1 of the address lower-cased with Unicode's rules, as UTF-8.
std::array<std::uint8_t, 20> addressDigest(std::u16string_view address);

enum class Check
{
    Ok,
    InvalidAddress, // no "@", or fewer than 4 characters
    WrongAddress,   // not the address the file was made for
    Corrupt,        // size field not the file's size, shorter than a header, or the body altered
};
// The whole install file against the address the user typed.
Check check(std::span<const std::uint8_t> file, std::u16string_view address);
inline std::span<const std::uint8_t> body(std::span<const std::uint8_t> file)
{
    return file.size() < kHeaderSize ? std::span<const std::uint8_t>() : file.subspan(kHeaderSize);
}

// "tokenstore backup.dat", else "tokenstore backup (2).dat", "(3)", ...: the first name in the
// folder that nothing (not even a dangling link) has.
fs::path freeBackupName(const fs::path& folder);

// The steps of putting a key-file in place, where a test may make one fail.
enum class Step
{
    WriteNew,      // the new key-file written and synced beside the target
    MoveOldAside,  // the old key-file moved to its backup name
    PutNewInPlace, // the new key-file renamed to the target
};

struct Seams
{
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<bool(Step)> fail; // true: that step fails (tests)
};

struct Outcome
{
    bool installed = false;
    std::optional<fs::path> backup; // where the old key-file is kept
};

// Replaces the key-file at `target` (the default key-file place) by `body` while the token is
// detached. Before: the automatic-login values go; after: `PathToTokenStore` goes, so the token
// library uses the default place again. On failure the old key-file is back at `target` and the
// values are as they were.
Outcome installBody(std::span<const std::uint8_t> body, const fs::path& target, const Seams& seams);

} // namespace install
} // namespace zxp::keyfile
