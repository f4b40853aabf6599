#pragma once
// udisks learns of block devices only from udevd: its database under /run/udev/data and the
// events udevd sends to the "udev" netlink group. Where no udevd runs, this stands in for it for the
// loop devices of one test: it hears the kernel's events for loop devices whose backing file lies
// in the test's folder, probes them with blkid as udev's own rules would, writes their database
// entry and passes the event on in udevd's format. Nothing else on the machine is touched.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace zxp::testing {

class UdevStandIn
{
public:
    UdevStandIn() = default;
    ~UdevStandIn();
    UdevStandIn(const UdevStandIn&) = delete;
    UdevStandIn& operator=(const UdevStandIn&) = delete;

    // Empty when listening, else why not. `dataFolder` is where the database entries go (the
    // caller mounts a private folder over /run/udev, so they are seen only by the test).
    std::string start(std::filesystem::path backingFolder, std::filesystem::path dataFolder);
    void stop();

    // The database entry and event of one device now, as udevd would give them after a "change".
    void announce(const std::string& deviceName);

private:
    void run();
    void handle(const std::string& action, const std::string& devpath, std::string kernelProperties);
    bool ours(const std::string& deviceName) const;

    std::filesystem::path m_backing, m_data;
    int m_listen = -1, m_send = -1, m_wake = -1;
    std::thread m_thread;
    std::set<std::string> m_adopted;
};

// udevd's 32-bit hash of a subsystem or device type name, which receivers filter on in the kernel.
std::uint32_t udevStringHash(const std::string& text);

} // namespace zxp::testing
