// The module's operations on files, folders and entries.
#include <algorithm>
#include <new>

#include "formats/media/fat/FatInternal.h"

namespace zxp::fat {

using namespace detail;

namespace {

// Folder objects are large (their long-name buffer); a failed allocation is result 17, never an
// exception leaving the module.
template <typename Work> FatResult guarded(Work work)
{
    // Work returns a FatResult of its own; only std::bad_alloc is translated here, so another
    // exception type would still pass through.
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return FR_NOT_ENOUGH_CORE;
    }
}

// Marks the handle as broken when res is FR_INT_ERR, so later fat_read and fat_write calls refuse
// at once. Other results, such as a disk error, pass through without marking the handle.
FatResult failFile(FatFile* fp, FatResult res)
{
    if (res == FR_INT_ERR)
        fp->flag |= FA_FAILED;
    return res;
}

// Whether folder `inner` is `outer` or lies below it: walks up through the ".." entries, at most
// once per cluster of the volume.
FatResult isBelow(FatVolume* fs, std::uint32_t inner, std::uint32_t outer, bool& below)
{
    below = false;
    // The bound ends the walk on a damaged volume whose ".." links form a loop; running out of
    // steps counts as FR_INT_ERR.
    for (std::uint32_t n = 0; n < fs->n_fatent; ++n) {
        if (inner == outer) {
            below = true;
            return FR_OK;
        }
        // Reaching the root without meeting outer means "not below". The root appears as 0 in a
        // ".." entry, while on FAT32 it may also be given by its real cluster, dirbase.
        if (inner == 0 || (fs->fs_type == FS_FAT32 && inner == fs->dirbase))
            return FR_OK;
        const std::uint32_t sect = clust2sect(fs, inner);
        if (sect == 0)
            return FR_INT_ERR;
        const FatResult res = move_window(fs, sect);
        if (res != FR_OK)
            return res;
        // The parent link is the second 32-byte entry of a folder's first sector. The name is
        // checked first, so that a cluster which is not a folder's start is not followed.
        if (std::memcmp(fs->win + kEntrySize, "..", 2) != 0)
            return FR_INT_ERR;
        inner = ld_clust(fs, fs->win + kEntrySize);
    }
    return FR_INT_ERR;
}

} // namespace

