// The container store's entry operations: the FAT module's, with handles the store hands out and
// checks, and the module's result as the calling thread's last error.
#include <climits>

#include "media/reader/store/FileSysAccessVDFat32.h"

namespace zxp::roam {

namespace {

using namespace fat;

std::u16string volumePath(const std::string& path)
{
    return Utf8ToUtf16(path);
}

// Decides only what a listing shows; an entry left out here can still be reached by its path.
bool listed(const FatFileInfo& info)
{
    const std::u16string& name = info.longName.empty() ? info.fname : info.longName;
    if (name == u"." || name == u".." || name == u".zxkdisk")
        return false;
    // Uploads in progress stay out of listings until they take their target's place.
    const std::u16string suffix = Utf8ToUtf16(std::string(kTemporarySuffix));
    return !name.ends_with(suffix);
}

} // namespace

// The file is opened before it gets a handle, so a failed open leaves nothing in the map.
StoreHandle FileSysAccessVDFat32::OpenFileHandle(const std::string& path, std::uint32_t flags)
{
    std::uint8_t mode = 0;
    if ((flags & kReadAccess) != 0)
        mode |= FA_READ;
    if ((flags & kWriteAccess) != 0) {
        mode |= FA_WRITE;
        // Only write access without kOpenExisting asks for creation; reading never does.
        if ((flags & kOpenExisting) == 0)
            mode |= FA_CREATE_ALWAYS;
    }
    auto file = std::make_unique<FatFile>();
    if (!setResult(fat_open(file.get(), volumePath(path), mode)))
        return kInvalidStoreHandle;
    const std::lock_guard lock(m_handlesLock);
    // Files and finds draw from one counter that CloseStore does not reset, so an old handle does
    // not come to mean a newer file.
    const StoreHandle handle = m_nextHandle++;
    m_files.emplace(handle, std::move(file));
    return handle;
}

// The entry leaves the map under the lock and is closed outside it, so a second close of the same
// handle finds nothing and reports FR_NO_FILE.
void FileSysAccessVDFat32::CloseFileHandle(StoreHandle handle)
{
    std::unique_ptr<FatFile> file;
    {
        const std::lock_guard lock(m_handlesLock);
        const auto it = m_files.find(handle);
        if (it == m_files.end()) {
            setResult(FR_NO_FILE);
            return;
        }
        file = std::move(it->second);
        m_files.erase(it);
    }
    setResult(fat_close(file.get()));
}

// Returns 0 both at the end of the file and on failure; the last error tells them apart. The lock
// covers only the lookup, so the handle must stay open until the read returns.
std::size_t FileSysAccessVDFat32::ReadFileData(StoreHandle handle, void* buffer, std::size_t count)
{
    FatFile* file = nullptr;
    {
        const std::lock_guard lock(m_handlesLock);
        const auto it = m_files.find(handle);
        if (it != m_files.end())
            file = it->second.get();
    }
    if (file == nullptr)
        return setResult(FR_NO_FILE), 0;
    std::uint32_t read = 0;
    // The module counts in 32 bits, so a larger request is cut to UINT32_MAX and the caller has to
    // read on.
    if (!setResult(fat_read(file, buffer, static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX)), &read)))
        return 0;
    return read;
}

// The result alone does not show success: 8192 of 10000 bytes written returns 8192 with FR_DENIED
// as the last error. A request above UINT32_MAX is cut, and so is reported as short too.
std::size_t FileSysAccessVDFat32::WriteFileData(StoreHandle handle, const void* buffer, std::size_t count)
{
    FatFile* file = nullptr;
    {
        const std::lock_guard lock(m_handlesLock);
        const auto it = m_files.find(handle);
        if (it != m_files.end())
            file = it->second.get();
    }
    if (file == nullptr)
        return setResult(FR_NO_FILE), 0;
    std::uint32_t written = 0;
    const auto asked = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
    if (!setResult(fat_write(file, buffer, asked, &written)))
        return 0;
    // The module stops quietly when no cluster is left (or at 4 GiB, which FAT cannot hold); the
    // caller must hear that the body was not stored whole.
    if (written < count)
        setResult(FR_DENIED);
    return written;
}

