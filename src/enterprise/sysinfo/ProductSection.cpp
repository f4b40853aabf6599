// What the report says about the installed product: version, install history, workstation id,
// the automatic full-disk start values and the installation policy.
#include "enterprise/sysinfo/Sections.h"

#include "base/ByteOrder.h"
#include "platform/registry/RegistryKey.h"

#include <array>
#include <cstdio>

namespace zxp::sysinfo {

namespace {

constexpr char16_t kInstallHistoryKey[] = u"SOFTWARE\\Zentrox+ Install History";
constexpr char16_t kClientKey[] = u"Software\\Zentrox\\Client";
constexpr char16_t kInstallKey[] = u"Software\\Zentrox\\Client\\Install";
constexpr win::DWORD kHistoryNameChars = 260; // with the terminator
constexpr win::DWORD kHistoryDataBytes = 256;
constexpr std::size_t kPolicyIdChars = 100; // with the terminator

// The value's text up to its first NUL, as UTF-8; nullopt when it is not valid UTF-16.
std::optional<std::string> registryText(const std::uint8_t* data, std::size_t bytes)
{
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0)
            break;
        text += c;
    }
    return utf8Of(text);
}

void addInstallHistory(Json::Value& zxp)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kInstallHistoryKey) != win::ERROR_SUCCESS)
        return;
    for (win::DWORD index = 0;; ++index) {
        std::array<char16_t, kHistoryNameChars> name{};
        std::array<std::uint8_t, kHistoryDataBytes> data{};
        win::DWORD nameChars = kHistoryNameChars;
        win::DWORD dataBytes = kHistoryDataBytes;
        win::DWORD type = 0;
        if (win::RegEnumValueW(key.handle(), index, name.data(), &nameChars, nullptr, &type, data.data(), &dataBytes) !=
            win::ERROR_SUCCESS)
            return;
        const auto version = utf8Of(std::u16string_view(name.data(), nameChars));
        const auto date = registryText(data.data(), dataBytes);
        // A name or date that is not text leaves its element out; the list goes on.
        if (!version || !date)
            continue;
        Json::Value& entry = zxp["PreviousVersions"][index];
        entry["version"] = *version;
        entry["date"] = *date;
    }
}

} // namespace

std::string guidText(const std::uint8_t* g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", loadLe32(g),
                  static_cast<unsigned>(loadLe16(g + 4)), static_cast<unsigned>(loadLe16(g + 6)), g[8], g[9], g[10],
                  g[11], g[12], g[13], g[14], g[15]);
    return text;
}

void addProductInformation(const SystemSources& src, std::uint32_t sections, Json::Value& zxp)
{
    std::uint32_t version = 0, bugFix = 0, build = 0;
    src.getVersion(&version, &bugFix, &build);
    zxp["Version"]["maj"] = version >> 16;
    zxp["Version"]["min"] = version & 0xFFFF;
    zxp["Version"]["bugfix"] = bugFix;
    zxp["Version"]["build"] = build;

    addInstallHistory(zxp);

    // A failed query has no id to report: the all-zero GUID would read as a real one.
    std::uint8_t guid[16] = {};
    std::uint32_t earlier = 0;
    if (src.getNewWorkstationId(guid, &earlier) == 0) {
        zxp["WorkstationID"] = guidText(guid);
        zxp["old_wid"] = earlier;
    }

    const bool active = isFdeActive(src);
    Json::Value& fde = zxp["FDE"];
    platform::RegistryKey client;
    if (client.open(win::HKEY_LOCAL_MACHINE, kClientKey) == win::ERROR_SUCCESS) {
        if (const auto v = client.readDword(u"AutoStart"))
            fde["AutoStart"] = *v;
        if (const auto v = client.readDword(u"AutoFDE"))
            fde["AutoFDE"] = *v;
    }
    fde["Active"] = active;
    if (active)
        addFdeInformation(src, 1, fde);
    (void)sections;

    platform::RegistryKey install;
    if (install.open(win::HKEY_LOCAL_MACHINE, kInstallKey) == win::ERROR_SUCCESS) {
        if (const auto id = install.readString(u"PolicyID"); id && id->size() < kPolicyIdChars)
            if (const auto text = utf8Of(*id))
                zxp["Install"]["PolicyID"] = *text;
        if (const auto v = install.readDword(u"PolicyIndex"))
            zxp["Install"]["PolicyIndex"] = *v;
    }
}

} // namespace zxp::sysinfo
