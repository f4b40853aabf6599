#include "disk/driver/AttachedDisk.h"

#include "disk/driver/Discovery.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/RemovableRecord.h"
#include "disk/driver/VolumeDiscovery.h"

namespace zxp::fde {

using namespace kernel;

std::unique_ptr<AttachedDisk> AttachedDisk::attach(const AttachOptions& options, NTSTATUS& status)
{
    CZXPFDE_Driver* context = ZxpFdeContext();
    if (context == nullptr) {
        status = STATUS_DEVICE_NOT_READY;
        return nullptr;
    }
    std::unique_ptr<AttachedDisk> attached(new AttachedDisk);
    attached->m_image = options.image;
    attached->m_device = platform::blockDeviceNumber(options.image);
    // The host that serves the root outlives the initramfs's /sys: the boot moves it into the
    // system's root, and a lookup by path would then take the disk for gone and end the export.
    if (attached->m_device)
        attached->m_deviceList = platform::openBlockDeviceList();
    ImageDeviceOptions imageOptions;
    imageOptions.path = options.image;
    imageOptions.readOnly = options.readOnly;
    imageOptions.removableMedia = options.removableMedia;
    attached->m_lower = ImageDevice::open(imageOptions, status);
    if (!attached->m_lower)
        return nullptr;
    kernel::DeviceObject* lower = attached->m_lower.get();
    if (options.wrapLower) {
        attached->m_wrapper = options.wrapLower(*attached->m_lower);
        if (attached->m_wrapper)
            lower = attached->m_wrapper.get();
    }
    attached->m_filter = std::make_unique<ZxpFdeFilterDevice>(attached->m_disk);
    GatherEntropy();
    if (RegisterDiskObject(*context, attached->m_disk, attached->m_filter.get(), lower) == nullptr) {
        status = STATUS_NO_SUCH_DEVICE;
        return nullptr;
    }
    ZxpFdeDisk& disk = attached->m_disk;
    disk.lowerDevice = lower;
    disk.diskNumber = disk.slotIndex;
    status = QueryDiskDevice(disk);
    // Asked for, the disk is a removable medium whatever bus carries it: a stick's image copied to a
    // fixed disk, or a stick behind an adapter that shows it as a fixed one.
    if (NT_SUCCESS(status) && options.removableMedia)
        disk.removableMediaDisk = 1;
    if (NT_SUCCESS(status) && disk.removableMediaDisk == 0)
        status = DiscoverMetadata(disk);
    if (!NT_SUCCESS(status))
        return attached; // entered in the table: it must stay until the driver unloads
    // A converted medium's record and key are loaded as the service loads them when a stick arrives,
    // and before anything reaches the export: without the key the medium is locked, and no write lands
    // among its ciphertext. A medium without a record is left alone.
    if (disk.removableMediaDisk != 0) {
        attached->m_mediumKey = LoadRemovableRecord(disk);
        if (attached->m_mediumKey == STATUS_ACCESS_DENIED)
            attached->m_mediumKey = STATUS_SUCCESS;
    }
    RefreshDiskVolumes(disk);
    ZxpFdeLog("Attached %s: %llu sectors, protected=%d", options.image.c_str(),
              static_cast<unsigned long long>(disk.totalSectors), static_cast<int>(disk.isProtected.load()));
    if (!options.nbdSocket.empty()) {
        NbdExportOptions exportOptions;
        exportOptions.socketPath = options.nbdSocket;
        exportOptions.exportName = options.exportName;
        exportOptions.sizeBytes = disk.totalSectors * disk.sectorSize;
        exportOptions.readOnly = options.readOnly;
        attached->m_export = NbdExport::start(*attached->m_filter, exportOptions, status);
    }
    return attached;
}

void AttachedDisk::remove()
{
    CZXPFDE_Driver* context = ZxpFdeContext();
    if (!m_filter || context == nullptr || m_removing.exchange(true))
        return;
    m_export.reset();
    m_filter->SurpriseRemoval();
    m_filter->RemoveDevice(*context);
    ZxpFdeLog("Removed %s: the device went away", m_image.c_str());
    m_removed = true;
}

bool AttachedDisk::backingPresent() const
{
    if (!m_device)
        return true;
    return m_deviceList.valid() ? platform::blockDevicePresent(m_deviceList, *m_device)
                                : platform::blockDevicePresent(*m_device);
}

AttachedDisk::~AttachedDisk()
{
    m_export.reset();
}

} // namespace zxp::fde
