// Whether and how the updater runs, and the service's start-up tasks.
#include "base/ByteOrder.h"
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Launchers.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ServiceClient.h"
#include "frontend-api/Settings.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/time/Time.h"

#include <cstdio>

namespace zxp::feapi {

// Formats 16 bytes in the usual GUID layout: the first three fields are little-endian, the last
// eight bytes keep their order. Bytes 00 to 0F give 03020100-0504-0706-0809-0A0B0C0D0E0F. id must
// point to at least 16 bytes.
std::u16string workstationIdText(const std::uint8_t* id)
{
    const std::uint32_t data1 = loadLe32(id);
    const unsigned data2 = loadLe16(id + 4);
    const unsigned data3 = loadLe16(id + 6);
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, id[8],
                  id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    // 32 digits and 4 hyphens make 36 characters; the terminating zero is left out.
    return std::u16string(text, text + 36);
}

// What the updater reports to the update server: the first token and this workstation.
void recordUpdaterIdentifiers()
{
    std::uint32_t serial = 0;
    // Missing data does not stop the record: no token is written as serial 0, and a failed
    // workstation query leaves the all-zero text.
    if (tokenCalls().findFirstToken(&serial) != 0)
        serial = 0;
    std::uint8_t id[16] = {};
    std::uint32_t second = 0;
    std::u16string text = u"00000000-0000-0000-0000-000000000000";
    if (serviceClient().fdeGetNewWorkstationID(id, &second) == 0)
        text = workstationIdText(id);
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, reg::kClient, reg::kWrite) != win::ERROR_SUCCESS)
        return;
    (void)key.writeDword(u"LastSerial", serial);
    (void)key.writeString(u"WorkstationID", text);
}

std::u16string updaterParameters(bool startup, bool manual, bool clean)
{
    // One switch each, separated: the updater compares whole arguments.
    std::u16string p;
    // The space goes in only before a second or later switch, so startup plus clean gives
    // "-startup -clean" and no switches give an empty string.
    auto add = [&p](std::u16string_view s) {
        if (!p.empty())
            p.push_back(u' ');
        p.append(s);
    };
    if (startup)
        add(u"-startup");
    if (manual)
        add(u"-manual");
    if (clean)
        add(u"-clean");
    return p;
}

} // namespace zxp::feapi

using namespace zxp::feapi;
namespace win = zxp::win;

extern "C" {

std::intptr_t ZxpFEApi_RunUpdater(BOOL checkRunning, BOOL startup, BOOL manual, BOOL clean)
{
    const std::u16string parameters = updaterParameters(startup != FALSE, manual != FALSE, clean != FALSE);
    // ERROR_ACCESS_DENIED is 5, which callers read as a failed start because launch results count
    // as success only above 32. Without checkRunning the mutex is not looked at.
    if (checkRunning && ZxpFEApi_IsUpdaterRunning())
        return win::ERROR_ACCESS_DENIED;
    // Recorded before the launch so that the values are in the registry when the updater starts.
    recordUpdaterIdentifiers();
    return launchProgram(u"Vovoror64.exe", parameters.c_str());
}

BOOL ZxpFEApi_IsUpdaterRunning(void)
{
    return namedMutexExists(kUpdaterMutex) ? TRUE : FALSE;
}

BOOL ZxpFEApi_IsUpdaterAllowed(void)
{
    if (isOfflineStandaloneMode() || tokenCalls().isTerminalServerSession() != 0)
        return FALSE;
    // The defaults differ: an enterprise client needs a non-zero machine policy value, so a
    // missing one means no, while elsewhere a missing user setting means yes.
    if (isEnterpriseClient())
        return reg::readDword(win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"AllowUpdater").value_or(0) != 0 ? TRUE : FALSE;
    return reg::readDword(win::HKEY_CURRENT_USER, reg::kSettings, u"AllowUpdater").value_or(1) != 0 ? TRUE : FALSE;
}

BOOL ZxpFEApi_Get_UpdaterPostponeValues(std::int64_t* postpone, std::int64_t* maximum)
{
    const auto p = reg::readQword(win::HKEY_CURRENT_USER, reg::kClient, u"UpdaterPostpone");
    if (postpone != nullptr) {
        *postpone = static_cast<std::int64_t>(p.value_or(0));
        if (maximum != nullptr)
            *maximum = static_cast<std::int64_t>(
                reg::readQword(win::HKEY_CURRENT_USER, reg::kClient, u"UpdaterPostponeMax").value_or(0));
    }
    // Tells whether UpdaterPostpone exists, which a stored 0 and a missing value would otherwise
    // hide, as both read as 0.
    return p ? TRUE : FALSE;
}

BOOL ZxpFEApi_Check_UpdaterCanPostpone(void)
{
    std::int64_t postpone = 0, maximum = 0;
    if (!ZxpFEApi_Get_UpdaterPostponeValues(&postpone, &maximum))
        return FALSE;
    return ZxpFEApi_Check_UpdaterCanPostponeEx(postpone, maximum);
}

BOOL ZxpFEApi_Check_UpdaterCanPostponeEx(std::int64_t postpone, std::int64_t maximum)
{
    win::FILETIME now{};
    win::GetSystemTimeAsFileTime(&now);
    const auto current = static_cast<std::int64_t>(now.ticks);
    // Both values are absolute times in FILETIME ticks (100 ns, UTC). Postponing ends at the
    // postpone time itself, while the maximum is still inclusive and 0 means no maximum. At time
    // 100 with postpone 200, a maximum of 150 gives TRUE and 90 gives FALSE.
    return current < postpone && (maximum == 0 || maximum >= current) ? TRUE : FALSE;
}

std::intptr_t ZxpFEApi_DoStartupTasks(void* first, void* second, void* third, void* fourth)
{
    return serviceClient().doStartupTasks(first, second, third, fourth);
}

} // extern "C"
