#pragma once
// The machine's drive letters: one slot C..Z per volume, kept by the service in one table so that a
// volume keeps its letter across refreshes, restarts and its own encryption, and every program that
// shows letters shows the same ones. A volume is named by its lower device and its partition (GPT
// partition GUID, or MBR signature and offset).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "clients/diskrecord/DriveSlotTable.h"

namespace zxp::service {

using diskmodel::kFirstDriveSlot;
using diskmodel::kLastDriveSlot;

// The most letters one account may hold for its virtual-disk mounts: with every letter from D on
// open to them, one account could otherwise leave none for the others or for removable media.
inline constexpr std::size_t kMountSlotsPerAccount = 8;

// The table key of an account's mount: the account, then the SHA-256 of the mount's name. Every key
// has the same length whatever the name, so what the accounts hold always fits the table its
// readers accept, and the container paths in the names do not show in a table every account reads.
std::string mountSlotKey(uid_t uid, std::span<const std::uint8_t> name);
// The start of every key mountSlotKey gives for the account.
std::string mountSlotHolder(uid_t uid);

// A bound on what one holder (the keys that start with `holder`) may have of the table.
struct SlotQuota
{
    std::string holder;
    std::size_t most = 0;
};

class DriveSlots
{
public:
    explicit DriveSlots(std::filesystem::path file) : m_file(std::move(file)) {}

    // The volume's slot, given it now when it has none and one is free; 0 when none is free or the
    // table cannot be kept (a letter that would not survive a restart is not handed out).
    // `first` is the lowest slot it may give (removable media start at D).
    std::uint32_t slotFor(const std::string& key, std::uint32_t first = kFirstDriveSlot)
    {
        return claim(key, 0, first);
    }
    // As slotFor, but `preferred` when it is free (any slot from `first` otherwise). With a quota, a
    // key that has no slot yet gets none while its holder already has `most`.
    std::uint32_t claim(const std::string& key, std::uint32_t preferred, std::uint32_t first,
                        const std::optional<SlotQuota>& quota = std::nullopt);
    // The volume's slot when it has one; 0 otherwise. Nothing is given out.
    std::uint32_t existingSlot(const std::string& key);
    // Gives up the slot of the first key that `reclaimable` accepts (in slot order); false when none.
    bool release(const std::function<bool(const std::string&)>& reclaimable);
    // Gives up every slot whose key `reclaimable` accepts; how many went.
    std::size_t releaseAll(const std::function<bool(const std::string&)>& reclaimable);
    // Counts the slots this object has handed out, so a caller can tell that the table changed.
    std::uint64_t handedOut() const { return m_handedOut.load(); }

private:
    bool load();
    bool save();
    // The entries of a table its readers refuse that can still be taken: see DriveSlots.cpp.
    static diskmodel::DriveSlotMap salvage(std::string_view text);

    std::filesystem::path m_file;
    std::mutex m_lock;
    diskmodel::DriveSlotMap m_slots;
    std::atomic<std::uint64_t> m_handedOut{0};
};

} // namespace zxp::service