std::uint64_t FileSysAccessVDFat32::GetFileHandleSize(StoreHandle handle)
{
    const std::lock_guard lock(m_handlesLock);
    const auto it = m_files.find(handle);
    if (it == m_files.end())
        return setResult(FR_NO_FILE), 0;
    // A size of 0 is valid, so success is recorded to set it apart from an unknown handle.
    setResult(FR_OK);
    return it->second->fsize;
}

bool FileSysAccessVDFat32::DeleteStoreFile(const std::string& path)
{
    return setResult(fat_unlink(volumePath(path)));
}

// Goes through the same module call as DeleteStoreFile, which takes files and folders alike.
bool FileSysAccessVDFat32::RemoveFolder(const std::string& path)
{
    return setResult(fat_unlink(volumePath(path)));
}

bool FileSysAccessVDFat32::CreateFolder(const std::string& path)
{
    return setResult(fat_mkdir(volumePath(path)));
}

bool FileSysAccessVDFat32::MoveEntry(const std::string& from, const std::string& to)
{
    // FR_EXIST (8) in the last error when the target exists.
    const FatResult result = fat_rename(volumePath(from), volumePath(to));
    // FR_EXIST is not final: the target found may be the source itself under another spelling, so
    // RenameSpelling gets a try before the error is passed on.
    if (result == FR_EXIST && RenameSpelling(from, to))
        return setResult(FR_OK);
    return setResult(result);
}

// Builds the chain by asking for each longer prefix: "/Docs/a.txt" is looked up as "/Docs" and
// then whole, giving for example "/DOCS/A.TXT". If a lookup fails the answer is false, and the
// last error is not touched. Two root paths give two empty chains and count as the same.
bool FileSysAccessVDFat32::IsSameEntry(const std::string& a, const std::string& b)
{
    // Short names are unique in their folder, whatever case a path spells them in: the chain of
    // them from the root names one entry.
    const auto shortNames = [](const std::string& path, std::u16string& names) {
        std::size_t at = 0;
        while (at < path.size()) {
            const std::size_t end = std::min(path.find('/', at), path.size());
            // Skips the empty stretches that a leading, doubled or trailing slash leaves.
            if (end > at) {
                FatFileInfo info;
                if (fat_stat(volumePath(path.substr(0, end)), &info) != FR_OK)
                    return false;
                names += u'/' + info.fname;
            }
            at = end + 1;
        }
        return true;
    };
    std::u16string first, second;
    return shortNames(a, first) && shortNames(b, second) && first == second;
}

bool FileSysAccessVDFat32::SeekFileData(StoreHandle handle, std::uint64_t offset)
{
    const std::lock_guard lock(m_handlesLock);
    const auto it = m_files.find(handle);
    if (it == m_files.end())
        return setResult(FR_NO_FILE), false;
    // The position may be the end of the file but not beyond it. As FAT sizes fit 32 bits, the
    // cast below loses nothing.
    if (offset > it->second->fsize)
        return setResult(FR_DENIED), false;
    return setResult(fat_lseek(it->second.get(), static_cast<std::uint32_t>(offset)));
}

// kKept is also the mask of what may change: a flag of the four that is absent from attributes is
// cleared, while other bits, such as the directory flag, are ignored.
bool FileSysAccessVDFat32::SetEntryAttributes(const std::string& path, std::uint32_t attributes)
{
    constexpr std::uint8_t kKept = AM_RDO | AM_HID | AM_SYS | AM_ARC;
    return setResult(fat_chmod(volumePath(path), static_cast<std::uint8_t>(attributes & kKept), kKept));
}

bool FileSysAccessVDFat32::GetEntryInfo(const std::string& path, StoreEntry& entry)
{
    // An empty path and one made only of slashes both mean the root.
    if (path.find_first_not_of('/') == std::string::npos) {
        // The root has no entry of its own: a fixed record.
        const FileTime root = FileTimeFromUnix(63072000, 0); // 1972-01-01 00:00:00
        entry = StoreEntry{kAttrDirectory, root, root, root, 0, {}};
        return setResult(FR_OK);
    }
    FatFileInfo info;
    if (!setResult(fat_stat(volumePath(path), &info)))
        return false;
    entry = entryFromFatInfo(info);
    return true;
}

