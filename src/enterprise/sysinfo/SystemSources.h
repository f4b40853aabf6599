#pragma once
// Everything the report reads about the machine goes through this table, so every section can be
// made on a folder tree standing in for the machine and on the real one alike. The registry is
// not here: it already follows the process's state places, which tests move.
#include "clients/keyboard/KeyboardLayouts.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zxp::sysinfo {

struct KernelName
{
    std::string release; // uname's release, "6.1.0-13-amd64"
    std::string machine; // uname's machine, "x86_64"
};

struct SystemSources
{
    // Holds sys/, etc/os-release and proc/ as the machine's root does.
    std::filesystem::path root = "/";

    std::function<std::int64_t()> now; // seconds since 1970 UTC
    std::function<KernelName()> kernel;
    std::function<std::string()> hostName;
    std::function<std::optional<std::string>(const std::string& host)> canonicalName;
    std::function<std::optional<std::string>(const std::string& host)> firstIpv4;
    std::function<bool()> domainJoined;

    // The background service.
    std::function<std::uint32_t(std::uint32_t* state)> isSecureBoot;
    std::function<std::uint32_t(std::uint8_t* guid, std::uint32_t* earlierId)> getNewWorkstationId;
    std::function<std::uint32_t(std::uint32_t* limit)> getUserLimit;
    std::function<std::uint32_t(std::uint32_t* word)> efiLoaderVersion;
    std::function<std::uint32_t(std::uint32_t* driverBits, std::uint32_t* loaderBits)> generalCompatibility;
    std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t* size)> getUserList;

    // The front-end library and the token library.
    std::function<std::uint32_t(std::uint32_t* version, std::uint32_t* bugFix, std::uint32_t* build)> getVersion;
    std::function<std::uint32_t(std::uint32_t* serial, int* loggedIn)> getLoggedInToken;
    std::function<std::uint32_t(std::uint32_t serial, char* name, std::uint32_t capacity)> getTokenName;
    std::function<std::uint32_t(std::uint32_t serial, std::uint32_t* hasCode, std::uint32_t* code)> getTokenGroupCode;
    std::function<std::uint32_t(std::uint32_t serial, std::uint32_t* w1, std::uint32_t* w2)> getPolicyWords;

    // The full-disk driver host's public device: the number of protected partitions, and where the
    // extended BIOS data area lies. Each answers the request's result (non-zero: no answer).
    std::function<std::uint32_t(std::uint32_t& count)> protectedPartitions;
    std::function<std::uint32_t(std::uint64_t& address, std::uint32_t& size)> ebda;
    std::function<std::uint32_t(std::uint8_t& major, std::uint8_t& minor)> biosLoaderVersion;
    std::function<std::uint32_t(std::uint32_t index, std::uint32_t& klid, std::uint32_t& defaultMarker)>
        preBootKeyboard;

    // The disks the driver host numbers, through the service: the description record
    // (clients/diskrecord/DiskDescription.h) and the layout block (512 bytes, then the drive layout).
    std::function<std::uint32_t(std::uint32_t disk, std::vector<std::uint8_t>& record)> diskDescription;
    std::function<std::uint32_t(std::uint32_t disk, std::vector<std::uint8_t>& block, std::uint64_t& length)>
        layoutInfo;
    // A disk's full-disk state: the four status words (0 when the disk is under full-disk
    // encryption), the conversion's progress, the scheme and the raw 512-byte status block.
    std::function<std::uint32_t(std::uint32_t disk, std::uint32_t words[4])> volumeStatus;
    std::function<std::uint32_t(std::uint32_t disk, std::uint64_t& done, std::uint64_t& total, std::uint8_t& state)>
        queryProgress;
    std::function<std::uint32_t(std::uint32_t disk, std::uint32_t& scheme)> driveScheme;
    std::function<std::uint32_t(std::uint32_t disk, std::uint8_t* block)> statusData;
    std::function<std::uint32_t(std::uint8_t driveIndex, std::uint32_t& status)> bitlockerStatus;
    // The public device's system query: boot disk, boot partition, system disk, system partition.
    std::function<std::uint32_t(std::uint32_t named[4])> systemDisks;
    // The security block as the service seals it: the encrypted, compressed block and the 32
    // random bytes whose first 16 started the counter.
    std::function<std::uint32_t(std::vector<std::uint8_t>& sealed, std::array<std::uint8_t, 32>& random)>
        sealedSecurityBlock;
    // The automatic-logon authorisation file.
    std::filesystem::path loaderDat;

    std::function<std::vector<keyboard::SessionLayout>()> sessionLayouts;

    // zlib's compress2; tests make it fail.
    std::function<int(std::uint8_t* dest, unsigned long* destLength, const std::uint8_t* source,
                      unsigned long sourceLength, int level)>
        compress;
    // Called with each section's name before it runs; tests throw from it.
    std::function<void(const char* section)> beforeSection;
};

// The running machine, its service, libraries and driver host.
SystemSources realSources();

} // namespace zxp::sysinfo
