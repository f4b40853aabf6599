#pragma once
// The file-mode store of an encrypted drive or disc: the media block beside the reader (zxpmblk.dat),
// unlocked with the user's password with its attempt counters kept on the medium, and the zxpenc
// tree, whose entries are opened only below the drive root and never through a link.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media/format/MediaBlock.h"
#include "media/reader/core/DeviceKey.h"
#include "media/reader/store/StoreUrl.h"
#include "platform/SecureBuffer.h"

namespace zxp::roam {

struct StoreEntry
{
    std::string name; // as listed: without the ".zxpext" suffix
    bool directory = false;
    std::uint64_t size = 0;
    std::uint32_t SizeLow() const { return static_cast<std::uint32_t>(size); }
    std::uint32_t SizeHigh() const { return static_cast<std::uint32_t>(size >> 32); }
};

class FileSysAccessZxpEnc
{
public:
    // identity: where the drive's identity comes from; null, the system's.
    explicit FileSysAccessZxpEnc(DeviceIdentitySource* identity = nullptr);
    ~FileSysAccessZxpEnc();
    FileSysAccessZxpEnc(const FileSysAccessZxpEnc&) = delete;
    FileSysAccessZxpEnc& operator=(const FileSysAccessZxpEnc&) = delete;

    // 0 when the store is open; 112 when the drive holds none; 131 when its block was made elsewhere.
    int OpenStore(const std::string& applicationFolder, const std::string& driveRoot);
    void CloseStore();
    int GetStoreKind() const { return 1; }
    bool GetAttemptCounters(std::uint8_t& limit, std::uint8_t& triesLeft) const;
    // True when password opened the store; writeFailed when the counters could not be written back
    // (a disc, a read-only drive), in which case a limited medium stays locked.
    bool UnlockStore(std::string_view password, bool& writeFailed);
    const std::uint8_t* GetDataKey() const { return m_dataKey.empty() ? nullptr : m_dataKey.data(); }
    const std::uint8_t* GetDataIV() const { return m_block.ivSeed; }
    bool GetSpace(std::uint64_t& total, std::uint64_t& free) const;
    bool IsOpticalMode() const { return m_optical; }

    std::optional<MappedPath> MapUrlToPath(std::string_view url) const { return roam::MapUrlToPath(url); }
    // A descriptor of the entry at relative (as MapUrlToPath gives it), resolved below the drive
    // root without following links; -1 with errno set otherwise.
    int OpenEntry(const std::string& relative, int flags, unsigned mode = 0600) const;
    // The listed entries of the folder at relative.
    bool ListFolder(const std::string& relative, std::vector<StoreEntry>& entries) const;

private:
    int readBlock();

    DeviceIdentitySource* m_identity;
    std::unique_ptr<DeviceIdentitySource> m_ownIdentity;
    std::string m_applicationFolder;
    std::string m_driveRoot;
    int m_rootFd = -1;
    bool m_optical = false;
    bool m_hostIsFat = false;
    int m_fatOffsetMinutes = 0;
    media::MediaBlock m_block{};
    std::uint64_t m_timeKey = 0;
    SecureBuffer m_dataKey;
};

} // namespace zxp::roam
