/*
 * Establishes who this workstation is to the server: an id, a name and, in the remote desktop
 * modes, a key. Normal mode asks the service for the id and the system for the name. The remote
 * desktop modes keep id and key in the user's registry hive, so they stay the same across
 * sessions; what cannot be read back is generated and stored, and the name is derived from the id.
 * Stored values have two formats, sealed by the platform's data protection or tagged and
 * transformed by the crypto core, and the caller's flag must be the same for writing and reading.
 */
#include "enterprise/client/core/Identity.h"

#include "clients/service/ZxpComm.h"
#include "enterprise/client/helpers/CryptCoreSession.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "platform/protect/Protect.h"
#include "platform/sys/Random.h"
#include "platform/text/Text.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

namespace zxp::enterprise {

namespace {

using platform::RegistryKey;

// Authenticated with every protected value, so a blob sealed for another purpose of this user does
// not open here.
constexpr std::string_view kProtectEntropy = "ZxpFEApi-Protect-Entropy";
// The text takes part in sealing, so changing it would make the values already stored unreadable.
static_assert(kProtectEntropy.size() == 24);

// The view leaves out the literal's terminating NUL; 24 bytes are used.
std::span<const std::uint8_t> entropyBytes()
{
    return {reinterpret_cast<const std::uint8_t*>(kProtectEntropy.data()), kProtectEntropy.size()};
}

std::u16string description(std::u16string_view name)
{
    return u"Zentrox+ RegVal " + std::u16string(name);
}

// Runs the crypto-core device's in-place transform over `data` with a context of its own.
bool transformAlternative(std::span<std::uint8_t> data)
{
    if (!CryptCoreSessionOpen())
        return false;
    std::uint64_t handle = 0;
    if (CryptCoreOp1Request(&handle) != 0)
        return false;
    // The second request is made whether or not the transform worked, so the handle is not left
    // behind. After a failure the data may be partly changed, which is why both callers wipe it.
    const bool ok = CryptCoreOp4Request(handle, data) == 0;
    CryptCoreOp2Request(handle);
    return ok;
}

std::optional<std::u16string> systemHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name) != 0)
        return std::nullopt;
    // gethostname need not terminate a name it had to cut, so the last byte is forced to zero.
    name[HOST_NAME_MAX] = '\0';
    std::u16string text = platform::toUtf16Lossy(name);
    if (text.empty() || text.size() > 255)
        return std::nullopt;
    return text;
}

} // namespace

IdentityCalls ServiceIdentityCalls()
{
    IdentityCalls calls;
    calls.workstationKeyAvailable = [] { return ZXPCOMM_FDE_HasWorkstationKey(); };
    calls.newWorkstationId = [](std::array<std::uint8_t, 16>& id) {
        std::uint32_t earlier = 0;
        return ZXPCOMM_FDE_GetNewWorkstationID(id.data(), &earlier);
    };
    calls.hostName = systemHostName;
    return calls;
}

// The first three fields are little-endian and the last eight bytes keep their order: 78 56 34 12
// at the start becomes data1 0x12345678. GuidBytes is the exact inverse, and both must change
// together.
WorkstationGuid GuidFromBytes(std::span<const std::uint8_t, 16> b)
{
    WorkstationGuid guid;
    guid.data1 = static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
    guid.data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
    guid.data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
    std::copy_n(b.begin() + 8, 8, guid.data4);
    return guid;
}

std::array<std::uint8_t, 16> GuidBytes(const WorkstationGuid& guid)
{
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 4; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(guid.data1 >> (8 * i));
    b[4] = static_cast<std::uint8_t>(guid.data2);
    b[5] = static_cast<std::uint8_t>(guid.data2 >> 8);
    b[6] = static_cast<std::uint8_t>(guid.data3);
    b[7] = static_cast<std::uint8_t>(guid.data3 >> 8);
    std::copy_n(guid.data4, 8, b.begin() + 8);
    return b;
}

std::u16string RemoteSessionWorkstationName(const WorkstationGuid& guid)
{
    char text[16] = {};
    // Uses the last six of the sixteen id bytes. Three characters, twelve hex digits and the NUL
    // fill the 16-byte buffer exactly, so a longer prefix would cut the name.
    std::snprintf(text, sizeof text, "TS_%02X%02X%02X%02X%02X%02X", guid.data4[2], guid.data4[3], guid.data4[4],
                  guid.data4[5], guid.data4[6], guid.data4[7]);
    return platform::toUtf16Lossy(text);
}

