/*
 * Keeps typed values by name in a map under one lock, and converts between those raw bytes and the
 * little-endian integers the driver works with. The read and write helpers go through the abstract
 * store, so they work the same over any implementation of it. The start-up reader is built on
 * them: it fetches each setting, puts defaults and limits in place, and finally writes the mark
 * that tells the next start this run had begun.
 */
#include "disk/driver/DriverParameters.h"

#include <algorithm>
#include <cstdio>

#include "formats/disk/Bytes.h"

namespace zxp::fde {

using namespace kernel;

NTSTATUS MemoryParameterStore::queryValue(std::u16string_view name, std::uint32_t& type,
                                          std::vector<std::uint8_t>& data)
{
    std::lock_guard guard(m_lock);
    // The map's transparent comparator lets the view be looked up without building a string first.
    auto it = m_values.find(name);
    if (it == m_values.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    type = it->second.first;
    data = it->second.second;
    return STATUS_SUCCESS;
}

NTSTATUS MemoryParameterStore::setValue(std::u16string_view name, std::uint32_t type,
                                        std::span<const std::uint8_t> data)
{
    std::lock_guard guard(m_lock);
    // Replaces both type and bytes of an existing value; the bytes are copied, so the caller's
    // span need not outlive the call.
    m_values[std::u16string(name)] = {type, std::vector<std::uint8_t>(data.begin(), data.end())};
    return STATUS_SUCCESS;
}

void MemoryParameterStore::setDword(std::u16string_view name, std::uint32_t value)
{
    std::uint8_t bytes[4];
    zxp::storeLe32(bytes, value);
    // setValue takes m_lock itself, and std::mutex is not recursive, so the lock must not be held
    // here.
    setValue(name, REG_DWORD, bytes);
}

std::optional<std::uint32_t> MemoryParameterStore::dword(std::u16string_view name) const
{
    std::lock_guard guard(m_lock);
    auto it = m_values.find(name);
    if (it == m_values.end() || it->second.first != REG_DWORD || it->second.second.size() != 4)
        return std::nullopt;
    return zxp::loadLe32(it->second.second.data());
}

bool MemoryParameterStore::contains(std::u16string_view name) const
{
    std::lock_guard guard(m_lock);
    return m_values.find(name) != m_values.end();
}

NTSTATUS ReadParameterDword(DriverParameterStore& store, std::u16string_view name, std::uint32_t& out)
{
    // Cleared before the query, so a missing value replaces any default the caller had in `out`
    // with 0.
    out = 0;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    const NTSTATUS status = store.queryValue(name, type, data);
    if (NT_SUCCESS(status) && type == REG_DWORD && data.size() == 4)
        out = zxp::loadLe32(data.data());
    return status;
}

NTSTATUS WriteParameterDword(DriverParameterStore& store, std::u16string_view name, std::uint32_t value)
{
    std::uint8_t bytes[4];
    zxp::storeLe32(bytes, value);
    return store.setValue(name, REG_DWORD, bytes);
}

NTSTATUS ReadDaisyFile(DriverParameterStore& store, std::uint64_t& out)
{
    out = 0;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    const NTSTATUS status = store.queryValue(u"DaisyFile", type, data);
    if (!NT_SUCCESS(status))
        return status;
    // Stricter than ReadParameterDword: a wrong type or size is an error, so success with 0 means
    // that a zero was really stored.
    if (type != REG_QWORD || data.size() != 8)
        return STATUS_UNSUCCESSFUL;
    out = zxp::loadLe64(data.data());
    return STATUS_SUCCESS;
}

NTSTATUS WriteDaisyFile(DriverParameterStore& store, std::uint64_t value)
{
    std::uint8_t bytes[8];
    zxp::storeLe64(bytes, value);
    return store.setValue(u"DaisyFile", REG_QWORD, bytes);
}

NTSTATUS WriteSafeStartData(DriverParameterStore& store, std::span<const std::uint8_t> data)
{
    return store.setValue(u"SafeStartData", REG_BINARY, data);
}

DriverParameters ReadDriverParameters(DriverParameterStore& store, const std::function<void(const char*)>& log)
{
    DriverParameters p;
    // The read turns a missing value into 0 and its status is not looked at, so the default must
    // be put back afterwards. A stored 0 ends up the same way.
    ReadParameterDword(store, u"ChunkMultiplier", p.chunkMultiplier);
    if (p.chunkMultiplier == 0)
        p.chunkMultiplier = kDefaultChunkMultiplier;
    ReadParameterDword(store, u"Flags", p.options);
    ReadParameterDword(store, u"BreakOnEntry", p.breakOnEntry);
    ReadParameterDword(store, u"DirtyShutdown", p.dirtyShutdown);
    ReadParameterDword(store, u"SsoCredentialSeconds", p.ssoCredentialSeconds);
    if (p.ssoCredentialSeconds == 0)
        p.ssoCredentialSeconds = kDefaultSsoCredentialSeconds;
    // A stored 7200 becomes 3600, a stored 60 stays, and 0 has already become 300.
    p.ssoCredentialSeconds = std::min(p.ssoCredentialSeconds, kMostSsoCredentialSeconds);
    char line[128];
    // A count of 3 logs this line alone; 6 also logs the next one, as the limit of 5 must be
    // exceeded.
    if (p.dirtyShutdown != 0 && log) {
        std::snprintf(line, sizeof(line), "Dirty flag set in registry, did we blue screen before? Count=%d",
                      static_cast<int>(p.dirtyShutdown));
        log(line);
    }
    // Only logged: nothing acts on a high count, and nothing here raises it.
    if (p.dirtyShutdown > MAX_UNCLEAN_SHUTDOWN && log) {
        std::snprintf(line, sizeof(line), "Dirty count > MAX_UNCLEAN_SHUTDOWN(%d).  Passive mode.",
                      static_cast<int>(MAX_UNCLEAN_SHUTDOWN));
        log(line);
    }
    // Must follow the read above: `p.dirtyShutdown` keeps the count as found, while the store now
    // holds a non-zero mark. A missing value counts as 0 and is created as 1.
    WriteParameterDword(store, u"DirtyShutdown", p.dirtyShutdown == 0 ? 1 : p.dirtyShutdown);
    return p;
}

} // namespace zxp::fde
