#pragma once
// What the reader's server does to a medium's content goes through one store object: the file-mode
// store of an encrypted tree or the container store of an encrypted FAT volume. Both answer the
// same operations, with result values in place of exceptions, so the request handlers never know
// which kind of medium they serve.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::roam {

// Times as the WebDAV answers carry them: 100 ns units since 1601-01-01, UTC.
using FileTime = std::uint64_t;

inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrSystem = 0x04;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;

struct StoreEntry
{
    std::uint32_t attributes = 0;
    FileTime creationTime = 0;
    FileTime lastAccessTime = 0;
    FileTime lastWriteTime = 0;
    std::uint64_t size = 0;
    std::string name; // UTF-8, as listed (a file-mode name without its ".zxpext" suffix)

    bool IsDirectory() const { return (attributes & kAttrDirectory) != 0; }
    std::uint32_t SizeLow() const { return static_cast<std::uint32_t>(size); }
    std::uint32_t SizeHigh() const { return static_cast<std::uint32_t>(size >> 32); }
};

// File and find handles: opaque values the store hands out and checks when they come back.
using StoreHandle = std::int64_t;
inline constexpr StoreHandle kInvalidStoreHandle = -1;

// Flags of OpenFileHandle. Readers pass kOpenExisting | kReadAccess, writers kCreateAlways | kWriteAccess.
inline constexpr std::uint32_t kOpenExisting = 0x001;
inline constexpr std::uint32_t kCreateAlways = 0x002;
inline constexpr std::uint32_t kReadAccess = 0x100;
inline constexpr std::uint32_t kWriteAccess = 0x200;

// Store kinds; bit 0 set means file bodies pass through the file-mode body cipher.
inline constexpr int kStoreKindFileMode = 1;
inline constexpr int kStoreKindContainer = 2;

// The end of the names of uploads in progress (never listed by either store).
inline constexpr std::string_view kTemporarySuffix = ".zxptmp";

// Results of OpenStore, each also the id of the message the reader shows.
inline constexpr int kStoreOpened = 0;
inline constexpr int kNoStoreOfThisKind = 112;
inline constexpr int kStoreMadeElsewhere = 131;
inline constexpr int kStoreOutOfMemory = 144;
inline constexpr int kStorePartMissing = 146;

class FileSysAccessBase
{
public:
    virtual ~FileSysAccessBase() = default;
    FileSysAccessBase() = default;
    FileSysAccessBase(const FileSysAccessBase&) = delete;
    FileSysAccessBase& operator=(const FileSysAccessBase&) = delete;

    // The shared part: keeps the folders and the option and tells optical media (ISO 9660, UDF)
    // from drives. Derived stores call it first.
    virtual int OpenStore(const std::string& applicationFolder, const std::string& driveRoot, int option);
    virtual void CloseStore() { m_ready = false; }
    virtual int GetStoreKind() const = 0;
    virtual bool GetAttemptCounters(std::uint8_t& limit, std::uint8_t& triesLeft) const = 0;
    // True when password opened the store; writeFailed when the counters could not be written back
    // (a disc, a read-only drive), in which case a limited medium stays locked.
    virtual bool UnlockStore(std::string_view password, bool& writeFailed) = 0;
    virtual const std::uint8_t* GetDataKey() const = 0;
    virtual const std::uint8_t* GetDataIV() const = 0;
    virtual bool GetSpace(std::uint64_t& total, std::uint64_t& free) const = 0;
    // The store path of a URL of the store's namespace; false when the URL lies outside it.
    virtual bool MapUrlToPath(std::string_view url, std::string& path, std::string* leaf = nullptr,
                              bool* isRoot = nullptr) const = 0;
    // The last error of the calling thread's last store operation (file mode: Win32 error values;
    // containers: the FAT module's results).
    std::uint32_t GetLastStoreError() const { return t_lastError; }