bool GetWorkstationValuesNormal(WorkstationIdentity& out, const IdentityCalls& calls)
{
    LogPrintf(u"GetWorkstationValues : Normal Mode\n");
    bool failed = false;
    // The key stays empty in this mode: the service is asked whether it has one, and the key
    // itself is not fetched.
    out.key.clear();
    if (const std::uint32_t st = calls.workstationKeyAvailable ? calls.workstationKeyAvailable() : 0xC00B0001;
        st != 0) {
        LogPrintf(u"Failed to Get Wortstation Key (%x)\n", st);
        failed = true;
    }
    // A failed key or id query is remembered but does not stop the work, so the caller may get a
    // name along with false. The id in `out` then keeps its earlier value.
    std::array<std::uint8_t, 16> id{};
    if (const std::uint32_t st = calls.newWorkstationId ? calls.newWorkstationId(id) : 0xC00B0001; st != 0) {
        LogPrintf(u"Failed to Get Wortstation Id (%x)\n", st);
        failed = true;
    } else {
        out.id = GuidFromBytes(id);
    }
    std::optional<std::u16string> name = calls.hostName ? calls.hostName() : std::nullopt;
    if (!name) {
        LogPrintf(u"Failed to Get Computer Name\n");
        return false;
    }
    out.name = std::move(*name);
    return !failed;
}

// Writes one value in the chosen format. The protected form is whatever protectData returns; the
// alternative form is a four-byte tag followed by the transformed data, so a 16-byte id is stored
// as 20 bytes. The tag stays outside the transform so that OpenProtectedValue can recognise it
// first.
bool SetProtectedRegValue(bool protectedFormat, const RegistryKey& key, std::u16string_view name,
                          std::span<const std::uint8_t> data)
{
    const std::u16string valueName(name);
    std::vector<std::uint8_t> stored;
    if (protectedFormat) {
        if (platform::protectData(data, platform::ProtectScope::User, stored, entropyBytes(), description(name)) !=
            win::ERROR_SUCCESS) {
            LogPrintf(u"Failed to Set Protected Reg Value %s : CPD Failed\n", valueName.c_str());
            return false;
        }
    } else {
        stored.assign(4 + data.size(), 0);
        stored[0] = 0x1E;
        stored[1] = 0xEB;
        stored[2] = 0xFE;
        stored[3] = 0x15;
        std::copy(data.begin(), data.end(), stored.begin() + 4);
        // Never stored untransformed: the value would then sit in the user's hive in clear.
        if (!transformAlternative(std::span(stored).subspan(4))) {
            secureWipe(stored.data(), stored.size());
            LogPrintf(u"Failed to Set Reg Value %s : 0x%X : %x\n", valueName.c_str(), 0xC0030002u, 0u);
            return false;
        }
    }
    const win::LSTATUS st = key.writeBinary(name, stored);
    // Wiped before the status is looked at, so a failed write clears the copy as well.
    secureWipe(stored.data(), stored.size());
    if (st != win::ERROR_SUCCESS) {
        LogPrintf(u"Failed to Set Reg Value %s : 0x%X : %x\n", valueName.c_str(), static_cast<unsigned>(st),
                  protectedFormat ? 1u : 0u);
        return false;
    }
    return true;
}

bool GetProtectedRegValue(bool protectedFormat, const RegistryKey& key, std::u16string_view name,
                          std::span<std::uint8_t> buffer)
{
    const std::u16string valueName(name);
    win::DWORD type = 0;
    std::vector<std::uint8_t> stored;
    win::LSTATUS st = key.readValue(name, type, stored);
    // A wrong type or an empty value is turned into an error status, so both share the failure
    // path below with a failed read.
    if (st == win::ERROR_SUCCESS && type != win::REG_BINARY)
        st = 13;
    else if (st == win::ERROR_SUCCESS && stored.empty())
        st = 232;
    if (st != win::ERROR_SUCCESS) {
        LogPrintf(u"Failed to Query Protected Reg Value %s : 0x%X\n", valueName.c_str(), static_cast<unsigned>(st));
        return false;
    }
    // The size of `buffer` states how long the value must be; OpenProtectedValue accepts no other
    // length.
    const bool ok = OpenProtectedValue(protectedFormat, name, stored, buffer);
    secureWipe(stored.data(), stored.size());
    return ok;
}

bool OpenProtectedValue(bool protectedFormat, std::u16string_view name, std::span<const std::uint8_t> stored,
                        std::span<std::uint8_t> buffer)
{
    const std::u16string valueName(name);
    // The size test comes first and keeps the four index reads inside the value.
    const bool tagged =
        stored.size() >= 4 && stored[0] == 0x1E && stored[1] == 0xEB && stored[2] == 0xFE && stored[3] == 0x15;
    if (protectedFormat) {
        if (tagged)
            LogPrintf(u"Signature indicates data blob is alternative format when it shouldnt be!\n");
        SecureBuffer plain;
        if (platform::unprotectData(stored, plain, entropyBytes()) != win::ERROR_SUCCESS)
            LogPrintf(u"Failed to Query Protected Reg Value %s : CUPD Failed\n", valueName.c_str());
        // A value of another size is refused before the copy, so `buffer` is neither overrun nor
        // partly filled.
        if (plain.size() != buffer.size()) {
            LogPrintf(u"Failed to Query Protected Reg Value %s : Size Mismatch\n", valueName.c_str());
            return false;
        }
        std::copy_n(plain.data(), plain.size(), buffer.begin());
        return true;
    }
    if (!tagged) {
        LogPrintf(u"Signature should indicate data blob is alternative format but doesnt!\n");
        return false;
    }
    LogPrintf(u"Signature indicate data blob in alternative format!\n");
    // The user can write this value: any size but the expected one counts as missing.
    if (stored.size() - 4 != buffer.size()) {
        LogPrintf(u"Failed to Query Protected Reg Value %s : Size Mismatch\n", valueName.c_str());
        return false;
    }
    std::copy(stored.begin() + 4, stored.end(), buffer.begin());
    // The same transform that SetProtectedRegValue applied is run again here, so reading back
    // depends on it undoing itself. It works in place on the caller's buffer, which is wiped on
    // failure so that no half-processed bytes are taken for the value.
    if (transformAlternative(buffer))
        return true;
    secureWipe(buffer.data(), buffer.size());
    return false;
}

