#include "services/service/DriveSlots.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/HexDigits.h"
#include "clients/service/ServiceProtocol.h"
#include "formats/disk/Hash.h"
#include "platform/file/AtomicFile.h"

namespace zxp::service {

namespace {

// How much of a table its readers refuse is read to take what can be taken from it: more than an
// older service could write with its longest mount names in every slot. A larger file was never a
// table of the service's and holds nothing to keep.
constexpr std::size_t kMaxSalvagedTable = 1u << 20;

} // namespace

std::string mountSlotHolder(uid_t uid)
{
    return kMountSlotPrefix + std::to_string(uid) + ":";
}

std::string mountSlotKey(uid_t uid, std::span<const std::uint8_t> name)
{
    std::uint8_t digest[disk::Sha256Hash::kDigestSize] = {};
    disk::Sha256Hash().CalculateDigest(digest, name.data(), name.size());
    std::string key = mountSlotHolder(uid);
    for (const std::uint8_t b : digest) {
        key.push_back(hexDigitChar(b >> 4));
        key.push_back(hexDigitChar(b));
    }
    return key;
}

// Every line the format allows is kept unless a line before it took its letter. While what is kept
// is still larger than the readers accept, the entry with the longest name goes: an older service's
// mount names were the long ones.
diskmodel::DriveSlotMap DriveSlots::salvage(std::string_view text)
{
    diskmodel::DriveSlotMap kept;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        diskmodel::DriveSlotMap one;
        if (diskmodel::parseDriveSlots(line, one) && one.size() == 1)
            kept.insert(*one.begin());
    }
    while (diskmodel::formatDriveSlots(kept).size() > diskmodel::kMaxDriveSlotTable)
        kept.erase(std::max_element(kept.begin(), kept.end(),
                                    [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); }));
    return kept;
}

// A missing table is an empty one. A table its readers refuse (an older service wrote it past the
// size they accept, or it was damaged) would leave every reader without letters and the service
// without any to give, for good: what can still be taken of it is kept and written back at once.
// Only a table that cannot be read at all hands out nothing, so that no letter already given is
// given twice.
bool DriveSlots::load()
{
    m_slots.clear();
    std::vector<std::uint8_t> bytes;
    const std::error_code ec = readWholeFile(m_file, kMaxSalvagedTable, bytes, false);
    if (ec && ec != std::errc::file_too_large)
        return ec == std::errc::no_such_file_or_directory;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!ec && diskmodel::parseDriveSlots(text, m_slots))
        return true;
    m_slots = salvage(text);
    const bool written = save();
    std::fprintf(stderr, "zxpsrv: the drive-slot table %s could not be read whole; %zu letters kept%s\n",
                 m_file.c_str(), m_slots.size(), written ? "" : " (not written back)");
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

// A table its readers would refuse is never written: they would take nothing from it.
bool DriveSlots::save()
{
    const std::string text = diskmodel::formatDriveSlots(m_slots);
    diskmodel::DriveSlotMap readBack;
    if (!diskmodel::parseDriveSlots(text, readBack) || readBack != m_slots)
        return false;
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

std::uint32_t DriveSlots::claim(const std::string& key, std::uint32_t preferred, std::uint32_t first,
                                const std::optional<SlotQuota>& quota)
{
    std::lock_guard hold(m_lock);
    if (!load())
        return 0;
    for (const auto& [slot, owner] : m_slots)
        if (owner == key)
            return slot;
    if (quota && static_cast<std::size_t>(std::count_if(m_slots.begin(), m_slots.end(), [&](const auto& s) {
                     return s.second.rfind(quota->holder, 0) == 0;
                 })) >= quota->most)
        return 0;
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
