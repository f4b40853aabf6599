// Moving within a file and cutting it short: what a mounted volume needs beyond sequential access.
#include "formats/media/fat/FatInternal.h"

namespace zxp::fat {

using namespace detail;

namespace {

// Writes the file's sector buffer back to dsect when it is dirty. A failed write leaves FA_DIRTY
// set, so the data still counts as unsaved.
FatResult flushBuffer(FatFile* fp)
{
    if ((fp->flag & FA_DIRTY) == 0)
        return FR_OK;
    if (fp->fs->disk->disk_write(fp->fs->drv, fp->buf, fp->dsect, 1) != 0)
        return FR_DISK_ERR;
    fp->flag &= static_cast<std::uint8_t>(~FA_DIRTY);
    return FR_OK;
}

// Marks the file as failed for good: fat_lseek and fat_truncate both refuse it with FR_INT_ERR
// from then on. Used for damaged chains, while plain disk errors leave the flag alone.
FatResult broken(FatFile* fp)
{
    fp->flag |= FA_FAILED;
    return FR_INT_ERR;
}

} // namespace

FatResult fat_lseek(FatFile* fp, std::uint32_t offset)
{
    VolumeLock lock;
    const FatResult res = validate(fp->fs, fp->id, lock);
    if (res != FR_OK)
        return res;
    if ((fp->flag & FA_FAILED) != 0)
        return FR_INT_ERR;
    FatVolume* fs = fp->fs;
    const std::uint32_t ss = fs->ssize;
    // Without write access a seek stops at the end of the file; with it, the loop below allocates
    // clusters up to the target.
    if (offset > fp->fsize && (fp->flag & FA_WRITE) == 0)
        offset = fp->fsize;
    const std::uint32_t before = fp->fptr;
    fp->fptr = 0;
    std::uint32_t nsect = 0;
    if (offset > 0) {
        const std::uint32_t bcs = static_cast<std::uint32_t>(fs->csize) * ss;
        std::uint32_t clst = 0;
        // The minus ones make a position on a cluster boundary belong to the cluster before it,
        // the one fp->clust still names. With 4096-byte clusters, going from 5000 to 10000 starts
        // at fptr 4096 in the current cluster with 5904 bytes left; one step leaves 1808 at fptr
        // 8192. Going back to an earlier cluster restarts from sclust, as links run forward.
        if (before > 0 && (offset - 1) / bcs >= (before - 1) / bcs) {
            // Forward from the cluster already reached.
            fp->fptr = (before - 1) & ~(bcs - 1);
            offset -= fp->fptr;
            clst = fp->clust;
        } else {
            clst = fp->sclust;
            if (clst == 0 && (fp->flag & FA_WRITE) != 0) {
                clst = create_chain(fs, 0);
                if (clst == 1)
                    return broken(fp);
                if (clst == kDiskFailed)
                    return FR_DISK_ERR;
                fp->sclust = clst;
            }
            fp->clust = clst;
        }
        if (clst != 0) {
            // Each step is bounded: a chain cannot be longer than the volume has clusters.
            for (std::uint32_t steps = 0; offset > bcs; ++steps) {
                if (steps >= fs->n_fatent)
                    return broken(fp);
                offset -= bcs;
                fp->fptr += bcs;
                // create_chain returns the existing link when there is one, so a writable file
                // walks its old clusters the same way and grows only past the last.
                clst = (fp->flag & FA_WRITE) != 0 ? create_chain(fs, clst) : get_fat(fs, clst);
                if (clst == 0) { // the volume is full: stop at the end of the last cluster
                    offset = 0;
                    break;
                }
                if (clst == kDiskFailed)
                    return FR_DISK_ERR;
                if (clst <= 1 || clst >= fs->n_fatent)
                    return broken(fp);
                fp->clust = clst;
            }
            fp->fptr += offset;
            if (offset % ss != 0) {
                nsect = clust2sect(fs, fp->clust);
                if (nsect == 0)
                    return broken(fp);
                // csize is a power of two, so the mask gives the sector within the cluster: 1808
                // bytes in, with 512-byte sectors, is sector 3.
                nsect += (offset / ss) & (fs->csize - 1u);
            }
        }
    }
    if (fp->fptr > fp->fsize) {
        fp->fsize = fp->fptr;
        fp->flag |= FA_WRITTEN;
    }
    // On a sector boundary nothing is loaded. Otherwise the old buffer must be flushed before the
    // read overwrites it.
    if (fp->fptr % ss != 0 && nsect != fp->dsect) {
        const FatResult flushed = flushBuffer(fp);
        if (flushed != FR_OK)
            return flushed;
        if (fs->disk->disk_read(fs->drv, fp->buf, nsect, 1) != 0)
            return FR_DISK_ERR;
        fp->dsect = nsect;
    }
    return FR_OK;
}

FatResult fat_truncate(FatFile* fp)
{
    VolumeLock lock;
    FatResult res = validate(fp->fs, fp->id, lock);
    if (res != FR_OK)
        return res;
    if ((fp->flag & FA_FAILED) != 0)
        return FR_INT_ERR;
    if ((fp->flag & FA_WRITE) == 0)
        return FR_DENIED;
    if (fp->fptr >= fp->fsize)
        return FR_OK;
    FatVolume* fs = fp->fs;
    if (fp->fptr == 0) {
        if (fp->sclust != 0)
            res = remove_chain(fs, fp->sclust);
        fp->sclust = 0;
    } else {
        const std::uint32_t next = get_fat(fs, fp->clust);
        if (next == kDiskFailed)
            return FR_DISK_ERR;
        if (next == 1)
            return broken(fp);
        if (next < fs->n_fatent) {
            // The last kept cluster gets its end mark before the tail is freed, so the kept chain
            // does not lead into free clusters.
            res = put_fat(fs, fp->clust, 0x0FFFFFFF);
            if (res == FR_OK)
                res = remove_chain(fs, next);
        }
    }
    fp->fsize = fp->fptr;
    fp->flag |= FA_WRITTEN;
    if (res == FR_OK)
        res = flushBuffer(fp);
    // At a sector boundary the buffer may hold a sector of a cluster just freed: read afresh.
    if (res == FR_OK && fp->fptr % fs->ssize == 0)
        fp->dsect = 0;
    return res == FR_INT_ERR ? broken(fp) : res;
}

} // namespace zxp::fat
