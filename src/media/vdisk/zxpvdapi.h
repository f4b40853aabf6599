#pragma once
/* The virtual-disk library (libzxpvdapi.so): encrypted container files holding a FAT volume,
 * mounted as folders of the session through FUSE, and the user's list of them with their mount
 * settings. C linkage; callers bind the calls by name. Strings are UTF-16 in fields of 261 units
 * with their terminator; a text that does not fit is refused, never cut. A container reference is
 * its path or any record that begins with it. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZXPVDAPI_EXPORT __attribute__((visibility("default")))
#define ZXPVDAPI_TEXT 261

#pragma pack(push, 1)
typedef struct VirtualDiskInfo
{
    char16_t path[ZXPVDAPI_TEXT];
    char16_t mountPoint[ZXPVDAPI_TEXT];     /* while mounted */
    char16_t preferredDrive[ZXPVDAPI_TEXT]; /* "E:\" or empty for the first free slot */
    uint32_t protection;                    /* 1 key of the key-file, 2 password */
    uint8_t reserved0[8];
    uint64_t volumeBytes;
    uint64_t containerId; /* copied unchanged into the mount settings */
    uint32_t keyId;
    uint16_t keySubId;
    uint8_t mounted;
} VirtualDiskInfo;

typedef struct VirtualDiskMountSettings
{
    char16_t path[ZXPVDAPI_TEXT];
    uint8_t automount;
    uint8_t autoUnmount;
    uint8_t forceUnmount;
    uint8_t passwordProtected;
    uint64_t containerId;
    uint8_t reserved0;
} VirtualDiskMountSettings;

typedef struct VirtualDiskEnumRecord
{
    char16_t path[ZXPVDAPI_TEXT];
    char16_t mountPoint[ZXPVDAPI_TEXT];
    uint8_t reserved0[8];
    uint8_t mounted;
    uint8_t valid; /* the library holds readable details for the container */
    void* context;
} VirtualDiskEnumRecord;

typedef struct VirtualDiskProgress
{
    uint64_t done;
    uint64_t total;
    void* context;
} VirtualDiskProgress;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(VirtualDiskInfo) == 1601);
static_assert(offsetof(VirtualDiskInfo, mountPoint) == 522);
static_assert(offsetof(VirtualDiskInfo, preferredDrive) == 1044);
static_assert(offsetof(VirtualDiskInfo, protection) == 1566);
static_assert(offsetof(VirtualDiskInfo, volumeBytes) == 1578);
static_assert(offsetof(VirtualDiskInfo, containerId) == 1586);
static_assert(offsetof(VirtualDiskInfo, keyId) == 1594);
static_assert(offsetof(VirtualDiskInfo, keySubId) == 1598);
static_assert(offsetof(VirtualDiskInfo, mounted) == 1600);
static_assert(sizeof(VirtualDiskMountSettings) == 535);
static_assert(offsetof(VirtualDiskMountSettings, automount) == 522);
static_assert(offsetof(VirtualDiskMountSettings, passwordProtected) == 525);
static_assert(offsetof(VirtualDiskMountSettings, containerId) == 526);
static_assert(offsetof(VirtualDiskEnumRecord, mounted) == 1052);
static_assert(offsetof(VirtualDiskEnumRecord, valid) == 1053);
static_assert(offsetof(VirtualDiskEnumRecord, context) == 1054);
#endif

/* Mount flags. */
#define ZXPVDAPI_MOUNT_READ_ONLY 0x01u
#define ZXPVDAPI_MOUNT_ANY_SLOT 0x20u
#define ZXPVDAPI_MOUNT_INTERACTIVE 0x40u /* changes nothing: the library shows no window */
/* Enumeration flags. */
#define ZXPVDAPI_ENUM_UNAVAILABLE 0x04u /* also containers whose details cannot be read */

typedef uint32_t (*ZXPVDAPI_PROGRESS)(VirtualDiskProgress* progress);
typedef uint32_t (*ZXPVDAPI_ENUM_CALLBACK)(VirtualDiskEnumRecord* record);

/* Ordinal 1 */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_CreateVirtualDisk(uint32_t keyId, uint16_t keySubId, const char16_t* path,
                                                    const char16_t* preferredDrive, uint32_t formatCode, uint64_t size,
                                                    uint32_t protection, const uint8_t digest[20],
                                                    ZXPVDAPI_PROGRESS progress, void* context, uint32_t reserved);
/* Ordinal 2: mountPoint in: the preferred drive root or empty; out: the folder mounted. */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_MountVirtualDisk(uint32_t flags, const void* container, char16_t* mountPoint,
                                                   const uint8_t digest[20]);
/* Ordinal 3 */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_DismountVirtualDisk(const void* container, uint32_t force);
/* Ordinal 4 */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_GetVirtualDiskInformation(const void* container, uint32_t reserved,
                                                            VirtualDiskInfo* info);
/* Ordinal 5 */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_EnumerateVirtualDisks(uint32_t flags, ZXPVDAPI_ENUM_CALLBACK callback, void* context);
/* Ordinal 7 */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_RemoveFromDatabase(const void* container);
/* Ordinal 11 */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_GetMountInformation(const VirtualDiskEnumRecord* record,
                                                      VirtualDiskMountSettings* settings);
/* Ordinal 12: added, or replacing the entry of its path; 0xC0240005 when identical settings exist. */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_AddToDatabase(const VirtualDiskMountSettings* settings);
/* Ordinal 15 */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_SetPreferredDrive(const void* container, const char16_t* preferredDrive);
/* Ordinal 17: non-zero when the container is mounted read-only. */
ZXPVDAPI_EXPORT uint8_t ZXPVDAPI_GetDiskStateFlag(const VirtualDiskEnumRecord* record);
/* Ordinal 18: the portable reader's password (its SHA-1 digest) and attempt limit; enable 0 with a
 * null digest removes the reader block. The container must be unlockable by the owner: a key
 * container through the logged-in key-file. */
ZXPVDAPI_EXPORT uint32_t ZXPVDAPI_SetVirtualDiskPassword(const void* container, const uint8_t readerDigest[20],
                                                         uint32_t enable, uint32_t attemptLimit);

#ifdef __cplusplus
}
#endif
