#pragma once
// The module's inner steps, shared by its volume, directory and file parts. Callers hold the
// volume's lock.
#include <cstring>

#include "base/ByteOrder.h"
#include "formats/media/fat/Fat.h"

namespace zxp::fat::detail {

// Name-status bits in FatDir::fn[11].
inline constexpr std::uint8_t NS_LOSS = 0x01; // the short name lost characters: never matched by it
inline constexpr std::uint8_t NS_LFN = 0x02;  // a long name must be written
inline constexpr std::uint8_t NS_LAST = 0x04; // the last segment of the path
inline constexpr std::uint8_t NS_BODY = 0x08; // base in lower case
inline constexpr std::uint8_t NS_EXT = 0x10;  // extension in lower case

// Directory entry fields.
inline constexpr unsigned DIR_Attr = 11;
inline constexpr unsigned DIR_NTres = 12;
inline constexpr unsigned DIR_CrtTime = 14;
inline constexpr unsigned DIR_CrtDate = 16;
inline constexpr unsigned DIR_LstAccDate = 18;
inline constexpr unsigned DIR_FstClusHI = 20;
inline constexpr unsigned DIR_WrtTime = 22;
inline constexpr unsigned DIR_WrtDate = 24;
inline constexpr unsigned DIR_FstClusLO = 26;
inline constexpr unsigned DIR_FileSize = 28;
inline constexpr unsigned kEntrySize = 32;
inline constexpr std::uint8_t kDeleted = 0xE5;

inline constexpr std::uint8_t FA_WRITTEN = 0x20;
inline constexpr std::uint8_t FA_DIRTY = 0x40;
inline constexpr std::uint8_t FA_FAILED = 0x80;

// get_fat's answers besides a link: 1 broken, kDiskFailed the disk failed.
inline constexpr std::uint32_t kDiskFailed = 0xFFFFFFFF;

inline std::uint16_t ld16(const std::uint8_t* p)
{
    return loadLe16(p);
}
inline std::uint32_t ld32(const std::uint8_t* p)
{
    return loadLe32(p);
}
inline void st16(std::uint8_t* p, std::uint16_t v)
{
    storeLe16(p, v);
}
inline void st32(std::uint8_t* p, std::uint32_t v)
{
    storeLe32(p, v);
}

// The volume lock for one operation: taken at most kVolumeLockMilliseconds.
class VolumeLock
{
public:
    VolumeLock() = default;
    VolumeLock(const VolumeLock&) = delete;
    VolumeLock& operator=(const VolumeLock&) = delete;
    ~VolumeLock()
    {
        if (m_mutex != nullptr)
            m_mutex->unlock();
    }
    bool take(std::timed_mutex* mutex);

private:
    std::timed_mutex* m_mutex = nullptr;
};

// The volume of path (its drive prefix removed from path), checked and mounted; the lock taken.
FatResult find_volume(std::u16string_view& path, FatVolume*& volume, VolumeLock& lock);
// A file or folder object's volume, when the object is still valid; the lock taken.
FatResult validate(FatVolume* fs, std::uint16_t id, VolumeLock& lock);

FatResult sync_window(FatVolume* fs);
FatResult move_window(FatVolume* fs, std::uint32_t sector);
FatResult sync_fs(FatVolume* fs);
std::uint32_t clust2sect(const FatVolume* fs, std::uint32_t cluster); // 0 when out of range
std::uint32_t get_fat(FatVolume* fs, std::uint32_t cluster);
FatResult put_fat(FatVolume* fs, std::uint32_t cluster, std::uint32_t value);
FatResult remove_chain(FatVolume* fs, std::uint32_t cluster);
// The new cluster; 0 none free, 1 broken chain, kDiskFailed.
std::uint32_t create_chain(FatVolume* fs, std::uint32_t cluster);
std::uint32_t ld_clust(const FatVolume* fs, const std::uint8_t* entry);
void st_clust(std::uint8_t* entry, std::uint32_t cluster);

inline std::uint8_t* entry_of(FatDir* dp)
{
    return dp->fs->win + dp->dir;
}

FatResult dir_sdi(FatDir* dp, std::uint32_t index);
FatResult dir_next(FatDir* dp, bool stretch);
FatResult dir_read(FatDir* dp);
FatResult dir_register(FatDir* dp);
FatResult dir_remove(FatDir* dp);
FatResult follow_path(FatDir* dp, std::u16string_view path);
void get_fileinfo(FatDir* dp, FatFileInfo* info);

} // namespace zxp::fat::detail
