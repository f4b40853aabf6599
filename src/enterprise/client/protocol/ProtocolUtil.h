#pragma once
// Small services the protocol layer and the command handlers share: command names for log lines,
// the workstation GUID's text, the protocol's CRC-32 variant, its clock, and the client's
// registered message ids.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zxp::enterprise {

struct WorkstationGuid
{
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
};

// The command's name, or "Unknown ES Command [%08X]".
std::u16string EsCommandName(std::uint32_t code);
// "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", in braces when asked.
std::u16string FormatWorkstationGuid(const WorkstationGuid& guid, bool braces);
std::string FormatWorkstationGuidNarrow(const WorkstationGuid& guid, bool braces);

// The reflected CRC-32 (0xEDB88320, start 0xFFFFFFFF) without the final complement, i.e. the
// complement of the usual CRC-32: "abc" gives 0xCADBBE3D.
std::uint32_t ProtocolCrc32(std::span<const std::uint8_t> bytes);
bool CheckProtocolCrc32(std::span<const std::uint8_t> bytes, std::uint32_t expected, std::uint32_t* actual = nullptr);

// Seconds since 1970-01-01 00:00 UTC, from the system time as a file time.
std::int64_t GetUnixTime();

// The client's registered messages, registered once per process by name so that every program of
// the session gets the same ids. 0 until RegisterClientMessages ran (or when it failed).
struct ClientMessages
{
    std::uint32_t taskbarCreated = 0;
    std::uint32_t checkEs = 0;
    std::uint32_t refreshFde = 0;
    std::uint32_t addLogItem = 0;
    std::uint32_t doIt = 0;
};
// False when a name could not be registered.
bool RegisterClientMessages();
const ClientMessages& clientMessages();

} // namespace zxp::enterprise
