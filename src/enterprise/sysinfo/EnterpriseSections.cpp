// The enterprise state kept in the registry, the logged-in key-file and the pre-boot users.
#include "enterprise/sysinfo/Sections.h"
#include "enterprise/sysinfo/SysFiles.h"
#include "enterprise/sysinfo/SysinfoCodes.h"

#include "base/ByteOrder.h"
#include "file-api/Base64.h"
#include "platform/registry/RegistryKey.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zxp::sysinfo {

namespace {

// Gathers registry values, answers about the logged-in token and the service's packed user list
// into JSON. The small readers check the size, and for text also the type and ending, before a
// value is used, so a malformed one is left out just like a missing one. The user list is read as
// fixed-size entries at fixed offsets, and only after isFdeActive has said yes. Nothing is kept
// between calls, and of the functions that fill JSON only addFdeUsers returns a code.
constexpr char16_t kCentralCtrlKey[] = u"Software\\Zentrox\\Client\\CentralCtrl";
constexpr char16_t kClientKey[] = u"Software\\Zentrox\\Client";
// Written as State when the key cannot be opened; otherwise State is a boolean, so a reader must
// expect both kinds.
constexpr std::uint32_t kNoCentralCtrl = 0xFFFFFFFFu;
constexpr std::uint32_t kDefaultUserLimit = 32;
constexpr std::size_t kTokenNameBytes = 260;

// Pre-boot user list as the service hands it over.
constexpr std::size_t kEntriesAt = 12;
// Entry s starts at 12 + 58 * s, so entry 1 is at 70, which is not a multiple of four. The fields
// are therefore read through loadLe32 and not through a struct. The offsets below count from the
// start of the entry.
constexpr std::size_t kEntryBytes = 58;
constexpr std::size_t kInUseAt = 0;
constexpr std::size_t kNameAt = 4;
constexpr std::size_t kNameBytes = 20;
constexpr std::size_t kFlagsAt = 24;
constexpr std::size_t kAuthTypeAt = 28;
constexpr std::size_t kUserTypeAt = 32;
constexpr std::size_t kAssocSlotAt = 52;
constexpr std::uint32_t kVersion2Entry = 0x80;

// A numeric value of at most four bytes, whatever its type; nullopt when missing or longer.
std::optional<std::uint32_t> smallNumber(const platform::RegistryKey& key, std::u16string_view name)
{
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(name, type, data) != win::ERROR_SUCCESS || data.size() > 4)
        return std::nullopt;
    // Bytes are joined lowest first and missing ones count as zero: 90 1F gives 0x1F90, which is
    // 8080. An empty value gives 0, not nullopt.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < data.size(); ++i)
        value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    return value;
}

// A text value: REG_SZ or REG_EXPAND_SZ, whole UTF-16 units ending in a NUL, valid UTF-16.
std::optional<std::string> terminatedText(const platform::RegistryKey& key, std::u16string_view name)
{
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    // The size tests come before the last two bytes are looked at, so an empty value is turned
    // down without reading outside the vector.
    if (key.readValue(name, type, data) != win::ERROR_SUCCESS || (type != win::REG_SZ && type != win::REG_EXPAND_SZ) ||
        data.size() < 2 || data.size() % 2 != 0 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0)
        return std::nullopt;
    // The final NUL is not counted: 8 bytes hold 4 units and give a text of 3.
    std::u16string text(data.size() / 2 - 1, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    // Cuts the text at an embedded NUL. Without one, find returns npos and the minimum keeps the
    // full size.
    text.resize(std::min(text.size(), text.find(u'\0')));
    return utf8Of(text);
}

} // namespace

void addEsInformation(Json::Value& zxp)
{
    Json::Value& es = zxp["ESInformation"];
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey) != win::ERROR_SUCCESS) {
        es["State"] = kNoCentralCtrl;
        return;
    }
    // Each value is read on its own: a missing one is left out rather than showing its neighbour's.
    es["State"] = smallNumber(key, u"DeploymentActive").value_or(0) != 0;
    if (const auto v = smallNumber(key, u"Port"))
        es["CloudProxyPort"] = *v;
    if (const auto v = smallNumber(key, u"Secure"))
        es["CloudProxyHTTPS"] = *v != 0;
    // Pairs the report's member names with the registry's, which differ in places. A new numeric
    // setting needs only a row here.
    const struct
    {
        const char* member;
        const char16_t* value;
    } numbers[] = {
        {"Flags", u"Flags"},
        {"ExpireAction", u"DeploymentExpiry_Action"},
        {"CheckPeriodMins", u"DeploymentPeriod_Mins"},
        {"StoreLocType", u"TokenstoreLocationType"},
    };
    for (const auto& n : numbers)
        if (const auto v = smallNumber(key, n.value))
            es[n.member] = *v;
    const struct
    {
        const char* member;
        const char16_t* value;
    } texts[] = {
        {"CompanyUID", u"DeploymentCompanyUID"},
        {"AuthMsg", u"DeploymentCustomAuthenticationMsg"},
        {"TimeoutMsg", u"DeploymentCustomCommsTimeoutMsg"},
        {"TimeoutWarnMsg", u"DeploymentCustomCommsTimeoutWarningMsg"},
        {"PostponenMsg", u"DeploymentCustomKeyFilePostponeMsg"},
        {"CloudProxyServer", u"Server"},
    };
    for (const auto& t : texts)
        if (const auto v = terminatedText(key, t.value))
            es[t.member] = *v;
    win::DWORD type = 0;
    std::vector<std::uint8_t> certificate;
    // The type must be REG_BINARY. Base64 then makes the raw bytes fit for a JSON string.
    if (key.readValue(u"Certificate", type, certificate) == win::ERROR_SUCCESS && type == win::REG_BINARY) {
        SecureBuffer text;
        std::size_t length = 0;
        if (maf::Base64EncodeAlloc(certificate, text, length) == maf::kBase64Ok)
            es["PublicKey"] = std::string(reinterpret_cast<const char*>(text.data()), length);
    }
}

