// Volumes: registration, the check at first use, the sector window and the allocation table.
#include <array>
#include <atomic>
#include <chrono>

#include "formats/media/fat/FatInternal.h"

namespace zxp::fat {

namespace {

// Indexed by drive number. The pointers are not owned: a volume must outlive its registration,
// which fat_mount(drive, nullptr) ends.
std::array<FatVolume*, 8> g_volumes{};
std::atomic<std::uint16_t> g_mountCounter{0};

// 0 a FAT boot sector, 1 signed but not FAT, 2 not a boot sector, 3 disk error.
int check_fs(FatVolume* fs, std::uint32_t sector)
{
    // Drops whatever the window held, unsaved changes included, so that the sector is really read
    // from the disk and not taken from an earlier mount.
    fs->wflag = 0;
    fs->winsect = 0xFFFFFFFF;
    if (detail::move_window(fs, sector) != FR_OK)
        return 3;
    if (detail::ld16(fs->win + 510) != 0xAA55)
        return 2;
    if (std::memcmp(fs->win + 54, "FAT", 3) == 0 || std::memcmp(fs->win + 82, "FAT", 3) == 0)
        return 0;
    return 1;
}

// Reads the boot sector and fills in the volume's geometry. fs_type stays 0 until every check has
// passed, so after a failure find_volume tries the mount again at the next use.
FatResult mount_volume(FatVolume* fs)
{
    using namespace detail;
    fs->fs_type = 0;
    if ((fs->disk->disk_state(fs->drv) & 1) != 0)
        return FR_NOT_READY;
    std::uint16_t ss = 0;
    // Command 2 asks the disk layer for its sector size. It must be a power of two, since later
    // code masks with it, and must fit the window buffer.
    if (fs->disk->disk_control(fs->drv, 2, &ss) != 0 || ss < 512 || ss > kMaxSectorSize || (ss & (ss - 1)) != 0)
        return FR_DISK_ERR;
    fs->ssize = ss;

    std::uint32_t bsect = 0;
    int fmt = check_fs(fs, bsect);
    // Byte 4 of a partition entry is its type, 0 for an unused entry, and bytes 8 to 11 are its
    // first sector.
    if (fmt == 1 && fs->win[446 + 4] != 0) {
        // A partition table: the volume is the first entry's.
        bsect = ld32(fs->win + 446 + 8);
        fmt = check_fs(fs, bsect);
    }
    if (fmt == 3)
        return FR_DISK_ERR;
    if (fmt != 0)
        return FR_NO_FILESYSTEM;

    const std::uint8_t* b = fs->win;
    if (ld16(b + 11) != ss)
        return FR_NO_FILESYSTEM;
    // FAT32 leaves the 16-bit FAT size at 0 and uses the 32-bit field; the total sector count
    // below has the same fallback.
    std::uint32_t fasize = ld16(b + 22);
    if (fasize == 0)
        fasize = ld32(b + 36);
    fs->n_fats = b[16];
    fs->csize = b[13];
    fs->n_rootdir = ld16(b + 17);
    const std::uint32_t nrsv = ld16(b + 14);
    std::uint32_t tsect = ld16(b + 19);
    if (tsect == 0)
        tsect = ld32(b + 32);
    // The root folder must fill whole sectors: with 512-byte sectors its entry count is a multiple
    // of 16. A power-of-two cluster size is what the masks in fat_lseek rely on.
    if ((fs->n_fats != 1 && fs->n_fats != 2) || fs->csize == 0 || (fs->csize & (fs->csize - 1)) != 0 ||
        fs->n_rootdir % (ss / kEntrySize) != 0 || nrsv == 0 || fasize == 0)
        return FR_NO_FILESYSTEM;
    // Summed in 64 bits because twice a large FAT size can pass 32 bits. The total covers
    // everything before the data area, and the check after it keeps the subtraction for nclst from
    // wrapping.
    const std::uint64_t sysect = static_cast<std::uint64_t>(nrsv) + static_cast<std::uint64_t>(fasize) * fs->n_fats +
                                 fs->n_rootdir / (ss / kEntrySize);
    if (tsect < sysect)
        return FR_NO_FILESYSTEM;
    const std::uint32_t nclst = static_cast<std::uint32_t>((tsect - sysect) / fs->csize);
    if (nclst == 0 || nclst > 0x0FFFFFF5)
        return FR_NO_FILESYSTEM;
    // The cluster count alone decides the type, whatever the text in the boot sector says: 4085
    // clusters are FAT12, 4086 to 65525 FAT16, more FAT32.
    const std::uint8_t fmtType = nclst < 4086 ? FS_FAT12 : nclst > 65525 ? FS_FAT32 : FS_FAT16;

    // The first two FAT entries are reserved, so valid clusters run from 2 to n_fatent - 1.
    fs->n_fatent = nclst + 2;
    fs->fsize = fasize;
    fs->volbase = bsect;
    fs->fatbase = bsect + nrsv;
    fs->database = static_cast<std::uint32_t>(bsect + sysect);
    std::uint64_t fatBytes = 0;
    if (fmtType == FS_FAT32) {
        if (fs->n_rootdir != 0)
            return FR_NO_FILESYSTEM;
        // dirbase is a cluster number on FAT32, where the root folder is a chain, but a sector
        // number on FAT12 and FAT16.
        fs->dirbase = ld32(b + 44);
        if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent)
            return FR_NO_FILESYSTEM;
        fatBytes = static_cast<std::uint64_t>(fs->n_fatent) * 4;
    } else {
        if (fs->n_rootdir == 0)
            return FR_NO_FILESYSTEM;
        fs->dirbase = fs->fatbase + fasize * fs->n_fats;
        // FAT12 takes one and a half bytes an entry, rounded up: 5 entries give 7 + 1 = 8 bytes.
        fatBytes = fmtType == FS_FAT16 ? static_cast<std::uint64_t>(fs->n_fatent) * 2
                                       : static_cast<std::uint64_t>(fs->n_fatent) * 3 / 2 + (fs->n_fatent & 1);
    }
    // The FAT must have room for an entry of every cluster, so that the lookup of a valid cluster
    // number cannot run past it.
    if ((fatBytes + ss - 1) / ss > fasize)
        return FR_NO_FILESYSTEM;

