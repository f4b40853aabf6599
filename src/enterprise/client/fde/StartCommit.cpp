// The two endings of a start command: the managed first start, and a further disk or partitions
// on a machine that already uses full-disk encryption.
#include "enterprise/client/fde/StartRequest.h"

#include "base/ByteOrder.h"
#include "clients/service/FdeRecords.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "platform/text/Text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zxp::enterprise {

namespace {

// Returned by CommitStartFde itself when the parameters carry keyboard 0; failures while the map
// file is being made come back with their own codes.
constexpr std::uint32_t kKeyboardFailed = 0xC0310001;
// EncryptAdditionalDisks lets this verdict pass; CommitStartFde ends on it as on any other nonzero
// verdict.
constexpr std::uint32_t kAlreadyInstrumented = 0xC0010018;
constexpr std::uint32_t kUsKlid = 1033;
// Set on top of an errno value so that the result can't be 0, which would read as success: errno
// 28 becomes 0x2000001C, and an empty folder with no error code still gives 0x20000000.
constexpr std::uint32_t kWindowsError = 0x20000000;

// An all-ones mask selects mode 3 and any other mask mode 5, so 0x00000006 gives 5. Both endings
// take the mode from here, which keeps their checks alike.
std::uint32_t preCheckMode(std::uint32_t mask)
{
    return mask == 0xFFFFFFFFu ? 3u : 5u;
}

// A missing member arrives as null and becomes an empty string, as do numbers and objects. Testing
// the type first matters because asString converts numbers and throws on objects and arrays.
std::string text8(const Json::Value& value)
{
    return value.isString() ? value.asString() : std::string();
}

// A name already checked to fit; copied without its terminator into the zeroed field.
void copyName(char (&field)[service::kFdeRecordNameBytes], const Json::Value& value)
{
    const std::string name = text8(value);
    // The minimum bounds the copy by the field. A name exactly as long as the field fills it and
    // leaves no zero byte after it, so a reader must stop at the field's size.
    std::memcpy(field, name.data(), std::min(name.size(), sizeof field));
}

// 0 with the digest copied at its length into the zeroed 32-byte field; an empty recovery text
// leaves the field zero.
std::uint32_t copyDigest(std::uint8_t (&field)[service::kFdeRecordDigestBytes], const Json::Value& value,
                         const char16_t* what, bool emptyAllowed)
{
    // Because text8 turns every non-string into an empty one, a missing, null or numeric recovery
    // hash counts as "no recovery" here and isn't an error.
    if (emptyAllowed && text8(value).empty())
        return 0;
    SecureBuffer digest;
    if (DecodeFdeDigest(value, digest, what) != 0)
        return kFdeBadDigestOrDisk;
    // This relies on the decoder giving no more than the field holds. A 20-byte digest leaves the
    // last 12 of the 32 bytes at zero.
    std::memcpy(field, digest.data(), digest.size());
    return 0;
}

// Expects a zeroed record, since short names and digests write only part of their fields. Only the
// first entry of Users is used. A digest that doesn't decode ends the filling midway, so the
// caller must wipe the record on failure too.
std::uint32_t fillManagedStart(const FdeStartRequest& request, service::ManagedStartRecord& record)
{
    const Json::Value& params = request.params;
    const Json::Value& user = FdeFirst(FdeGet(params, "Users"));
    record.startFlags = FdeCheckFlags(request.flags) | service::managedstart::kAlwaysSet;
    if ((request.flags & 0x10) != 0) {
        LogPrintf(u"*** ZXPCOMM_FDE_CommenceManagedStart set to ignore disk errors\n");
        record.startFlags |= service::managedstart::kIgnoreDiskErrors;
    }
    // Bit 0 of the command's flags travels twice: as the compatibility override in startFlags and
    // unchanged in the options. With flags 0x11 the record gets that override, the ignore-errors
    // flag and kOptionsBase with bit 0 set.
    record.options = service::managedstart::kOptionsBase | (request.flags & 1);
    record.scheme = request.scheme;
    record.disk = request.disk;
    record.mask = request.mask;
    const std::uint32_t adminRetries = FdeUint(FdeGet(params, {"Administrator", "Password", "Retries"}));
    // A count of 0 is stored as 255. The user's own retries further down get no such replacement
    // and go in as they were read.
    record.adminRetries = adminRetries != 0 ? adminRetries : 255;

    service::FdeUserRecord& u = record.user;
    copyName(u.adminName, FdeGet(params, {"Administrator", "Username"}));
    if (copyDigest(u.adminDigest, FdeGet(params, {"Administrator", "Password", "Hash64"}), u"Admin", false) != 0)
        return kFdeBadDigestOrDisk;
    copyName(u.userName, FdeGet(user, "Username"));
    if (copyDigest(u.userDigest, FdeGet(user, {"Password", "Hash64"}), u"User", false) != 0)
        return kFdeBadDigestOrDisk;
    u.userType = FdeUint(FdeGet(user, "UserType"));
    u.reserved = 0;
    u.userRights = FdeUint(FdeGet(user, "UserRights"));
    u.userRetries = FdeUint(FdeGet(user, {"Password", "Retries"}));
    u.userUses = 255;
    if (copyDigest(u.recoveryDigest, FdeGet(user, {"Recovery", "Hash64"}), u"User Recovery", true) != 0)
        return kFdeBadDigestOrDisk;
    // The recovery retries take the uses as the server gave them: the server sends no separate
    // value, and the pre-boot manager has always been given this.
    const std::uint32_t recoveryUses = FdeUint(FdeGet(user, {"Recovery", "RecoveryUses"}));
    u.recoveryRetries = recoveryUses;
    // Only the uses get the 255 replacement: a server value of 0 gives 0 retries and 255 uses,
    // while 3 gives 3 for both.
    u.recoveryUses = recoveryUses != 0 ? recoveryUses : 255;
    u.passphraseStrength = FdeUint(FdeGet(user, "PasswordStrength"));
    u.passphraseConfig = FdeUint(FdeGet(user, "PasswordConfig"));
    return 0;
}

// The pre-boot keyboard maps in a file only this process can have made (mkstemp, 0600), removed
// whatever happens.
class KeyboardFile
{
public:
    ~KeyboardFile()
    {
        // The path stays empty until mkstemp has succeeded, so a failed or unused object removes
        // nothing.
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    // Reserves the file, then has the keyboard library write the maps to it by path. Any nonzero
    // status means the file must not be installed; the destructor still removes whatever was
    // created.
    std::uint32_t make(FdeContext& context, std::uint32_t klid)
    {
        std::error_code ec;
        std::filesystem::path folder = context.calls.tempFolder;
        // The overload with an error code reports failure through ec instead of throwing, and ec
        // is tested together with an empty result just below.
        if (folder.empty())
            folder = std::filesystem::temp_directory_path(ec);
        if (ec || folder.empty()) {
            LogPrintf(u"Keyboards NOT installed : Failed to get TEMP path : %u\n", static_cast<unsigned>(ec.value()));
            return kWindowsError | static_cast<std::uint32_t>(ec.value());
        }
        std::string name = (folder / "ZXPXXXXXX").string();
        // mkstemp replaces the six X characters inside the string's own buffer, so the final path
        // exists only after this call.
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            // Saved first, because the logging call may change errno.
            const int error = errno;
            LogPrintf(u"Keyboards NOT installed : Failed to get temp file : %u\n", static_cast<unsigned>(error));
            return kWindowsError | static_cast<std::uint32_t>(error);
        }
        ::close(fd);
        // Stored before the maps are made, so that a failure in either of them still leads to the
        // file's removal.
        m_path = name;
        if (const std::uint32_t status = context.calls.makeKeyboardFile(m_path, klid, 1); status != 0) {
            LogPrintf(u"Keyboards NOT installed : Unable to make keyboard file : %08X\n", status);
            return status;
        }
        LogPrintf(u"Added %08X keymap\n", klid);
        // The US map is added behind the requested one unless it is the requested one. Layout
        // 0x407 leads to two calls, (0x407, 1) and (1033, 0); layout 1033 leads to the first call
        // only.
        if (klid != kUsKlid) {
            if (const std::uint32_t status = context.calls.makeKeyboardFile(m_path, kUsKlid, 0); status != 0) {
                LogPrintf(u"Failed to add US keymap : %08X\n", status);
                return status;
            }
            LogPrintf(u"Added US keymap\n");
        }
        return 0;
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

void setCommandMessageId(FdeContext& context, const std::string& messageId)
{
    if (context.calls.setCommandMessageId)
        (void)context.calls.setCommandMessageId(messageId);
}

} // namespace

// Translates bits 0x01 and 0x40 of the command into the service's flags and drops all others; 0x41
// gives both overrides. Bit 0x10 is left to the callers, which add the ignore-errors flag only for
// the start or conversion, not for the pre-check.
std::uint32_t FdeCheckFlags(std::uint32_t flags)
{
    std::uint32_t checks = 0;
    if ((flags & 0x01) != 0) {
        LogPrintf(u"** COMPATIBILITY CHECKS OVERRIDDEN **\n");
        checks |= service::managedstart::kCompatibilityOverride;
    }
    if ((flags & 0x40) != 0) {
        LogPrintf(u"** BUS CHECK OVERRIDDEN **\n");
        checks |= service::managedstart::kBusOverride;
    }
    return checks;
}

// Runs in a fixed order: everything that can refuse comes before commenceManagedStart, and
// everything after it only logs its failures. A nonzero result therefore means that the service
// did not accept the start.
std::uint32_t CommitStartFde(FdeContext& context, CommandCall& call, FdeStartRequest& request)
{
    // 1: the disk's own checks.
    std::uint32_t verdict = 0;
    const std::uint32_t checked = context.calls.preCheck(FdeCheckFlags(request.flags), request.disk, request.mask,
                                                         preCheckMode(request.mask), verdict);
    // Two separate answers: the status tells whether the check could run, the verdict what it
    // found. Either one ends the start when nonzero.
    if (checked != 0)
        return checked;
    if (verdict != 0)
        return verdict;

    // 2: the record; wiped when it goes, it carries every digest of the start.
    service::ManagedStartRecord record{};
    // Declared after the record and so destroyed before it, which makes the wipe run on each
    // return path while the record still exists.
    struct Wipe
    {
        service::ManagedStartRecord& r;
        ~Wipe() { secureWipe(&r, sizeof r); }
    } wipe{record};
    if (const std::uint32_t status = fillManagedStart(request, record); status != 0)
        return status;

    // 3: the keyboard maps, made before the service is asked.
    const std::uint32_t klid = FdeUint(FdeGet(request.params, "Keyboard"));
    if (klid == 0) {
        LogPrintf(u"Keyboards NOT installed : Keyboard value of 0\n");
        return kKeyboardFailed;
    }
    LogPrintf(u"Requesting keyboard map %08X\n", klid);
    // Lives until the function returns, because installKeyboardMap needs the file after the
    // service has accepted the start.
    KeyboardFile keyboards;
    if (const std::uint32_t status = keyboards.make(context, klid); status != 0) {
        LogPrintf(u"Aborting StartFDE due to Keyboard failure\n");
        return status;
    }

    // 4: the service's set-up; it accepts this only for the command it decrypted itself.
    LogPrintf(u"Committing to StartFDE\n");
    setCommandMessageId(context, call.item.messageId);
    const std::uint32_t started =
        context.calls.commenceManagedStart(std::span(reinterpret_cast<const std::uint8_t*>(&record), sizeof record));
    // Cleared before the result is looked at, so the id doesn't stay set after a refused start.
    setCommandMessageId(context, {});
    if (started != 0) {
        LogPrintf(u"ZXPCOMM_FDE_CommenceManagedStart returned %x\n", started);
        return started;
    }

    // 5: accepted; nothing below changes the answer.
    (void)call.checks.RefreshFDEUserList();
    if (const std::uint32_t status = context.calls.installKeyboardMap(keyboards.path()); status != 0) {
        LogPrintf(u"Keyboards NOT installed : Failed to install map : %08X\n", status);
        LogPrintf(u"Map File was : %S\n", keyboards.path().string().c_str());
    } else {
        LogPrintf(u"Stamped Keyboard maps (Def : %04X)\n", klid);
    }
    if (request.sso) {
        const Json::Value& user = FdeFirst(FdeGet(request.params, "Users"));
        // The credential is the first 20 bytes of the record's digest field, so this has to run
        // before the record is wiped on return.
        const std::uint32_t status = SetFDEUserSSOParams(
            platform::toUtf16Lossy(text8(FdeGet(user, "Username"))), request.account.user, request.account.domain,
            request.account.password, std::span<const std::uint8_t, 20>(record.user.userDigest, 20),
            context.calls.setUserAuthParams);
        if (status != 0)
            LogPrintf(u"Error from ZXPCOMM_FDE_SetUserAuthParams : %08X\n", status);
    }
    StartEncryptionProgressIndicator(context, call);
    UpdateBootLoaderLanguage(context, call);
    return 0;
}

// Takes the scheme from the service if it knows the disk, otherwise from the report, and runs the
// pre-check only in the second case. The disk, mask and flags are written into the request from
// the parameters, replacing what it held.
std::uint32_t EncryptAdditionalDisks(FdeContext& context, CommandCall& call, FdeStartRequest& request)
{
    // 1: the administrator who authorises it.
    const Json::Value& adminName = FdeGet(request.params, {"Administrator", "Username"});
    // A missing name is allowed and reaches the service as an empty string; a name that is present
    // must be a string that IsFdeName accepts.
    if (!adminName.isNull() && (!adminName.isString() || !IsFdeName(adminName.asString()))) {
        LogPrintf(u"Administrator name is not up to 20 printable ASCII characters\n");
        return kFdeBadDigestOrDisk;
    }
    SecureBuffer decoded;
    if (DecodeFdeDigest(FdeGet(request.params, {"Administrator", "Password", "Hash64"}), decoded, u"Admin") != 0)
        return kFdeBadDigestOrDisk;
    // encryptDirect takes exactly 32 bytes, but a decoded digest can be shorter, so it is copied
    // to the front of a full-size buffer.
    SecureBuffer digest(32);
    std::memcpy(digest.data(), decoded.data(), decoded.size());

    // 2-3: which disk, and whether the service knows it already.
    request.flags = FdeUint(FdeGet(request.params, "Flags"));
    request.disk = FdeUint(FdeGet(request.params, {"Disk", "DiskNumber"}));
    request.mask = FdePartitionMask(request.params);
    std::uint32_t scheme = 0;
    bool preCheckDue = false;
    const std::uint32_t known = context.calls.driveScheme(request.disk, scheme);
    if (known == kFdeNotInUse) {
        if (const std::uint32_t status = FdeSchemeFromReport(request.report, request.disk, request.mask, scheme);
            status != 0)
            return status;
        preCheckDue = true;
    } else if (known != 0) {
        LogPrintf(u"Error getting current disk scheme for disk %u, error %X\n", request.disk, known);
        return known;
    }

    // 4-5: the disk's checks, with the same overrides as the conversion.
    std::uint32_t flags = FdeCheckFlags(request.flags);
    if (preCheckDue) {
        std::uint32_t verdict = 0;
        const std::uint32_t checked =
            context.calls.preCheck(flags, request.disk, request.mask, preCheckMode(request.mask), verdict);
        if (checked != 0)
            return checked;
        if (verdict == kAlreadyInstrumented) {
            LogPrintf(u"PreCheck returned ALREADYINSTRUMENTED, ignoring as this is expected.\n");
        } else if (verdict != 0) {
            return verdict;
        }
    }
    if ((request.flags & 0x10) != 0) {
        LogPrintf(u"*** ZXPCOMM_FDE_Encrypt_Direct set to ignore disk errors\n");
        flags |= service::managedstart::kIgnoreDiskErrors;
    }

    // 6: the conversion.
    FdeSetStage(call, 4);
    // The stage set just above is removed after this call whether it succeeds or not. The last
    // argument always has 0x40 set and adds bit 0 of the command: flags 0x11 give 0x41.
    const std::uint32_t status = context.calls.encryptDirect(
        flags, request.disk, request.mask, scheme, platform::toUtf16Lossy(text8(adminName)),
        std::span<const std::uint8_t, 32>(digest.data(), 32), 255, 0x40 | (request.flags & 1));
    if (status == 0)
        StartEncryptionProgressIndicator(context, call);
    FdeRemoveStage(call);
    return status;
}

} // namespace zxp::enterprise
