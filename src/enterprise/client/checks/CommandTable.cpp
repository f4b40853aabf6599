/*
 * Maps each workstation command's code to a reply category and a handler, and holds the handlers
 * themselves. Defaults fills the table, Set replaces entries in it, and the dispatch uses Find and
 * runs the handler with a CommandCall. A handler reads its flags and parameters from the decrypted
 * block through that call, acts through the checks object's Calls and Ui, and returns the status
 * that goes into the reply header. The accessors read at fixed offsets without looking at the
 * size, so the block must already be known to hold its 29 bytes of fields.
 */
#include "enterprise/client/checks/CommandTable.h"

#include "base/ByteOrder.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/RegistryCommand.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>

namespace zxp::enterprise {

namespace {

constexpr std::uint32_t kFdeNotInUse = 0xC001001D;
constexpr std::uint32_t kNoBootDisk = 0xC0010006;
constexpr std::uint32_t kCompatChecked = 0xC0010009;
constexpr std::uint32_t kFdeInUse = 0xC00C0001;
constexpr std::uint32_t kSetUserPasswordRefused = 0xC00B0038;
constexpr std::size_t kPingReply = 4096;

// Holds the place of a known command, so that the server gets "not supported" under the command's
// own category and not the answer for an unknown code.
std::uint32_t notHere(CommandCall&)
{
    return kNotSupportedHere;
}

std::uint32_t systemInformation(CommandCall& call)
{
    if (call.firstParam() == 0) {
        call.setFlags(0);
        LogPrintf(u"Flags zero so setting to a resonable value : Flags=%x\n", 0u);
    }
    // Whatever the server asked for, the report is the full one.
    LogPrintf(u"Hardcode system information flags!\n");
    // Writes into the block itself, as the first parameter below does, so anything that reads the
    // block later sees these values and not the server's.
    call.setFlags(4095);
    if (call.params.size() >= 4)
        storeLe32(call.params.data(), 64);
    std::string text;
    const std::uint32_t status = call.checks.Calls().systemReport(4095, 64, text);
    // The reply stays empty here, and the dispatch then tries a report of its own to send with
    // this status.
    if (status != 0) {
        LogPrintf(u"Error from GatherSystemInformation : %x\n", status);
        return status;
    }
    call.reply.assign(text.begin(), text.end());
    return 0;
}

// The reply is zero but for the 64-bit time at 20 to 27. At exactly 4096 bytes it is too short for
// the dispatch to write a length at 28, but long enough to get the done bit at 16.
std::uint32_t ping(CommandCall& call)
{
    call.reply.assign(kPingReply, 0);
    storeLe64(call.reply.data() + 20, call.checks.Calls().fileTimeNow());
    return 0;
}

// Both ways end in an error status; which one tells the server whether the machine uses FDE at
// all.
std::uint32_t fdeMetadata(CommandCall& call)
{
    if (call.checks.Calls().checkUninstallConditions() != kFdeInUse) {
        LogPrintf(u"Requested FDE Operation (%02X) on system that is not using FDE!\n", call.code());
        return kFdeNotInUse;
    }
    return kNotSupportedHere;
}

// Only a missing boot disk changes the answer. The outcome of the pre-check is dropped, so
// kCompatChecked says that the check ran, not how it ended.
std::uint32_t fdeCompatibility(CommandCall& call)
{
    std::uint32_t disk = 0;
    if (call.checks.Calls().bootDisk(disk) != 0)
        return kNoBootDisk;
    (void)call.checks.Calls().preCheck(disk);
    return kCompatChecked;
}

std::uint32_t messagePopup(CommandCall& call)
{
    // The server's text ends at its first NUL or at the end of the parameter area, whichever
    // comes first: nothing past the area is ever read.
    const auto* begin = reinterpret_cast<const char*>(call.params.data());
    const std::string_view text(begin, strnlen(begin, call.params.size()));
    LogPrintf(u"_Command_MessagePopup Called : %S\n", std::string(text).c_str());
    call.checks.Ui().MessageBox(platform::toUtf16Lossy(text));
    return 0;
}

std::uint32_t resumeFde(CommandCall& call)
{
    LogPrintf(u"CDeployDlg::_Command_ResumeFDE : Flags = %08lX\n", static_cast<unsigned long>(call.flags()));
    // Bit 0x10 of the first parameter picks action 3, so 0x12 gives 3 and 0x02 gives 0. A
    // parameter area under four bytes reads as 0 and gives 0 as well.
    return call.checks.Calls().resumeAction(0xFFFFFFFF, (call.firstParam() & 0x10) != 0 ? 3 : 0);
}

std::uint32_t adoptionData(CommandCall&)
{
    LogPrintf(u"_Command_GetAdoptionData Called\n");
    return kNotSupportedHere;
}

std::uint32_t setFdeParams(CommandCall& call)
{
    LogPrintf(u"CDeployDlg::_Command_SetFDEParams : Flags = %08lX\n", static_cast<unsigned long>(call.flags()));
    return kNotSupportedHere;
}

std::uint32_t registryChange(CommandCall& call)
{
    // Values of the user's own hive are written here; machine values only by the service, from
    // the copy of this update it decrypted itself.
    bool machineValues = false;
    // The inner callback only notes that a machine value came by. The service is then asked once,
    // by message id, however many there were.
    const std::uint32_t status = ProcessRegistryChange(call.params, [&machineValues](const RegistryParseState& state) {
        return ApplyRegistryValue(state, [&machineValues](const MachineRegistryValue&) { machineValues = true; });
    });
    if (!machineValues)
        return status;
    const std::uint32_t applied = call.checks.Calls().applyMachineRegistry(call.item.messageId);
    if (applied != 0)
        LogPrintf(u"Machine values of the registry command not applied : %08X\n", applied);
    // The service is asked even when the parsing reported an error, and that first error is the
    // one returned.
    return status != 0 ? status : applied;
}

} // namespace

std::uint32_t CommandCall::code() const
{
    return loadLe32(block.data() + kBlockCode);
}

std::uint32_t CommandCall::flags() const
{
    return loadLe32(block.data() + kBlockFlags);
}

void CommandCall::setFlags(std::uint32_t value)
{
    storeLe32(block.data() + kBlockFlags, value);
}

std::uint32_t CommandCall::firstParam() const
{
    return params.size() >= 4 ? loadLe32(params.data()) : 0;
}

// A second Set for a code replaces its category and handler, which is how a placeholder gives way.
// A handler must not call it for its own code while it runs, since that destroys the function
// being executed.
void CommandTable::Set(std::uint32_t code, std::uint32_t category, CommandHandler handler)
{
    m_entries[code] = CommandEntry{category, std::move(handler)};
}

// The pointer leads into the map and survives the adding of other codes, but a Set for the same
// code changes what it points to.
const CommandEntry* CommandTable::Find(std::uint32_t code) const
{
    const auto it = m_entries.find(code);
    return it != m_entries.end() ? &it->second : nullptr;
}

CommandTable CommandTable::Defaults()
{
    CommandTable table;
    // The full-disk commands: their handlers are added by the full-disk part of the client.
    for (std::uint32_t code : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 13u, 14u, 15u, 22u, 23u, 24u, 40u})
        table.Set(code, 5, notHere);
    for (std::uint32_t code : {17u, 35u, 36u, 37u, 39u})
        table.Set(code, 4, notHere);
    // Refused outright with a status of its own. Codes 18 to 21 and 26 to 31 have no entry here,
    // so Find returns null for them.
    table.Set(8, 5, [](CommandCall&) { return kSetUserPasswordRefused; });
    table.Set(9, 4, systemInformation);
    table.Set(33, 4, systemInformation);
    table.Set(10, 4, ping);
    table.Set(11, 5, fdeMetadata);
    table.Set(12, 5, fdeCompatibility);
    table.Set(16, 1, messagePopup);
    table.Set(25, 5, setFdeParams);
    table.Set(32, 5, resumeFde);
    table.Set(34, 4, adoptionData);
    table.Set(38, 4, registryChange);
    return table;
}

} // namespace zxp::enterprise
