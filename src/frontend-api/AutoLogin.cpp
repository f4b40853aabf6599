// The auto-login record: the password digest that unlocks the key-file token, kept protected in the
// user's settings and replayed when the session starts.
#include "frontend-api/AutoLogin.h"

#include "base/ByteOrder.h"
#include "frontend-api/CryptCoreClient.h"
#include "frontend-api/ErrorText.h"
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/PasswordCheck.h"
#include "frontend-api/Registry.h"
#include "frontend-api/Settings.h"
#include "frontend-api/Strings.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/protect/Protect.h"
#include "platform/sys/Random.h"

#include <array>
#include <cerrno>
#include <vector>

namespace zxp::feapi {

namespace {

using platform::RegistryKey;

constexpr std::u16string_view kBlob = u"wlcblob";
constexpr std::u16string_view kOptions = u"wlcblb_opt";
constexpr std::u16string_view kMode = u"wlcblb_mode";
constexpr std::u16string_view kDescription = u"Zentrox+ Login Credentials";

// Reads the stored blob, undoes its protection and hands the serial and credential to the token
// login. The form is chosen by the storage setting at this moment, not by anything in the blob, so
// a record written under the other setting cannot be read back. *serialOut is written only after a
// successful login.
std::uint32_t replay(std::uint32_t* serialOut)
{
    const bool device = ZxpFEApi_UseAlternateStorageMechanism() != FALSE;
    startupLog(false, u"Internal_ZxpFEApi_AutoLoginDirect() Entered.\n");
    if (device)
        startupLog(false, u"Internal_ZxpFEApi_AutoLoginDirect() is Mandatory profile\n");
    std::uint32_t result = code::Ok;
    SecureBuffer record;
    // The steps run in a lambda called on the spot, so that each early return still reaches the
    // clearing of the record and the closing log line after it.
    [&] {
        RegistryKey key;
        std::vector<std::uint8_t> raw;
        win::DWORD type = 0;
        if (key.open(win::HKEY_CURRENT_USER, reg::kSoftware, reg::kRead) != win::ERROR_SUCCESS ||
            key.readValue(kBlob, type, raw) != win::ERROR_SUCCESS || raw.empty()) {
            result = code::NotFound;
            return;
        }
        // From here on only the SecureBuffer holds the blob. In device form it is transformed in
        // place, so the same buffer then holds the plain record.
        SecureBuffer blob(raw.data(), raw.size());
        secureWipe(raw.data(), raw.size());
        startupLog(false, u"Internal_ZxpFEApi_AutoLoginDirect() got blob.\n");
        if (device) {
            SecureBuffer wsKey;
            if (const std::uint32_t st = readWorkstationKey(wsKey); st != code::Ok) {
                result = st;
                return;
            }
            // The key is cleared before the result is looked at, so the failure path drops it too.
            const bool ok = transformWithKey(blob.span(), wsKey.data());
            wsKey.clear();
            if (!ok) {
                result = code::GeneralFailure;
                return;
            }
            // The offsets read further down need the full 56 bytes, so a stored value of another
            // length ends here.
            if (blob.size() != kAutoLoginRecordSize) {
                result = code::GeneralFailure;
                return;
            }
            record = std::move(blob);
        } else {
            win::LSTATUS last = win::ERROR_SUCCESS;
            // Up to three tries; a plain text of the wrong size counts as a failed one. `last`
            // keeps the latest failure, so a 40-byte result on the third try ends as
            // ERROR_INVALID_DATA.
            for (int attempt = 0; attempt < 3; ++attempt) {
                SecureBuffer plain;
                last = platform::unprotectData(blob.span(), plain);
                if (last == win::ERROR_SUCCESS && plain.size() == kAutoLoginRecordSize) {
                    record = std::move(plain);
                    break;
                }
                if (last == win::ERROR_SUCCESS)
                    last = win::ERROR_INVALID_DATA; // a record of another size is no record
                // The number logged is the tries left: 2 after the first failure, 0 after the
                // third.
                startupLogf(false,
                            u"Internal_ZxpFEApi_AutoLoginDirect() CryptUnprotectData() attempt %d failed. %08X.\n",
                            2 - attempt, static_cast<std::uint32_t>(last));
            }
            if (record.empty()) {
                result = fromWindowsError(last);
                return;
            }
            startupLog(false, u"Internal_ZxpFEApi_AutoLoginDirect() CryptUnprotectData() done.\n");
        }
        startupLog(false, u"Internal_ZxpFEApi_AutoLoginDirect() got blob.\n");
        // Offsets must match ZxpFEApi_AutoLogin_UpdateEx: serial at 12, credential at 16 to 35,
        // random bytes from 36 to 55, which are not used here.
        const std::uint32_t serial = loadLe32(record.data() + 12);
        result = tokenCalls().login(serial, record.data() + 16);
        if (result != 0) {
            startupLogf(false, u"Internal_ZxpFEApi_AutoLoginDirect() Zxp_Login() failed. 0x%08X.\n", result);
            return;
        }
        startupLog(false, u"Internal_ZxpFEApi_AutoLoginDirect() logged in successfully.\n");
        if (serialOut != nullptr)
            *serialOut = serial;
        // Makes the file managers drop the answers they kept from before the login; it runs only
        // when the login succeeded.
        ZxpFEApi_ForceWindowsExplorerRefresh();
    }();
    record.clear();
    startupLogf(false, u"Internal_ZxpFEApi_AutoLoginDirect() returning 0x%08X\n", result);
    return result;
}

} // namespace

// A missing mode value compares unequal to 1, so a workstation that never stored a mode is not in
// this mode.
bool inWindowsPasswordMode()
{
    return isEnterpriseClient() && reg::readDword(win::HKEY_CURRENT_USER, reg::kSoftware, kMode) == 1u;
}

// Unlike ZxpFEApi_AutoLogin, this asks neither the enabled bit nor the Windows-password mode; a
// caller that needs those rules applies them first.
std::uint32_t replayAutoLogin(std::uint32_t* serial)
{
    return replay(serial);
}

bool windowsPasswordModeAllows(bool showMessage)
{
    // The account is asked for its password only when both conditions hold; an unmanaged client or
    // any mode but 1 passes at once.
    if (!isEnterpriseClient() || reg::readDword(win::HKEY_CURRENT_USER, reg::kSoftware, kMode) != 1u)
        return true;
    if (accountHasPassword())
        return true;
    if (showMessage)
        showStringError(nullptr, str::NoWindowsPassword, code::Refused);
    return false;
}

} // namespace zxp::feapi

