#pragma once
// Everything the report reads about the machine goes through this table, so every section can be
// made on a folder tree standing in for the machine and on the real one alike. The registry is
// not here: it already follows the process's state places, which tests move.
#include "outside/keyboard/KeyboardLayouts.h"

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

// What the compatibility hints need of a disk.
struct DiskHint
{
    std::uint32_t busType = 0; // storage bus numbering: 8 is RAID
    bool dynamic = false;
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

    // The disks' bus types and dynamic flags (none until the disk model feeds them).
    std::function<std::vector<DiskHint>()> diskHints;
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