// Resolves the path, creates or truncates the entry if the mode asks for it, and then fills the
// handle from the entry as it stands in the volume's window. The handle gets its fs only in the
// last steps, so a failed open leaves it null.
FatResult fat_open(FatFile* fp, std::u16string_view path, std::uint8_t mode)
{
    if (fp == nullptr)
        return FR_INVALID_OBJECT;
    fp->fs = nullptr;
    return guarded([&] {
        auto dj = std::make_unique<FatDir>();
        VolumeLock lock;
        FatResult res = find_volume(path, dj->fs, lock);
        if (res != FR_OK)
            return res;
        FatVolume* fs = dj->fs;
        // Bits outside these five are dropped, because part of mode becomes fp->flag below, where
        // further bits record the state of the handle.
        mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW;
        res = follow_path(dj.get(), path);
        // A negative dir means that the path led to a folder without an entry of its own, such as
        // the root, so there is nothing to open.
        if (res == FR_OK && dj->dir < 0)
            res = FR_INVALID_NAME;
        if ((mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) != 0) {
            if (res != FR_OK) {
                if (res == FR_NO_FILE)
                    res = dir_register(dj.get());
                // A newly registered entry takes the same path as a truncated one, so its times,
                // attributes, size and cluster are set below. An existing file opened with
                // FA_OPEN_ALWAYS alone does not get this bit and keeps its content.
                mode |= FA_CREATE_ALWAYS;
            } else if ((entry_of(dj.get())[DIR_Attr] & (AM_RDO | AM_DIR)) != 0) {
                res = FR_DENIED;
            } else if ((mode & FA_CREATE_NEW) != 0) {
                res = FR_EXIST;
            }
            if (res == FR_OK && (mode & FA_CREATE_ALWAYS) != 0) {
                std::uint8_t* entry = entry_of(dj.get());
                const std::uint32_t now = fs->disk->fat_timestamp();
                st32(entry + DIR_CrtTime, now);
                entry[DIR_Attr] = 0;
                st32(entry + DIR_FileSize, 0);
                // The old first cluster has to be read before the entry is cleared, or the chain
                // could no longer be found and freed.
                const std::uint32_t cl = ld_clust(fs, entry);
                st_clust(entry, 0);
                fs->wflag = 1;
                if (cl != 0) {
                    // Freeing the chain can move the window to sectors of the allocation table.
                    // The entry's sector is remembered and loaded again, because the handle is
                    // filled from the window further down.
                    const std::uint32_t sector = fs->winsect;
                    res = remove_chain(fs, cl);
                    if (res == FR_OK) {
                        fs->last_clust = cl - 1;
                        res = move_window(fs, sector);
                    }
                }
            }
        } else if (res == FR_OK) {
            const std::uint8_t attr = entry_of(dj.get())[DIR_Attr];
            if ((attr & AM_DIR) != 0)
                res = FR_NO_FILE;
            else if ((mode & FA_WRITE) != 0 && (attr & AM_RDO) != 0)
                res = FR_DENIED;
        }
        if (res != FR_OK)
            return res;
        // A created or truncated file counts as changed even if nothing is written to it, so that
        // fat_sync still updates its entry.
        if ((mode & FA_CREATE_ALWAYS) != 0)
            mode |= FA_WRITTEN;
        const std::uint8_t* entry = entry_of(dj.get());
        // The position of the entry is kept as window sector plus offset; fat_sync uses the pair
        // to find the entry again. This needs the entry's sector to be in the window now.
        fp->dir_sect = fs->winsect;
        fp->dir_off = static_cast<std::uint32_t>(dj->dir);
        fp->flag = mode & (FA_READ | FA_WRITE | FA_WRITTEN);
        fp->sclust = ld_clust(fs, entry);
        fp->fsize = ld32(entry + DIR_FileSize);
        fp->fptr = 0;
        // Sector 0 stands for "nothing buffered": clust2sect uses 0 for failure, so no data sector
        // of a file can match it.
        fp->dsect = 0;
        fp->clust = 0;
        fp->fs = fs;
        fp->id = fs->id;
        return FR_OK;
    });
}