// Null pointers are skipped. Whatever the lookup failed with, the caller sees FR_NO_FILE.
bool FileSysAccessVDFat32::GetEntryTimes(const std::string& path, FileTime* creation, FileTime* lastAccess,
                                         FileTime* lastWrite)
{
    StoreEntry entry;
    if (!GetEntryInfo(path, entry))
        return setResult(FR_NO_FILE), false;
    if (creation != nullptr)
        *creation = entry.creationTime;
    if (lastAccess != nullptr)
        *lastAccess = entry.lastAccessTime;
    if (lastWrite != nullptr)
        *lastWrite = entry.lastWriteTime;
    return true;
}

// Null times stay as they are on the volume: selection carries 1 for write, 2 for creation and 4
// for access, so creation and write together give 3. Only the selected fields of info are filled
// in.
bool FileSysAccessVDFat32::SetEntryTimes(const std::string& path, const FileTime* creation, const FileTime* lastAccess,
                                         const FileTime* lastWrite)
{
    FatFileInfo info;
    std::uint8_t selection = 0;
    std::uint16_t unused = 0;
    if (lastWrite != nullptr) {
        FatFromFileTime(*lastWrite, info.fdate, info.ftime);
        selection |= 1;
    }
    if (creation != nullptr) {
        FatFromFileTime(*creation, info.fcdate, info.fctime);
        selection |= 2;
    }
    if (lastAccess != nullptr) {
        // FAT keeps only a date for the last access, so the time part is thrown away.
        FatFromFileTime(*lastAccess, info.fadate, unused);
        selection |= 4;
    }
    // With nothing to set the call fails, and the last error stays as it was.
    if (selection == 0)
        return false;
    return setResult(fat_utime(volumePath(path), &info, selection));
}

// Returns a handle only together with a first entry; on failure the find is already closed.
StoreHandle FileSysAccessVDFat32::FindFirstEntry(const std::string& folder, StoreEntry& entry)
{
    auto dir = std::make_unique<FatDir>();
    if (!setResult(fat_opendir(dir.get(), volumePath(folder))))
        return kInvalidStoreHandle;
    StoreHandle handle = 0;
    {
        const std::lock_guard lock(m_handlesLock);
        handle = m_nextHandle++;
        // Stored before the first read because FindNextEntry looks the folder up by its handle.
        m_finds.emplace(handle, std::move(dir));
    }
    if (!FindNextEntry(handle, entry)) {
        CloseFind(handle);
        // FindNextEntry returned false without an error, so the folder held nothing to list.
        // CloseFind leaves the last error alone, which this test depends on.
        if (GetLastStoreError() == FR_OK)
            setResult(FR_NO_FILE); // an empty folder has no find handle
        return kInvalidStoreHandle;
    }
    return handle;
}

// False with FR_OK means the end of the listing; any other last error is a failure. The entry is
// written only when the result is true.
bool FileSysAccessVDFat32::FindNextEntry(StoreHandle find, StoreEntry& entry)
{
    FatDir* dir = nullptr;
    {
        const std::lock_guard lock(m_handlesLock);
        const auto it = m_finds.find(find);
        if (it != m_finds.end())
            dir = it->second.get();
    }
    if (dir == nullptr)
        return setResult(FR_NO_FILE), false;
    FatFileInfo info;
    for (;;) {
        // An empty short name is the module's mark for the end of the folder.
        if (!setResult(fat_readdir(dir, &info)) || info.fname.empty())
            return false;
        if (listed(info)) {
            entry = entryFromFatInfo(info);
            return true;
        }
    }
}

// An unknown handle is ignored without setting an error, unlike in CloseFileHandle.
void FileSysAccessVDFat32::CloseFind(StoreHandle find)
{
    const std::lock_guard lock(m_handlesLock);
    m_finds.erase(find);
}

} // namespace zxp::roam
