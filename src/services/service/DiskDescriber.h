#pragma once
// The description of a disk the driver host serves (clients/diskrecord/DiskDescription.h): the
// service asks the host for the disk's lower device and layout, looks at the device itself (sysfs,
// udev, the image file) and probes each layout entry's file system with libblkid. Every partition
// with a file system gets a drive slot from the machine's table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "clients/diskrecord/DiskDescription.h"
#include "services/service/DriveSlots.h"
#include "services/service/FdeControl.h"

namespace zxp::service {

struct DescribeOptions
{
    // The bus an image file reports; a machine setting may name another (tests and virtual machines
    // use 11, so that an image stands in for a fixed disk).
    std::uint32_t imageBus = diskmodel::kBusFileBacked;
    // Where mounted file systems are listed; tests point it elsewhere.
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    // With no driver host: where the machine's whole disks are listed, and the image files the
    // DiskImages machine setting names, numbered after them.
    std::filesystem::path sysBlock = "/sys/block";
    // The kernel's device tree, where a disk's size, sector size and bus are read.
    std::filesystem::path sysRoot = "/sys";
    std::vector<std::string> images;
};

// 0, the host's result (0xC0010009: no disk under that number), or codes::service::DriverRequestFailed.
std::uint32_t describeDisk(FdeControl& host, std::uint32_t disk, DriveSlots& slots, const DescribeOptions& options,
                           diskmodel::DiskDescription& description);

// The layout block of a disk or image file read by the service itself, as the host answers it: the
// first 512 bytes, then the drive layout built from its partition tables. Needs read access to it;
// when the disk cannot be opened or read, *readError (when given) is the errno that said so, else 0.
std::uint32_t readDiskLayout(const std::string& path, std::uint64_t& length, std::vector<std::uint8_t>& block,
                             std::uint32_t* readError = nullptr);
// The layout block of disk `disk`: the host's answer, or with no host running the service's own
// reading of the machine disk of that number. `probe` asks whether a host runs (`host` when null:
// a caller's gate may refuse the question a host would answer).
std::uint32_t diskLayout(FdeControl& host, std::uint32_t disk, const DescribeOptions& options, std::uint64_t& length,
                         std::vector<std::uint8_t>& block, FdeControl* probe = nullptr);

// The disks a driver host would serve, in its order: the machine's whole disks by name, then the
// images.
std::vector<std::string> machineDisks(const DescribeOptions& options);
// The DiskImages machine setting (Software\Zentrox\Client\Client, several strings): absolute paths only.
std::vector<std::string> machineDiskImages();

// The image bus type the machine setting ImageDiskBusType names (Software\Zentrox\Client\Client);
// the file-backed bus when it names none or one out of range.
std::uint32_t machineImageBus();

} // namespace zxp::service