// Copies up to btr bytes from the file position, passing whole sectors directly and partial ones
// through fp->buf. While the position lies inside a sector, fp->buf must hold that sector, since a
// sector is looked up only when the position is on a sector boundary.
FatResult fat_read(FatFile* fp, void* buffer, std::uint32_t btr, std::uint32_t* br)
{
    *br = 0;
    VolumeLock lock;
    FatResult res = validate(fp->fs, fp->id, lock);
    if (res != FR_OK)
        return res;
    if ((fp->flag & FA_FAILED) != 0)
        return FR_INT_ERR;
    if ((fp->flag & FA_READ) == 0)
        return FR_DENIED;
    FatVolume* fs = fp->fs;
    const std::uint32_t ss = fs->ssize;
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Cuts the request at the end of the file: with fsize 1000 and fptr 900, a request for 500
    // becomes 100. At or past the end it becomes 0, and the call succeeds with *br at 0.
    btr = std::min(btr, fp->fsize - std::min(fp->fptr, fp->fsize));
    while (btr > 0) {
        std::uint32_t rcnt = 0;
        if (fp->fptr % ss == 0) {
            // Sector index within the cluster; the mask needs csize to be a power of two. With
            // 512-byte sectors and csize 8, position 6144 is sector 12, giving 12 & 7 = 4, while
            // position 4096 gives 0 and moves on to the next cluster.
            const std::uint32_t csect = (fp->fptr / ss) & (fs->csize - 1u);
            if (csect == 0) {
                const std::uint32_t clst = fp->fptr == 0 ? fp->sclust : get_fat(fs, fp->clust);
                if (clst == kDiskFailed)
                    return FR_DISK_ERR;
                // Values 0 and 1 are not data clusters, so the chain ends before the file size
                // says it should.
                if (clst < 2)
                    return failFile(fp, FR_INT_ERR);
                fp->clust = clst;
            }
            std::uint32_t sect = clust2sect(fs, fp->clust);
            if (sect == 0)
                return failFile(fp, FR_INT_ERR);
            sect += csect;
            // A direct transfer stops at the end of the cluster, as the next one may lie
            // elsewhere. With 5000 bytes wanted, 512-byte sectors, csize 8 and csect 4, the 9
            // whole sectors are cut to 4, and the loop comes back for the rest.
            std::uint32_t cc = btr / ss;
            if (cc > 0) {
                // Whole sectors go straight into the caller's buffer.
                cc = std::min(cc, fs->csize - csect);
                if (fs->disk->disk_read(fs->drv, out, sect, cc) != 0)
                    return FR_DISK_ERR;
                // The buffered sector may hold bytes the disk does not have yet, so it is laid
                // over the data just read. The subtraction is unsigned: a dsect below sect wraps
                // to a huge value, and one comparison covers both ends. For sect 100, cc 4 and
                // dsect 103, 3 < 4 holds and the copy goes to offset 3 * ss.
                if ((fp->flag & FA_DIRTY) != 0 && fp->dsect - sect < cc)
                    std::memcpy(out + (fp->dsect - sect) * ss, fp->buf, ss);
                rcnt = ss * cc;
            } else if (fp->dsect != sect) {
                // The buffer is about to be reused for another sector, so unsaved bytes go to disk
                // first.
                if ((fp->flag & FA_DIRTY) != 0) {
                    if (fs->disk->disk_write(fs->drv, fp->buf, fp->dsect, 1) != 0)
                        return FR_DISK_ERR;
                    fp->flag &= static_cast<std::uint8_t>(~FA_DIRTY);
                }
                if (fs->disk->disk_read(fs->drv, fp->buf, sect, 1) != 0)
                    return FR_DISK_ERR;
                fp->dsect = sect;
            } else {
                fp->dsect = sect;
            }
        }
        // No direct transfer took place, so the bytes come from the buffer, at most to the end of
        // its sector: at position 700 with 512-byte sectors, up to 324 bytes from offset 188.
        if (rcnt == 0) {
            rcnt = std::min(ss - fp->fptr % ss, btr);
            std::memcpy(out, fp->buf + fp->fptr % ss, rcnt);
        }
        out += rcnt;
        fp->fptr += rcnt;
        *br += rcnt;
        btr -= rcnt;
    }
    return FR_OK;
}

