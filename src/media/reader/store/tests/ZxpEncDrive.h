#pragma once
// Test drives for the file-mode store: a fake stick identity and a drive-bound zxpmblk.dat sealed
// for it, written the way the drive writers do.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "formats/media/MediaBlockFileIo.h"
#include "formats/reader/DeviceKey.h"

namespace zxp::roam::testing {

class FakeStick final : public DeviceIdentitySource
{
public:
    bool GetDeviceIdentity(const std::string&, DeviceIdentity& identity) override
    {
        identity = m_identity;
        return true;
    }
    DeviceIdentity m_identity{"Vendor  ", "Stick", 0x11223344u, 2ull << 30};
};

inline constexpr std::uint8_t kDriveDataKey[32] = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                                                   7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

enum class DriveBlock
{
    written,
    failed,
    noBirthTime
};

// A key block holding kDriveDataKey under password, with the given limit (tries left = limit).
inline bool MakeTestBlock(std::string_view password, unsigned limit, media::MediaBlock& block)
{
    block = media::MediaBlock{};
    std::memcpy(block.magic, "ZXRS", 4);
    storeLe32(block.flags, 0x12u | (limit << 8) | (limit << 12));
    for (int i = 0; i < 32; ++i)
        block.salt[i] = block.passwordIv[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 20; ++i)
        block.ivSeed[i] = static_cast<std::uint8_t>(0xF0 + i);
    return media::WriteKeyCheck(block, kDriveDataKey) && media::WrapDataKey(block, kDriveDataKey, password);
}

// folder/zxpmblk.dat as a disc carries it: the block itself, bound to no device, read-only.
inline bool WriteDiscBlock(const std::string& folder, std::string_view password, unsigned limit)
{
    media::MediaBlock block{};
    if (!MakeTestBlock(password, limit, block))
        return false;
    const std::string path = folder + "/zxpmblk.dat";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0)
        return false;
    const bool written = ::pwrite(fd, &block, sizeof block, 0) == static_cast<ssize_t>(sizeof block);
    ::close(fd);
    return written;
}

// folder/zxpmblk.dat holding kDriveDataKey under password, with the given limit (tries left = limit),
// sealed for the drive's identity as the drive writers do.
inline DriveBlock WriteDriveBlock(const std::string& folder, const DeviceIdentity& identity, std::string_view password,
                                  unsigned limit)
{
    media::MediaBlock block{};
    if (!MakeTestBlock(password, limit, block))
        return DriveBlock::failed;
    const std::string path = folder + "/zxpmblk.dat";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0)
        return DriveBlock::failed;
    const auto key = media::BirthTimeKey(fd);
    media::MediaBlockFile file{};
    DriveBlock result = DriveBlock::noBirthTime;
    if (key) {
        result = media::SealMediaBlockFile(file, block, identity, *key) &&
                         ::pwrite(fd, &file, sizeof file, 0) == static_cast<ssize_t>(sizeof file)
                     ? DriveBlock::written
                     : DriveBlock::failed;
    }
    ::close(fd);
    return result;
}

} // namespace zxp::roam::testing
