/*
 * Counts wrong passwords per serial and derives the lock state from the count and the boot clock.
 * Each public query or update goes through entry(), which loads a stored record the first time a
 * serial is seen and answers from memory afterwards. Updates change the entry first and then write
 * it out. No lock is taken here, so callers have to serialise their calls.
 */
#include "clients/zxpapi/Lockout.h"

#include "base/ByteOrder.h"
#include "platform/file/AtomicFile.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <sys/stat.h>

namespace zxp::zxpapi {
namespace fs = std::filesystem;

namespace {

// Record: u32 magic "ZXLO", 36 bytes boot id text, u32 failures, u64 time-locked-until (ns since boot).
constexpr std::uint32_t kRecordMagic = 0x4F4C585A;
constexpr std::size_t kBootIdSize = 36;
// 52 bytes in all: the boot id starts at offset 4, the failure count at 40 and the time at 44.
constexpr std::size_t kRecordSize = 4 + kBootIdSize + 4 + 8;

fs::path recordPath(const fs::path& folder, std::uint32_t serial)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08X", serial);
    return folder / name;
}

} // namespace

Lockout::Lockout(LockoutPolicy policy, std::optional<fs::path> persistFolder, Clock clock, BootId bootId)
    : m_policy(policy), m_folder(std::move(persistFolder)), m_clock(clock ? std::move(clock) : Clock(bootClock)),
      m_bootId(bootId ? std::move(bootId) : BootId(currentBootId))
{
    // With 0, a key-file would count as locked before its first failure.
    if (m_policy.lockAfter == 0)
        m_policy.lockAfter = 1;
}

// CLOCK_BOOTTIME also runs while the machine is suspended, so a time lock can expire during sleep.
std::chrono::nanoseconds Lockout::bootClock()
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string Lockout::currentBootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

Lockout::Entry& Lockout::entry(std::uint32_t serial)
{
    auto it = m_entries.find(serial);
    if (it != m_entries.end())
        return it->second;
    Entry e;
    if (m_folder) {
        std::vector<std::uint8_t> rec;
        // readWholeFile answers true on an error. A missing record, or one with another size or
        // magic, leaves the new entry at zero failures.
        if (!readWholeFile(recordPath(*m_folder, serial), kRecordSize, rec) && rec.size() == kRecordSize &&
            zxp::loadLe32(rec.data()) == kRecordMagic) {
            std::string boot(reinterpret_cast<const char*>(rec.data() + 4), kBootIdSize);
            // The stored time counts from boot, so it means nothing under another boot id.
            if (boot == m_bootId().substr(0, kBootIdSize)) {
                e.failures = zxp::loadLe32(rec.data() + 4 + kBootIdSize);
                e.timeLockedUntil = std::chrono::nanoseconds(zxp::loadLe64(rec.data() + 8 + kBootIdSize));
            }
        }
    }
    // References into a std::map stay valid when other serials are added, so callers may hold on
    // to the result.
    return m_entries.emplace(serial, e).first->second;
}

void Lockout::persist(std::uint32_t serial, const Entry& e)
{
    if (!m_folder)
        return;
    // The machine state folder itself is never made here: a folder that went away stays away.
    std::error_code ec;
    if (!fs::is_directory(m_folder->parent_path().parent_path(), ec))
        return;
    fs::create_directories(*m_folder, ec);
    ::chmod(m_folder->c_str(), 0700);
    std::vector<std::uint8_t> rec(kRecordSize, 0);
    zxp::storeLe32(rec.data(), kRecordMagic);
    const std::string boot = m_bootId();
    std::copy_n(boot.begin(), std::min(boot.size(), kBootIdSize), rec.begin() + 4);
    zxp::storeLe32(rec.data() + 4 + kBootIdSize, e.failures);
    zxp::storeLe64(rec.data() + 8 + kBootIdSize, static_cast<std::uint64_t>(e.timeLockedUntil.count()));
    // A record that cannot be written leaves the count in memory, which still holds for this agent.
    (void)replaceFileAtomically(recordPath(*m_folder, serial), rec);
}

// The full lock is tested first because its count normally passes the time-lock threshold too.
// With the defaults, a third failure at 100 s locks until 160 s; at exactly 160 s the state is
// Open again, and a fourth failure at once starts another 60 seconds.
Lockout::State Lockout::stateOf(const Entry& e) const
{
    if (e.failures >= m_policy.lockAfter)
        return State::Locked;
    if (e.failures >= m_policy.timeLockAfter && m_clock() < e.timeLockedUntil)
        return State::TimeLocked;
    return State::Open;
}

Lockout::State Lockout::state(std::uint32_t serial)
{
    return stateOf(entry(serial));
}

Lockout::State Lockout::recordFailure(std::uint32_t serial)
{
    Entry& e = entry(serial);
    ++e.failures;
    if (e.failures >= m_policy.timeLockAfter)
        e.timeLockedUntil = m_clock() + m_policy.timeLock;
    persist(serial, e);
    return stateOf(e);
}

void Lockout::recordSuccess(std::uint32_t serial)
{
    Entry& e = entry(serial);
    // With nothing to clear, the usual good login writes no file.
    if (e.failures == 0)
        return;
    e = Entry{};
    persist(serial, e);
}

unsigned Lockout::failures(std::uint32_t serial)
{
    return entry(serial).failures;
}

} // namespace zxp::zxpapi