// Mirror of fat_read that also allocates clusters as the position crosses into them. The last
// partial sector stays in fp->buf, and the directory entry is not touched until fat_sync or
// fat_close.
FatResult fat_write(FatFile* fp, const void* buffer, std::uint32_t btw, std::uint32_t* bw)
{
    *bw = 0;
    VolumeLock lock;
    FatResult res = validate(fp->fs, fp->id, lock);
    if (res != FR_OK)
        return res;
    if ((fp->flag & FA_FAILED) != 0)
        return FR_INT_ERR;
    if ((fp->flag & FA_WRITE) == 0)
        return FR_DENIED;
    // The sum wraps in 32 bits: 0xFFFFFF00 + 0x200 gives 0x100, which is below fptr. The whole
    // request is then dropped, and the call returns FR_OK with *bw at 0.
    if (fp->fptr + btw < fp->fptr)
        btw = 0; // a file of FAT cannot reach 4 GiB
    FatVolume* fs = fp->fs;
    const std::uint32_t ss = fs->ssize;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    while (btw > 0) {
        std::uint32_t wcnt = 0;
        if (fp->fptr % ss == 0) {
            const std::uint32_t csect = (fp->fptr / ss) & (fs->csize - 1u);
            if (csect == 0) {
                std::uint32_t clst = 0;
                // An empty file has no first cluster, so one is allocated on the first write.
                // Later clusters come from create_chain on the current one; overwriting relies on
                // it handing back a following cluster that is already linked.
                if (fp->fptr == 0) {
                    clst = fp->sclust;
                    if (clst == 0)
                        clst = fp->sclust = create_chain(fs, 0);
                } else {
                    clst = create_chain(fs, fp->clust);
                }
                // A full volume is not reported as an error: the result is FR_OK, and the caller
                // has to compare *bw with btw.
                if (clst == 0)
                    break; // no room left: the count written so far
                if (clst == 1)
                    return failFile(fp, FR_INT_ERR);
                if (clst == kDiskFailed)
                    return FR_DISK_ERR;
                fp->clust = clst;
            }
            // The position has reached a new sector, so the buffer still belongs to an earlier one
            // and must be saved before dsect changes.
            if ((fp->flag & FA_DIRTY) != 0) {
                if (fs->disk->disk_write(fs->drv, fp->buf, fp->dsect, 1) != 0)
                    return FR_DISK_ERR;
                fp->flag &= static_cast<std::uint8_t>(~FA_DIRTY);
            }
            std::uint32_t sect = clust2sect(fs, fp->clust);
            if (sect == 0)
                return failFile(fp, FR_INT_ERR);
            sect += csect;
            std::uint32_t cc = btw / ss;
            if (cc > 0) {
                cc = std::min(cc, fs->csize - csect);
                if (fs->disk->disk_write(fs->drv, in, sect, cc) != 0)
                    return FR_DISK_ERR;
                // Keeps the buffer equal to the disk when the run covers the buffered sector.
                // Otherwise a later partial read would find dsect matching and deliver the old
                // bytes.
                if (fp->dsect - sect < cc)
                    std::memcpy(fp->buf, in + (fp->dsect - sect) * ss, ss);
                wcnt = ss * cc;
            } else {
                // The old sector is loaded only if it holds file data that a partial write must
                // keep. When the position is at or past the end of the file there is nothing to
                // keep, and the read is saved.
                if (fp->dsect != sect && fp->fptr < fp->fsize && fs->disk->disk_read(fs->drv, fp->buf, sect, 1) != 0)
                    return FR_DISK_ERR;
                fp->dsect = sect;
            }
        }
        if (wcnt == 0) {
            wcnt = std::min(ss - fp->fptr % ss, btw);
            std::memcpy(fp->buf + fp->fptr % ss, in, wcnt);
            fp->flag |= FA_DIRTY;
        }
        in += wcnt;
        fp->fptr += wcnt;
        *bw += wcnt;
        btw -= wcnt;
    }
    // Overwriting inside the file leaves the size alone; only a position beyond the old end makes
    // it grow.
    fp->fsize = std::max(fp->fsize, fp->fptr);
    fp->flag |= FA_WRITTEN;
    return FR_OK;
}

// Saves in the order data, directory entry, volume. A handle without changes returns after
// validation and causes no disk access here.
FatResult fat_sync(FatFile* fp)
{
    VolumeLock lock;
    FatResult res = validate(fp->fs, fp->id, lock);
    if (res != FR_OK || (fp->flag & FA_WRITTEN) == 0)
        return res;
    FatVolume* fs = fp->fs;
    if ((fp->flag & FA_DIRTY) != 0) {
        if (fs->disk->disk_write(fs->drv, fp->buf, fp->dsect, 1) != 0)
            return FR_DISK_ERR;
        fp->flag &= static_cast<std::uint8_t>(~FA_DIRTY);
    }
    // Other operations may have moved the shared window since fat_open, so the entry's sector is
    // loaded again before it is edited.
    res = move_window(fs, fp->dir_sect);
    if (res != FR_OK)
        return res;
    std::uint8_t* entry = fs->win + fp->dir_off;
    entry[DIR_Attr] |= AM_ARC;
    st32(entry + DIR_FileSize, fp->fsize);
    // The first cluster is stored along with the size, since the first write to an empty file
    // allocates it.
    st_clust(entry, fp->sclust);
    st32(entry + DIR_WrtTime, fs->disk->fat_timestamp());
    fp->flag &= static_cast<std::uint8_t>(~FA_WRITTEN);
    fs->wflag = 1;
    return sync_fs(fs);
}

