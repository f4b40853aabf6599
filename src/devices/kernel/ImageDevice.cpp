/*
 * Presents an image file or a block device as a disk that answers driver-style requests. Opening
 * settles the length, sector size, media facts and name once, and later requests read those
 * without changing them. The dispatch routes each request to a transfer, a flush or a control
 * query, then completes it in one place with the status that came back. Transfers work in whole
 * sectors inside the length found at opening, and control queries write their answers into the
 * request's system buffer.
 */
#include "devices/kernel/ImageDevice.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "formats/disk/Bytes.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/sys/StorageBus.h"
#include "platform/text/Text.h"

namespace zxp::kernel {
namespace {

// The geometry a disk of any size reports when it has no real one: 255 heads, 63 sectors a track.
constexpr std::uint32_t kTracksPerCylinder = 255;
constexpr std::uint32_t kSectorsPerTrack = 63;

// The platform's map numbers the statuses itself; they must be the ones named here.
static_assert(platform::ntStatusFromErrno(ENOENT, 0) == STATUS_OBJECT_NAME_NOT_FOUND);
// These fail the build, not a request, if the two sets of numbers ever drift apart.
static_assert(platform::ntStatusFromErrno(EEXIST, 0) == STATUS_OBJECT_NAME_COLLISION);
static_assert(platform::ntStatusFromErrno(ENOTDIR, 0) == STATUS_OBJECT_PATH_NOT_FOUND);
static_assert(platform::ntStatusFromErrno(EACCES, 0) == STATUS_ACCESS_DENIED);
static_assert(platform::ntStatusFromErrno(ENOMEM, 0) == STATUS_INSUFFICIENT_RESOURCES);

NTSTATUS statusFromErrno(int error)
{
    return platform::ntStatusFromErrno(error, STATUS_IO_DEVICE_ERROR);
}

} // namespace

// Every failure sets the status and returns null; the half-built device is destroyed on the way
// out, which closes its descriptor.
std::unique_ptr<ImageDevice> ImageDevice::open(const ImageDeviceOptions& options, NTSTATUS& status)
{
    std::unique_ptr<ImageDevice> device(new ImageDevice);
    device->m_readOnly = options.readOnly;
    device->m_removable = options.removableMedia;
    device->m_fd = ::open(options.path.c_str(), (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (device->m_fd < 0) {
        status = statusFromErrno(errno);
        return nullptr;
    }
    struct stat st
    {};
    if (::fstat(device->m_fd, &st) != 0) {
        status = statusFromErrno(errno);
        return nullptr;
    }
    std::uint32_t sectorSize = 512;
    if (S_ISBLK(st.st_mode)) {
        // A block device reports no useful st_size, so its length has to come from the driver.
        std::uint64_t bytes = 0;
        int logical = 0;
        if (::ioctl(device->m_fd, BLKGETSIZE64, &bytes) != 0) {
            status = statusFromErrno(errno);
            return nullptr;
        }
        // A device that does not tell its logical sector size is not refused; it keeps the 512 set
        // above.
        if (::ioctl(device->m_fd, BLKSSZGET, &logical) == 0 && logical > 0)
            sectorSize = static_cast<std::uint32_t>(logical);
        device->m_length = bytes;
        const platform::DeviceNumber number{major(st.st_rdev), minor(st.st_rdev)};
        // Without facts from the system the bus, vendor and product keep their defaults.
        if (const auto facts = platform::storageFactsOf(number, options.sysRoot)) {
            device->m_bus = facts->bus;
            // The option can make the medium removable, but it cannot hide that the system says it
            // is.
            device->m_removable = device->m_removable || facts->removableMedia;
            device->m_vendor = facts->vendor;
            device->m_product = facts->product;
        }
    } else if (S_ISREG(st.st_mode)) {
        device->m_length = static_cast<std::uint64_t>(st.st_size);
    } else {
        status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    // An explicit size wins over the default and over what the block device reported.
    if (options.bytesPerSector != 0)
        sectorSize = options.bytesPerSector;
    // Leaves 512, 1024, 2048 and 4096: 1536 fails because 1536 & 1535 is 1024, not zero. The range
    // is tested first, so the remainder never divides by zero. A 1000-byte image is refused
    // because it ends inside a sector; an empty one passes.
    if (sectorSize < 512 || sectorSize > 4096 || (sectorSize & (sectorSize - 1)) != 0 ||
        device->m_length % sectorSize != 0) {
        status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    device->m_bytesPerSector = sectorSize;
    device->m_name = options.deviceName.empty() ? platform::toUtf16Lossy(options.path.string()) : options.deviceName;
    status = STATUS_SUCCESS;
    return device;
}

ImageDevice::~ImageDevice()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The handlers just return a status, and completion happens here once for every path, unknown
// requests included. The count is cleared first, so a handler that fails early reports no bytes.
NTSTATUS ImageDevice::dispatch(IoRequest& request)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    request.information = 0;
    switch (request.major) {
    case IrpMajor::Read:
    case IrpMajor::Write:
        status = transfer(request);
        break;
    case IrpMajor::Flush:
        status = ::fdatasync(m_fd) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
        break;
    case IrpMajor::DeviceControl:
    case IrpMajor::InternalDeviceControl:
        status = control(request);
        break;
    case IrpMajor::Create:
    case IrpMajor::Close:
    case IrpMajor::Cleanup:
    case IrpMajor::Shutdown:
        // Nothing to do for these: the descriptor belongs to this object and not to a single
        // opener, so it stays open until destruction.
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoCompleteRequest(request, status);
    return status;
}

NTSTATUS ImageDevice::transfer(IoRequest& request)
{
    const bool write = request.major == IrpMajor::Write;
    if (write && m_readOnly)
        return STATUS_ACCESS_DENIED;
    // The offset is compared with the length before the subtraction, which therefore cannot wrap.
    // On a 1048576-byte disk, offset 1048064 takes 512 bytes but not 1024. A zero length at the
    // very end is allowed and moves nothing.
    if (request.length % m_bytesPerSector != 0 || request.byteOffset % m_bytesPerSector != 0 ||
        request.byteOffset > m_length || request.length > m_length - request.byteOffset)
        return STATUS_INVALID_PARAMETER;
    std::uint8_t* data = requestDataAddress(request);
    if (data == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::size_t done = 0;
    // The system may move fewer bytes than asked, so the loop goes on from where it stopped, and
    // an interrupted call is simply repeated.
    while (done < request.length) {
        const auto offset = static_cast<off_t>(request.byteOffset + done);
        const ssize_t n = write ? ::pwrite(m_fd, data + done, request.length - done, offset)
                                : ::pread(m_fd, data + done, request.length - done, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes inside the checked range means the image ended early, for instance a file cut
        // short since it was opened. After any failure here the count stays zero, even if part of
        // the data was moved.
        if (n <= 0)
            return n == 0 ? STATUS_IO_DEVICE_ERROR : statusFromErrno(errno);
        done += static_cast<std::size_t>(n);
    }
    // Set only once the whole length is done, so success never stands for a partial transfer.
    request.information = done;
    return STATUS_SUCCESS;
}

// One buffer holds both the input and the answer, so a query has to read its input before it
// writes. Each case checks the output room before its first store.
NTSTATUS ImageDevice::control(IoRequest& request)
{
    std::uint8_t* buffer = request.systemBuffer;
    switch (request.ioControlCode) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        if (request.outputLength < kDiskGeometrySize)
            return STATUS_BUFFER_TOO_SMALL;
        const std::uint64_t perCylinder = std::uint64_t{kTracksPerCylinder} * kSectorsPerTrack * m_bytesPerSector;
        // With 512-byte sectors a cylinder is 255 * 63 * 512 = 8225280 bytes, so 1 GiB reports 130
        // cylinders. The division drops the rest of the disk; the exact size comes from
        // IOCTL_DISK_GET_LENGTH_INFO.
        zxp::storeLe64(buffer, m_length / perCylinder);
        zxp::storeLe32(buffer + 8, m_removable ? kMediaRemovable : kMediaFixed);
        zxp::storeLe32(buffer + 12, kTracksPerCylinder);
        zxp::storeLe32(buffer + 16, kSectorsPerTrack);
        zxp::storeLe32(buffer + 20, m_bytesPerSector);
        request.information = kDiskGeometrySize;
        return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_LENGTH_INFO:
        if (request.outputLength < 8)
            return STATUS_BUFFER_TOO_SMALL;
        zxp::storeLe64(buffer, m_length);
        request.information = 8;
        return STATUS_SUCCESS;
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: {
        // MOUNTDEV_NAME: the name's length in bytes (16-bit), then the name without a terminator.
        if (request.outputLength < 2)
            return STATUS_INVALID_PARAMETER;
        const std::size_t bytes = m_name.size() * 2;
        // Stored before the room is checked, so a caller with too little learns what to ask for. A
        // ten-character name gives 20, and a second call with 22 bytes gets it whole.
        // STATUS_BUFFER_OVERFLOW is a warning, which lets those first two bytes reach the caller.
        zxp::storeLe16(buffer, static_cast<std::uint16_t>(bytes));
        if (request.outputLength < 2 + bytes) {
            request.information = 2;
            return STATUS_BUFFER_OVERFLOW;
        }
        for (std::size_t i = 0; i < m_name.size(); ++i)
            zxp::storeLe16(buffer + 2 + 2 * i, static_cast<std::uint16_t>(m_name[i]));
        request.information = 2 + bytes;
        return STATUS_SUCCESS;
    }
    case IOCTL_STORAGE_QUERY_PROPERTY: {
        // Only the standard query of the device property is answered.
        if (request.inputLength < 8 || zxp::loadLe32(buffer) != 0 || zxp::loadLe32(buffer + 4) != 0)
            return STATUS_INVALID_DEVICE_REQUEST;
        // Both texts count their terminating zero: a three-character vendor and a four-character
        // product add 4 + 5 = 9 bytes.
        const std::size_t size = kStorageDescriptorSize + m_vendor.size() + 1 + m_product.size() + 1;
        if (request.outputLength < kStorageDescriptorSize)
            return STATUS_BUFFER_TOO_SMALL;
        // Overwrites the query, which has been checked by now. It also leaves both text offsets at
        // zero, so a caller whose room is too small for the texts sees none.
        std::memset(buffer, 0, kStorageDescriptorSize);
        zxp::storeLe32(buffer, kStorageDescriptorSize);
        zxp::storeLe32(buffer + 4, static_cast<std::uint32_t>(size));
        buffer[kStorageDescriptorRemovable] = m_removable ? 1 : 0;
        zxp::storeLe32(buffer + kStorageDescriptorBus, m_bus);
        request.information = kStorageDescriptorSize;
        // The texts only when they fit whole; the descriptor's size says how much room they need.
        if (request.outputLength >= size) {
            // The vendor goes right behind the descriptor and the product behind the vendor's
            // zero, so with a three-character vendor the product starts four bytes later.
            std::size_t at = kStorageDescriptorSize;
            for (const auto& [offsetField, text] : {std::pair{kStorageDescriptorVendorOffset, &m_vendor},
                                                    {kStorageDescriptorProductOffset, &m_product}}) {
                zxp::storeLe32(buffer + offsetField, static_cast<std::uint32_t>(at));
                std::memcpy(buffer + at, text->data(), text->size());
                buffer[at + text->size()] = 0;
                at += text->size() + 1;
            }
            request.information = size;
        }
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

} // namespace zxp::kernel
