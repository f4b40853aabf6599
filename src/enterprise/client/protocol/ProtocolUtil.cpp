/*
 * Gives the protocol layer its text forms, checksum, clock and message ids. The formatting,
 * checksum and time functions keep no state and can be called in any order. The message ids are
 * the exception: they live in one process-wide object that RegisterClientMessages fills and
 * clientMessages hands out, with no lock, so registration belongs before other threads read them.
 */
#include "enterprise/client/protocol/ProtocolUtil.h"

#include "platform/ipc/MessageNames.h"
#include "platform/text/WideFormat.h"
#include "platform/time/Time.h"

#include <zlib.h>

namespace zxp::enterprise {

namespace {

// The index is the command code, so the null entries must stay to keep later names in place: code
// 32 is RESUMEFDE because 26 to 31 are null. Code 20 is in range but null, and is reported as
// "Unknown ES Command [00000014]".
constexpr const char16_t* kCommandNames[] = {
    nullptr,
    u"ES_COMMAND_STARTFDEENCRYPT",
    u"ES_COMMAND_ADDFDEUSER",
    u"ES_COMMAND_RENAMEFDEUSER",
    u"ES_COMMAND_CHANGEADMINPASSWORD",
    u"ES_COMMAND_DELETEUSER",
    u"ES_COMMAND_FORCEFDEPASSWORDCHANGE",
    u"ES_COMMAND_UPDATERECOVERY",
    u"ES_COMMAND_SETUSERPASSWORD",
    u"ES_COMMAND_GETSYSTEMINFORMATION",
    u"ES_COMMAND_CLIENTPING",
    u"ES_COMMAND_GETFDEMETADATA",
    u"ES_COMMAND_CHECKFDECOMPAT",
    u"ES_COMMAND_STARTFDEDECRYPT",
    u"ES_COMMAND_DISABLEFDELOGINS",
    u"ES_COMMAND_SENDFDESTATUS",
    u"ES_COMMAND_MESSAGEPOPUP",
    u"ES_COMMAND_REVOKE",
    u"ES_COMMAND_INITIALKEYFILE",
    u"ES_COMMAND_UPDATEKEYFILE",
    nullptr,
    u"ES_COMMAND_FORCEKFHANGEPASSWORD",
    u"ES_COMMAND_UPDATERECOVERY_STRINGS",
    u"ES_COMMAND_MODIFYFDEUSER",
    u"ES_COMMAND_RENAMEADMINFDEUSER",
    u"ES_COMMAND_SETFDEPARAMS",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    u"ES_COMMAND_RESUMEFDE",
    u"ES_COMMAND_GETSYSTEMINFORMATIONEX",
    u"ES_COMMAND_GETADOPTIONDATA",
    u"ES_COMMAND_ADOPTWORKSTATION",
    u"ES_COMMAND_SETINSTALLDATA",
    u"ES_COMMAND_PROVISIONWORKSTATION",
    u"ES_COMMAND_PROCESSREGISTRYCHANGE",
    u"ES_COMMAND_GENERICJSONCMDWRAPPER",
    u"ES_COMMAND_SENDFDESTATUS_EX",
};

ClientMessages g_messages;

} // namespace

std::u16string EsCommandName(std::uint32_t code)
{
    if (code < std::size(kCommandNames) && kCommandNames[code] != nullptr)
        return kCommandNames[code];
    return platform::formatWide(u"Unknown ES Command [%08X]", code);
}

std::u16string FormatWorkstationGuid(const WorkstationGuid& g, bool braces)
{
    // The cast matches the l in %08lX, which expects an unsigned long even where that type is
    // wider than 32 bits.
    return platform::formatWide(braces ? u"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                                       : u"%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                                static_cast<unsigned long>(g.data1), g.data2, g.data3, g.data4[0], g.data4[1],
                                g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

std::string FormatWorkstationGuidNarrow(const WorkstationGuid& guid, bool braces)
{
    const std::u16string wide = FormatWorkstationGuid(guid, braces);
    return std::string(wide.begin(), wide.end()); // hexadecimal digits and punctuation only
}

std::uint32_t ProtocolCrc32(std::span<const std::uint8_t> bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // zlib takes the length as a uInt, so larger input is fed in pieces, each continuing from
        // the previous result.
        const uInt piece = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        crc = crc32(crc, bytes.data() + done, piece);
        done += piece;
    }
    // zlib returns the complemented value and expects that same form as its running value, so the
    // complement is undone once, after the last piece. Empty input gives 0xFFFFFFFF.
    return static_cast<std::uint32_t>(crc) ^ 0xFFFFFFFFu;
}

bool CheckProtocolCrc32(std::span<const std::uint8_t> bytes, std::uint32_t expected, std::uint32_t* actual)
{
    const std::uint32_t crc = ProtocolCrc32(bytes);
    if (actual != nullptr)
        *actual = crc;
    return crc == expected;
}

std::int64_t GetUnixTime()
{
    win::FILETIME now;
    win::GetSystemTimeAsFileTime(&now);
    // Both values are made signed before subtracting, so a clock set before 1970 gives a negative
    // time instead of a huge one. The division drops the fraction of a second.
    return (static_cast<std::int64_t>(now.ticks) - static_cast<std::int64_t>(win::kFileTimeUnixEpoch)) /
           static_cast<std::int64_t>(win::kFileTimeTicksPerSecond);
}

bool RegisterClientMessages()
{
    // Each call overwrites status, so success is judged by the ids alone. All names are tried even
    // after one fails, and those that worked keep their ids.
    win::LSTATUS status = 0;
    g_messages.taskbarCreated = platform::ipc::registerMessageName(u"TaskbarCreated", status);
    g_messages.checkEs = platform::ipc::registerMessageName(u"ZXP_MSG_Deploy_CheckES", status);
    g_messages.refreshFde = platform::ipc::registerMessageName(u"ZXP_MSG_Deploy_RefreshFDE", status);
    g_messages.addLogItem = platform::ipc::registerMessageName(u"ZXP_MSG_AddLogItem", status);
    g_messages.doIt = platform::ipc::registerMessageName(u"ZXP_MSG_Deploy_DoIt", status);
    return g_messages.taskbarCreated != 0 && g_messages.checkEs != 0 && g_messages.refreshFde != 0 &&
           g_messages.addLogItem != 0 && g_messages.doIt != 0;
}

const ClientMessages& clientMessages()
{
    // Refers to the live object, so a reference taken before registration shows the ids
    // afterwards.
    return g_messages;
}

} // namespace zxp::enterprise