// The handle is detached only if the sync succeeds; after a failure it keeps its fs, so the caller
// can try to close again.
FatResult fat_close(FatFile* fp)
{
    const FatResult res = fat_sync(fp);
    if (res == FR_OK)
        fp->fs = nullptr;
    return res;
}

// Resolves the path to a folder and places dp at its first entry for fat_readdir. On a failure
// after the volume was found, dp->fs is set to null.
FatResult fat_opendir(FatDir* dp, std::u16string_view path)
{
    if (dp == nullptr)
        return FR_INVALID_OBJECT;
    VolumeLock lock;
    FatResult res = find_volume(path, dp->fs, lock);
    if (res != FR_OK)
        return res;
    res = follow_path(dp, path);
    if (res == FR_OK) {
        // With an entry, its cluster becomes the folder to list. With a negative dir, sclust
        // already names the folder that follow_path ended in.
        if (dp->dir >= 0) {
            const std::uint8_t* entry = entry_of(dp);
            if ((entry[DIR_Attr] & AM_DIR) == 0)
                res = FR_NO_PATH;
            else
                dp->sclust = ld_clust(dp->fs, entry);
        }
        if (res == FR_OK) {
            dp->id = dp->fs->id;
            res = dir_sdi(dp, 0);
        }
    }
    // To the caller a missing last component is a missing folder, so it is reported as FR_NO_PATH.
    if (res == FR_NO_FILE)
        res = FR_NO_PATH;
    if (res != FR_OK)
        dp->fs = nullptr;
    return res;
}

// Delivers one entry per call and steps forward. The end is reported as FR_OK with both names
// empty, so callers must test the name; a null info rewinds to the start instead.
FatResult fat_readdir(FatDir* dp, FatFileInfo* info)
{
    VolumeLock lock;
    FatResult res = validate(dp->fs, dp->id, lock);
    if (res != FR_OK)
        return res;
    if (info == nullptr)
        return dir_sdi(dp, 0);
    res = dir_read(dp);
    if (res == FR_NO_FILE) {
        dp->sect = 0;
        info->fname.clear();
        info->longName.clear();
        return FR_OK;
    }
    if (res != FR_OK)
        return res;
    get_fileinfo(dp, info);
    res = dir_next(dp, false);
    // The entry just delivered was the last one. Its info is valid, so the result is turned into
    // FR_OK, and sect 0 records the end for the next call.
    if (res == FR_NO_FILE) {
        dp->sect = 0;
        res = FR_OK;
    }
    return res;
}

FatResult fat_stat(std::u16string_view path, FatFileInfo* info)
{
    return guarded([&] {
        auto dj = std::make_unique<FatDir>();
        VolumeLock lock;
        FatResult res = find_volume(path, dj->fs, lock);
        if (res != FR_OK)
            return res;
        res = follow_path(dj.get(), path);
        if (res == FR_OK) {
            // A path that ends in the root has no entry to take the information from.
            if (dj->dir < 0)
                return FR_INVALID_NAME;
            get_fileinfo(dj.get(), info);
        }
        return res;
    });
}

