#include "platform/host/DomainJoin.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

namespace zxp::platform::host {

namespace {

std::string trimmedLower(std::string text)
{
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// True when some "key = value" line of the INI-style file sets the key to one of the values.
bool setsAnyOf(const std::filesystem::path& file, const std::string& key, std::initializer_list<const char*> values)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trimmedLower(line);
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos || trimmedLower(text.substr(0, eq)) != key)
            continue;
        const std::string value = trimmedLower(text.substr(eq + 1));
        for (const char* v : values)
            if (value == v)
                return true;
    }
    return false;
}

} // namespace

bool isDomainJoined(const std::filesystem::path& root)
{
    return setsAnyOf(root / "etc/sssd/sssd.conf", "id_provider", {"ad", "ipa"}) ||
           setsAnyOf(root / "etc/samba/smb.conf", "security", {"ads"});
}

} // namespace zxp::platform::host