// If the first query fails, token is left untouched. If it works but nobody is logged in, only
// LastKfPassChange is written.
void addActiveToken(const SystemSources& src, Json::Value& token)
{
    std::uint32_t serial = 0;
    int loggedIn = 0;
    if (src.getLoggedInToken(&serial, &loggedIn) != 0)
        return;
    if (loggedIn != 0) {
        char name[kTokenNameBytes] = {};
        if (src.getTokenName(serial, name, kTokenNameBytes) == 0) {
            // The array starts zeroed and the scan stops at 259 bytes, so the length is bounded
            // even if the call leaves no NUL.
            const std::string text(name, ::strnlen(name, kTokenNameBytes - 1));
            if (isValidUtf8(text))
                token["TokenName"] = text;
        }
        token["TokenSerial"] = serial;
        std::uint32_t hasCode = 0, code = 0;
        if (src.getTokenGroupCode(serial, &hasCode, &code) == 0 && hasCode != 0)
            token["GroupCode"] = code;
        std::uint32_t w1 = 0, w2 = 0;
        // The first word is widened before the shift and forms the upper half: words 1 and 2 give
        // 4294967298.
        if (src.getPolicyWords(serial, &w1, &w2) == 0)
            token["Policy"] = static_cast<Json::UInt64>(w1) << 32 | w2;
    }
    std::uint64_t lastChange = 0;
    platform::RegistryKey client;
    if (client.open(win::HKEY_CURRENT_USER, kClientKey) == win::ERROR_SUCCESS)
        lastChange = client.readQword(u"KeyFile").value_or(0);
    // Comes from the current user's registry and not from the token; 0 means that the key or the
    // value could not be read.
    token["LastKfPassChange"] = static_cast<Json::UInt64>(lastChange);
}

// A failed query counts as not active.
bool isFdeActive(const SystemSources& src)
{
    std::uint32_t count = 0;
    return src.protectedPartitions(count) == 0 && count != 0;
}

// Any failed step up to the list itself returns kFdeNotActive with userData still untouched,
// because the first member is written only once the list is in hand.
std::uint32_t addFdeUsers(const SystemSources& src, Json::Value& userData)
{
    if (!isFdeActive(src))
        return kFdeNotActive;
    std::uint32_t maxUsers = kDefaultUserLimit;
    src.getUserLimit(&maxUsers);
    std::uint32_t limit = 0;
    if (src.getUserLimit(&limit) != 0)
        return kFdeNotActive;
    // A limit of 32 gives 32 * 58 + 13 = 1869 bytes. size goes in as the room available and is
    // read back as the length of the answer.
    std::vector<std::uint8_t> list(static_cast<std::size_t>(limit) * kEntryBytes + 13, 0);
    std::uint32_t size = static_cast<std::uint32_t>(list.size());
    if (src.getUserList(list.data(), &size) != 0)
        return kFdeNotActive;
    // Only the slots that both the buffer and the service's answer hold are read.
    const std::size_t held = std::min<std::size_t>(size, list.size());
    userData["MaxUserCount"] = maxUsers;
    // The list's head counts its entries, one per slot, used or not: the users are the slots in use
    // (the enrolment tells a converted machine by its three users).
    std::uint32_t users = 0;
    for (std::uint32_t s = 0; s < limit; ++s) {
        const std::size_t at = kEntriesAt + static_cast<std::size_t>(s) * kEntryBytes;
        // Later slots lie further on, so the loop can stop at the first that does not fit. With
        // 128 bytes held, slots 0 and 1 fit exactly and slot 2 does not.
        if (at + kEntryBytes > held)
            break;
        const std::uint8_t* e = &list[at];
        if (loadLe32(e + kInUseAt) == 0)
            continue;
        ++users;
        // Indexed by slot and not by count: with slots 0 and 2 in use, Users[1] reads as null and
        // UserCount is 2.
        Json::Value& user = userData["Users"][s];
        user["AuthType"] = loadLe32(e + kAuthTypeAt);
        user["UserType"] = loadLe32(e + kUserTypeAt);
        const char* name = reinterpret_cast<const char*>(e + kNameAt);
        // A name that fills all 20 bytes has no NUL, so the scan must be bounded.
        const std::string text(name, ::strnlen(name, kNameBytes));
        if (isValidUtf8(text))
            user["Name"] = text;
        const std::uint32_t flags = loadLe32(e + kFlagsAt);
        user["Flags"] = flags;
        user["AssocSlot"] = static_cast<unsigned>(e[kAssocSlotAt]);
        user["Slot"] = s;
        user["Version"]["maj"] = (flags & kVersion2Entry) != 0 ? 2 : 1;
        user["Version"]["min"] = 0;
    }
    userData["UserCount"] = users;
    return kOk;
}

} // namespace zxp::sysinfo