// Returns the stored count of free clusters, or scans the whole allocation table if that count
// cannot be right. *volume is set before the scan and so is valid even if the scan fails.
FatResult fat_getfree(std::u16string_view path, std::uint32_t* freeClusters, FatVolume** volume)
{
    FatVolume* fs = nullptr;
    VolumeLock lock;
    FatResult res = find_volume(path, fs, lock);
    if (res != FR_OK)
        return res;
    if (volume != nullptr)
        *volume = fs;
    // The table has two reserved entries, so n_fatent 1002 means 1000 clusters; a stored count
    // above 1000, such as 0xFFFFFFFF, is taken as unknown.
    if (fs->free_clust > fs->n_fatent - 2) {
        std::uint32_t count = 0;
        for (std::uint32_t cl = 2; cl < fs->n_fatent; ++cl) {
            const std::uint32_t value = get_fat(fs, cl);
            if (value == kDiskFailed)
                return FR_DISK_ERR;
            if (value == 1)
                return FR_INT_ERR;
            if (value == 0)
                ++count;
        }
        fs->free_clust = count;
        // Only FAT32 has an information sector for the count; this marks it as changed, and
        // writing it is left to a later sync.
        if (fs->fs_type == FS_FAT32)
            fs->fsi_flag |= 1;
    }
    *freeClusters = fs->free_clust;
    return FR_OK;
}

FatResult fat_unlink(std::u16string_view path)
{
    return guarded([&] {
        auto dj = std::make_unique<FatDir>();
        VolumeLock lock;
        FatResult res = find_volume(path, dj->fs, lock);
        if (res != FR_OK)
            return res;
        FatVolume* fs = dj->fs;
        res = follow_path(dj.get(), path);
        if (res != FR_OK)
            return res;
        if (dj->dir < 0)
            return FR_INVALID_NAME;
        const std::uint8_t* entry = entry_of(dj.get());
        if ((entry[DIR_Attr] & AM_RDO) != 0)
            return FR_DENIED;
        // The cluster is taken now because listing the folder or removing the entry can change the
        // window that entry points into.
        const std::uint32_t dclst = ld_clust(fs, entry);
        if ((entry[DIR_Attr] & AM_DIR) != 0) {
            if (dclst < 2)
                return FR_INT_ERR;
            // A second folder object looks inside the folder while dj keeps its place at the entry
            // to be removed. The test needs dir_read to pass over the "." and ".." entries, which
            // fat_mkdir puts into new folders.
            auto sub = std::make_unique<FatDir>();
            sub->fs = fs;
            sub->sclust = dclst;
            res = dir_sdi(sub.get(), 0);
            if (res == FR_OK) {
                res = dir_read(sub.get());
                if (res == FR_OK)
                    return FR_DENIED; // not empty
                if (res != FR_NO_FILE)
                    return res;
            }
            if (res != FR_OK && res != FR_NO_FILE)
                return res;
        }
        // The entry goes before its clusters. If freeing fails, some clusters stay allocated
        // without an owner, but no entry points to clusters that another file could take.
        res = dir_remove(dj.get());
        if (res == FR_OK && dclst != 0)
            res = remove_chain(fs, dclst);
        if (res == FR_OK)
            res = sync_fs(fs);
        return res;
    });
}

