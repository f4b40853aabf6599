// The hints the enterprise server weighs before it starts full-disk encryption: Surface and touch
// hardware, an authorised automatic logon, other products' drivers and loaders, RAID and dynamic
// disks, and the last Safe Start with its boot log.
#include "enterprise/sysinfo/BootLog.h"
#include "enterprise/sysinfo/Sections.h"
#include "enterprise/sysinfo/SysFiles.h"

#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

namespace zxp::sysinfo {

namespace fs = std::filesystem;

namespace {

constexpr char16_t kDriverParametersKey[] = u"System\\CurrentControlSet\\services\\zxpfde\\Parameters";
constexpr std::uint32_t kRaidBus = 8;
constexpr std::size_t kUdevRecordBound = 64 * 1024;

constexpr const char* kDriverNames[] = {"PGP",      "SafeBoot",  "DCPP",   "SecureDoc",
                                        "PointSec", "SafeGuard", "DCrypt", "TrueCrypt"};

bool nonEmptyRegularFile(const fs::path& file)
{
    struct stat st
    {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// udev's records of input devices mark touch screens and tablets (pens).
bool hasTouchInput(const fs::path& root)
{
    std::error_code ec;
    fs::directory_iterator it(root / "run/udev/data", ec);
    if (ec)
        return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Input devices: character major 13, or the input class's own records.
        if (name.rfind("c13:", 0) != 0 && name.rfind("+input:", 0) != 0)
            continue;
        const auto text = readSmallFile(it->path(), kUdevRecordBound);
        if (text && (text->find("\nE:ID_INPUT_TOUCHSCREEN=1\n") != std::string::npos ||
                     text->find("\nE:ID_INPUT_TABLET=1\n") != std::string::npos ||
                     text->rfind("E:ID_INPUT_TOUCHSCREEN=1\n", 0) == 0 || text->rfind("E:ID_INPUT_TABLET=1\n", 0) == 0))
            return true;
    }
    return false;
}

void addSafeStart(Json::Value& compatibility)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kDriverParametersKey) != win::ERROR_SUCCESS)
        return;
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(u"SafeStart", type, data) == win::ERROR_SUCCESS && !data.empty() && data.size() <= 4) {
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < data.size(); ++i)
            state |= static_cast<std::uint32_t>(data[i]) << (8 * i);
        if (state == 1)
            compatibility["SafeStart"]["Prepared"] = true;
        else if (state == 2 || state == 3)
            compatibility["SafeStart"]["Succeeded"] = state == 2;
    }
    std::vector<std::uint8_t> log;
    const win::LSTATUS read = key.readValue(u"SafeStartData", type, log);
    if (read == win::ERROR_FILE_NOT_FOUND || (read == win::ERROR_SUCCESS && log.empty()))
        return;
    if (read != win::ERROR_SUCCESS) {
        compatibility["SafeStart"]["DataError"] = true;
        return;
    }
    Json::Value decoded;
    if (decodeBootLog(log, decoded) && decoded.isMember("Data"))
        compatibility["SafeStart"]["Data"] = decoded["Data"];
}

} // namespace

bool isSurfaceDevice(const SystemSources& src)
{
    const auto folder = sysFolder(src.root, src.root / "sys/class/dmi/id");
    const auto model = folder ? readSysAttribute(*folder, "product_name") : std::nullopt;
    if (!model)
        return false;
    const std::string lower = platform::toLowerAscii(*model);
    return lower.find("surface with") != std::string::npos || lower.find("surface pro 2") != std::string::npos;
}

void addCompatibility(const SystemSources& src, const DiskModel& disks, Json::Value& root)
{
    Json::Value& c = root["Compatibility"];
    if (isSurfaceDevice(src))
        c["FDE"]["mssurface"] = true;
    std::error_code ec;
    if (fs::exists(src.root / "sys/firmware/efi", ec) && nonEmptyRegularFile(src.loaderDat))
        c["autologin_support"] = true;
    // FDE.WindowsUpgradeHint: there is no Windows release here to upgrade from.

    std::uint32_t drivers = 0, loaders = 0;
    const bool answered = src.generalCompatibility(&drivers, &loaders) == 0;
    if (answered) {
        c["drivers_flags"] = drivers;
        for (unsigned bit = 0; bit < 8; ++bit)
            if ((drivers & (1u << bit)) != 0)
                c["FDE"]["Drivers"][kDriverNames[bit]] = true;
        if (drivers == 0)
            c["FDE"]["Drivers"]["Issues"] = false;
        c["loaders_flags"] = loaders;
        if ((loaders & 0x01) != 0)
            c["FDE"]["Loaders"]["GRUB"] = true;
        if ((loaders & 0x02) != 0)
            c["FDE"]["Loaders"]["LILO"] = true;
    }
    c["FDE"]["Disk"]["RAID"] = false;
    for (const auto& [number, disk] : disks.disks) {
        if (disk.busType == kRaidBus)
            c["FDE"]["Disk"]["RAID"] = true;
        if (disk.dynamic)
            c["FDE"]["Disk"]["Dynamic"] = true;
    }
    // No volume here is BitLocker-protected, so the loader bits stay as the service gave them.
    if (answered && loaders == 0)
        c["FDE"]["Loaders"]["Issues"] = false;
    c["FDE"]["TouchHint"] = hasTouchInput(src.root);
    addSafeStart(c);
}

} // namespace zxp::sysinfo
