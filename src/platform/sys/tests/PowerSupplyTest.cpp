// The power source read from a power supply class folder laid out as the kernel does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "platform/sys/PowerSupply.h"

namespace zxp::platform {
namespace {

// One supply folder to be made under the class folder: each non-null text becomes a file of the
// member's name. The default for `scope` lets a four-value row such as {"AC", "Mains", "1",
// nullptr} leave that file out.
struct Supply
{
    const char* name;
    const char* type;
    const char* online;          // nullptr: no such file
    const char* present;         // nullptr: no such file
    const char* scope = nullptr; // nullptr: no such file
};

TEST(PowerSupply, SourceFollowsMainsAndBatteries)
{
    struct Case
    {
        const char* what;
        std::vector<Supply> supplies;
        PowerSource expected;
    };
    // Together the rows fix when a battery counts. A missing "present" file still gives Battery, a
    // "0" in it does not, and neither does a supply whose scope is "Device". An online "Mains" or
    // "USB" supply wins over a battery that is present.
    const Case cases[] = {
        {"laptop on its adapter",
         {{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, "1"}},
         PowerSource::Mains},
        {"laptop unplugged", {{"AC", "Mains", "0", nullptr}, {"BAT0", "Battery", nullptr, "1"}}, PowerSource::Battery},
        {"USB-C charger",
         {{"ucsi-source-psy", "USB", "1", nullptr}, {"BAT1", "Battery", nullptr, "1"}},
         PowerSource::Mains},
        {"battery without any mains entry", {{"BAT0", "Battery", nullptr, nullptr}}, PowerSource::Battery},
        {"empty battery bay", {{"AC", "Mains", "0", nullptr}, {"BAT0", "Battery", nullptr, "0"}}, PowerSource::Unknown},
        {"desktop", {}, PowerSource::Unknown},
        {"desktop with a wireless mouse",
         {{"hid-mouse-battery", "Battery", nullptr, "1", "Device"}},
         PowerSource::Unknown},
        {"laptop battery beside a mouse's",
         {{"hid-mouse-battery", "Battery", nullptr, "1", "Device"}, {"BAT0", "Battery", nullptr, "1", "System"}},
         PowerSource::Battery},
    };
    // The process id keeps test processes that run at the same time out of each other's trees.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zxp-power-" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder left from the row before would be read as one more supply: BAT0 of the laptop
        // rows would turn "desktop" from Unknown into Battery.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        for (const Supply& s : c.supplies) {
            const auto dir = root / s.name;
            std::filesystem::create_directories(dir);
            std::ofstream(dir / "type") << s.type << "\n";
            if (s.online != nullptr)
                std::ofstream(dir / "online") << s.online << "\n";
            if (s.present != nullptr)
                std::ofstream(dir / "present") << s.present << "\n";
            if (s.scope != nullptr)
                std::ofstream(dir / "scope") << s.scope << "\n";
        }
        EXPECT_EQ(powerSource(root), c.expected);
    }
    // Besides cleaning up, this sets up the last check, which needs the folder to be gone.
    std::filesystem::remove_all(root);
    EXPECT_EQ(powerSource(root), PowerSource::Unknown) << "a folder that cannot be read";
}

} // namespace
} // namespace zxp::platform
