// The operating system, the host's names and the session's keyboard layouts.
#include "enterprise/sysinfo/Sections.h"
#include "enterprise/sysinfo/SysFiles.h"

#include "platform/text/Text.h"

#include <cctype>
#include <cstdio>

namespace zxp::sysinfo {

namespace {

// Fills the operating-system node of the report from the callbacks in SystemSources and one small
// file below src.root. addOsInformation writes the version numbers, names, address and domain
// membership; addKeyboardLayouts adds its own child to the same node. The two parsers turn the
// kernel's release and machine strings into numbers and have a fixed answer for input they can't
// read. The system's pretty name and the host names are stored only when they are valid UTF-8.
constexpr std::size_t kOsReleaseBound = 64 * 1024;
constexpr std::size_t kNetBiosChars = 15;
constexpr std::uint32_t kKlidMask = 0xFFFFF;

} // namespace

// Names are matched exactly, case included. 0 is the answer for 32-bit x86, so an unknown machine
// has to get 0xFFFF instead.
std::uint32_t architectureNumber(std::string_view machine)
{
    if (machine == "x86_64")
        return 9;
    if (machine == "aarch64" || machine == "arm64")
        return 12;
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
        return 0;
    return 0xFFFF;
}

void kernelNumbers(std::string_view release, std::uint32_t out[3])
{
    // Zeroed first because each early return keeps what was parsed so far: "5.15-rc2" gives 5, 15,
    // 0.
    out[0] = out[1] = out[2] = 0;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        std::uint64_t n = 0;
        const std::size_t start = at;
        // The loop stops as soon as n passes 32 bits, so the 64-bit n can't overflow however many
        // digits follow. "4294967296" stops there and leaves its number 0.
        while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at])) && n <= 0xFFFFFFFFu)
            n = n * 10 + static_cast<unsigned>(release[at++] - '0');
        if (at == start || n > 0xFFFFFFFFu)
            return;
        out[i] = static_cast<std::uint32_t>(n);
        if (at >= release.size() || release[at] != '.')
            return;
        ++at;
    }
}

std::optional<std::string> utf8Of(std::u16string_view text)
{
    return platform::toUtf8(text);
}

void addOsInformation(const SystemSources& src, Json::Value& os)
{
    os["OsType"] = 0;
    Json::Value& version = os["OsVersion"];
    if (const auto text = readSmallFile(src.root / "etc/os-release", kOsReleaseBound, true)) {
        const auto name = osReleaseValue(*text, "PRETTY_NAME");
        if (name && !name->empty() && isValidUtf8(*name))
            version["osname"] = *name;
    }
    const KernelName kernel = src.kernel();
    std::uint32_t numbers[3];
    kernelNumbers(kernel.release, numbers);
    version["maj"] = numbers[0];
    version["min"] = numbers[1];
    version["build"] = numbers[2];
    // Service packs, suites, product types and platform ids do not exist here.
    version["SrvPackLevel"] = 0u;
    version["SuiteMask"] = 0u;
    version["ProductType"] = 0u;
    version["PlatformID"] = 0u;
    version["Architecture"] = architectureNumber(kernel.machine);

    const std::string host = src.hostName();
    if (const auto full = src.canonicalName(host); full && !full->empty() && isValidUtf8(*full))
        os["FullDnsName"] = *full;
    if (!host.empty() && isValidUtf8(host)) {
        // Without a dot, find gives npos and the whole host name is kept.
        // "build-server-0123.example" becomes "BUILD-SERVER-0123" and is then cut to
        // "BUILD-SERVER-01".
        std::string label = host.substr(0, host.find('.'));
        for (char& c : label)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (label.size() > kNetBiosChars)
            label.resize(kNetBiosChars);
        os["NetBIOSName"] = label;
    } else {
        // ERROR_INVALID_NAME: the host has no name a NetBIOS name could be made of.
        os["NetBIOSName"] = "Failed ComputerNameNetBIOS : 7b";
    }
    if (const auto ip = src.firstIpv4(host))
        os["IP"] = *ip;
    os["DomainMember"] = src.domainJoined();
}

void addKeyboardLayouts(const SystemSources& src, Json::Value& os)
{
    const auto layouts = src.sessionLayouts();
    Json::Value& keyboards = os["Keyboards"];
    keyboards["Count"] = static_cast<Json::Int>(layouts.size());
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const keyboard::LayoutInfo* info = keyboard::findLayout(layouts[i].layout, layouts[i].variant);
        // Only the low 20 bits are kept: 0xA0000409 becomes 0x409, written as "00000409". A layout
        // that isn't found still gets an entry, with 0 and "Unknown", so Count matches the
        // entries.
        const std::uint32_t klid = info != nullptr ? info->klid & kKlidMask : 0;
        char klidText[9];
        std::snprintf(klidText, sizeof klidText, "%08X", klid);
        // The keys are the strings "0", "1" and so on, because Keyboards is an object that also
        // holds Count.
        Json::Value& entry = keyboards[std::to_string(i)];
        entry["KLID"] = klid;
        entry["KLID_s"] = klidText;
        entry["LocalName"] = info != nullptr && !info->displayName.empty() ? std::string(info->displayName) : "Unknown";
    }
}

} // namespace zxp::sysinfo
