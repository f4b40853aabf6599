// The start of full-disk encryption the server orders: the checks against this workstation, the
// optional test start, the deliveries the user may postpone, and the dialogs before the commit.
#include "enterprise/client/fde/StartRequest.h"

#include "enterprise/client/protocol/DeployLog.h"
#include "file-api/Base64.h"
#include "platform/text/Text.h"

namespace zxp::enterprise {

namespace {

constexpr std::uint32_t kAutoLoginUser = 2;
constexpr std::uint32_t kSsoUser = 4;
constexpr std::uint32_t kFlagTargeted = 0x80;

const Json::Value& firstUser(const Json::Value& params)
{
    return FdeFirst(FdeGet(params, "Users"));
}

// Names and digests the pre-boot records can hold, checked before anyone is asked anything: a
// name the record would cut or a digest it would pad wrongly must not reach the service.
std::uint32_t checkCredentials(const Json::Value& params)
{
    const Json::Value& user = firstUser(params);
    // An absent name passes, since only a value that is present can be cut by a record; one that
    // is present must be text that IsFdeName accepts.
    for (const Json::Value* name : {&FdeGet(params, {"Administrator", "Username"}), &FdeGet(user, "Username")}) {
        if (!name->isNull() && (!name->isString() || !IsFdeName(name->asString()))) {
            LogPrintf(u"Name in the start parameters is not up to 20 printable ASCII characters\n");
            return kFdeBadDigestOrDisk;
        }
    }
    // Decoded only to prove that the digests can be decoded; the bytes are dropped on return, and
    // the parameters keep their text form.
    SecureBuffer digest;
    if (const std::uint32_t status =
            DecodeFdeDigest(FdeGet(params, {"Administrator", "Password", "Hash64"}), digest, u"Admin");
        status != 0)
        return status;
    // The recovery digest is optional: a missing, empty or non-text value ends the check with 0,
    // while the administrator's digest above is always decoded.
    const Json::Value& recovery = FdeGet(user, {"Recovery", "Hash64"});
    if (recovery.isString() && !recovery.asString().empty())
        return DecodeFdeDigest(recovery, digest, u"User Recovery");
    return 0;
}

std::uint32_t initializeSafeStart(FdeContext& context, CommandCall& call)
{
    LogPrintf(u"Initializing for SafeStart\n");
    // The word the standalone tool passes: this command's parameters are JSON text, and whatever
    // lies 225 bytes into it is not a value the service could use.
    if (context.calls.setCommandMessageId)
        (void)context.calls.setCommandMessageId(call.item.messageId);
    const std::uint32_t status = context.calls.enableTestMode(0, 0);
    // The message id is cleared before the status is looked at, so a failed call does not leave
    // later service calls running under this command's name.
    if (context.calls.setCommandMessageId)
        (void)context.calls.setCommandMessageId({});
    // The service's own code goes only to the log; the caller gets one fixed status for every
    // failure.
    if (status != 0) {
        LogPrintf(u"Failed call to EnableTestMode : %x\n", status);
        return kFdeSafeStartFailed;
    }
    LogPrintf(u"SafeStart initialized successfully\n");
    UpdateBootLoaderLanguage(context, call);
    // Keeps the update open, so that a later delivery can read the test start's outcome and carry
    // on from there.
    call.item.handled = 0;
    return kFdeSafeStartReboot;
}

// Zeroes the value first, because the caller reads twice into the same variable and a result from
// the earlier read must not survive.
std::uint32_t readSafeStart(FdeContext& context, std::uint32_t& value)
{
    value = 0;
    return context.calls.safeStartValue(value);
}

std::u16string text16(const Json::Value& value)
{
    return value.isString() ? platform::toUtf16Lossy(value.asString()) : std::u16string();
}

// The interaction with an ordinary user: confirmation, password, or both. 0 to go on.
std::uint32_t askOrdinaryUser(FdeContext& context, FdeStartRequest& request, const SecureBuffer& digest,
                              std::uint32_t mode, std::uint8_t rebootsLeft, std::uint32_t rebootCount,
                              std::int32_t counter)
{
    // A reference into the request, not a copy: the hash written further down has to reach the
    // commit. Indexing is valid because CommandStartFde has already required exactly one user
    // object.
    Json::Value& user = request.params["Users"][0u];
    const std::u16string userName = text16(FdeGet(user, "Username"));
    // Mode 1 confirms the server's password and then sets a new one, mode 2 only confirms, mode 3
    // only sets. Mode 4 never gets here, and the caller turns away 0 and anything above 4.
    if (mode == 1 || mode == 2) {
        LogPrintf(u"[CONFIRM PRESET STAGE] %d of %d reboots left.\n", rebootsLeft, static_cast<int>(rebootCount));
        FdeUi::StartConfirmation confirm{userName, rebootsLeft, digest.span(), mode, u"&Postpone"};
        // The dialog works on a copy, so a postponed one leaves the request's layout as it was.
        std::uint32_t keyboard = request.keyboard;
        if (context.ui.ConfirmFdeStart(confirm, keyboard) == kFdeDialogPostpone) {
            LogPrintf(u"User chose to postpone start fde command [CONFIRM PRESET STAGE]: %d - %d\n", counter,
                      static_cast<int>(rebootCount));
            return kFdePostponed;
        }
        request.keyboard = keyboard;
    }
    if (mode == 1 || mode == 3) {
        LogPrintf(u"[SET NEW STAGE] %d of %d reboots left.\n", rebootsLeft, static_cast<int>(rebootCount));
        FdeUi::PasswordRequest ask{userName, FdeUint(FdeGet(user, "PasswordConfig")),
                                   FdeUint(FdeGet(user, "PasswordStrength"))};
        SecureBuffer chosen;
        std::uint32_t keyboard = request.keyboard;
        if (context.ui.SetPreBootPassword(ask, chosen, keyboard) == kFdeDialogPostpone) {
            LogPrintf(u"User chose to postpone start fde command [SET NEW STAGE]: %d - %d\n", counter,
                      static_cast<int>(rebootCount));
            return kFdePostponed;
        }
        // Only the postpone answer was handled above, so a dialog that ended in another way
        // without a digest is stopped here, before the server's hash is replaced.
        if (chosen.size() != 20)
            return kFdeNoMemory;
        SecureBuffer encoded;
        std::size_t length = 0;
        if (maf::Base64EncodeAlloc(chosen.span(), encoded, length) != maf::kBase64Ok)
            return kFdeNoMemory;
        // Overwrites the server's preset hash in the parameters. The caller's decoded digest still
        // holds the old password, but on this path it is not used again.
        user["Password"]["Hash64"] = std::string(reinterpret_cast<const char*>(encoded.data()), length);
        request.keyboard = keyboard;
    }
    return 0;
}

} // namespace

// On a first start, every refusal up to the test start's outcome returns before the stage counter
// is touched, so such a delivery uses up none of the user's postponements. After that the counter
// picks between a forced start, a start already due and a start the user may still put off.
// Changes the dialogs make are gathered in the request, which is the only thing the commit
// receives from them.
std::uint32_t CommandStartFde(FdeContext& context, CommandCall& call)
{
    FdeStartRequest request;
    // A layout of 0 means no usable map, and the request then keeps its initial value.
    if (const std::uint32_t klid = context.calls.defaultKeyboard ? context.calls.defaultKeyboard() : 0; klid != 0)
        request.keyboard = klid;

    // 1-2: this workstation's disks as the server saw them.
    std::string text;
    if (const std::uint32_t status = call.checks.Calls().systemReport(4, 0, text); status != 0)
        return status;
    if (const std::uint32_t status = ParseFdeReport(text, request.report); status != 0)
        return status;
    if (const std::uint32_t status = ParseFdeJsonParameters(call.params, request.params); status != 0)
        return status;
    if (const std::uint32_t status = CompareFdeDiskInfoHash(request.params, request.report, true); status != 0)
        return status;

    // 3: a machine that already uses full-disk encryption gets a further disk or partition.
    if (call.checks.Calls().checkUninstallConditions() == kFdeInUseAnswer) {
        LogPrintf(u"Performing FDE for additional disks/partitions\n");
        // Leaves before the user, test start and postponement steps, none of which apply to a
        // further disk here.
        return EncryptAdditionalDisks(context, call, request);
    }
    LogPrintf(u"Starting FDE for the first time\n");

    // 4: one pre-boot user, with a digest the records can hold.
    const Json::Value& users = FdeGet(request.params, "Users");
    // Later steps index the first user without looking again, so anything but one object in the
    // array has to end here.
    if (!users.isArray() || users.size() != 1 || !users[0u].isObject())
        return kFdeNotPossibleHere;
    // Declared outside the block because the confirmation and single sign-on dialogs below check
    // the typed password against it.
    SecureBuffer digest;
    {
        const Json::Value& hash = FdeGet(users[0u], {"Password", "Hash64"});
        if (!hash.isString() || hash.asString().empty()) {
            LogPrintf(u"User Password Hash64 is empty\n");
            return kFdeBadDigestOrDisk;
        }
        if (const std::uint32_t status = DecodeFdeDigest(hash, digest, u"User"); status != 0)
            return status;
    }
    if (const std::uint32_t status = checkCredentials(request.params); status != 0)
        return status;

    // 5: a test start waiting for its reboot.
    request.flags = FdeUint(FdeGet(request.params, "Flags"));
    request.disk = FdeUint(FdeGet(request.params, {"Disk", "DiskNumber"}));
    const bool safeStart = FdeUint(FdeGet(request.params, {"Options", "SafeStart"})) != 0;
    std::uint32_t safeValue = 0;
    if (safeStart) {
        if (const std::uint32_t status = readSafeStart(context, safeValue); status != 0)
            return status;
        // A waiting test start answers at once, before the scheme, login type and client settings
        // are looked at. The status makes the registered handler attach the restart question.
        if (safeValue == 1) {
            call.item.handled = 0;
            return kFdeSafeStartReboot;
        }
    }

    // 6-7: what to encrypt and how.
    request.mask = FdePartitionMask(request.params);
    // Needs the disk and mask already set, since the scheme is looked up in the report for exactly
    // those partitions.
    if (const std::uint32_t status = FdeSchemeFromReport(request.report, request.disk, request.mask, request.scheme);
        status != 0)
        return status;
    const std::uint32_t mode = FdeUint(FdeGet(request.params, "StartFDEMode"));
    const std::uint32_t rebootCount = FdeUint(FdeGet(request.params, "RebootCount"));

    // 8: automatic login only where the loader can hold it and loader.dat allows it.
    Json::Value& user = request.params["Users"][0u];
    const std::uint32_t userType = FdeUint(FdeGet(user, "UserType"));
    if (userType == kAutoLoginUser) {
        // Automatic login is refused outright on a machine without UEFI, before loader.dat is
        // consulted.
        if (!call.checks.App().uefi)
            return kFdeNotPossibleHere;
        if (const std::uint32_t check = context.calls.autoLoginAuthorization(); check != 0) {
            LogPrintf(u"FDE AutoLogin is not available, but server requested it : %u\n", check);
            return kFdeAutoLoginUnavailable;
        }
    }

    // 9: the client's own settings may forbid starts.
    if (const std::uint32_t status = context.calls.fullDiskAllowed(); status != 0)
        return status;

    // 10: the test start's outcome.
    if (safeStart) {
        // Read afresh, as steps have passed since the first look. A value of 0 prepares the test,
        // 2 lets the start go on, 3 reports a failed test, and 1 can only be a change since step
        // 5, answered as waiting without the restart question.
        if (const std::uint32_t status = readSafeStart(context, safeValue); status != 0)
            return status;
        switch (safeValue) {
        case 0:
            return initializeSafeStart(context, call);
        case 1:
            call.item.handled = 0;
            return kFdeSafeStartWaiting;
        case 2:
            break;
        case 3:
            return kFdeSafeStartTestFailed;
        default:
            return kFdeSafeStartUnknown;
        }
    }

    // 11-16: the deliveries the user may postpone, and the dialogs.
    request.sso = userType == kSsoUser;
    const std::int32_t counter = FdeStageCounter(call);
    // With a RebootCount of 3, a counter of 1 leaves 2 and a counter of 3 leaves 0. The mark -1
    // gives 4, as the unsigned subtraction wraps, so it does not fall into the forced branch
    // below.
    const auto rebootsLeft = static_cast<std::uint8_t>(rebootCount - static_cast<std::uint32_t>(counter));
    bool askSso = false;
    // Nobody is asked on this path. Single sign-on needs the user to name an account, so such a
    // user is turned into a normal one with the server's credentials.
    if (rebootsLeft == 0 || mode == 4) {
        if (request.sso) {
            LogPrintf(u"Administrator specified user should be SSO.  Forcing start so reset user to a normal user.\n");
            LogPrintf(u"Using user credentials specified by the enterprise server.\n");
            LogPrintf(u"SSO can be configured at a later date.\n");
            // Changed in the parameters as well as in the flag, so that the commit does not see
            // two different user types.
            user["UserType"] = 0;
            request.sso = false;
        }
    } else if (counter == -1 || static_cast<std::int64_t>(counter) >= static_cast<std::int64_t>(rebootCount)) {
        // Reached with the mark -1, left when an earlier delivery got this far, or with a counter
        // above the limit; an equal one already gave 0 left. An ordinary user goes on to the
        // commit without a dialog, while single sign-on still needs its account. The 64-bit
        // comparison keeps a negative counter from becoming a huge unsigned number.
        FdeSetStage(call, 4);
        askSso = request.sso;
    } else {
        // A mode that asks nothing and starts nothing would count deliveries forever.
        if (!request.sso && (mode == 0 || mode > 4)) {
            LogPrintf(u"StartFDEMode %u is not a start mode\n", mode);
            return kFdeBadParameters;
        }
        // Counted before any dialog, so postponing, or a machine switched off at the question,
        // uses up a delivery. With a RebootCount of 2 the first delivery finds 0 and stores 1, the
        // second stores 2, and the third has none left and is forced. A delivery that meets
        // another user has been counted too.
        FdeSetStage(call, 1);
        if ((request.flags & kFlagTargeted) != 0) {
            const std::uint32_t target = FdeUint(FdeGet(user, "UserTarget"));
            LogPrintf(u"StartFDE targeted to user: %08X\n", target);
            const std::uint32_t current = call.checks.Calls().currentSerial ? call.checks.Calls().currentSerial() : 0;
            // A serial of 0 stands for no active user and is refused even when the target is 0,
            // which is also what a missing UserTarget would have to match.
            if (current != target || current == 0) {
                if (current != 0)
                    LogPrintf(u"StartFDE targeted but user %08X was active\n", current);
                else
                    LogPrintf(u"StartFDE targeted but no user active\n");
                // Keeps the update open, so the command is not closed because the wrong user was
                // present.
                call.item.handled = 0;
                return kFdeOtherUserTargeted;
            }
        }
        if (request.sso) {
            // The ordinary path skips this test; only single sign-on depends on the computer being
            // in a domain.
            if (!context.calls.domainMember()) {
                LogPrintf(u"Request to add SSO user to non-domain computer\n");
                return kFdeNotDomainMember;
            }
            LogPrintf(u"Adding SSO User\n");
            askSso = true;
        } else if (const std::uint32_t status =
                       askOrdinaryUser(context, request, digest, mode, rebootsLeft, rebootCount, counter);
                   status != 0) {
            return status;
        }
    }
    if (askSso) {
        LogPrintf(u"Configure SSO User\n");
        std::uint32_t keyboard = request.keyboard;
        // Anything but OK counts as postponed here, whereas the ordinary dialogs look for the
        // postpone answer itself.
        if (context.ui.SetUpSsoUser(text16(FdeGet(user, "Username")), digest.span(), request.account, keyboard) !=
            kFdeDialogOk)
            return kFdePostponed;
        request.keyboard = keyboard;
    }

    // 17: commit; a failed commit starts over from the first stage on a later delivery.
    FdeSetStage(call, 4);
    // The dialogs changed only the request's own field, so the final layout is copied into the
    // parameters before the commit.
    request.params["Keyboard"] = request.keyboard;
    // The counter stands at -1 while this runs, so if it is cut short, the next delivery finds the
    // mark and does not begin a new round of postponements.
    const std::uint32_t status = CommitStartFde(context, call, request);
    // Removed whether the commit succeeded or failed; the counter then reads 0 again.
    FdeRemoveStage(call);
    return status;
}

} // namespace zxp::enterprise
