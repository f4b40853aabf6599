#pragma once
// The client's list of the key-file tokens the token library reports, in order of arrival, with
// each one's service context, and the current token: the first whose serial has bit 31 set. The
// library's event thread changes the list while the dialog and the check threads read it, so every
// access holds one lock and readers get copies, never a pointer into the list.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zxp::enterprise {

inline constexpr std::uint32_t kTokenSearchEnd = 0xC01C0002;
inline constexpr std::uint32_t kCurrentTokenBit = 0x80000000;

enum TokenEvent : std::uint32_t
{
    kTokenArrived = 1,
    kTokenRemoved = 2,
    kTokenLoggedIn = 3,
    kTokenLoggedOut = 4,
};

struct TokenEntry
{
    std::uint64_t context = 0;
    std::uint32_t serial = 0;
    std::array<char, 17> name{}; // at most 16 characters and a terminator
};

struct TokenCalls
{
    std::function<std::uint32_t(std::uint32_t&)> findFirst;
    std::function<std::uint32_t(std::uint32_t&)> findNext;
    std::function<std::uint32_t(std::uint32_t, std::uint64_t&)> contextFor;
    std::function<std::uint32_t(std::uint32_t, char*, std::uint32_t)> nameOf;
};
// The token library's calls.
TokenCalls LibraryTokenCalls();

class TokenList
{
public:
    explicit TokenList(TokenCalls calls = LibraryTokenCalls()) : m_calls(std::move(calls)) {}

    // Empties the list and fills it from the library: 0, or the first search's failure. The
    // enumeration ends at the library's "no more" answer, and at any other failure (logged).
    std::uint32_t Enumerate();
    // The context query's status; a serial already listed is not added again.
    std::uint32_t Add(std::uint32_t serial);
    void Remove(std::uint32_t serial);
    // 0 when a current token was chosen, 1 when there is none.
    std::uint32_t SelectCurrent();
    // Logs the event and keeps the list; true when it asks for a server check (a login).
    bool OnEvent(std::uint32_t serial, std::uint32_t event);

    std::vector<TokenEntry> Entries() const;
    std::optional<TokenEntry> Current() const;
    std::optional<std::uint32_t> CurrentSerial() const;

private:
    std::uint32_t addLocked(std::uint32_t serial);
    std::uint32_t selectLocked();

    TokenCalls m_calls;
    mutable std::mutex m_lock;
    std::vector<TokenEntry> m_entries;
    std::optional<std::size_t> m_current;
};

} // namespace zxp::enterprise
