#include "disk/sso/SsoDone.h"

#include <fstream>
#include <vector>

#include "platform/registry/RegistryKey.h"

namespace zxp::sso {

namespace {

constexpr char16_t kBootIdValue[] = u"BootId";
constexpr std::size_t kMaxUserBytes = 200;

bool flagSet(const platform::RegistryKey& key, std::u16string_view name)
{
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(name, type, data) != win::ERROR_SUCCESS || type != win::REG_DWORD || data.size() != 4)
        return false;
    return (data[0] | data[1] | data[2] | data[3]) != 0;
}

std::optional<std::u16string> readUser(const platform::RegistryKey& key)
{
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(u"NPUser", type, data) != win::ERROR_SUCCESS ||
        (type != win::REG_SZ && type != win::REG_EXPAND_SZ) || data.size() > kMaxUserBytes || data.size() % 2 != 0)
        return std::nullopt;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == u'\0')
            return text;
        text.push_back(c);
    }
    return std::nullopt; // not terminated
}

bool ofThisBoot(const platform::RegistryKey& key, std::u16string_view bootId)
{
    const auto stored = key.readString(kBootIdValue);
    return !bootId.empty() && stored && *stored == bootId;
}

// The key of this boot, made afresh when the one there belongs to another boot.
win::LSTATUS openForWrite(platform::RegistryKey& key, std::u16string_view bootId)
{
    win::LSTATUS st = key.create(win::HKEY_LOCAL_MACHINE, kSsoDoneKey);
    if (st != win::ERROR_SUCCESS || ofThisBoot(key, bootId))
        return st;
    for (const std::u16string& name : key.valueNames())
        if ((st = key.deleteValue(name)) != win::ERROR_SUCCESS)
            return st;
    return key.writeString(kBootIdValue, bootId);
}

} // namespace

std::u16string currentBootId(const std::filesystem::path& source)
{
    std::ifstream in(source);
    std::string line;
    if (!std::getline(in, line))
        return {};
    std::u16string id;
    for (const char c : line) {
        // The identifier is a UUID in text; anything else is not taken for one.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
            return {};
        id.push_back(static_cast<char16_t>(c));
    }
    return id;
}

SsoDone readSsoDone(std::u16string_view bootId)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kSsoDoneKey) != win::ERROR_SUCCESS || !ofThisBoot(key, bootId))
        return {};
    SsoDone done;
    done.logonHandled = flagSet(key, u"NPLogon");
    done.changeHandled = flagSet(key, u"NPChngP");
    done.user = readUser(key);
    return done;
}

std::uint32_t recordSsoLogon(std::u16string_view bootId, std::u16string_view user, std::u16string_view sid)
{
    platform::RegistryKey key;
    win::LSTATUS st = openForWrite(key, bootId);
    if (st == win::ERROR_SUCCESS)
        st = key.writeString(u"NPUser", user);
    if (st == win::ERROR_SUCCESS)
        st = key.writeString(u"NPUserSID", sid);
    if (st == win::ERROR_SUCCESS)
        st = key.writeDword(u"NPLogon", 1);
    return static_cast<std::uint32_t>(st);
}

std::uint32_t recordSsoPasswordChange(std::u16string_view bootId)
{
    platform::RegistryKey key;
    win::LSTATUS st = openForWrite(key, bootId);
    if (st == win::ERROR_SUCCESS)
        st = key.writeDword(u"NPChngP", 1);
    return static_cast<std::uint32_t>(st);
}

} // namespace zxp::sso
