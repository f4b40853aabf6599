// Folders: walking entries, long names and their checksums, short names in code page 437, and
// resolving paths.
#include "formats/media/fat/FatInternal.h"
#include "formats/media/fat/FatTables.h"

namespace zxp::fat::detail {

namespace {

constexpr std::uint32_t kMaxEntries = 65536; // a folder of FAT holds at most this many entries
// Byte offsets of the 13 UTF-16 units in a long-name entry; the gaps step over the attribute,
// type, checksum and cluster fields.
constexpr unsigned kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

std::uint32_t entriesPerSector(const FatVolume* fs)
{
    return fs->ssize / kEntrySize;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256, over the 11 bytes of a
// short name. Every long-name entry carries this value, which ties it to the short entry that
// follows.
std::uint8_t sum_sfn(const std::uint8_t* entry)
{
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    return sum;
}

std::size_t lfn_length(const char16_t* lfn)
{
    std::size_t n = 0;
    while (lfn[n] != 0)
        ++n;
    return n;
}

// Whether this long-name entry matches its part of lfn (compared without regard to case).
bool cmp_lfn(const char16_t* lfn, const std::uint8_t* entry)
{
    // Ordinal 1 covers units 0 to 12, ordinal 2 units 13 to 25. Ordinal 0 wraps to a huge index,
    // which the bound below rejects.
    std::size_t i = ((entry[0] & 0x3F) - 1u) * 13;
    char16_t wc = 1;
    for (const unsigned offset : kLfnOffsets) {
        const char16_t uc = ld16(entry + offset);
        // Once the terminating zero has been seen, wc stays 0 and the remaining units must be
        // 0xFFFF padding.
        if (wc != 0) {
            wc = uc;
            if (i >= kMaxLongName || UnicodeUpper(wc) != UnicodeUpper(lfn[i++]))
                return false;
        } else if (uc != 0xFFFF) {
            return false;
        }
    }
    // An entry marked 0x40 holds the end of the name. If it is full and has no terminator, lfn
    // must end exactly here, or a stored name that is only a prefix of lfn would match.
    return !((entry[0] & 0x40) != 0 && wc != 0 && lfn[i] != 0);
}

// Copies one entry's units to their place in lfn. False means the entry is malformed or runs past
// the buffer, and dir_read then drops the long name.
bool pick_lfn(char16_t* lfn, const std::uint8_t* entry)
{
    const unsigned ord = entry[0] & 0x3F;
    if (ord == 0 || ld16(entry + DIR_FstClusLO) != 0)
        return false;
    std::size_t i = (ord - 1u) * 13;
    char16_t wc = 1;
    for (const unsigned offset : kLfnOffsets) {
        const char16_t uc = ld16(entry + offset);
        if (wc != 0) {
            if (i >= kMaxLongName)
                return false;
            lfn[i++] = wc = uc;
        } else if (uc != 0xFFFF) {
            return false;
        }
    }
    // A name whose length is a multiple of 13 has no terminator on disk, so it is added here. The
    // end of the name is read first, since entries are stored last part first.
    if ((entry[0] & 0x40) != 0 && wc != 0) {
        if (i > kMaxLongName)
            return false;
        lfn[i] = 0;
    }
    return true;
}

// Writes part ord of lfn: its characters, one zero if the name ends inside this entry, then 0xFFFF
// in the units left over.
void fit_lfn(const char16_t* lfn, std::uint8_t* entry, std::uint8_t ord, std::uint8_t sum)
{
    entry[13] = sum;
    entry[DIR_Attr] = AM_LFN;
    entry[DIR_NTres] = 0;
    st16(entry + DIR_FstClusLO, 0);
    std::size_t i = (ord - 1u) * 13;
    char16_t wc = 0;
    for (const unsigned offset : kLfnOffsets) {
        if (wc != 0xFFFF)
            wc = lfn[i++];
        st16(entry + offset, wc);
        if (wc == 0)
            wc = 0xFFFF;
    }
    // Marks the entry holding the name's end, whether the terminator was written here or the 13th
    // unit was the last character.
    if (wc == 0xFFFF || lfn[i] == 0)
        ord |= 0x40;
    entry[0] = ord;
}

// The short name "BASE~N": N decimal up to 5 and for later tries the hexadecimal form of a 16-bit
// hash of the long name seeded with the try, so the numbers spread instead of running on.
void gen_numname(std::uint8_t* dst, const std::uint8_t* src, const char16_t* lfn, unsigned seq)
{
    std::memcpy(dst, src, 11);
    if (seq > 5) {
        std::uint16_t hash = static_cast<std::uint16_t>(seq);
        for (const char16_t* p = lfn; *p != 0; ++p)
            hash = static_cast<std::uint16_t>(((hash >> 1) | (hash << 15)) + *p);
        seq = hash;
    }
    // Digits are filled in from the right and '~' goes before them. The base is then cut to what
    // fits in 8 bytes: LONGFILE with try 1 gives LONGFI~1, while a four-digit hash leaves room for
    // three base characters. The extension in dst stays as copied.
    std::uint8_t ns[8];
    int i = 7;
    do {
        const unsigned c = seq % 16;
        ns[i--] = static_cast<std::uint8_t>(c < 10 ? '0' + c : 'A' + c - 10);
        seq /= 16;
    } while (seq != 0 && i > 0);
    ns[i] = '~';
    int j = 0;
    for (; j < i && dst[j] != ' '; ++j) {
    }
    do
        dst[j++] = i < 8 ? ns[i++] : ' ';
    while (j < 8);
}

// Separators and characters below 0x20 are not listed, because create_name ends the segment on
// them before asking.
bool isForbidden(char16_t c)
{
    return c < 0x80 && (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || c == 0x7F);
}

// The next segment of path as dp->lfn and dp->fn; path advances past it and its separators.
FatResult create_name(FatDir* dp, std::u16string_view& path)
{
    char16_t* lfn = dp->lfn;
    std::size_t si = 0, di = 0;
    char16_t w = 0;
    for (;;) {
        w = si < path.size() ? path[si] : 0;
        ++si;
        if (w < 0x20 || w == '/' || w == '\\')
            break;
        if (di >= kMaxLongName || isForbidden(w))
            return FR_INVALID_NAME;
        lfn[di++] = w;
    }
    // Separators after the segment; a character below 0x20 (or the end) makes it the last.
    while (w == '/' || w == '\\') {
        w = si < path.size() ? path[si] : 0;
        ++si;
    }
    // si is one past the character that stopped the scan, so si - 1 keeps the first character of
    // the next segment: "ab/cd" leaves "cd". At the end of the path the minimum stops it from
    // overrunning.
    path.remove_prefix(std::min(si - 1, path.size()));
    std::uint8_t cf = w < 0x20 ? NS_LAST : 0;
    // Trailing spaces and dots are not part of a name, so "." and ".." become empty and are
    // refused as invalid.
    while (di > 0 && (lfn[di - 1] == ' ' || lfn[di - 1] == '.'))
        --di;
    if (di == 0)
        return FR_INVALID_NAME;
    lfn[di] = 0;

    std::uint8_t* fn = dp->fn;
    std::memset(fn, ' ', 11);
    si = 0;
    while (lfn[si] == ' ' || lfn[si] == '.')
        ++si;
    if (si > 0)
        cf |= NS_LOSS | NS_LFN;
    std::size_t lastDot = di;
    while (lastDot > 0 && lfn[lastDot - 1] != '.')
        --lastDot;
    const std::size_t dot = lastDot > 0 ? lastDot - 1 : std::size_t(-1); // index of the last dot
    unsigned i = 0, ni = 8, b = 0;
    for (;;) {
        w = lfn[si++];
        if (w == 0)
            break;
        // si already points past w, so si == dot + 1 means that w is the last dot. Spaces and
        // other dots are dropped from the short name: "a.b.txt" becomes AB.TXT, marked as lossy.
        if (w == ' ' || (w == '.' && si != dot + 1)) {
            cf |= NS_LOSS | NS_LFN;
            continue;
        }
        // Either the base or extension is full, or the last dot was reached. A base that is too
        // long skips ahead to the extension; an extension that is too long ends the name. Both
        // cuts count as loss.
        if (i >= ni || si == dot + 1) {
            if (ni == 11) {
                cf |= NS_LOSS | NS_LFN;
                break;
            }
            if (si != dot + 1)
                cf |= NS_LOSS | NS_LFN;
            if (dot == std::size_t(-1) || si > dot + 1)
                break;
            si = dot + 1;
            i = 8;
            ni = 11;
            // b keeps two case bits per part, 2 for upper and 1 for lower. The shift moves the
            // base's bits up to make room for the extension's.
            b <<= 2;
            continue;
        }
        std::uint8_t c = 0;
        if (w >= 0x80) {
            cf |= NS_LFN; // a name outside ASCII keeps its exact form in the long name
            c = UnicodeToCp437(w);
            if (c != 0)
                c = kCp437Upper[c - 0x80];
        } else {
            c = static_cast<std::uint8_t>(w);
        }
        // A zero here is a character with no code page 437 form; like those barred from short
        // names, it becomes '_' and forces a numbered short name.
        if (c == 0 || (c < 0x80 && std::strchr("+,;=[]", c) != nullptr)) {
            c = '_';
            cf |= NS_LOSS | NS_LFN;
        } else if (c >= 'A' && c <= 'Z') {
            b |= 2;
        } else if (c >= 'a' && c <= 'z') {
            b |= 1;
            c = static_cast<std::uint8_t>(c - 0x20);
        }
        fn[i++] = c;
    }
    // A real first byte equal to the deleted mark would make the entry look free, so 0x05 is
    // stored instead; get_fileinfo turns it back.
    if (fn[0] == kDeleted)
        fn[0] = 0x05;
    // Without an extension the shift above did not happen, so the base's bits are moved here.
    if (ni == 8)
        b <<= 2;
    if ((b & 0x0C) == 0x0C || (b & 0x03) == 0x03)
        cf |= NS_LFN; // mixed case in base or extension
    // A part written all in lower case needs no long name, only a flag: "readme.TXT" gives b = 6,
    // which sets NS_BODY alone.
    if ((cf & NS_LFN) == 0) {
        if ((b & 0x03) == 0x01)
            cf |= NS_EXT;
        if ((b & 0x0C) == 0x04)
            cf |= NS_BODY;
    }
    fn[11] = cf;
    return FR_OK;
}

// Searches the folder at dp->sclust for the name in dp->lfn and dp->fn. On success dp and the
// window are on the short entry, and lfn_idx is where its long entries start, or 0xFFFF.
FatResult dir_find(FatDir* dp)
{
    FatVolume* fs = dp->fs;
    FatResult res = dir_sdi(dp, 0);
    if (res != FR_OK)
        return res;
    // ord is the ordinal expected next: 0xFF when no run is being matched, 0 when every part down
    // to the first has matched.
    std::uint8_t ord = 0xFF, sum = 0xFF;
    dp->lfn_idx = 0xFFFF;
    do {
        res = move_window(fs, dp->sect);
        if (res != FR_OK)
            break;
        const std::uint8_t* entry = entry_of(dp);
        std::uint8_t c = entry[0];
        if (c == 0) {
            res = FR_NO_FILE;
            break;
        }
        const std::uint8_t a = entry[DIR_Attr] & 0x3F;
        if (c == kDeleted || ((a & AM_VOL) != 0 && a != AM_LFN)) {
            ord = 0xFF;
            dp->lfn_idx = 0xFFFF;
        } else if (a == AM_LFN) {
            // The first entry of a run on disk has the highest ordinal and the 0x40 mark. Its
            // index is kept even if the text then differs, so that a match by short name still
            // knows where the long entries begin.
            if ((c & 0x40) != 0) {
                sum = entry[13];
                c &= 0xBF;
                ord = c;
                dp->lfn_idx = dp->index;
            }
            ord = (c == ord && sum == entry[13] && cmp_lfn(dp->lfn, entry)) ? static_cast<std::uint8_t>(ord - 1) : 0xFF;
        } else {
            if (ord == 0 && sum == sum_sfn(entry))
                break; // the long name matched
            // A lossy short name is only an approximation and could belong to another file, so it
            // is not compared.
            if ((dp->fn[11] & NS_LOSS) == 0 && std::memcmp(entry, dp->fn, 11) == 0)
                break;
            ord = 0xFF;
            dp->lfn_idx = 0xFFFF;
        }
        res = dir_next(dp, false);
    } while (res == FR_OK);
    return res;
}

// Finds nent free entries in a row, growing the folder if needed, and leaves dp on the last of
// them. They must be adjacent because long entries directly precede their short entry.
FatResult dir_alloc(FatDir* dp, unsigned nent)
{
    FatResult res = dir_sdi(dp, 0);
    unsigned n = 0;
    while (res == FR_OK) {
        res = move_window(dp->fs, dp->sect);
        if (res != FR_OK)
            break;
        const std::uint8_t c = entry_of(dp)[0];
        if (c == kDeleted || c == 0) {
            if (++n == nent)
                break;
        } else {
            n = 0;
        }
        res = dir_next(dp, true);
    }
    return res;
}

} // namespace

// Places dp on entry index of its folder, walking the cluster chain from the start. Start cluster
// 0 means the root, which is a chain on FAT32 and a fixed run of sectors on FAT12/16.
FatResult dir_sdi(FatDir* dp, std::uint32_t index)
{
    FatVolume* fs = dp->fs;
    dp->index = index;
    std::uint32_t clst = dp->sclust;
    if (clst == 1 || clst >= fs->n_fatent)
        return FR_INT_ERR;
    if (clst == 0 && fs->fs_type == FS_FAT32)
        clst = fs->dirbase;
    std::uint32_t sect = 0;
    if (clst == 0) {
        if (index >= fs->n_rootdir)
            return FR_INT_ERR;
        sect = fs->dirbase;
    } else {
        // With 16 entries per sector and 4 sectors per cluster, ic is 64: index 70 lies in the
        // second cluster, entry 6 of its first sector.
        const std::uint32_t ic = entriesPerSector(fs) * fs->csize;
        while (index >= ic) {
            clst = get_fat(fs, clst);
            if (clst == kDiskFailed)
                return FR_DISK_ERR;
            if (clst < 2 || clst >= fs->n_fatent)
                return FR_INT_ERR;
            index -= ic;
        }
        sect = clust2sect(fs, clst);
        if (sect == 0)
            return FR_INT_ERR;
    }
    // clust stays 0 for the fixed root, which is how dir_next tells it from a chain.
    dp->clust = clst;
    dp->sect = sect + index / entriesPerSector(fs);
    dp->dir = static_cast<std::int32_t>((index % entriesPerSector(fs)) * kEntrySize);
    return FR_OK;
}

// Moves dp one entry on. FR_NO_FILE means the folder has ended; with stretch a cluster chain is
// extended instead, up to kMaxEntries.
FatResult dir_next(FatDir* dp, bool stretch)
{
    FatVolume* fs = dp->fs;
    const std::uint32_t i = dp->index + 1;
    if (i >= kMaxEntries || dp->sect == 0)
        return stretch && i >= kMaxEntries ? FR_DENIED : FR_NO_FILE;
    if (i % entriesPerSector(fs) == 0) {
        ++dp->sect;
        if (dp->clust == 0) {
            if (i >= fs->n_rootdir)
                return FR_NO_FILE; // the fixed root folder is full
        } else if (((i / entriesPerSector(fs)) & (fs->csize - 1u)) == 0) {
            std::uint32_t clst = get_fat(fs, dp->clust);
            if (clst <= 1)
                return FR_INT_ERR;
            // Must come before the end-of-chain test below, or a failed read could be taken for
            // the end of the folder.
            if (clst == kDiskFailed)
                return FR_DISK_ERR;
            if (clst >= fs->n_fatent) {
                if (!stretch)
                    return FR_NO_FILE;
                clst = create_chain(fs, dp->clust);
                if (clst == 0)
                    return FR_DENIED;
                if (clst == 1)
                    return FR_INT_ERR;
                if (clst == kDiskFailed)
                    return FR_DISK_ERR;
                // A new folder cluster starts empty.
                if (sync_window(fs) != FR_OK)
                    return FR_DISK_ERR;
                // The window itself serves as the zeroed buffer, which is why its pending sector
                // was flushed first. Each pass points winsect at the next sector and marks it
                // dirty so that sync_window writes it out.
                std::memset(fs->win, 0, fs->ssize);
                const std::uint32_t first = clust2sect(fs, clst);
                for (unsigned c = 0; c < fs->csize; ++c) {
                    fs->winsect = first + c;
                    fs->wflag = 1;
                    if (sync_window(fs) != FR_OK)
                        return FR_DISK_ERR;
                }
            }
            dp->clust = clst;
            dp->sect = clust2sect(fs, clst);
        }
    }
    dp->index = i;
    dp->dir = static_cast<std::int32_t>((i % entriesPerSector(fs)) * kEntrySize);
    return FR_OK;
}

// Finds the next entry in use from dp's position, collecting its long name in dp->lfn. It stops on
// the entry without stepping past it, so the caller must advance dp before reading again.
FatResult dir_read(FatDir* dp)
{
    FatVolume* fs = dp->fs;
    FatResult res = FR_NO_FILE;
    std::uint8_t ord = 0xFF, sum = 0xFF;
    dp->lfn_idx = 0xFFFF;
    while (dp->sect != 0) {
        res = move_window(fs, dp->sect);
        if (res != FR_OK)
            break;
        const std::uint8_t* entry = entry_of(dp);
        std::uint8_t c = entry[0];
        if (c == 0) {
            res = FR_NO_FILE;
            break;
        }
        const std::uint8_t a = entry[DIR_Attr] & 0x3F;
        // The '.' test hides a subfolder's links to itself and its parent; volume labels are
        // skipped too. Each of these also breaks off a long name being collected.
        if (c == kDeleted || c == '.' || ((a & AM_VOL) != 0 && a != AM_LFN)) {
            ord = 0xFF;
            dp->lfn_idx = 0xFFFF;
        } else if (a == AM_LFN) {
            if ((c & 0x40) != 0) {
                sum = entry[13];
                c &= 0xBF;
                ord = c;
                dp->lfn_idx = dp->index;
            }
            ord =
                (c == ord && sum == entry[13] && pick_lfn(dp->lfn, entry)) ? static_cast<std::uint8_t>(ord - 1) : 0xFF;
        } else {
            if (ord != 0 || sum != sum_sfn(entry))
                dp->lfn_idx = 0xFFFF; // no complete long name for this entry
            break;
        }
        res = dir_next(dp, false);
        if (res != FR_OK)
            break;
    }
    if (dp->sect == 0)
        res = FR_NO_FILE;
    return res;
}

// Creates the entry for the name in dp->fn and dp->lfn in folder dp->sclust. It does not check
// whether the long name already exists.
FatResult dir_register(FatDir* dp)
{
    std::uint8_t sn[12];
    std::memcpy(sn, dp->fn, 12);
    FatResult res = FR_OK;
    char16_t saved[kMaxLongName + 1];
    std::memcpy(saved, dp->lfn, sizeof saved);
    if ((sn[11] & NS_LOSS) != 0) {
        // Numbered short names until one is free; the long name is matched by nothing meanwhile.
        dp->fn[11] = 0;
        dp->lfn[0] = 0;
        unsigned n = 1;
        for (; n < 100; ++n) {
            gen_numname(dp->fn, sn, saved, n);
            // FR_NO_FILE is the wanted answer: the number is free. Clearing the flag byte above
            // lets dir_find compare short names at all.
            res = dir_find(dp);
            if (res != FR_OK)
                break;
        }
        if (n == 100)
            return FR_DENIED;
        if (res != FR_NO_FILE)
            return res;
        std::memcpy(dp->lfn, saved, sizeof saved);
        dp->fn[11] = sn[11];
    }
    // One short entry plus one long entry per 13 characters started: 13 characters take 2 entries,
    // 14 take 3.
    unsigned nent = 1;
    if ((sn[11] & NS_LFN) != 0)
        nent = static_cast<unsigned>((lfn_length(dp->lfn) + 12) / 13 + 1);
    res = dir_alloc(dp, nent);
    if (res == FR_OK && nent > 1) {
        res = dir_sdi(dp, dp->index - (nent - 1));
        if (res == FR_OK) {
            // Taken from the final short name, after any numbering, since readers check the long
            // entries against it.
            const std::uint8_t sum = sum_sfn(dp->fn);
            // The highest ordinal is written first. When the loop ends dp is on the last entry of
            // the run, which takes the short name.
            for (unsigned ord = nent - 1; ord > 0; --ord) {
                res = move_window(dp->fs, dp->sect);
                if (res != FR_OK)
                    break;
                fit_lfn(dp->lfn, entry_of(dp), static_cast<std::uint8_t>(ord), sum);
                dp->fs->wflag = 1;
                res = dir_next(dp, false);
                if (res != FR_OK)
                    break;
            }
        }
    }
    if (res == FR_OK) {
        res = move_window(dp->fs, dp->sect);
        if (res == FR_OK) {
            std::uint8_t* entry = entry_of(dp);
            // Attributes, times, cluster and size are left zero for the caller to fill in. Setting
            // wflag only marks the window; the sector is written later.
            std::memset(entry, 0, kEntrySize);
            std::memcpy(entry, dp->fn, 11);
            entry[DIR_NTres] = dp->fn[11] & (NS_BODY | NS_EXT);
            dp->fs->wflag = 1;
        }
    }
    return res;
}

// Marks entries deleted from the first long one through the short one, relying on index and
// lfn_idx from the lookup. The file's clusters are not freed here.
FatResult dir_remove(FatDir* dp)
{
    const std::uint32_t last = dp->index;
    FatResult res = dir_sdi(dp, dp->lfn_idx == 0xFFFF ? last : dp->lfn_idx);
    while (res == FR_OK) {
        res = move_window(dp->fs, dp->sect);
        if (res != FR_OK)
            break;
        entry_of(dp)[0] = kDeleted;
        dp->fs->wflag = 1;
        if (dp->index >= last)
            break;
        res = dir_next(dp, false);
    }
    // Running out of folder before reaching the short entry means the chain is broken.
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

FatResult follow_path(FatDir* dp, std::u16string_view path)
{
    while (!path.empty() && (path.front() == '/' || path.front() == '\\'))
        path.remove_prefix(1);
    dp->sclust = 0;
    if (path.empty() || path.front() < 0x20) {
        const FatResult res = dir_sdi(dp, 0);
        // The root has no entry of its own, so callers must test for -1 before using entry_of.
        dp->dir = -1;
        return res;
    }
    // Bounded by the path's length: each round takes one segment.
    for (;;) {
        FatResult res = create_name(dp, path);
        if (res != FR_OK)
            return res;
        res = dir_find(dp);
        const std::uint8_t ns = dp->fn[11];
        if (res != FR_OK) {
            // A missing folder on the way is FR_NO_PATH. FR_NO_FILE means only the last name is
            // missing, and dp then holds the parent folder and parsed name that dir_register
            // needs.
            if (res == FR_NO_FILE && (ns & NS_LAST) == 0)
                res = FR_NO_PATH;
            return res;
        }
        if ((ns & NS_LAST) != 0)
            return FR_OK;
        const std::uint8_t* entry = entry_of(dp);
        if ((entry[DIR_Attr] & AM_DIR) == 0)
            return FR_NO_PATH;
        dp->sclust = ld_clust(dp->fs, entry);
    }
}

// Reads the entry dp is on, which must still be in the window.
void get_fileinfo(FatDir* dp, FatFileInfo* info)
{
    const std::uint8_t* entry = entry_of(dp);
    info->fname.clear();
    for (unsigned i = 0; i < 11; ++i) {
        std::uint8_t c = entry[i];
        if (c == ' ')
            continue;
        if (c == 0x05)
            c = kDeleted;
        // Reached only when the extension's first byte is not a space, so a name without an
        // extension gets no dot.
        if (i == 8)
            info->fname += u'.';
        if (c >= 'A' && c <= 'Z' && (entry[DIR_NTres] & (i >= 8 ? NS_EXT : NS_BODY)) != 0)
            c = static_cast<std::uint8_t>(c + 0x20);
        const char16_t u = Cp437ToUnicode(c);
        info->fname += u == 0 ? u'?' : u;
    }
    info->fattrib = entry[DIR_Attr];
    info->fsize = ld32(entry + DIR_FileSize);
    info->fctime = ld16(entry + DIR_CrtTime);
    info->fcdate = ld16(entry + DIR_CrtDate);
    info->fadate = ld16(entry + DIR_LstAccDate);
    info->ftime = ld16(entry + DIR_WrtTime);
    info->fdate = ld16(entry + DIR_WrtDate);
    info->longName.clear();
    // dp->lfn may hold leftovers of an incomplete run; lfn_idx tells whether it belongs to this
    // entry.
    if (dp->lfn_idx != 0xFFFF)
        info->longName.assign(dp->lfn, lfn_length(dp->lfn));
}

} // namespace zxp::fat::detail