FatResult fat_mkdir(std::u16string_view path)
{
    return guarded([&] {
        auto dj = std::make_unique<FatDir>();
        VolumeLock lock;
        FatResult res = find_volume(path, dj->fs, lock);
        if (res != FR_OK)
            return res;
        FatVolume* fs = dj->fs;
        res = follow_path(dj.get(), path);
        if (res == FR_OK)
            return dj->dir < 0 ? FR_INVALID_NAME : FR_EXIST;
        if (res != FR_NO_FILE)
            return res;
        // The cluster is allocated and filled before the entry is registered, so the new name does
        // not lead to a folder with old data in it.
        const std::uint32_t dcl = create_chain(fs, 0);
        if (dcl == 0)
            return FR_DENIED;
        if (dcl == 1)
            return FR_INT_ERR;
        if (dcl == kDiskFailed)
            return FR_DISK_ERR;
        const std::uint32_t now = fs->disk->fat_timestamp();
        // The window is used as scratch space from here on, so pending changes in it have to be
        // written first.
        res = sync_window(fs);
        const std::uint32_t first = clust2sect(fs, dcl);
        if (res == FR_OK) {
            std::memset(fs->win, 0, fs->ssize);
            std::memset(fs->win, ' ', 11);
            fs->win[0] = '.';
            fs->win[DIR_Attr] = AM_DIR;
            st32(fs->win + DIR_WrtTime, now);
            st32(fs->win + DIR_CrtTime, now);
            st_clust(fs->win, dcl);
            // The ".." entry starts as a copy of "."; it then needs only a second dot and the
            // parent's cluster.
            std::memcpy(fs->win + kEntrySize, fs->win, kEntrySize);
            fs->win[kEntrySize + 1] = '.';
            std::uint32_t parent = dj->sclust;
            // A ".." that leads to the FAT32 root is stored as 0, not as the root's real cluster;
            // isBelow relies on this to stop.
            if (fs->fs_type == FS_FAT32 && parent == fs->dirbase)
                parent = 0;
            st_clust(fs->win + kEntrySize, parent);
            // Writes each sector of the cluster through the window. The first carries the two dot
            // entries; the window is then cleared, so the others are written as zeros, which mark
            // the end of a folder.
            for (unsigned n = 0; n < fs->csize && res == FR_OK; ++n) {
                fs->winsect = first + n;
                fs->wflag = 1;
                res = sync_window(fs);
                if (n == 0)
                    std::memset(fs->win, 0, fs->ssize);
            }
        }
        if (res == FR_OK)
            res = dir_register(dj.get());
        // Gives the new cluster back and keeps the first error; the result of the clean-up itself
        // is not reported.
        if (res != FR_OK) {
            remove_chain(fs, dcl);
            return res;
        }
        std::uint8_t* entry = entry_of(dj.get());
        entry[DIR_Attr] = AM_DIR;
        st32(entry + DIR_WrtTime, now);
        st32(entry + DIR_CrtTime, now);
        st_clust(entry, dcl);
        fs->wflag = 1;
        return sync_fs(fs);
    });
}

FatResult fat_chmod(std::u16string_view path, std::uint8_t value, std::uint8_t mask)
{
    return guarded([&] {
        auto dj = std::make_unique<FatDir>();
        VolumeLock lock;
        FatResult res = find_volume(path, dj->fs, lock);
        if (res != FR_OK)
            return res;
        res = follow_path(dj.get(), path);
        if (res != FR_OK)
            return res;
        if (dj->dir < 0)
            return FR_INVALID_NAME;
        // Limits the change to these four attributes, so a caller cannot turn a file into a
        // folder. For example, attributes 0x22 with value 0x01 and mask 0x03 become 0x01 | 0x20 =
        // 0x21.
        mask &= AM_RDO | AM_HID | AM_SYS | AM_ARC;
        std::uint8_t* entry = entry_of(dj.get());
        entry[DIR_Attr] = static_cast<std::uint8_t>((value & mask) | (entry[DIR_Attr] & ~mask));
        dj->fs->wflag = 1;
        return sync_fs(dj->fs);
    });
}

// Bit 1 of selection sets the modification time, bit 2 the creation time and bit 4 the access
// date, which has no time of day; 5 sets the first and the last and leaves creation alone.
FatResult fat_utime(std::u16string_view path, const FatFileInfo* info, std::uint8_t selection)
{
    return guarded([&] {
        auto dj = std::make_unique<FatDir>();
        VolumeLock lock;
        FatResult res = find_volume(path, dj->fs, lock);
        if (res != FR_OK)
            return res;
        res = follow_path(dj.get(), path);
        if (res != FR_OK)
            return res;
        if (dj->dir < 0)
            return FR_INVALID_NAME;
        std::uint8_t* entry = entry_of(dj.get());
        if ((selection & 1) != 0) {
            st16(entry + DIR_WrtTime, info->ftime);
            st16(entry + DIR_WrtDate, info->fdate);
        }
        if ((selection & 2) != 0) {
            st16(entry + DIR_CrtTime, info->fctime);
            st16(entry + DIR_CrtDate, info->fcdate);
        }
        if ((selection & 4) != 0)
            st16(entry + DIR_LstAccDate, info->fadate);
        dj->fs->wflag = 1;
        return sync_fs(dj->fs);
    });
}