bool GetWorkstationValuesRDS(WorkstationIdentity& out, bool protectedFormat, const IdentityCalls& calls)
{
    LogPrintf(u"GetWorkstationValues - Remote Desktop Services Mode : Type %x\n", out.profileType);
    // The host name is only logged in this mode; failing to get it changes nothing in the result.
    if (std::optional<std::u16string> host = calls.hostName ? calls.hostName() : std::nullopt)
        LogPrintf(u"Host Computer Name: %s\n", host->c_str());
    else
        LogPrintf(u"Host Computer Name: Failed to get computer name\n");

    RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kCentralCtrlKey) != win::ERROR_SUCCESS) {
        LogPrintf(u"Failed to open Deployment Reg Key\n");
        return false;
    }
    bool result = true;
    SecureBuffer wsKey(kWorkstationKeyBytes);
    std::array<std::uint8_t, 16> id{};
    // Both values are read before either is replaced. False covers missing, wrongly sized and
    // unreadable values alike, so a value that cannot be opened is overwritten below with a new
    // one.
    const bool haveKey = GetProtectedRegValue(protectedFormat, key, u"RoamingWSKey", {wsKey.data(), wsKey.size()});
    const bool haveId = GetProtectedRegValue(protectedFormat, key, u"RoamingWSId", id);
    if (haveKey) {
        out.key = std::move(wsKey);
    } else if (!platform::fillRandom({wsKey.data(), wsKey.size()})) {
        // No weaker source stands in for the system's.
        LogPrintf(u"Failed to set new RoamingWSKey\n");
        // A key failure does not return at once: the id is still loaded or created, so a new id is
        // already stored for the next attempt.
        result = false;
    } else if (SetProtectedRegValue(protectedFormat, key, u"RoamingWSKey", {wsKey.data(), wsKey.size()})) {
        // A new key is handed out only once it is stored; otherwise the next session would
        // generate a different one and the identity would not last.
        out.key = std::move(wsKey);
        LogPrintf(u"Set new RoamingWSKey\n");
    } else {
        LogPrintf(u"Failed to set new RoamingWSKey\n");
        result = false;
    }
    if (haveId) {
        out.id = GuidFromBytes(id);
    } else {
        // A version-4 GUID with the variant byte the server has always seen.
        if (!platform::fillRandom(id)) {
            LogPrintf(u"Failed to set new RoamingWSId\n");
            return false;
        }
        // Byte 7 is the high byte of data3, whose top four bits hold the version: 0xAB becomes
        // 0x4B. Byte 8 keeps its low five bits and lands in 0x40 to 0x5F, so 0xC3 becomes 0x43.
        // Both are set before storing, so the stored id and the returned one agree.
        id[7] = static_cast<std::uint8_t>((id[7] & 0x0F) | 0x40);
        id[8] = static_cast<std::uint8_t>((id[8] & 0x1F) | 0x40);
        if (!SetProtectedRegValue(protectedFormat, key, u"RoamingWSId", id)) {
            LogPrintf(u"Failed to set new RoamingWSId\n");
            return false;
        }
        out.id = GuidFromBytes(id);
        LogPrintf(u"Set new RoamingWSId\n");
    }
    // Without a usable key the name is left as it was, although the id may already be new.
    if (result)
        out.name = RemoteSessionWorkstationName(out.id);
    return result;
}

bool EstablishIdentity(WorkstationIdentity& out, IdentityMode mode, std::uint32_t profileType,
                       const IdentityCalls& calls)
{
    // Set before the switch because the remote desktop path logs it.
    out.profileType = profileType;
    bool ok = false;
    switch (mode) {
    case IdentityMode::Normal:
        ok = GetWorkstationValuesNormal(out, calls);
        break;
    case IdentityMode::RemoteDesktopProtected:
        ok = GetWorkstationValuesRDS(out, true, calls);
        break;
    case IdentityMode::RemoteDesktopAlternative:
        ok = GetWorkstationValuesRDS(out, false, calls);
        break;
    }
    // The text is formatted even after a failure and then shows whatever id `out` holds, so
    // callers must go by the return value.
    out.idText = FormatWorkstationGuid(out.id, false);
    return ok;
}

} // namespace zxp::enterprise
