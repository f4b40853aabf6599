#include "services/service/DriveSlots.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/file/AtomicFile.h"

namespace zxp::service {

// A missing table is an empty one; an unreadable or damaged one hands out nothing, so that no
// letter already given is given twice.
bool DriveSlots::load()
{
    m_slots.clear();
    std::vector<std::uint8_t> bytes;
    const std::error_code ec = readWholeFile(m_file, diskmodel::kMaxDriveSlotTable, bytes, false);
    if (ec)
        return ec == std::errc::no_such_file_or_directory;
    diskmodel::DriveSlotMap parsed;
    if (!diskmodel::parseDriveSlots({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, parsed))
        return false;
    m_slots = std::move(parsed);
    return true;
}

std::uint32_t DriveSlots::existingSlot(const std::string& key)
{
    std::lock_guard hold(m_lock);
    if (!load())
        return 0;
    for (const auto& [slot, owner] : m_slots)
        if (owner == key)
            return slot;
    return 0;
}

bool DriveSlots::save()
{
    const std::string text = diskmodel::formatDriveSlots(m_slots);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return !replaceFileAtomically(m_file, bytes, {}, 0644);
}

bool DriveSlots::release(const std::function<bool(const std::string&)>& reclaimable)
{
    std::lock_guard hold(m_lock);
    if (!load())
        return false;
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
        if (!reclaimable(it->second))
            continue;
        const auto kept = *it;
        m_slots.erase(it);
        if (save())
            return true;
        m_slots.insert(kept);
        return false;
    }
    return false;
}

std::size_t DriveSlots::releaseAll(const std::function<bool(const std::string&)>& reclaimable)
{
    std::lock_guard hold(m_lock);
    if (!load())
        return 0;
    const diskmodel::DriveSlotMap kept = m_slots;
    const std::size_t gone = std::erase_if(m_slots, [&](const auto& slot) { return reclaimable(slot.second); });
    if (gone != 0 && !save()) {
        m_slots = kept;
        return 0;
    }
    return gone;
}

std::uint32_t DriveSlots::claim(const std::string& key, std::uint32_t preferred, std::uint32_t first)
{
    std::lock_guard hold(m_lock);
    if (!load())
        return 0;
    for (const auto& [slot, owner] : m_slots)
        if (owner == key)
            return slot;
    first = std::max(first, kFirstDriveSlot);
    std::vector<std::uint32_t> order;
    if (preferred >= first && preferred <= kLastDriveSlot)
        order.push_back(preferred);
    for (std::uint32_t slot = first; slot <= kLastDriveSlot; ++slot)
        order.push_back(slot);
    for (const std::uint32_t slot : order) {
        if (m_slots.count(slot) != 0)
            continue;
        m_slots[slot] = key;
        if (!save()) {
            m_slots.erase(slot);
            return 0;
        }
        m_handedOut.fetch_add(1);
        return slot;
    }
    return 0;
}

} // namespace zxp::service
