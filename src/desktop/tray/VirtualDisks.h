#pragma once
// The tray's "Virtual Disks" popup: the containers the virtual-disk library knows, each with a
// Mount or Unmount item. The library is loaded by name from the install folder; while it is
// absent the enumeration counts as failed and the popup is greyed.
#include "desktop/tray/TrayMenu.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zxp::tray {

#pragma pack(push, 1)
// What the library hands to the enumeration's callback, one per container.
struct VdDiskRecord
{
    char16_t path[260];
    std::uint8_t reserved0[2];
    char16_t mountPoint[265];
    std::uint8_t mounted; // 1 = mounted
    std::uint8_t listed;  // 0 = not to be listed
    void* context;        // what the caller gave to the enumeration
};
// What the information call fills in.
struct VdInformation
{
    std::uint8_t reserved0[1044];
    char16_t mountPoint[261]; // empty: none chosen
    std::uint32_t protection; // 1 encryption key, 2 password
    std::uint8_t reserved1[24];
    std::uint32_t keyId;
    std::uint16_t keySubId;
};
#pragma pack(pop)
static_assert(offsetof(VdDiskRecord, mountPoint) == 522);
static_assert(offsetof(VdDiskRecord, mounted) == 1052);
static_assert(offsetof(VdDiskRecord, listed) == 1053);
static_assert(offsetof(VdDiskRecord, context) == 1054);
static_assert(offsetof(VdInformation, mountPoint) == 1044);
static_assert(offsetof(VdInformation, protection) == 1566);
static_assert(offsetof(VdInformation, keyId) == 1594);
static_assert(offsetof(VdInformation, keySubId) == 1598);

inline constexpr std::size_t kVdTextUnits = 261;
inline constexpr std::uint32_t kVdProtectedByKey = 1;
inline constexpr std::uint32_t kVdProtectedByPassword = 2;
inline constexpr int kFirstVirtualDiskCommand = 32828;
inline constexpr int kLastVirtualDiskCommand = 33082;

namespace vd {
inline constexpr std::uint32_t MountedReadOnly = 0x40240013;
inline constexpr std::uint32_t InUseElsewhere = 0xC0240014;
inline constexpr std::uint32_t FileReadOnly = 0xC0240015;
inline constexpr std::uint32_t WrongPassword = 0xC00A0003;
inline constexpr std::uint32_t Cancelled = 0x401C000A;
inline constexpr std::uint32_t FilesOpen = 0xC024000C;
inline constexpr std::uint32_t NoMountPoint = 0x20;
inline constexpr std::uint32_t Interactive = 0x40;
inline constexpr std::uint32_t ReadOnly = 0x01;
inline constexpr std::uint32_t RefreshMessage = 1027;
} // namespace vd

namespace vdtext {
inline constexpr std::uint32_t Unmount = 139, ReadOnly = 140, Mount = 141, InUse = 170, Unmounting = 171,
                               Querying = 172, PasswordNeeded = 173, InUseElsewhere = 174, FileReadOnly = 175,
                               WrongPassword = 176, Mounting = 177;
}

// The library's five calls, bound by name.
class VirtualDiskLibrary
{
public:
    // Null when the library or one of its calls is missing.
    static std::unique_ptr<VirtualDiskLibrary> load(const std::string& path);
    ~VirtualDiskLibrary();

    // Each container's record, in the library's order; 0 on success.
    std::uint32_t enumerate(std::vector<VdDiskRecord>& records);
    std::uint32_t information(const char16_t* path, VdInformation& out);
    bool mountedReadOnly(const VdDiskRecord& record);
    // mountPoint is a field of kVdTextUnits units: the library writes the mount point back into it.
    std::uint32_t mount(std::uint32_t flags, const char16_t* path, char16_t* mountPoint, const std::uint8_t* digest);
    std::uint32_t dismount(const char16_t* path, bool force);

private:
    VirtualDiskLibrary() = default;
    struct Calls;
    void* m_handle = nullptr;
    std::unique_ptr<Calls> m_calls;
};

// One container as the menu sees it.
struct VirtualDiskFacts
{
    std::u16string path;
    std::u16string mountPoint;
    bool mounted = false;
    bool listed = true;
    bool haveInformation = true;
    std::uint32_t protection = 0;
    bool keyPresent = true; // the logged-in key-file holds the container's key
    bool readOnly = false;  // mounted read-only
    bool optical = false;   // the container file lies on an optical medium
};

struct VirtualDiskEntry
{
    int command = 0;
    std::u16string path;
    bool mounted = false;
};

struct VirtualDiskListing
{
    std::vector<MenuItem> items;
    std::vector<VirtualDiskEntry> entries;
};

// The popup's container items (after the manager item, a separator first when there is one).
VirtualDiskListing listVirtualDisks(const std::vector<VirtualDiskFacts>& disks, bool loggedIn, bool managerItem);

// "name ( mount point [Read-only] )" within the system's 260-character path room: a long name is
// shortened with an ellipsis, the mount point is kept.
std::u16string virtualDiskLabel(const std::u16string& name, const std::u16string& mountPoint, bool readOnly,
                                const std::u16string& readOnlyText);

// The container's display name: its file name without folders and extension.
std::u16string virtualDiskName(const std::u16string& path);

// The file system holding the file is an optical medium's (iso9660, udf).
bool onOpticalMedium(const std::u16string& path);

} // namespace zxp::tray
