// Decrypting a disk the server names, and the conversion's status: the fixed record of the boot
// disk's progress, and the report's disk section. Both status commands keep their update open
// while a conversion runs, so the server hears again on the next check.
#include "enterprise/client/fde/FdeCommands.h"

#include "base/ByteOrder.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "platform/text/Text.h"

#include <cstring>

namespace zxp::enterprise {

namespace {

// 0x00000000, 0x40000000 and 0x80000000 all pass, while 0xC0310001 does not. Both top bits must be
// set for a failure, so testing just the highest one would reject warnings.
bool started(std::uint32_t status)
{
    // Information and warnings count as started; only failures (both top bits) do not.
    return (status & 0xC0000000u) != 0xC0000000u;
}

} // namespace

// Every check on the machine, the report and the parameters comes before decryptDirect, so a
// refusal leaves the disk untouched. The service's status is returned as it is, including
// information and warning codes.
std::uint32_t CommandStartFdeDecrypt(FdeContext& context, CommandCall& call)
{
    if (const std::uint32_t gate = FdeInUseGate(call); gate != 0)
        return gate;
    std::string text;
    if (const std::uint32_t status = call.checks.Calls().systemReport(4, 0, text); status != 0)
        return status;
    Json::Value report, params;
    if (const std::uint32_t status = ParseFdeReport(text, report); status != 0)
        return status;
    if (const std::uint32_t status = ParseFdeJsonParameters(call.params, params); status != 0)
        return status;
    // The parameters are compared with a report fetched just now, before any disk number from them
    // is used.
    if (const std::uint32_t status = CompareFdeDiskInfoHash(params, report, false); status != 0)
        return status;

    const Json::Value& name = FdeGet(params, {"Administrator", "Username"});
    if (!name.isNull() && (!name.isString() || !IsFdeName(name.asString()))) {
        LogPrintf(u"Administrator name is not up to 20 printable ASCII characters\n");
        return kFdeBadDigestOrDisk;
    }
    const std::string adminName = name.isString() ? name.asString() : std::string();
    SecureBuffer decoded;
    if (DecodeFdeDigest(FdeGet(params, {"Administrator", "Password", "Hash64"}), decoded, u"Admin") != 0)
        return kFdeBadDigestOrDisk;
    // The service call takes a fixed 32 bytes while a decoded digest may have only 20, hence the
    // copy into a larger buffer.
    SecureBuffer digest(32);
    std::memcpy(digest.data(), decoded.data(), decoded.size());

    const std::uint32_t disk = FdeUint(FdeGet(params, {"Disk", "DiskNumber"}));
    const std::uint32_t mask = FdePartitionMask(params);
    std::uint32_t scheme = 0;
    // Only codes from 0xC0000000 up stop the command, the same line that started() draws. With a
    // lesser nonzero status it goes on, and the scheme is still 0 if the call did not write it.
    if (const std::uint32_t status = context.calls.driveScheme(disk, scheme); status > 0xBFFFFFFFu)
        return status;

    const std::uint32_t status = context.calls.decryptDirect(
        disk, mask, platform::toUtf16Lossy(adminName), std::span<const std::uint8_t, 32>(digest.data(), 32), scheme);
    if (started(status)) {
        LogPrintf(u"_Command_StartFDEDecrypt : Started by %S\n", adminName.c_str());
        StartEncryptionProgressIndicator(context, call);
    } else {
        LogPrintf(u"Failed to start decryption of workstation by %S : %x\n", adminName.c_str(), status);
    }
    return status;
}

std::uint32_t CommandSendFdeStatus(FdeContext& context, CommandCall& call, std::uint32_t disk)
{
    if (call.checks.Calls().checkUninstallConditions() != kFdeInUseAnswer) {
        LogPrintf(u"Machine not using FDE! : 0x%08X\n", kFdeNotInUse);
        return kFdeNotInUse;
    }
    FdeProgress progress;
    // A failed query is answered as still running with no reply filled in, so a passing error
    // doesn't end the update.
    if (context.calls.queryProgress(disk, progress) != 0)
        return kFdeStillRunning;
    call.reply = MakeFdeStatusReply(call.checks.Calls().fileTimeNow(), progress);
    // States 3 and 4 end the update; any other state keeps it open.
    return progress.state == 3 || progress.state == 4 ? kFdeDone : kFdeStillRunning;
}

std::uint32_t CommandSendFdeStatus2(FdeContext&, CommandCall& call)
{
    call.setFlags(4);
    // Writes into the command's own parameter area, as the bytes C0 00 00 00, the same value that
    // is then passed to the report call. An area shorter than four bytes is left alone.
    if (call.params.size() >= 4)
        storeLe32(call.params.data(), 0xC0);
    std::string text;
    if (const std::uint32_t status = call.checks.Calls().systemReport(4, 0xC0, text); status != 0) {
        LogPrintf(u"Error from GatherSystemInformation (_Command_SendFDEStatus2) : %x\n", status);
        return status;
    }
    // Filled before the text is parsed, so the reply holds the report even when parsing fails and
    // an error is returned.
    call.reply.assign(text.begin(), text.end());
    Json::Value report;
    if (ParseFdeReport(text, report) != 0)
        return kFdeBadDigestOrDisk;
    const Json::Value& processing = FdeGet(report, {"SystemInformation", "DiskInformation", "ProcessingDisk"});
    // A missing member is treated like all ones: no disk is being processed, so the command is
    // done. Disk 0 is a real disk number and gives still running.
    const std::uint32_t disk = processing.isNull() ? 0xFFFFFFFFu : FdeUint(processing);
    return disk == 0xFFFFFFFFu ? kFdeDone : kFdeStillRunning;
}

} // namespace zxp::enterprise