    // 0xFFFFFFFF means unknown. The 0x80 in fsi_flag also keeps sync_fs from writing the
    // information sector, as it tests for exactly 1.
    fs->last_clust = fs->free_clust = 0xFFFFFFFF;
    fs->fsi_flag = 0x80;
    fs->fsisect = 0;
    // The information sector is optional: when it cannot be read or lacks its signatures, the
    // mount goes on with both counts unknown.
    if (fmtType == FS_FAT32 && ld16(b + 48) != 0) {
        fs->fsisect = bsect + ld16(b + 48);
        if (move_window(fs, fs->fsisect) == FR_OK && ld16(fs->win + 510) == 0xAA55 &&
            std::memcmp(fs->win, "RRaA", 4) == 0 && std::memcmp(fs->win + 484, "rrAa", 4) == 0) {
            fs->free_clust = ld32(fs->win + 488);
            fs->last_clust = ld32(fs->win + 492);
            fs->fsi_flag = 0;
        }
    }
    fs->fs_type = fmtType;
    // Files and folders opened under the previous mount carry the old id, and validate turns them
    // away.
    fs->id = ++g_mountCounter;
    return FR_OK;
}

} // namespace

namespace detail {

// m_mutex is set only after the lock is held, so the destructor does not unlock a mutex it failed
// to get. Take once per object: a second take would overwrite the first mutex.
bool VolumeLock::take(std::timed_mutex* mutex)
{
    if (mutex == nullptr || !mutex->try_lock_for(std::chrono::milliseconds(kVolumeLockMilliseconds)))
        return false;
    m_mutex = mutex;
    return true;
}

FatResult find_volume(std::u16string_view& path, FatVolume*& volume, VolumeLock& lock)
{
    unsigned drive = 0;
    // "3:/A" selects drive 3 and leaves "/A"; a path without a prefix goes to drive 0. Digits 8
    // and 9 parse but fail the range check.
    if (path.size() >= 2 && path[0] >= u'0' && path[0] <= u'9' && path[1] == u':') {
        drive = path[0] - u'0';
        path.remove_prefix(2);
    }
    if (drive >= g_volumes.size())
        return FR_INVALID_DRIVE;
    FatVolume* fs = g_volumes[drive];
    if (fs == nullptr)
        return FR_NOT_ENABLED;
    if (!lock.take(fs->mutex.get()))
        return FR_TIMEOUT;
    volume = fs;
    // Set before any disk call, since both the state check and mount_volume address the disk
    // through drv.
    fs->drv = static_cast<std::uint8_t>(drive);
    if (fs->fs_type != 0 && (fs->disk->disk_state(fs->drv) & 1) == 0)
        return FR_OK;
    return mount_volume(fs);
}

FatResult validate(FatVolume* fs, std::uint16_t id, VolumeLock& lock)
{
    if (fs == nullptr || fs->fs_type == 0 || fs->id != id)
        return FR_INVALID_OBJECT;
    if (!lock.take(fs->mutex.get()))
        return FR_TIMEOUT;
    // Checked again under the lock, because the volume may have been mounted anew while this call
    // waited.
    if (fs->fs_type == 0 || fs->id != id)
        return FR_INVALID_OBJECT;
    if ((fs->disk->disk_state(fs->drv) & 1) != 0)
        return FR_NOT_READY;
    return FR_OK;
}

FatResult sync_window(FatVolume* fs)
{
    if (fs->wflag == 0)
        return FR_OK;
    // The unsigned subtraction below tests both ends of the first FAT at once. With fatbase 32 and
    // fsize 100, sector 40 is mirrored to 140, while sector 10 wraps to a huge number and is
    // written once.
    const std::uint32_t sector = fs->winsect;
    if (fs->disk->disk_write(fs->drv, fs->win, sector, 1) != 0)
        return FR_DISK_ERR;
    fs->wflag = 0;
    // The second FAT mirrors the first.
    if (sector - fs->fatbase < fs->fsize && fs->n_fats == 2 &&
        fs->disk->disk_write(fs->drv, fs->win, sector + fs->fsize, 1) != 0)
        return FR_DISK_ERR;
    return FR_OK;
}

// The window holds a single sector, so pointers into win go stale when another sector is loaded.
// Unsaved changes are written first; if that fails, the old sector stays in place.
FatResult move_window(FatVolume* fs, std::uint32_t sector)
{
    if (sector == fs->winsect)
        return FR_OK;
    if (sync_window(fs) != FR_OK)
        return FR_DISK_ERR;
    if (fs->disk->disk_read(fs->drv, fs->win, sector, 1) != 0) {
        // The buffer's contents are unknown after a failed read, so it must not pass for any
        // sector.
        fs->winsect = 0xFFFFFFFF;
        return FR_DISK_ERR;
    }
    fs->winsect = sector;
    return FR_OK;
}

FatResult sync_fs(FatVolume* fs)
{
    if (sync_window(fs) != FR_OK)
        return FR_DISK_ERR;
    // The information sector is rebuilt in the window itself, which is why the window had to be
    // saved first. Setting winsect by hand skips a read, as the whole sector is replaced.
    if (fs->fs_type == FS_FAT32 && fs->fsi_flag == 1 && fs->fsisect != 0) {
        std::memset(fs->win, 0, fs->ssize);
        std::memcpy(fs->win, "RRaA", 4);
        std::memcpy(fs->win + 484, "rrAa", 4);
        st32(fs->win + 488, fs->free_clust);
        st32(fs->win + 492, fs->last_clust);
        st16(fs->win + 510, 0xAA55);
        fs->winsect = fs->fsisect;
        fs->wflag = 1;
        if (sync_window(fs) != FR_OK)
            return FR_DISK_ERR;
        fs->fsi_flag = 0;
    }
    // Command 0 asks the disk layer to flush, last, so that it covers both writes above.
    return fs->disk->disk_control(fs->drv, 0, nullptr) == 0 ? FR_OK : FR_DISK_ERR;
}

std::uint32_t clust2sect(const FatVolume* fs, std::uint32_t cluster)
{
    if (cluster < 2 || cluster - 2 >= fs->n_fatent - 2)
        return 0;
    // With 8 sectors a cluster and the data area at sector 1000, cluster 5 starts at 1024.
    return (cluster - 2) * fs->csize + fs->database;
}

// An end mark comes back as a value of at least n_fatent, the test callers use for the end of a
// chain. FAT32 links are cut to 28 bits and so cannot be mistaken for kDiskFailed.
std::uint32_t get_fat(FatVolume* fs, std::uint32_t cluster)
{
    if (cluster < 2 || cluster >= fs->n_fatent)
        return 1;
    const std::uint32_t ss = fs->ssize;
    switch (fs->fs_type) {
    case FS_FAT12: {
        // Cluster 5 starts at byte 7 and takes the upper 12 bits of bytes 7 and 8. Cluster 341
        // starts at byte 511, so with 512-byte sectors its second byte is in the next sector and
        // needs its own move_window.
        std::uint32_t bc = cluster + cluster / 2;
        if (move_window(fs, fs->fatbase + bc / ss) != FR_OK)
            return kDiskFailed;
        std::uint32_t wc = fs->win[bc % ss];
        ++bc;
        if (move_window(fs, fs->fatbase + bc / ss) != FR_OK)
            return kDiskFailed;
        wc |= static_cast<std::uint32_t>(fs->win[bc % ss]) << 8;
        return (cluster & 1) != 0 ? wc >> 4 : wc & 0xFFF;
    }
    case FS_FAT16:
        if (move_window(fs, fs->fatbase + cluster / (ss / 2)) != FR_OK)
            return kDiskFailed;
        return ld16(fs->win + cluster * 2 % ss);
    case FS_FAT32:
        if (move_window(fs, fs->fatbase + cluster / (ss / 4)) != FR_OK)
            return kDiskFailed;
        return ld32(fs->win + cluster * 4 % ss) & 0x0FFFFFFF;
    default:
        return 1;
    }
}

FatResult put_fat(FatVolume* fs, std::uint32_t cluster, std::uint32_t value)
{
    if (cluster < 2 || cluster >= fs->n_fatent)
        return FR_INT_ERR;
    const std::uint32_t ss = fs->ssize;
    switch (fs->fs_type) {
    case FS_FAT12: {
        std::uint32_t bc = cluster + cluster / 2;
        if (move_window(fs, fs->fatbase + bc / ss) != FR_OK)
            return FR_DISK_ERR;
        std::uint8_t* p = fs->win + bc % ss;
        *p = (cluster & 1) != 0 ? static_cast<std::uint8_t>((*p & 0x0F) | ((value & 0x0F) << 4))
                                : static_cast<std::uint8_t>(value);
        // Must be set before the next move_window, which may replace the sector and would
        // otherwise drop the first half of the entry.
        fs->wflag = 1;
        ++bc;
        if (move_window(fs, fs->fatbase + bc / ss) != FR_OK)
            return FR_DISK_ERR;
        p = fs->win + bc % ss;
        *p = (cluster & 1) != 0 ? static_cast<std::uint8_t>(value >> 4)
                                : static_cast<std::uint8_t>((*p & 0xF0) | ((value >> 8) & 0x0F));
        break;
    }
    case FS_FAT16:
        if (move_window(fs, fs->fatbase + cluster / (ss / 2)) != FR_OK)
            return FR_DISK_ERR;
        st16(fs->win + cluster * 2 % ss, static_cast<std::uint16_t>(value));
        break;
    case FS_FAT32: {
        if (move_window(fs, fs->fatbase + cluster / (ss / 4)) != FR_OK)
            return FR_DISK_ERR;
        std::uint8_t* p = fs->win + cluster * 4 % ss;
        // The top four bits of a FAT32 entry are reserved and are kept as found.
        st32(p, (value & 0x0FFFFFFF) | (ld32(p) & 0xF0000000));
        break;
    }
    default:
        return FR_INT_ERR;
    }
    fs->wflag = 1;
    return FR_OK;
}

FatResult remove_chain(FatVolume* fs, std::uint32_t cluster)
{
    if (cluster < 2 || cluster >= fs->n_fatent)
        return FR_INT_ERR;
    // Bounded by the number of clusters, so a FAT that loops ends as a broken chain.
    for (std::uint32_t n = 0; cluster < fs->n_fatent; ++n) {
        if (n >= fs->n_fatent)
            return FR_INT_ERR;
        // The link is read before put_fat clears it, or the rest of the chain would be lost. An
        // entry already free ends the walk without an error.
        const std::uint32_t next = get_fat(fs, cluster);
        if (next == 0)
            break;
        if (next == 1)
            return FR_INT_ERR;
        if (next == kDiskFailed)
            return FR_DISK_ERR;
        const FatResult res = put_fat(fs, cluster, 0);
        if (res != FR_OK)
            return res;
        if (fs->free_clust != 0xFFFFFFFF) {
            ++fs->free_clust;
            fs->fsi_flag |= 1;
        }
        cluster = next;
    }
    return FR_OK;
}

// With cluster 0 it starts a new chain; otherwise it extends the chain at cluster, or returns the
// link already there.
std::uint32_t create_chain(FatVolume* fs, std::uint32_t cluster)
{
    std::uint32_t scl = 0;
    if (cluster == 0) {
        scl = fs->last_clust;
        // Starting from 1 makes the search begin at cluster 2 when there is no usable hint.
        if (scl == 0 || scl >= fs->n_fatent)
            scl = 1;
    } else {
        const std::uint32_t cs = get_fat(fs, cluster);
        if (cs < 2)
            return 1;
        if (cs == kDiskFailed || cs < fs->n_fatent)
            return cs; // the disk failed, or the chain already goes on
        scl = cluster;
    }
    std::uint32_t ncl = scl;
    for (;;) {
        ++ncl;
        // The search wraps round to cluster 2 and gives up on coming back to scl. When scl is 1,
        // the wrap itself means every cluster was looked at.
        if (ncl >= fs->n_fatent) {
            ncl = 2;
            if (ncl > scl)
                return 0;
        }
        const std::uint32_t cs = get_fat(fs, ncl);
        if (cs == 0)
            break;
        if (cs == kDiskFailed || cs == 1)
            return cs;
        if (ncl == scl)
            return 0;
    }
    // The new cluster gets its end mark before the old tail links to it, so the chain is
    // terminated at every step.
    if (put_fat(fs, ncl, 0x0FFFFFFF) != FR_OK)
        return kDiskFailed;
    if (cluster != 0 && put_fat(fs, cluster, ncl) != FR_OK)
        return kDiskFailed;
    fs->last_clust = ncl;
    if (fs->free_clust != 0xFFFFFFFF && fs->free_clust != 0) {
        --fs->free_clust;
        fs->fsi_flag |= 1;
    }
    return ncl;
}

std::uint32_t ld_clust(const FatVolume* fs, const std::uint8_t* entry)
{
    std::uint32_t cluster = ld16(entry + DIR_FstClusLO);
    // The high half of the cluster number counts only on FAT32; other types ignore what the entry
    // holds there.
    if (fs->fs_type == FS_FAT32)
        cluster |= static_cast<std::uint32_t>(ld16(entry + DIR_FstClusHI)) << 16;
    return cluster;
}

void st_clust(std::uint8_t* entry, std::uint32_t cluster)
{
    st16(entry + DIR_FstClusLO, static_cast<std::uint16_t>(cluster));
    st16(entry + DIR_FstClusHI, static_cast<std::uint16_t>(cluster >> 16));
}

} // namespace detail

// Registers a volume without touching the disk: fs_type 0 makes find_volume mount it at first use.
// The old volume's mutex is destroyed here, so no operation may still be using it.
FatResult fat_mount(std::uint8_t drive, FatVolume* volume)
{
    if (drive >= g_volumes.size())
        return FR_INVALID_DRIVE;
    FatVolume* old = g_volumes[drive];
    if (old != nullptr) {
        old->fs_type = 0;
        old->mutex.reset();
    }
    if (volume != nullptr) {
        volume->fs_type = 0;
        volume->mutex = std::make_unique<std::timed_mutex>();
    }
    g_volumes[drive] = volume;
    return FR_OK;
}

} // namespace zxp::fat
