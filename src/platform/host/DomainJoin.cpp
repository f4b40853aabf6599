/*
 * Decides from two configuration files under a given root whether the machine belongs to a
 * directory domain, and under which name. One line reader passes section, key and value to a
 * callback for each file, and the callback keeps just what its own rule needs. SSSD is asked
 * first, and Samba's file is read only when SSSD yields no domain. Nothing is cached, so each
 * query reads the files again.
 */
#include "platform/host/DomainJoin.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/Text.h"

namespace zxp::platform::host {

namespace {

// Strips blanks, tabs and the carriage return that getline leaves on CRLF lines. Text of nothing
// else becomes an empty string.
std::string trim(std::string_view text)
{
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// Calls `entry(section, key, value)` for each "key = value" line of an INI-style file.
template <typename Entry> bool readIni(const std::filesystem::path& file, Entry entry)
{
    std::ifstream in(file);
    // A file that cannot be opened gives false without any entry. Both callers ignore the result,
    // so it counts as no configuration.
    if (!in)
        return false;
    std::string line, section;
    while (std::getline(in, line)) {
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        // The two tests together need at least two characters, so size() - 2 cannot wrap.
        // "[domain/corp.example]" has 21 characters and yields the 19 between the brackets.
        if (text.front() == '[' && text.back() == ']') {
            section = trim(std::string_view(text).substr(1, text.size() - 2));
            continue;
        }
        const auto eq = text.find('=');
        if (eq == std::string::npos)
            continue;
        // Only the first '=' splits, so a value may contain more of them. Keys are lower-cased
        // here; sections and values keep their case, and a callback folds them where case must not
        // matter.
        entry(section, toLowerAscii(trim(std::string_view(text).substr(0, eq))),
              trim(std::string_view(text).substr(eq + 1)));
    }
    return true;
}

// SSSD: the first domain section whose identity provider is AD or IPA; its ad_domain/ipa_domain when
// given, else the section's name.
std::optional<std::string> sssdDomain(const std::filesystem::path& root)
{
    struct Section
    {
        std::string name, provider, configured;
    };
    std::vector<Section> sections;
    readIni(root / "etc/sssd/sssd.conf",
            [&](const std::string& section, const std::string& key, const std::string& value) {
                constexpr std::string_view prefix = "domain/";
                if (!section.starts_with(prefix))
                    return;
                // A record starts at a section's first key, since the reader does not report
                // headers. Further keys under the same name go into the same record, so back() is
                // valid below.
                if (sections.empty() || sections.back().name != section.substr(prefix.size()))
                    sections.push_back({section.substr(prefix.size()), {}, {}});
                if (key == "id_provider")
                    sections.back().provider = toLowerAscii(value);
                else if (key == "ad_domain" || key == "ipa_domain")
                    sections.back().configured = value;
            });
    // Records stand in file order, so the first AD or IPA section wins.
    for (const Section& s : sections) {
        if (s.provider == "ad" || s.provider == "ipa")
            return s.configured.empty() ? s.name : s.configured;
    }
    return std::nullopt;
}

// winbind: Samba's global section with security = ads; its realm (may be empty).
std::optional<std::string> winbindRealm(const std::filesystem::path& root)
{
    std::string security, realm;
    readIni(root / "etc/samba/smb.conf",
            [&](const std::string& section, const std::string& key, const std::string& value) {
                if (toLowerAscii(section) != "global")
                    return;
                if (key == "security")
                    security = toLowerAscii(value);
                else if (key == "realm")
                    realm = value;
            });
    // An ADS setup without a realm returns an empty string, which still counts as joined; only
    // nullopt means not joined.
    if (security == "ads")
        return realm;
    return std::nullopt;
}

} // namespace

DomainMembership domainMembership(const std::filesystem::path& root)
{
    DomainMembership membership;
    if (const auto domain = sssdDomain(root)) {
        membership.joined = true;
        membership.domain = toUtf16Lossy(*domain);
    } else if (const auto realm = winbindRealm(root)) {
        membership.joined = true;
        membership.domain = toUtf16Lossy(*realm);
    }
    return membership;
}

bool isDomainJoined(const std::filesystem::path& root)
{
    return domainMembership(root).joined;
}

} // namespace zxp::platform::host
