// What the report says about full-disk encryption, by item: the boot loader's version, the
// pre-boot users, the password change counters and the pre-boot keyboard layouts.
#include "enterprise/sysinfo/Sections.h"

#include "file-api/Base64.h"
#include "platform/SecureBuffer.h"
#include "platform/registry/RegistryKey.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zxp::sysinfo {

namespace {

constexpr std::uint32_t kItemLoader = 0x1;
constexpr std::uint32_t kItemSecurityBlock = 0x2;
constexpr std::uint32_t kItemUsers = 0x4;
constexpr std::uint32_t kItemPasswordChanges = 0x8;
constexpr char16_t kFdeKey[] = u"Software\\Zentrox\\Client\\FDE";
constexpr win::DWORD kValueNameChars = 260;
// The driver host holds far fewer layouts; the bound keeps a host that never says "no more" from
// holding the report.
constexpr std::uint32_t kMaxPreBootLayouts = 256;

void addLoaderVersion(const SystemSources& src, Json::Value& fde)
{
    std::error_code ec;
    char full[48];
    if (!std::filesystem::exists(src.root / "sys/firmware/efi", ec)) {
        std::uint8_t major = 0, minor = 0;
        if (src.biosLoaderVersion(major, minor) != 0)
            return;
        Json::Value& v = fde["bootloader"]["version"];
        v["maj"] = static_cast<int>(major);
        v["min"] = static_cast<int>(minor);
        std::snprintf(full, sizeof full, "%u.%02u", major, minor);
        v["full"] = full;
        return;
    }
    std::uint32_t word = 0;
    if (src.efiLoaderVersion(&word) != 0 || word == 0)
        return;
    const unsigned maj = (word >> 16) & 0xFF, min = word >> 24, fix = word & 0xFF, bld = (word >> 8) & 0xFF;
    Json::Value& v = fde["bootloader"]["version"];
    v["maj"] = static_cast<int>(maj);
    v["min"] = static_cast<int>(min);
    v["fix"] = static_cast<int>(fix);
    v["bld"] = static_cast<int>(bld);
    std::snprintf(full, sizeof full, "%u.%u.%u.%u", maj, min, fix, bld);
    v["full"] = full;
}

// Each value at its own size: DWORDs and QWORDs alike as unsigned numbers; anything longer than a
// QWORD is no counter and is left out.
void addPasswordChanges(Json::Value& fde)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kFdeKey) != win::ERROR_SUCCESS)
        return;
    for (win::DWORD index = 0;; ++index) {
        std::array<char16_t, kValueNameChars> name{};
        std::array<std::uint8_t, 8> data{};
        win::DWORD nameChars = kValueNameChars;
        win::DWORD dataBytes = static_cast<win::DWORD>(data.size());
        win::DWORD type = 0;
        const win::LSTATUS rc =
            win::RegEnumValueW(key.handle(), index, name.data(), &nameChars, nullptr, &type, data.data(), &dataBytes);
        if (rc == win::ERROR_NO_MORE_ITEMS)
            return;
        if (rc != win::ERROR_SUCCESS)
            continue;
        const auto text = utf8Of(std::u16string_view(name.data(), nameChars));
        if (!text)
            continue;
        std::uint64_t value = 0;
        for (win::DWORD i = 0; i < dataBytes; ++i)
            value |= static_cast<std::uint64_t>(data[i]) << (8 * i);
        fde["FDEPswdChanges"][*text] = static_cast<Json::UInt64>(value);
    }
}

void addPreBootKeyboards(const SystemSources& src, Json::Value& fde)
{
    for (std::uint32_t index = 0; index < kMaxPreBootLayouts; ++index) {
        std::uint32_t klid = 0, marker = 0;
        if (src.preBootKeyboard(index, klid, marker) != 0)
            return;
        char text[9];
        std::snprintf(text, sizeof text, "%08X", klid);
        Json::Value& entry = fde["Keyboards"][std::to_string(index)];
        entry["KLID"] = klid;
        // The member name the server has always read.
        entry["KILD_s"] = text;
        entry["Default"] = static_cast<Json::Int>(marker);
    }
}

std::optional<std::string> base64Of(std::span<const std::uint8_t> bytes)
{
    SecureBuffer encoded;
    std::size_t length = 0;
    if (maf::Base64EncodeAlloc(bytes, encoded, length) != maf::kBase64Ok)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(encoded.data()), length);
}

// The service seals the block under the workstation key; only the sealed bytes and the counter's
// random bytes come here.
void addSecurityBlock(const SystemSources& src, Json::Value& block)
{
    std::vector<std::uint8_t> sealed;
    std::array<std::uint8_t, 32> random{};
    if (src.sealedSecurityBlock(sealed, random) != 0)
        return;
    const auto blob = base64Of(sealed);
    const auto iv = base64Of(random);
    if (!blob || !iv)
        return;
    block["Blob"] = *blob;
    block["IV"] = *iv;
}

} // namespace

void addFdeInformation(const SystemSources& src, std::uint32_t itemMask, Json::Value& fde)
{
    if ((itemMask & kItemLoader) != 0)
        addLoaderVersion(src, fde);
    // Named before it is asked for, so the server sees a null block when the service cannot seal one.
    if ((itemMask & kItemSecurityBlock) != 0)
        addSecurityBlock(src, fde["SecurityBlock"]);
    if ((itemMask & kItemUsers) != 0)
        addFdeUsers(src, fde["UserData"]);
    if ((itemMask & kItemPasswordChanges) != 0)
        addPasswordChanges(fde);
    addPreBootKeyboards(src, fde);
}

} // namespace zxp::sysinfo
