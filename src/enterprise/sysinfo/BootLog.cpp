#include "enterprise/sysinfo/BootLog.h"

#include "base/ByteOrder.h"

#include <algorithm>
#include <string>

namespace zxp::sysinfo {

namespace {

enum EntryType : std::uint8_t
{
    kMarker = 0,
    kCheckpoint = 1,
    kMemoryMap = 2,
    kSafeStartResult = 8,
    kFirmware = 9,
};

void decodeEntry(const std::uint8_t* e, Json::Value& out)
{
    const unsigned type = e[0];
    const unsigned subType = e[3];
    out["Type"] = type;
    out["SubType"] = subType;
    out["Flags"] = static_cast<unsigned>(e[1]);
    out["Code"] = static_cast<unsigned>(e[2]);
    Json::Value& time = out["Timestamp"];
    time["year"] = static_cast<int>(loadLe16(e + 4));
    time["month"] = static_cast<int>(e[6]);
    time["day"] = static_cast<int>(e[7]);
    time["hour"] = static_cast<int>(e[8]);
    time["minute"] = static_cast<int>(e[9]);
    time["second"] = static_cast<int>(e[10]);
    const std::uint8_t* payload = e + 12;
    switch (type) {
    case kCheckpoint:
        out["Checkpoint"]["File"] = loadLe32(payload);
        out["Checkpoint"]["Line"] = loadLe32(payload + 4);
        break;
    case kMemoryMap: {
        Json::Value& map = out["E820"];
        const std::uint64_t start = loadLe64(payload);
        const std::uint64_t size = loadLe64(payload + 8);
        // The numbers as JSON integers, and as text for readers whose numbers are doubles.
        map["Start_n"] = static_cast<Json::Int64>(start);
        map["Start_s"] = std::to_string(start);
        map["Size_n"] = static_cast<Json::Int64>(size);
        map["Size_s"] = std::to_string(size);
        map["Type"] = loadLe32(payload + 16);
        break;
    }
    case kMarker:
    case 3:
    case 5:
    case 6:
    case 7:
        break;
    case kSafeStartResult:
        out["SafeStart"]["Result"] = loadLe32(payload);
        break;
    case kFirmware:
        switch (subType) {
        case 1:
            out["EFIVersion"] = loadLe32(payload);
            break;
        case 2: {
            const std::uint64_t low = loadLe64(payload);
            out["LowMemAlloc_n"] = static_cast<Json::Int64>(low);
            out["LowMemAlloc_s"] = std::to_string(low);
            break;
        }
        case 3:
        case 4:
            break;
        case 5:
            out["SecureBoot"] = static_cast<int>(payload[0]);
            out["HiiSupport"] = static_cast<int>(payload[1]);
            out["SimpleText"] = static_cast<int>(payload[2]);
            break;
        default:
            out["UnknownEFISubType"] = static_cast<int>(subType);
            break;
        }
        break;
    default:
        out["Unknown"] = true;
        break;
    }
}

} // namespace

bool decodeBootLog(std::span<const std::uint8_t> log, Json::Value& safeStart)
{
    if (log.size() < kBootLogHeader || loadLe32(log.data()) != kBootLogMark ||
        loadLe32(log.data() + 16) != kBootLogSignature)
        return false;
    const std::size_t whole = (log.size() - kBootLogHeader) / kBootLogEntry;
    const std::size_t count = whole < kBootLogEntries ? whole : kBootLogEntries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = log.data() + kBootLogHeader + i * kBootLogEntry;
        // Type 0 is also an event: the manager writes a (0,0) entry, with its time, before it puts
        // the saved MBR back. Only a slot nothing was ever written to is empty.
        if (std::all_of(e, e + kBootLogEntry, [](std::uint8_t b) { return b == 0; }))
            continue;
        decodeEntry(e, safeStart["Data"][static_cast<Json::ArrayIndex>(i)]);
    }
    return true;
}

} // namespace zxp::sysinfo
