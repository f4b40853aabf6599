// Outside input feeding one report: the service's user list, /etc/os-release, a USB device's
// attribute files (the second also as the firmware's product name, the third also as its SMBIOS
// entry point) and the registry strings of the enterprise state and the install history. The parts
// are separated by "\n--\n". Whatever they hold, the report is made and is JSON in UTF-8.
#include "enterprise/sysinfo/Report.h"
#include "enterprise/sysinfo/SysFiles.h"
#include "enterprise/sysinfo/SysinfoCodes.h"
#include "enterprise/sysinfo/tests/FakeMachine.h"

#include "platform/registry/RegistryKey.h"

#include <json/reader.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace zxp;
using namespace zxp::sysinfo;

std::vector<std::string> parts(std::string_view data)
{
    std::vector<std::string> out;
    while (out.size() < 5) {
        const std::size_t at = data.find("\n--\n");
        out.emplace_back(data.substr(0, at));
        if (at == std::string_view::npos)
            break;
        data.remove_prefix(at + 4);
    }
    out.emplace_back(data);
    out.resize(6);
    return out;
}

testing::FakeMachine& machine()
{
    // The registry and the tree live in a folder of this run's own, never the real machine's.
    static const bool placed = [] {
        char folder[] = "/tmp/zxpsysinfo-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            std::abort();
        const std::string base = folder;
        ::setenv("ZENTROX_MACHINE_DIR", (base + "/machine").c_str(), 1);
        ::setenv("ZENTROX_USER_DIR", (base + "/user").c_str(), 1);
        ::setenv("ZENTROX_RUNTIME_DIR", (base + "/run").c_str(), 1);
        return true;
    }();
    (void)placed;
    static testing::FakeMachine fake;
    return fake;
}

// Unchanged values are not written again: most inputs differ in one part only.
void writeRegistryText(const char16_t* key, const char16_t* name, const std::string& bytes, std::string& last)
{
    if (bytes == last)
        return;
    last = bytes;
    platform::RegistryKey k;
    if (k.create(win::HKEY_LOCAL_MACHINE, key) != win::ERROR_SUCCESS)
        std::abort();
    k.writeValue(name, win::REG_SZ, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testing::FakeMachine& fake = machine();
    const auto p = parts(std::string_view(reinterpret_cast<const char*>(data), size));
    fake.userList = std::vector<std::uint8_t>(p[0].begin(), p[0].end());
    fake.userLimit = static_cast<std::uint32_t>(p[0].size() / 40);
    fake.writeFile("etc/os-release", p[1]);
    fake.writeFile("sys/devices/pci0000:00/usb/1-1/product", p[2]);
    fake.writeFile("sys/devices/pci0000:00/usb/1-1/idVendor", p[3]);
    // The firmware's attributes and its SMBIOS entry point go through the same bounded readers.
    fake.writeFile("sys/class/dmi/id/product_name", p[2]);
    fake.writeFile("sys/firmware/dmi/tables/smbios_entry_point", p[3]);
    static std::string lastMessage = "\x01", lastHistory = "\x01";
    writeRegistryText(u"Software\\Zentrox\\Client\\CentralCtrl", u"DeploymentCustomAuthenticationMsg", p[4],
                      lastMessage);
    writeRegistryText(u"SOFTWARE\\Zentrox+ Install History", u"5.0", p[5], lastHistory);

    ReportText out;
    if (generateReport(kProduct | kEnterprise | kFdeUsers | kSmbios, 0, fake.sources(), out) != kOk ||
        !isValidUtf8(out.text))
        std::abort();
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(out.text.data(), out.text.data() + out.text.size(), &root, nullptr))
        std::abort();
    return 0;
}