FatResult fat_rename(std::u16string_view oldPath, std::u16string_view newPath)
{
    return guarded([&] {
        auto djo = std::make_unique<FatDir>();
        VolumeLock lock;
        FatResult res = find_volume(oldPath, djo->fs, lock);
        if (res != FR_OK)
            return res;
        FatVolume* fs = djo->fs;
        res = follow_path(djo.get(), oldPath);
        if (res != FR_OK)
            return res;
        if (djo->dir < 0)
            return FR_INVALID_NAME;
        std::uint8_t saved[kEntrySize];
        // A copy is needed because the lookups and the registration below move the window the
        // entry lives in.
        std::memcpy(saved, entry_of(djo.get()), kEntrySize);
        const bool isDir = (saved[DIR_Attr] & AM_DIR) != 0;
        const std::uint32_t movedCluster = ld_clust(fs, saved);

        // The drive prefix of the new path is dropped, not compared: "1:a" is looked up as "a" on
        // the volume of the old path.
        if (newPath.size() >= 2 && newPath[1] == u':' && newPath[0] >= u'0' && newPath[0] <= u'9')
            newPath.remove_prefix(2);
        auto djn = std::make_unique<FatDir>();
        djn->fs = fs;
        res = follow_path(djn.get(), newPath);
        if (res == FR_OK)
            return djn->dir < 0 ? FR_INVALID_NAME : FR_EXIST;
        if (res != FR_NO_FILE)
            return res;
        if (isDir && movedCluster != 0) {
            // A folder moved into itself or below itself would cut its subtree off the volume.
            bool below = false;
            res = isBelow(fs, djn->sclust, movedCluster, below);
            if (res != FR_OK)
                return res;
            if (below)
                return FR_DENIED;
        }
        // The old entry's place: re-found, since registering may reuse the window.
        res = dir_register(djn.get());
        if (res != FR_OK)
            return res;
        std::uint8_t* entry = entry_of(djn.get());
        // Bytes 0 to 12 belong to the new name and its flags, apart from the attributes set next.
        // The remaining 19 bytes carry the times, first cluster and size, so the data stays where
        // it is.
        std::memcpy(entry + 13, saved + 13, kEntrySize - 13);
        entry[DIR_Attr] = static_cast<std::uint8_t>(saved[DIR_Attr] | AM_ARC);
        fs->wflag = 1;
        // A folder that changes its parent needs its ".." entry pointed at the new one; a rename
        // within the same folder leaves it as it is.
        if (isDir && movedCluster != 0 && djo->sclust != djn->sclust) {
            const std::uint32_t sect = clust2sect(fs, movedCluster);
            if (sect == 0)
                return FR_INT_ERR;
            res = move_window(fs, sect);
            if (res != FR_OK)
                return res;
            std::uint8_t* dotdot = fs->win + kEntrySize;
            if (dotdot[1] == '.') {
                std::uint32_t parent = djn->sclust;
                if (fs->fs_type == FS_FAT32 && parent == fs->dirbase)
                    parent = 0;
                st_clust(dotdot, parent);
                fs->wflag = 1;
            }
        }
        // The old name is removed last, so a failure before this point leaves the old entry in
        // place. Only the entry goes; the cluster chain now belongs to the new name.
        res = dir_remove(djo.get());
        if (res == FR_OK)
            res = sync_fs(fs);
        return res;
    });
}

} // namespace zxp::fat
