#pragma once
// The FAT12/16/32 module with long names: it reads and writes a FAT volume through a small disk
// layer of 512- to 2048-byte sectors and knows nothing of containers or encryption. Every
// operation returns a FatResult; names are UTF-16 inside. One timed mutex per volume serialises
// its operations, so the disk layer is never entered by two threads at once. Files are 32-bit
// sized and read and written from position 0 onward (or from where fat_lseek put them); a written
// file's entry is updated by fat_sync or fat_close only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zxp::fat {

enum FatResult : int
{
    FR_OK = 0,
    FR_DISK_ERR = 1,
    FR_INT_ERR = 2, // a broken chain or a cluster out of range
    FR_NOT_READY = 3,
    FR_NO_FILE = 4,
    FR_NO_PATH = 5,
    FR_INVALID_NAME = 6,
    FR_DENIED = 7,
    FR_EXIST = 8,
    FR_INVALID_OBJECT = 9,
    FR_WRITE_PROTECTED = 10,
    FR_INVALID_DRIVE = 11,
    FR_NOT_ENABLED = 12,
    FR_NO_FILESYSTEM = 13,
    FR_TIMEOUT = 15,
    FR_NOT_ENOUGH_CORE = 17,
};

// fat_open modes.
inline constexpr std::uint8_t FA_READ = 0x01;
inline constexpr std::uint8_t FA_WRITE = 0x02;
inline constexpr std::uint8_t FA_CREATE_NEW = 0x04;
inline constexpr std::uint8_t FA_CREATE_ALWAYS = 0x08;
inline constexpr std::uint8_t FA_OPEN_ALWAYS = 0x10;

// Entry attributes.
inline constexpr std::uint8_t AM_RDO = 0x01;
inline constexpr std::uint8_t AM_HID = 0x02;
inline constexpr std::uint8_t AM_SYS = 0x04;
inline constexpr std::uint8_t AM_VOL = 0x08;
inline constexpr std::uint8_t AM_LFN = 0x0F;
inline constexpr std::uint8_t AM_DIR = 0x10;
inline constexpr std::uint8_t AM_ARC = 0x20;

inline constexpr std::uint8_t FS_FAT12 = 1;
inline constexpr std::uint8_t FS_FAT16 = 2;
inline constexpr std::uint8_t FS_FAT32 = 3;

inline constexpr unsigned kMaxSectorSize = 2048;
inline constexpr unsigned kMaxLongName = 255;
inline constexpr int kVolumeLockMilliseconds = 3000;

// What the module needs of the disk: sectors of drive 0 and the time of day. Results: 0 success,
// 1 error, 3 not ready, 4 bad parameter; disk_state 0 ready, 1 not initialised.
class FatDiskLayer
{
public:
    virtual ~FatDiskLayer() = default;
    virtual int disk_state(std::uint8_t drive) = 0;
    // Commands: 0 flush, 2 sector size (16-bit into buffer), 3 erase block size (32-bit).
    virtual int disk_control(std::uint8_t drive, std::uint8_t command, void* buffer) = 0;
    virtual int disk_read(std::uint8_t drive, std::uint8_t* buffer, std::uint32_t sector, unsigned count) = 0;
    virtual int disk_write(std::uint8_t drive, const std::uint8_t* buffer, std::uint32_t sector, unsigned count) = 0;
    // Local time packed: (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | seconds / 2.
    virtual std::uint32_t fat_timestamp() = 0;
};

