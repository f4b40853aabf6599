#pragma once
// The removable-media policy word's effect on a drive, shared by the drive detector (what its list
// shows) and the folder filter (what it does to the volume), so the two never disagree. Standard
// C++ only.
#include <cstdint>

namespace zxp::rmpolicy {

inline constexpr std::uint32_t ModeMask = 0x0F;
inline constexpr std::uint32_t ModeAsk = 0;
inline constexpr std::uint32_t ModeBlock = 1;
inline constexpr std::uint32_t ModeReadOnly = 2;
inline constexpr std::uint32_t ModeRequireFullDisk = 3;
inline constexpr std::uint32_t ModeRequireFileMode = 4;
inline constexpr std::uint32_t ModeRequireEither = 5;
inline constexpr std::uint32_t UnencryptedBlocked = 0x10;
inline constexpr std::uint32_t PasswordDriveExempt = 0x20;
inline constexpr std::uint32_t NoPortableReader = 0x40;
inline constexpr std::uint32_t NoFullDiskDecrypt = 0x80;
// The word that applies when nothing can be read: block.
inline constexpr std::uint32_t Fallback = ModeBlock;

constexpr std::uint32_t mode(std::uint32_t word)
{
    return word & ModeMask;
}

// The drive states the policy reads and writes.
namespace state {
inline constexpr std::uint32_t Encrypted = 2;
inline constexpr std::uint32_t NotEncrypted = 3;
inline constexpr std::uint32_t Blocked = 10;
inline constexpr std::uint32_t ReadOnly = 11;
inline constexpr std::uint32_t ReadOnlyEncrypted = 12;
inline constexpr std::uint32_t KeyNotAvailable = 15;
inline constexpr std::uint32_t NoFileSystem = 16;
inline constexpr std::uint32_t FileSystemNotSupported = 17;
inline constexpr std::uint32_t LoginRequired = 18;
inline constexpr std::uint32_t PasswordRequired = 20;
inline constexpr std::uint32_t Excluded = 26;
} // namespace state

// The state of a drive that is not excluded once the policy applies: mode 1 blocks, mode 2 makes
// a plain or encrypted drive read only; a drive opened with its portable-reader password, and a
// password drive when the word exempts those, keep their state.
constexpr std::uint32_t applyPolicy(std::uint32_t value, std::uint32_t word, bool unlockedByPassword)
{
    if (unlockedByPassword || (value == state::PasswordRequired && (word & PasswordDriveExempt) != 0))
        return value;
    switch (mode(word)) {
    case ModeBlock:
        return state::Blocked;
    case ModeReadOnly:
        if (value == state::Encrypted)
            return state::ReadOnlyEncrypted;
        if (value == state::NotEncrypted)
            return state::ReadOnly;
        return value;
    default:
        return value;
    }
}

enum class MediaVerdict
{
    Serve,
    ReadOnly,
    Block,
};

// What the filter does to a volume in a state under the word. Where encryption is required
// (modes 3-5), a drive not set up yet is held back: blocked with bit 0x10, else read only.
constexpr MediaVerdict verdictForState(std::uint32_t value, std::uint32_t word)
{
    switch (value) {
    case state::Blocked:
        return MediaVerdict::Block;
    case state::ReadOnly:
    case state::ReadOnlyEncrypted:
        return MediaVerdict::ReadOnly;
    case state::NotEncrypted:
    case state::NoFileSystem:
    case state::FileSystemNotSupported:
        if (mode(word) >= ModeRequireFullDisk && mode(word) <= ModeRequireEither)
            return (word & UnencryptedBlocked) != 0 ? MediaVerdict::Block : MediaVerdict::ReadOnly;
        return MediaVerdict::Serve;
    default:
        return MediaVerdict::Serve;
    }
}

// The filter's view of a volume: excluded, carrying a drive block, and whether the block's key is
// at hand; a locked password drive counts as one that waits for its password.
struct VolumeFacts
{
    bool excluded = false;
    bool hasBlock = false;
    bool locked = false;
    bool passwordDrive = false;
};

constexpr MediaVerdict volumeVerdict(std::uint32_t word, const VolumeFacts& facts)
{
    if (facts.excluded)
        return MediaVerdict::Serve;
    std::uint32_t value = state::NotEncrypted;
    if (facts.hasBlock)
        value = !facts.locked         ? state::Encrypted
                : facts.passwordDrive ? state::PasswordRequired
                                      : state::KeyNotAvailable;
    return verdictForState(applyPolicy(value, word, false), word);
}

} // namespace zxp::rmpolicy
