#pragma once
// What this machine can do for a test, each found out once per process by trying it with something of
// the probe's own (never with the code under test). A test asks first and skips only when the probe
// says no, naming what is missing; once the machine can do it, a failure of our own mount, helper or
// daemon is the test's failure, never a skip.
#include <string>

namespace zxp::testing {

enum class Capability
{
    Fuse,          // a FUSE file system of the probe's own mounts, serves a read and unmounts
    LoopDevices,   // a file can be attached to a loop device and detached again
    PrivateMounts, // a child can have a mount namespace of its own and mount a tmpfs in it
    Ext4Mount,     // the kernel mounts ext4 (with loop devices and private mounts)
    VfatMount,     // the kernel mounts vfat (with loop devices and private mounts)
    Iso9660Mount,  // the kernel mounts iso9660 (with loop devices and private mounts)
    BusDaemon,     // dbus-daemon starts a bus of the test's own (a session or a stand-in system bus)
    Gvfs,          // gvfs, on a private session bus, tries a WebDAV mount rather than refusing it
    XServer,       // xvfb-run starts an X server and runs a program on it
    DeviceNodes,   // a block device node can be made in a folder of the probe's own
    UdevVolumeIds, // udev publishes a loop device's volume id under /dev/disk/by-uuid (with loop devices)
    // root may pass the resource limits (CAP_SYS_RESOURCE): a child of the probe lowers its OOM score
    // below zero
    SystemResources,
    Root, // the test runs as root (mounts, loop devices, other users)
};

// Empty when the machine can; else what is missing here, for the skip message.
std::string missing(Capability capability);

// The capability's name, as the skip message shows it.
const char* capabilityName(Capability capability);

} // namespace zxp::testing

// Skips the running test, naming what is missing, unless the machine can do all of the given things.
#define ZXP_REQUIRE(...)                                                                                               \
    do {                                                                                                               \
        for (const ::zxp::testing::Capability zxpCapability_ : {__VA_ARGS__})                                          \
            if (const std::string zxpMissing_ = ::zxp::testing::missing(zxpCapability_); !zxpMissing_.empty())         \
                GTEST_SKIP() << "this machine cannot: " << ::zxp::testing::capabilityName(zxpCapability_) << " ("      \
                             << zxpMissing_ << ")";                                                                    \
    } while (0)
