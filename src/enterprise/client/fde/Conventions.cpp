// What every full-disk handler shares, and the handlers' places in the command table.
#include "enterprise/client/fde/FdeCommands.h"

#include "enterprise/client/protocol/DeployLog.h"
#include "platform/text/Text.h"

#include <ctime>

namespace zxp::enterprise {

namespace {

constexpr std::uint32_t kNoBootDisk = 0xC0010006;

// Null without a proxy manager: the stage counter then reads 0, and setting or removing a stage
// does nothing.
CEnterpriseProxyDatabase* stageStore(CommandCall& call)
{
    CZXPEnterpriseProxyManager* epm = call.checks.ProxyManager();
    return epm != nullptr ? &epm->Store() : nullptr;
}

// The status commands answer "still running" as status 0 with the update kept open.
std::uint32_t keepOpenWhileRunning(CommandCall& call, std::uint32_t status)
{
    // Any other status, errors included, passes through with the item untouched.
    if (status != kFdeStillRunning)
        return status;
    call.item.handled = 0;
    return 0;
}

// Runs as the start command's post-process. It answers 0 on every path, so a declined or failed
// restart does not turn into an error of the command.
std::uint32_t safeStartRebootCallback(FdeContext& context, ServerChecks& checks, CEnterpriseProxyCallbackItem& item)
{
    // A non-zero result means there is no test start to restart for, so the user is not asked.
    if (item.result != 0)
        return 0;
    // Whether the session may restart is logind's word when the restart is asked for.
    if (context.ui.SafeStartWarning(true) == kFdeDialogYes && checks.Calls().reboot)
        (void)checks.Calls().reboot();
    return 0;
}

} // namespace

std::uint32_t FdeInUseGate(CommandCall& call)
{
    // The uninstall check doubles as the in-use test: one particular answer means in use, and
    // every other value, an error too, counts as not in use.
    if (call.checks.Calls().checkUninstallConditions() == kFdeInUseAnswer)
        return 0;
    LogPrintf(u"Requested FDE Operation (%02X) on system that is not using FDE!\n", call.code());
    return kFdeNotInUse;
}

void StartEncryptionProgressIndicator(FdeContext& context, CommandCall& call)
{
    // Arguments go to the program as given: the install folder's name is never re-split.
    const std::string args[] = {"/encrypt"};
    const std::uint32_t status = context.calls.startProgram("zxpepic64.exe", args, call.checks.App().installDir);
    if (status != 0)
        LogPrintf(u"Encryption progress indicator not started : %u\n", status);
}

void UpdateBootLoaderLanguage(FdeContext& context, CommandCall& call)
{
    common::BootLanguageOptions options;
    options.uefi = call.checks.App().uefi;
    // A missing callback and an answer of 0 are treated alike, and both end in 1033, US English.
    const std::uint16_t language = context.calls.clientLanguage ? context.calls.clientLanguage() : 0;
    options.langId = language != 0 ? language : 1033;
    if (!context.calls.tempFolder.empty())
        options.tempFolder = context.calls.tempFolder;
    // The step's failures belong in the client's log: a log that is never opened hands each line on.
    common::DiagLogFile log(
        common::DiagLogOptions{common::DiagLogBuild::BootLoaderAdmin, {}, [](std::string_view text) {
                                   // Lines are converted to UTF-16 for the client's log and
                                   // dropped when the process has none.
                                   if (CDeployLog* own = processLog())
                                       (void)own->WriteLine(platform::toUtf16Lossy(text));
                               }});
    // Points at a local object, so the update must be finished with the log by the time the call
    // below returns.
    options.log = &log;
    options.failuresOnly = true;
    context.calls.updateBootLoaderLanguage(options);
}

// No store, no entry and a stored 0 all read as 0, which the start command takes for a first
// delivery.
std::int32_t FdeStageCounter(CommandCall& call)
{
    CEnterpriseProxyDatabase* store = stageStore(call);
    std::int32_t value = 0;
    if (store == nullptr || store->FindPendedUpdate(call.item.messageId, &value) == nullptr)
        return 0;
    return value;
}

// Files the update as postponed, stamped with the present time; the operation decides how the
// counter changes.
void FdeSetStage(CommandCall& call, std::uint8_t operation)
{
    if (CEnterpriseProxyDatabase* store = stageStore(call))
        store->PendUpdate(call.item.messageId, static_cast<std::int64_t>(std::time(nullptr)), kFdePostponed, operation,
                          0);
}

void FdeRemoveStage(CommandCall& call)
{
    if (CEnterpriseProxyDatabase* store = stageStore(call))
        store->RemovePendedUpdate(call.item.messageId);
}

// The handler's status is held until the session is closed again, so an error status closes it as
// well. Without the callback the handler runs with no session.
std::uint32_t WithKeyboardLibrary(FdeContext& context, const std::function<std::uint32_t()>& handler)
{
    if (context.calls.keyboardLibrary)
        context.calls.keyboardLibrary(true);
    const std::uint32_t status = handler();
    if (context.calls.keyboardLibrary)
        context.calls.keyboardLibrary(false);
    return status;
}

void RegisterFdeCommands(CommandTable& table, FdeContext& context)
{
    FdeContext* fde = &context;
    table.Set(1, 5, [fde](CommandCall& call) {
        // Bit 0 of the command's flags is required here and for decryption; without it nothing is
        // started.
        if ((call.flags() & 1) == 0)
            return kFdeNeedsFlagOrVersion;
        const std::uint32_t status = WithKeyboardLibrary(*fde, [&] { return CommandStartFde(*fde, call); });
        // This status comes back both when a test start was just prepared and when one still waits
        // for its reboot, so a later delivery puts the restart question again.
        if (status == kFdeSafeStartReboot) {
            LogPrintf(u"StartFDE initiated Safe Start\n");
            // The post-process is stored in the call and run after this lambda has returned, so it
            // copies the two pointers and refers to no local.
            ServerChecks* checks = &call.checks;
            call.postProcess = [fde, checks](CEnterpriseProxyCallbackItem& item) {
                return safeStartRebootCallback(*fde, *checks, item);
            };
        }
        return status;
    });
    table.Set(13, 5, [fde](CommandCall& call) {
        if ((call.flags() & 1) == 0)
            return kFdeNeedsFlagOrVersion;
        return CommandStartFdeDecrypt(*fde, call);
    });
    table.Set(15, 5, [fde](CommandCall& call) {
        // Without a boot disk number there is nothing to query, so the command ends with its own
        // error and the update is not kept open by this handler.
        std::uint32_t disk = 0;
        if (call.checks.Calls().bootDisk(disk) != 0)
            return kNoBootDisk;
        return keepOpenWhileRunning(call, CommandSendFdeStatus(*fde, call, disk));
    });
    table.Set(40, 5,
              [fde](CommandCall& call) { return keepOpenWhileRunning(call, CommandSendFdeStatus2(*fde, call)); });
}

} // namespace zxp::enterprise
