// The USB device above a block device, on sysfs trees laid out as the kernel lays them out.
#include "platform/sys/UsbParents.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/TestEnvironment.h"

namespace zxp::platform {
namespace {

namespace fs = std::filesystem;

class UsbParents : public ::testing::Test
{
protected:
    zxp::testing::ScopedTestEnvironment env;
    fs::path sys = env.root() / "sys";

    void file(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }
    // A SCSI unit of the stick with its block device, linked as /sys/dev/block/<number>.
    void unit(const std::string& name, const std::string& type, const std::string& block, const std::string& number)
    {
        const fs::path u = sys / "devices/pci0/usb1/1-1/1-1:1.0/host6/target6:0:0" / name;
        file(u / "scsi_level", "7");
        file(u / "type", type);
        fs::create_directories(u / "block" / block);
        fs::create_directories(sys / "dev/block");
        fs::create_symlink(fs::relative(u / "block" / block, sys / "dev/block"), sys / "dev/block" / number);
    }
    void stick()
    {
        file(sys / "devices/pci0/usb1/1-1/idVendor", "0951");
        file(sys / "devices/pci0/usb1/1-1/idProduct", "1666");
        file(sys / "devices/pci0/usb1/1-1/bcdDevice", "0110");
        file(sys / "devices/pci0/usb1/1-1/1-1:1.0/bInterfaceSubClass", "06");
        unit("6:0:0:0", "0", "sdb", "8:16");
    }
};

TEST_F(UsbParents, IdentifiersOfTheStickAboveItsDisk)
{
    stick();
    const auto usb = usbDeviceOf({8, 16}, sys);
    ASSERT_TRUE(usb.has_value());
    EXPECT_EQ(usbHardwareIds(*usb),
              (std::vector<std::string>{"USB\\VID_0951&PID_1666&REV_0110", "USB\\VID_0951&PID_1666"}));
    EXPECT_FALSE(usbDeviceHasForeignUnit({8, 16}, sys));

    // An internal disk has no USB device above it; an unknown number has nothing at all.
    file(sys / "devices/pci0/ata1/host0/target0:0:0/0:0:0:0/type", "0");
    fs::create_directories(sys / "devices/pci0/ata1/host0/target0:0:0/0:0:0:0/block/sda");
    fs::create_symlink("../../devices/pci0/ata1/host0/target0:0:0/0:0:0:0/block/sda", sys / "dev/block/8:0");
    EXPECT_FALSE(usbDeviceOf({8, 0}, sys).has_value());
    EXPECT_FALSE(usbDeviceOf({8, 99}, sys).has_value());
}

TEST_F(UsbParents, ACdRomUnitOrAFloppyInterfaceBesideTheDisk)
{
    stick();
    unit("6:0:0:1", "5", "sr0", "11:0");
    EXPECT_TRUE(usbDeviceHasForeignUnit({8, 16}, sys));
    // Seen from the CD-ROM itself, the disk is no foreign unit of that kind.
    EXPECT_FALSE(usbDeviceHasForeignUnit({11, 0}, sys));

    fs::remove_all(sys);
    stick();
    file(sys / "devices/pci0/usb1/1-1/1-1:1.1/bInterfaceSubClass", "04");
    EXPECT_TRUE(usbDeviceHasForeignUnit({8, 16}, sys));
}

TEST_F(UsbParents, LinksLeavingSysfsAreNotFollowed)
{
    file(env.root() / "outside/idVendor", "1234");
    file(env.root() / "outside/idProduct", "5678");
    fs::create_directories(env.root() / "outside/disk");
    fs::create_directories(sys / "dev/block");
    fs::create_symlink(env.root() / "outside/disk", sys / "dev/block/8:32");
    EXPECT_FALSE(usbDeviceOf({8, 32}, sys).has_value());
}

} // namespace
} // namespace zxp::platform