    virtual StoreHandle OpenFileHandle(const std::string& path, std::uint32_t flags) = 0;
    virtual void CloseFileHandle(StoreHandle handle) = 0;
    virtual bool DeleteStoreFile(const std::string& path) = 0;
    // Bytes read or written; 0 on failure. A short write means the medium is full.
    virtual std::size_t ReadFileData(StoreHandle handle, void* buffer, std::size_t count) = 0;
    virtual std::size_t WriteFileData(StoreHandle handle, const void* buffer, std::size_t count) = 0;
    virtual std::uint64_t GetFileHandleSize(StoreHandle handle) = 0;
    virtual bool SetEntryAttributes(const std::string& path, std::uint32_t attributes) = 0;
    virtual bool GetEntryTimes(const std::string& path, FileTime* creation, FileTime* lastAccess,
                               FileTime* lastWrite) = 0;
    virtual bool SetEntryTimes(const std::string& path, const FileTime* creation, const FileTime* lastAccess,
                               const FileTime* lastWrite) = 0;
    virtual StoreHandle FindFirstEntry(const std::string& folder, StoreEntry& entry) = 0;
    virtual bool FindNextEntry(StoreHandle find, StoreEntry& entry) = 0;
    virtual void CloseFind(StoreHandle find) = 0;
    virtual bool GetEntryInfo(const std::string& path, StoreEntry& entry) = 0;
    virtual bool CreateFolder(const std::string& path) = 0;
    virtual bool RemoveFolder(const std::string& path) = 0;
    // Never replaces an existing target (ERROR_ALREADY_EXISTS in the last error). A target that names
    // the source itself in another spelling (a case-only rename where case is not told apart) is a
    // rename of the source, not an existing target.
    virtual bool MoveEntry(const std::string& from, const std::string& to) = 0;
    // True when both paths name one existing entry: the same path, or, where the file system tells
    // no case apart, another spelling of it. Another link of a file with several is another entry.
    virtual bool IsSameEntry(const std::string& a, const std::string& b);
    // Moves the read position of an open file; false for a position beyond its end.
    virtual bool SeekFileData(StoreHandle handle, std::uint64_t offset) = 0;

    // An upload is written beside its target under this name and takes the target's place only once
    // the whole body is stored, so a broken transfer never costs the previous version. The name is
    // never listed and differs between calls, so two uploads of one file do not share it.
    virtual std::string TemporaryPathFor(const std::string& path) const;
    // Puts the file at temporary in target's place (target may exist); false leaves both as they were.
    // Where the file system has no replacing rename, the old file steps aside under a temporary name
    // until the new one has its name, so no failure costs both.
    virtual bool ReplaceFile(const std::string& temporary, const std::string& target);

    // The entry that stands for the namespace's root collection.
    void GetRootEntry(StoreEntry& entry) const { entry = m_rootEntry; }
    bool IsReady() const { return m_ready; }
    bool IsOpticalMode() const { return m_optical; }

protected:
    static void SetLastStoreError(std::uint32_t error) { t_lastError = error; }
    // The stores' MoveEntry calls this when the target exists: when the target is the source in
    // another spelling, gives it the new spelling through a temporary name, since the file systems
    // refuse that rename as one onto an existing name (or take it and change nothing). False when
    // the target is another entry or the rename failed; the source then keeps its name.
    bool RenameSpelling(const std::string& from, const std::string& to);

    std::string m_applicationFolder;
    std::string m_driveRoot;
    int m_option = 0;
    bool m_ready = false;
    bool m_optical = false;
    StoreEntry m_rootEntry;

private:
    static thread_local std::uint32_t t_lastError;
};

// The last segment of a store path, trailing slashes left off ("Docs/a.txt/" → "a.txt").
std::string_view LastPathSegment(std::string_view path);

// Windows file times and Unix times; times before 1601 or beyond the range become the nearest end.
FileTime FileTimeFromUnix(std::int64_t seconds, std::uint32_t nanoseconds);
void UnixFromFileTime(FileTime time, std::int64_t& seconds, std::uint32_t& nanoseconds);

} // namespace zxp::roam
