/*
 * Keeps a list of the tokens present and which of them is current. Enumerate fills the list from
 * the library's search, and OnEvent then keeps it in step as tokens come and go. The current token
 * is held as an index into the list, so each change has to leave that index valid or choose again.
 * The public methods that touch the list take m_lock, while the two helpers ending in Locked
 * expect it to be held already.
 */
#include "enterprise/client/core/TokenList.h"

#include "clients/zxpapi/zxpapi.h"
#include "enterprise/client/protocol/DeployLog.h"

#include <algorithm>

namespace zxp::enterprise {

TokenCalls LibraryTokenCalls()
{
    TokenCalls calls;
    calls.findFirst = [](std::uint32_t& serial) { return Zxp_FindFirstToken(&serial); };
    calls.findNext = [](std::uint32_t& serial) { return Zxp_FindNextToken(&serial); };
    calls.contextFor = [](std::uint32_t serial, std::uint64_t& context) {
        return Internal_Zxp_GetContextForSerial(serial, &context);
    };
    calls.nameOf = [](std::uint32_t serial, char* name, std::uint32_t capacity) {
        return Zxp_GetTokenNameA(serial, name, capacity);
    };
    return calls;
}

std::uint32_t TokenList::Enumerate()
{
    std::lock_guard guard(m_lock);
    m_entries.clear();
    // The old index means nothing for the new list; the caller runs SelectCurrent afterwards to
    // set it.
    m_current.reset();
    std::uint32_t serial = 0;
    if (const std::uint32_t st = m_calls.findFirst(serial); st != 0)
        return st;
    for (;;) {
        addLocked(serial);
        const std::uint32_t st = m_calls.findNext(serial);
        if (st == kTokenSearchEnd)
            break;
        if (st != 0) {
            // Asking again for the same serial would never end.
            LogPrintf(u"Token enumeration stopped : %x\n", st);
            break;
        }
    }
    // Also returned when the search broke off with an error; the tokens found until then are kept.
    return 0;
}

std::uint32_t TokenList::addLocked(std::uint32_t serial)
{
    TokenEntry entry;
    entry.serial = serial;
    // A token without a context is not listed at all, whereas one without a name is listed with a
    // blank name.
    if (const std::uint32_t st = m_calls.contextFor(serial, entry.context); st != 0)
        return st;
    if (m_calls.nameOf(serial, entry.name.data(), 17) != 0)
        entry.name.fill('\0');
    // Room for 16 characters and a terminator, which is forced here whatever the call wrote.
    entry.name[16] = '\0';
    // A serial already listed keeps its first entry; the new context and name are dropped.
    if (std::none_of(m_entries.begin(), m_entries.end(), [serial](const TokenEntry& e) { return e.serial == serial; }))
        m_entries.push_back(entry);
    return 0;
}

std::uint32_t TokenList::Add(std::uint32_t serial)
{
    // Appending keeps every index, so the current entry stays where it was.
    std::lock_guard guard(m_lock);
    return addLocked(serial);
}

void TokenList::Remove(std::uint32_t serial)
{
    std::lock_guard guard(m_lock);
    const auto it =
        std::find_if(m_entries.begin(), m_entries.end(), [serial](const TokenEntry& e) { return e.serial == serial; });
    if (it == m_entries.end())
        return;
    m_entries.erase(it);
    // The index may now name another entry: choose again.
    selectLocked();
}

std::uint32_t TokenList::selectLocked()
{
    // The first entry with the bit set wins, in the order the tokens were added.
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if ((m_entries[i].serial & kCurrentTokenBit) != 0) {
            m_current = i;
            return 0;
        }
    m_current.reset();
    return 1;
}

std::uint32_t TokenList::SelectCurrent()
{
    std::lock_guard guard(m_lock);
    return selectLocked();
}

// True is returned for a login alone. Add, Remove and SelectCurrent each lock for themselves, so
// another thread may read the list between two of them.
bool TokenList::OnEvent(std::uint32_t serial, std::uint32_t event)
{
    switch (event) {
    case kTokenArrived:
        LogPrintf(u"Token Arrived : %x\n", serial);
        Add(serial);
        SelectCurrent();
        return false;
    case kTokenRemoved:
        LogPrintf(u"Token Removed : %x\n", serial);
        Remove(serial);
        SelectCurrent();
        return false;
    case kTokenLoggedIn:
        LogPrintf(u"Token Logged In : %x\n", serial);
        return true;
    case kTokenLoggedOut:
        LogPrintf(u"Token Logged Out : %x\n", serial);
        return false;
    default:
        return false;
    }
}

std::vector<TokenEntry> TokenList::Entries() const
{
    std::lock_guard guard(m_lock);
    return m_entries;
}

std::optional<TokenEntry> TokenList::Current() const
{
    std::lock_guard guard(m_lock);
    if (!m_current)
        return std::nullopt;
    // The entry is copied under the lock, so it stays valid for the caller after the token is
    // removed.
    return m_entries[*m_current];
}

std::optional<std::uint32_t> TokenList::CurrentSerial() const
{
    std::optional<TokenEntry> entry = Current();
    return entry ? std::optional<std::uint32_t>(entry->serial) : std::nullopt;
}

} // namespace zxp::enterprise