struct FatVolume
{
    explicit FatVolume(FatDiskLayer& layer) : disk(&layer) {}
    FatDiskLayer* disk;
    std::uint8_t fs_type = 0; // 0 not mounted
    std::uint8_t drv = 0;
    std::uint8_t csize = 0;
    std::uint8_t n_fats = 0;
    std::uint8_t wflag = 0;
    std::uint8_t fsi_flag = 0; // 1: FSInfo to be written; 0x80: no FSInfo
    std::uint16_t id = 0;
    std::uint16_t n_rootdir = 0;
    std::uint16_t ssize = 512;
    std::unique_ptr<std::timed_mutex> mutex;
    std::uint32_t last_clust = 0xFFFFFFFF;
    std::uint32_t free_clust = 0xFFFFFFFF; // all ones: not yet counted
    std::uint32_t n_fatent = 0;            // clusters + 2
    std::uint32_t fsize = 0;               // sectors per FAT
    std::uint32_t volbase = 0;
    std::uint32_t fatbase = 0;
    std::uint32_t dirbase = 0; // root sector (FAT12/16) or cluster (FAT32)
    std::uint32_t database = 0;
    std::uint32_t fsisect = 0;
    std::uint32_t winsect = 0xFFFFFFFF;
    std::uint8_t win[kMaxSectorSize]{};
};

struct FatFile
{
    FatVolume* fs = nullptr;
    std::uint16_t id = 0;
    std::uint8_t flag = 0; // FA_READ, FA_WRITE, 0x20 entry to update, 0x40 buffer dirty, 0x80 failed
    std::uint32_t fptr = 0;
    std::uint32_t fsize = 0;
    std::uint32_t sclust = 0;
    std::uint32_t clust = 0;
    std::uint32_t dsect = 0;
    std::uint32_t dir_sect = 0;
    std::uint32_t dir_off = 0;
    std::uint8_t buf[kMaxSectorSize]{};
};

struct FatDir
{
    FatVolume* fs = nullptr;
    std::uint16_t id = 0;
    std::uint32_t index = 0;
    std::uint32_t sclust = 0;
    std::uint32_t clust = 0;
    std::uint32_t sect = 0;
    std::int32_t dir = -1; // offset of the current entry in the window; -1: the root itself
    std::uint8_t fn[12]{}; // short name being looked up, and its name-status byte
    char16_t lfn[kMaxLongName + 1]{};
    std::uint32_t lfn_idx = 0xFFFF;
};

struct FatFileInfo
{
    std::uint32_t fsize = 0;
    std::uint16_t fcdate = 0, fctime = 0, fadate = 0, fdate = 0, ftime = 0;
    std::uint8_t fattrib = 0;
    std::u16string fname;    // short name as base.ext with its case bits; empty at the end of a folder
    std::u16string longName; // empty when the entry has none
};

// Paths: an optional "N:" drive, segments separated by '/' or '\', always from the root.
FatResult fat_mount(std::uint8_t drive, FatVolume* volume);
FatResult fat_open(FatFile* file, std::u16string_view path, std::uint8_t mode);
FatResult fat_read(FatFile* file, void* buffer, std::uint32_t count, std::uint32_t* read);
FatResult fat_write(FatFile* file, const void* buffer, std::uint32_t count, std::uint32_t* written);
FatResult fat_sync(FatFile* file);
// Linux additions for mounted volumes: the position moved to offset (a file open for writing grows
// to reach it, its new bytes not cleared; a read-only one stops at its end), and the file cut at
// its position.
FatResult fat_lseek(FatFile* file, std::uint32_t offset);
FatResult fat_truncate(FatFile* file);
FatResult fat_close(FatFile* file);
FatResult fat_opendir(FatDir* dir, std::u16string_view path);
FatResult fat_readdir(FatDir* dir, FatFileInfo* info); // info null rewinds
FatResult fat_stat(std::u16string_view path, FatFileInfo* info);
FatResult fat_getfree(std::u16string_view path, std::uint32_t* freeClusters, FatVolume** volume);
FatResult fat_unlink(std::u16string_view path);
FatResult fat_mkdir(std::u16string_view path);
FatResult fat_chmod(std::u16string_view path, std::uint8_t value, std::uint8_t mask);
FatResult fat_utime(std::u16string_view path, const FatFileInfo* info, std::uint8_t selection);
FatResult fat_rename(std::u16string_view oldPath, std::u16string_view newPath);

// UTF-8 ↔ UTF-16 at the module's edge (unpaired surrogates and bad bytes become U+FFFD).
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace zxp::fat
