/*
 * Follows mount-table changes and the attached disk's presence on one background thread. start()
 * creates the object and its thread, run() loops until the destructor raises the stop flag, and
 * the destructor waits for that loop to end. Context and disk are borrowed, so both must outlive
 * the object.
 */
#include "disk/driver/DeviceNotifications.h"

#include "disk/driver/AttachedDisk.h"
#include "disk/driver/Driver.h"
#include "disk/driver/VolumeDiscovery.h"

namespace zxp::fde {

void OnVolumeInterfaceChange(CZXPFDE_Driver& context)
{
    RefreshAllVolumes(context);
}

DeviceNotifications::DeviceNotifications(CZXPFDE_Driver& context, AttachedDisk* disk, DeviceNotificationOptions options)
    : m_context(context), m_disk(disk), m_options(std::move(options))
{
    if (!m_options.diskPresent && m_disk != nullptr)
        m_options.diskPresent = [disk] { return disk->backingPresent(); };
    // A zero interval would let run() spin without a pause whenever the mount table is not
    // watched.
    if (m_options.pollMilliseconds == 0)
        m_options.pollMilliseconds = 1;
}

std::unique_ptr<DeviceNotifications> DeviceNotifications::start(CZXPFDE_Driver& context, AttachedDisk* disk,
                                                                DeviceNotificationOptions options)
{
    std::unique_ptr<DeviceNotifications> notifications(new DeviceNotifications(context, disk, std::move(options)));
    DeviceNotifications* self = notifications.get();
    // The thread holds a raw pointer to the heap object, whose address stays the same when the
    // unique_ptr moves to the caller.
    notifications->m_thread = kernel::startSystemThread([self] { self->run(); });
    return notifications->m_thread ? std::move(notifications) : nullptr;
}

DeviceNotifications::~DeviceNotifications()
{
    m_stop = true;
    if (m_thread)
        m_thread->wait();
}

void DeviceNotifications::run()
{
    const int timeout = static_cast<int>(m_options.pollMilliseconds);
    while (!m_stop.load()) {
        if (m_mounts.watching()) {
            if (m_mounts.wait(timeout)) {
                (void)m_mounts.read();
                OnVolumeInterfaceChange(m_context);
                if (m_options.mountsChanged)
                    m_options.mountsChanged();
                // Counted last, so a caller that sees the new count knows the refresh and callback
                // have finished.
                m_volumeChanges.fetch_add(1);
            }
        } else {
            kernel::sleepMilliseconds(m_options.pollMilliseconds);
        }
        if (m_disk != nullptr && !m_disk->removed() && m_options.diskPresent && !m_options.diskPresent())
            m_disk->remove();
    }
}

} // namespace zxp::fde
