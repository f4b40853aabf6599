#pragma once
// The pre-boot user list as the service hands it ("LUEF", a 12-byte head, then 58-byte entries),
// read into the rows the user management shows and the counts of its status line. Nothing in the
// buffer is trusted: entries are read only as far as the head's count, the caller's user limit and
// the buffer itself all allow, and names stop at 20 bytes whether or not they are terminated.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zxp::sde {

inline constexpr std::uint32_t kUserListTag = 0x4645554C; // "LUEF"
inline constexpr std::size_t kUserListHead = 12;
inline constexpr std::size_t kUserEntrySize = 58;
inline constexpr std::size_t kUserNameShown = 20;
inline constexpr std::uint32_t kDefaultUserLimit = 254;

// The buffer the service fills for `limit` users.
inline constexpr std::size_t userListBufferSize(std::uint32_t limit)
{
    return kUserEntrySize * limit + 13;
}

enum class UserKind : std::uint32_t
{
    Normal = 0,
    Hidden = 1,
    AutoLogin = 2,
    LimitedUse = 3,
    SingleSignOn = 4,
};

struct UserRow
{
    std::uint32_t number = 0; // 1, 2, … in the order shown
    std::string name;         // at most 20 bytes
    std::uint32_t kind = 0;
    bool administrator = false; // entry 0
    bool managed = false;       // an enterprise server manages it
};

struct UserListView
{
    bool tagged = false; // the buffer carries the tag; without it nothing was read
    std::vector<UserRow> rows;
    std::string adminName; // entry 0's name; empty when entry 0 is not in use
    std::uint32_t inUse = 0;
    std::uint32_t shown = 0;
    std::uint32_t shownLimit = 0;
    std::uint32_t remaining = 0;
};

// The rows and counts of `buffer` for a service that reported `limit` user slots (254 stands for a
// limit that could not be asked; of those 127 are offered).
UserListView readUserList(std::span<const std::uint8_t> buffer, std::uint32_t limit);

} // namespace zxp::sde
