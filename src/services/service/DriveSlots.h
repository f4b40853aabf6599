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
#include <string>

#include "clients/diskrecord/DriveSlotTable.h"

namespace zxp::service {

using diskmodel::kFirstDriveSlot;
using diskmodel::kLastDriveSlot;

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
    // As slotFor, but `preferred` when it is free (any slot from `first` otherwise).
    std::uint32_t claim(const std::string& key, std::uint32_t preferred, std::uint32_t first);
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

    std::filesystem::path m_file;
    std::mutex m_lock;
    diskmodel::DriveSlotMap m_slots;
    std::atomic<std::uint64_t> m_handedOut{0};
};

} // namespace zxp::service
