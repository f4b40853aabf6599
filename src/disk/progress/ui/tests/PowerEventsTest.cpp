/*
 * Checks mainsOnline() on folders laid out like the kernel's power supply class, with a `type`
 * file and, where it applies, an `online` file for each supply. Each case gets a folder of its
 * own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "disk/progress/ui/PowerEvents.h"
#include "testing/TestEnvironment.h"

namespace zxp::epic {
namespace {

namespace fs = std::filesystem;

TEST(PowerSupplies, MainsIsOnlineUnlessOnlyABatteryOrAnOfflineAdapterSpeaks)
{
    // One supply that is online is enough, so 0 and 1 together give mains. Supplies with none
    // online mean battery, but no supplies at all mean mains.
    const struct
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> supplies; // type, online
        bool mains;
    } cases[] = {
        {"no supplies (a desktop)", {}, true},
        {"adapter online", {{"Mains", "1"}, {"Battery", ""}}, true},
        {"adapter offline", {{"Mains", "0"}, {"Battery", ""}}, false},
        {"battery only", {{"Battery", ""}}, false},
        {"a second adapter online", {{"Mains", "0"}, {"Mains", "1"}}, true},
        {"a USB-C charger", {{"USB", "1"}, {"Battery", ""}}, true},
        {"a USB port with nothing in it", {{"USB", "0"}, {"Battery", ""}}, false},
    };
    zxp::testing::ScopedTestEnvironment env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = env.root() / c.name;
        fs::create_directories(folder);
        int i = 0;
        for (const auto& [type, online] : c.supplies) {
            const fs::path supply = folder / ("supply" + std::to_string(i++));
            fs::create_directories(supply);
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before mainsOnline() reads it.
            std::ofstream(supply / "type") << type << "\n";
            // An empty value means that the supply has no `online` file, as with a battery, not an
            // empty one.
            if (!online.empty())
                std::ofstream(supply / "online") << online << "\n";
        }
        EXPECT_EQ(mainsOnline(folder), c.mains);
    }
}

} // namespace
} // namespace zxp::epic
