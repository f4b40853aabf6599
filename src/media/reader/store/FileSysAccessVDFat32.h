#pragma once
// The container store: a FAT volume inside zxp.zxpvdisk (and its part files zxp.zxpvdisk1 …) at the
// drive root, its sectors encrypted, opened with the portable-reader password whose attempt
// counters the container keeps. Store paths are "/"-separated volume paths in UTF-8; the last error
// is the FAT module's result of the calling thread's last operation.
//
// Nothing is written to a container before its FAT volume has passed the module's check: a
// password that passes the CRC by chance but gives no volume counts as a wrong one (result 13).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "formats/media/fat/Fat.h"
#include "formats/reader/DeviceKey.h"
#include "media/reader/store/ContainerFormat.h"
#include "media/reader/store/FileSysAccessBase.h"
#include "platform/SecureBuffer.h"

namespace zxp::roam {

inline constexpr char kContainerName[] = "zxp.zxpvdisk";

// FAT dates and times ↔ file times, without a zone change; a date of 0 reads as 1980-01-01.
FileTime FileTimeFromFat(std::uint16_t date, std::uint16_t time);
void FatFromFileTime(FileTime fileTime, std::uint16_t& date, std::uint16_t& time);
// A FAT entry's information as the store lists it.
StoreEntry entryFromFatInfo(const fat::FatFileInfo& info);

class FileSysAccessVDFat32 final : public FileSysAccessBase, private fat::FatDiskLayer
{
public:
    explicit FileSysAccessVDFat32(DeviceIdentitySource* identity = nullptr);
    ~FileSysAccessVDFat32() override;

    int OpenStore(const std::string& applicationFolder, const std::string& driveRoot, int option = 0) override;
    void CloseStore() override;
    int GetStoreKind() const override { return kStoreKindContainer; }
    bool GetAttemptCounters(std::uint8_t& limit, std::uint8_t& triesLeft) const override;
    bool UnlockStore(std::string_view password, bool& writeFailed) override;
    const std::uint8_t* GetDataKey() const override { return m_volumeKey.empty() ? nullptr : m_volumeKey.data(); }
    const std::uint8_t* GetDataIV() const override { return m_ivSeed.empty() ? nullptr : m_ivSeed.data(); }
    bool GetSpace(std::uint64_t& total, std::uint64_t& free) const override;
    bool MapUrlToPath(std::string_view url, std::string& path, std::string* leaf = nullptr,
                      bool* isRoot = nullptr) const override;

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

private:
    struct Part
    {
        int fd = -1;
        std::uint64_t start = 0;
        std::uint64_t length = 0;
    };

    // The sector layer the FAT module reads and writes volume 0 through.
    int disk_state(std::uint8_t drive) override;
    int disk_control(std::uint8_t drive, std::uint8_t command, void* buffer) override;
    int disk_read(std::uint8_t drive, std::uint8_t* buffer, std::uint32_t sector, unsigned count) override;
    int disk_write(std::uint8_t drive, const std::uint8_t* buffer, std::uint32_t sector, unsigned count) override;
    std::uint32_t fat_timestamp() override;
    bool transfer(std::uint8_t* buffer, std::uint64_t offset, std::size_t length, bool write);

    int readHeader();
    int openParts(bool writable);
    void closeFiles();
    bool rewriteCounters(std::uint8_t triesLeft);
    bool setResult(fat::FatResult result) const;

    DeviceIdentitySource* m_identity;
    std::unique_ptr<DeviceIdentitySource> m_ownIdentity;
    std::string m_containerPath;
    bool m_hostIsFat = false;
    int m_fatOffsetMinutes = 0;
    std::uint8_t m_header[container::kHeaderSize]{};
    container::Header m_parsed;
    std::uint8_t m_block[container::kReaderBlockSize]{};   // device layer removed
    std::uint8_t m_rewrite[container::kReaderBlockSize]{}; // as read, device layer removed, never decrypted
    std::uint64_t m_timeKey = 0;                           // the container's birth time, as its key uses it
    std::uint64_t m_mainDataSize = 0;
    int m_mainFd = -1;
    std::vector<Part> m_parts;
    container::SectorCipher m_cipher;
    SecureBuffer m_volumeKey;
    SecureBuffer m_ivSeed;
    std::unique_ptr<fat::FatVolume> m_volume;

    mutable std::mutex m_handlesLock;
    std::map<StoreHandle, std::unique_ptr<fat::FatFile>> m_files;
    std::map<StoreHandle, std::unique_ptr<fat::FatDir>> m_finds;
    StoreHandle m_nextHandle = 1;
};

} // namespace zxp::roam
