// A stand-in for the virtual-disk library, loaded by the tray exactly as the real one is: the
// five calls by name, answering from containers and results a test scripts through the
// ZXPVDAPI_Test_ calls, and logging what the tray passed.
#include "desktop/tray/VirtualDisks.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace {

using zxp::tray::VdDiskRecord;
using zxp::tray::VdInformation;

// One scripted container feeds three queries: enumeration reports the paths, mounted and listed,
// the information call reports protection and key ids, and the state flag reports readOnly.
// Mounting or dismounting does not alter it.
struct Disk
{
    std::u16string path;
    std::u16string mountPoint;
    std::uint8_t mounted = 0;
    std::uint8_t listed = 1;
    std::uint32_t protection = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::uint8_t readOnly = 0;
};

// Global to the loaded library, so containers, queued results and log carry over from test to test
// until ZXPVDAPI_Test_Reset is called.
std::vector<Disk> g_disks;
std::deque<std::uint32_t> g_mountResults;
std::deque<std::uint32_t> g_dismountResults;
std::string g_log;

// N comes from the array type. At most N - 1 units are copied and longer text is cut, so a
// 261-unit field takes 260 units and its terminator.
template <std::size_t N> void copyText(char16_t (&to)[N], const std::u16string& from)
{
    const std::size_t n = std::min(from.size(), N - 1);
    std::copy_n(from.begin(), n, to);
    to[n] = u'\0';
}

// Compares the whole path exactly. With duplicate paths the first one added wins, and the pointer
// holds only until g_disks changes.
const Disk* find(const char16_t* path)
{
    for (const Disk& disk : g_disks) {
        if (disk.path == path)
            return &disk;
    }
    return nullptr;
}

// Results come out in the order queued, and an empty queue means success. To fail only the second
// mount, a test queues 0 and then the error.
std::uint32_t next(std::deque<std::uint32_t>& results)
{
    if (results.empty())
        return 0;
    const std::uint32_t result = results.front();
    results.pop_front();
    return result;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void ZXPVDAPI_Test_Reset()
{
    g_disks.clear();
    g_mountResults.clear();
    g_dismountResults.clear();
    g_log.clear();
}

__attribute__((visibility("default"))) void ZXPVDAPI_Test_AddDisk(const char16_t* path, const char16_t* mountPoint,
                                                                  int mounted, int listed, std::uint32_t protection,
                                                                  std::uint32_t keyId, std::uint16_t keySubId,
                                                                  int readOnly)
{
    g_disks.push_back({path, mountPoint, static_cast<std::uint8_t>(mounted), static_cast<std::uint8_t>(listed),
                       protection, keyId, keySubId, static_cast<std::uint8_t>(readOnly)});
}

__attribute__((visibility("default"))) void ZXPVDAPI_Test_QueueMount(std::uint32_t result)
{
    g_mountResults.push_back(result);
}

__attribute__((visibility("default"))) void ZXPVDAPI_Test_QueueDismount(std::uint32_t result)
{
    g_dismountResults.push_back(result);
}

__attribute__((visibility("default"))) const char* ZXPVDAPI_Test_Log()
{
    // The pointer is good only until the next logged call or reset, so a caller that needs the
    // text longer must copy it.
    return g_log.c_str();
}

__attribute__((visibility("default"))) std::uint32_t
ZXPVDAPI_EnumerateVirtualDisks(std::uint32_t, std::uint32_t (*callback)(VdDiskRecord*), void* context)
{
    for (const Disk& disk : g_disks) {
        // The record lives for one callback, so the callback must copy what it keeps. Unlisted
        // containers are passed too, with listed at 0.
        VdDiskRecord record{};
        copyText(record.path, disk.path);
        copyText(record.mountPoint, disk.mountPoint);
        record.mounted = disk.mounted;
        record.listed = disk.listed;
        record.context = context;
        callback(&record);
    }
    return 0;
}

__attribute__((visibility("default"))) std::uint32_t
ZXPVDAPI_GetVirtualDiskInformation(const void* pathOrRecord, std::uint32_t, VdInformation* out)
{
    const Disk* disk = find(static_cast<const char16_t*>(pathOrRecord));
    if (disk == nullptr)
        return 0xC0240001;
    *out = VdInformation{};
    copyText(out->mountPoint, disk->mountPoint);
    out->protection = disk->protection;
    out->keyId = disk->keyId;
    out->keySubId = disk->keySubId;
    return 0;
}

__attribute__((visibility("default"))) std::uint8_t ZXPVDAPI_GetDiskStateFlag(const VdDiskRecord* record)
{
    const Disk* disk = find(record->path);
    // An unknown path gives 0, the same answer as a container that is not read-only.
    return disk != nullptr ? disk->readOnly : 0;
}

__attribute__((visibility("default"))) std::uint32_t
ZXPVDAPI_MountVirtualDisk(std::uint32_t flags, const char16_t*, char16_t* mountPoint, const std::uint8_t* digest)
{
    // Taken first because the result decides whether the mount point is written.
    const std::uint32_t result = next(g_mountResults);
    // The real library writes the mount point back into the caller's whole 261-unit field.
    if (mountPoint != nullptr && (result == 0 || result == 0x40240013)) {
        // 260 letters plus the terminator at index 260 touch every unit of the field, so a
        // caller's buffer must really hold 261.
        std::fill(mountPoint, mountPoint + 260, u'm');
        mountPoint[260] = u'\0';
    }
    char line[96];
    std::snprintf(line, sizeof line, "mount %x ", flags);
    g_log += line;
    // The digest must be 20 readable bytes. It is logged as 40 hexadecimal digits after the flags,
    // which are hexadecimal too.
    for (int i = 0; i < 20; ++i) {
        std::snprintf(line, sizeof line, "%02x", digest[i]);
        g_log += line;
    }
    g_log += ";";
    return result;
}

__attribute__((visibility("default"))) std::uint32_t ZXPVDAPI_DismountVirtualDisk(const char16_t*, std::uint32_t force)
{
    g_log += "dismount " + std::to_string(force) + ";";
    return next(g_dismountResults);
}

} // extern "C"
