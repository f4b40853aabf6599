#pragma once
// The file-mode store of an encrypted drive or disc: the media block beside the reader (zxpmblk.dat),
// unlocked with the user's password with its attempt counters kept on the medium, and the zxpenc
// tree, whose entries are opened only below the drive root and never through a link.
//
// Store paths are relative to the drive root ("zxpenc/Docs.zxpext/a.txt.zxpext") and must lie in
// the tree; bodies are read and written as stored (the caller applies the body cipher). On vfat the
// FAT attributes are kept; elsewhere read-only is the absence of write bits and hidden and system are
// not kept. The creation time cannot be set on Linux and is ignored by SetEntryTimes.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>

#include "formats/media/MediaBlock.h"
#include "formats/reader/DeviceKey.h"
#include "media/reader/store/FileSysAccessBase.h"
#include "media/reader/store/StoreUrl.h"
#include "platform/SecureBuffer.h"

namespace zxp::roam {

class FileSysAccessZxpEnc final : public FileSysAccessBase
{
public:
    // identity: where the drive's identity comes from; null, the system's.
    explicit FileSysAccessZxpEnc(DeviceIdentitySource* identity = nullptr);
    ~FileSysAccessZxpEnc() override;

    // 0 when the store is open; 112 when the drive holds none; 131 when its block was made elsewhere.
    int OpenStore(const std::string& applicationFolder, const std::string& driveRoot, int option = 0) override;
    void CloseStore() override;
    int GetStoreKind() const override { return kStoreKindFileMode; }
    bool GetAttemptCounters(std::uint8_t& limit, std::uint8_t& triesLeft) const override;
    bool UnlockStore(std::string_view password, bool& writeFailed) override;
    const std::uint8_t* GetDataKey() const override { return m_dataKey.empty() ? nullptr : m_dataKey.data(); }
    const std::uint8_t* GetDataIV() const override { return m_block.ivSeed; }
    bool GetSpace(std::uint64_t& total, std::uint64_t& free) const override;
    bool MapUrlToPath(std::string_view url, std::string& path, std::string* leaf = nullptr,
                      bool* isRoot = nullptr) const override;
    std::optional<MappedPath> MapUrlToPath(std::string_view url) const { return roam::MapUrlToPath(url); }

    StoreHandle OpenFileHandle(const std::string& path, std::uint32_t flags) override;
    void CloseFileHandle(StoreHandle handle) override;
    bool DeleteStoreFile(const std::string& path) override;
    std::size_t ReadFileData(StoreHandle handle, void* buffer, std::size_t count) override;
    std::size_t WriteFileData(StoreHandle handle, const void* buffer, std::size_t count) override;
    std::uint64_t GetFileHandleSize(StoreHandle handle) override;
    bool SetEntryAttributes(const std::string& path, std::uint32_t attributes) override;
    bool GetEntryTimes(const std::string& path, FileTime* creation, FileTime* lastAccess, FileTime* lastWrite) override;
    bool SetEntryTimes(const std::string& path, const FileTime* creation, const FileTime* lastAccess,
                       const FileTime* lastWrite) override;
    StoreHandle FindFirstEntry(const std::string& folder, StoreEntry& entry) override;
    bool FindNextEntry(StoreHandle find, StoreEntry& entry) override;
    void CloseFind(StoreHandle find) override;
    bool GetEntryInfo(const std::string& path, StoreEntry& entry) override;
    bool CreateFolder(const std::string& path) override;
    bool RemoveFolder(const std::string& path) override;
    bool MoveEntry(const std::string& from, const std::string& to) override;
    bool IsSameEntry(const std::string& a, const std::string& b) override;
    bool SeekFileData(StoreHandle handle, std::uint64_t offset) override;
    bool ReplaceFile(const std::string& temporary, const std::string& target) override;

    // A descriptor of the entry at relative (as MapUrlToPath gives it), resolved below the drive
    // root without following links; -1 with errno set otherwise.
    int OpenEntry(const std::string& relative, int flags, unsigned mode = 0600) const;
    // The listed entries of the folder at relative.
    bool ListFolder(const std::string& relative, std::vector<StoreEntry>& entries) const;

private:
    struct DirCloser
    {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    int readBlock();
    // A descriptor of the folder holding path's last segment, and that segment; -1 (last error set)
    // when path does not name an entry inside the tree.
    // allowRoot: whether path may be the tree's root itself (never for what changes the tree).
    int openParent(const std::string& path, std::string& leaf, bool allowRoot) const;
    bool nextListed(StoreHandle find, StoreEntry& entry) const; // m_handlesLock held
    bool fillEntry(int folderFd, const char* name, StoreEntry& entry) const;
    int fileOf(StoreHandle handle, bool* writable = nullptr) const;
    void closeHandles();

    DeviceIdentitySource* m_identity;
    std::unique_ptr<DeviceIdentitySource> m_ownIdentity;
    int m_rootFd = -1;
    bool m_hostIsFat = false;
    bool m_treeIsFat = false;
    int m_fatOffsetMinutes = 0;
    media::MediaBlock m_block{};
    std::uint64_t m_timeKey = 0;
    SecureBuffer m_dataKey;

    mutable std::mutex m_handlesLock;
    std::map<int, bool> m_files; // open descriptors, and whether they were opened for writing
    std::map<StoreHandle, std::unique_ptr<DIR, DirCloser>> m_finds;
    StoreHandle m_nextFind = 1;
};

} // namespace zxp::roam