using namespace zxp::feapi;
namespace win = zxp::win;

extern "C" {

// Bit 8 decides the answer and bit 0x10 the default tick. A managed client takes both from machine
// policy, and a missing policy counts as 0, so the answer is FALSE. Otherwise bit 8 is fixed and
// the user's own setting gives the tick: a stored word of 1 makes 0x18, so TRUE and ticked. On
// FALSE, *tickedByDefault is left untouched.
BOOL ZxpFEApi_AutoLogin_EnabledViaMachinePolicy(BOOL* tickedByDefault)
{
    std::uint32_t options = 0;
    if (isEnterpriseClient()) {
        options = reg::readDword(win::HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfigOptions").value_or(0);
    } else {
        options = 8;
        if (reg::readDword(win::HKEY_CURRENT_USER, reg::kSoftware, kOptions).value_or(0) & 1)
            options |= 0x10;
    }
    if (!(options & 8))
        return FALSE;
    if (tickedByDefault != nullptr)
        *tickedByDefault = (options & 0x10) != 0 ? TRUE : FALSE;
    return TRUE;
}

// `present` tells a missing value from a stored 0, since both return FALSE. *options is not
// written when the value is missing, so the caller sets it beforehand.
BOOL ZxpFEApi_AutoLogin_IsEnabled(std::uint32_t* options, BOOL* present)
{
    const auto value = reg::readDword(win::HKEY_CURRENT_USER, reg::kSoftware, kOptions);
    if (value && options != nullptr)
        *options = *value;
    if (present != nullptr)
        *present = value ? TRUE : FALSE;
    return value && (*value & 1) ? TRUE : FALSE;
}

// Switches only bit 0 of the options word and stores no credential; that takes
// ZxpFEApi_AutoLogin_Update or UpdateEx.
BOOL ZxpFEApi_AutoLogin_Enable(BOOL enable)
{
    zxp::platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, reg::kSoftware, reg::kWrite) != win::ERROR_SUCCESS)
        return FALSE;
    const auto current = key.readDword(kOptions);
    std::uint32_t word = 0;
    if (enable) {
        // The other bits are kept: 6 becomes 7 here, and disabling turns 7 back into 6.
        word = current.value_or(0) | 1;
    } else {
        // With no options word there is nothing to disable: the answer is FALSE and nothing is
        // written or deleted.
        if (!current)
            return FALSE;
        word = *current & ~1u;
    }
    if (key.writeDword(kOptions, word) != win::ERROR_SUCCESS)
        return FALSE;
    // The record is dropped only after the cleared word was written, so a failed write leaves it
    // in place. The mode value stays.
    if (!(word & 1))
        (void)key.deleteValue(kBlob);
    return TRUE;
}

// Mode 0 replaces any stored mode, so an update through this call also ends Windows-password mode.
std::uint32_t ZxpFEApi_AutoLogin_Update(std::uint32_t serial, const std::uint8_t* credential)
{
    return ZxpFEApi_AutoLogin_UpdateEx(serial, credential, 0);
}

