#pragma once
// The driver host's plug-and-play notifications. A volume arriving or leaving shows as a change of
// the mount table: every disk's volumes are refreshed, so drive letters follow mounts. The attached
// disk's own device leaving (a drive pulled out) takes the disk out of the driver as a removal.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "devices/kernel/Sync.h"
#include "platform/sys/MountTableWatch.h"

namespace zxp::fde {

class AttachedDisk;
class CZXPFDE_Driver;

// A volume interface arrived or left: the volumes of every disk anew.
void OnVolumeInterfaceChange(CZXPFDE_Driver& context);

struct DeviceNotificationOptions
{
    // How often the attached disk's device is looked for, and how long a stop may take.
    std::uint32_t pollMilliseconds = 500;
    // Whether the attached disk's device is still there; the default asks the disk itself.
    std::function<bool()> diskPresent;
    // Called after the volumes were refreshed for a change of the mount table, on the watch's thread.
    std::function<void()> mountsChanged;
};

class DeviceNotifications
{
public:
    // Null when the thread cannot start. disk may be null: volumes are still followed.
    static std::unique_ptr<DeviceNotifications> start(CZXPFDE_Driver& context, AttachedDisk* disk,
                                                      DeviceNotificationOptions options = {});
    ~DeviceNotifications();
    DeviceNotifications(const DeviceNotifications&) = delete;
    DeviceNotifications& operator=(const DeviceNotifications&) = delete;

    // Mount-table changes handled so far: what tests wait for.
    std::uint32_t volumeChanges() const { return m_volumeChanges.load(); }

private:
    DeviceNotifications(CZXPFDE_Driver& context, AttachedDisk* disk, DeviceNotificationOptions options);
    void run();

    CZXPFDE_Driver& m_context;
    AttachedDisk* m_disk;
    DeviceNotificationOptions m_options;
    // Opened before the thread starts, so a mount right after start() is a change it reports.
    platform::MountTableWatch m_mounts;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint32_t> m_volumeChanges{0};
    std::unique_ptr<kernel::SystemThread> m_thread;
};

} // namespace zxp::fde