// Builds the plain record, protects it and stores it; `credential` must point to at least 20
// bytes. The enabled bit is not touched, so ZxpFEApi_AutoLogin replays the record only once
// ZxpFEApi_AutoLogin_Enable has set it.
std::uint32_t ZxpFEApi_AutoLogin_UpdateEx(std::uint32_t serial, const std::uint8_t* credential, std::uint32_t mode)
{
    if (credential == nullptr)
        return code::NotFound;
    zxp::platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, reg::kSoftware, reg::kWrite) != win::ERROR_SUCCESS)
        return code::GeneralFailure;
    // Asked once, so that the random bytes and the protection come from the same mechanism.
    const bool device = ZxpFEApi_UseAlternateStorageMechanism() != FALSE;

    zxp::SecureBuffer record(kAutoLoginRecordSize);
    // replay does not read this size word back; it goes by the length of the buffer.
    zxp::storeLe32(record.data(), static_cast<std::uint32_t>(kAutoLoginRecordSize));
    zxp::storeLe32(record.data() + 12, serial);
    if (device) {
        // Random bytes are drawn before the registry is written, so a failure here leaves the
        // earlier record and its mode as they were.
        if (const std::uint32_t st = deviceRandom20(record.data() + 36); st != code::Ok)
            return st;
    } else {
        if (!zxp::platform::fillRandom({record.data() + 36, 20}))
            return fromWindowsError(win::ERROR_NOT_SUPPORTED);
    }
    std::copy(credential, credential + 20, record.data() + 16);

    std::uint32_t result = code::Ok;
    if (device) {
        zxp::SecureBuffer wsKey;
        if (const std::uint32_t st = readWorkstationKey(wsKey); st != code::Ok) {
            // The transform works in place: after it succeeds, `record` holds the protected form,
            // and that is what is written.
            result = st;
        } else if (!transformWithKey(record.span(), wsKey.data())) {
            result = code::GeneralFailure;
        } else if (const win::LSTATUS written = key.writeBinary(kBlob, record.span()); written != win::ERROR_SUCCESS) {
            result = fromWindowsError(written);
        }
    } else {
        std::vector<std::uint8_t> blob;
        // Protected for the current user, into a separate buffer; `record` stays plain until it is
        // cleared below.
        if (const win::LSTATUS st =
                zxp::platform::protectData(record.span(), zxp::platform::ProtectScope::User, blob, {}, kDescription);
            st != win::ERROR_SUCCESS) {
            result = fromWindowsError(st);
        } else if (const win::LSTATUS wst = key.writeBinary(kBlob, blob); wst != win::ERROR_SUCCESS) {
            result = fromWindowsError(wst);
        }
    }
    record.clear();
    // The mode belongs to the record: it changes only when the record was stored.
    if (result == code::Ok) {
        if (const win::LSTATUS st = key.writeDword(kMode, mode); st != win::ERROR_SUCCESS)
            result = fromWindowsError(st);
    }
    return result;
}

// Values that are already missing do not count as failures, so a second call also returns 0 as
// long as the key opens. A key that cannot be opened gives the Windows status itself, not a code
// of this library.
std::uint32_t ZxpFEApi_AutoLogin_Remove(void)
{
    zxp::platform::RegistryKey key;
    if (const win::LSTATUS st = key.open(win::HKEY_CURRENT_USER, reg::kSoftware, win::KEY_ALL_ACCESS);
        st != win::ERROR_SUCCESS)
        return static_cast<std::uint32_t>(st);
    (void)key.deleteValue(kBlob);
    (void)key.deleteValue(kOptions);
    (void)key.deleteValue(kMode);
    return 0;
}

// Checks the enabled bit, then the Windows-password mode, and only then touches the record.
// NotFound covers a missing key and a cleared bit as well as a missing record.
std::uint32_t ZxpFEApi_AutoLogin(std::uint32_t* serial)
{
    startupLog(false, u"ZxpFEApi_AutoLogin() Entered");
    zxp::platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, reg::kSoftware, reg::kRead) != win::ERROR_SUCCESS)
        return code::NotFound;
    if (!(key.readDword(kOptions).value_or(0) & 1))
        return code::NotFound;
    key.close();
    // No message box here: a refusal is only logged and returned.
    if (!windowsPasswordModeAllows(false)) {
        startupLog(false, u"ZxpFEApi_AutoLogin() AutoLogin blocked. Tried to Use Windows Password mode with no "
                          u"Windows password set.\n");
        return code::Refused;
    }
    const std::uint32_t result = replay(serial);
    startupLogf(false, u"ZxpFEApi_AutoLogin() returning 0x%08X\n", result);
    return result;
}

} // extern "C"
