/*
 * Packs each removable-drive operation into the byte layout the folder filter expects and unpacks
 * the answer. The calls share one process-wide device, which must be opened first, and most go
 * through request(), which serialises them and translates errors. Output parameters are written
 * only after success, so a failed call leaves the caller's values as they were. The optical-drive
 * notice stands apart: it opens its own link to another device and does not take the shared lock.
 */
#include "media/drive-detector/core/FilterRequests.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "clients/folderfilter/AccessControlProtocol.h"
#include "clients/folderfilter/FilterDevice.h"
#include "platform/SecureBuffer.h"

namespace zxp::rdd {

namespace ff = folderfilter;
namespace code = codes::detector;

namespace {

constexpr std::uint32_t kErrorPasswordExpired = 1330;
constexpr std::uint32_t kCustomerBit = 0x20000000;
// An odd offset, so the number is stored bytewise with storeLe32 and not through an integer
// pointer.
constexpr std::size_t kDiskAt = 253; // the disk number after the letter and the block

struct Filter
{
    // One request at a time: the device's last error belongs to the call that just failed.
    std::mutex lock;
    ff::FilterDevice device;
    // Used by the hand-over and the commands, under the same lock as the device, and wiped on
    // close.
    ff::MixTable table{};
};

// The static is built on first use, and the language makes that initialisation thread-safe.
Filter& filter()
{
    static Filter f;
    return f;
}

std::uint8_t letterByte(char letter)
{
    return static_cast<std::uint8_t>(letter);
}

// One request: the buffer goes in and comes back; `wantLength` is the answer's length that
// counts as success (0: any).
std::uint32_t request(std::uint32_t code, std::span<std::uint8_t> buffer, std::size_t wantLength = 0)
{
    Filter& f = filter();
    // The mutex is not recursive, so a function already holding it must use the device directly,
    // as AnnounceProcess does, and not call request().
    std::lock_guard guard(f.lock);
    if (!f.device.isOpen())
        return code::FilterNotOpen;
    std::uint32_t returned = 0;
    if (!f.device.ioctl(code, buffer, &returned))
        return mapFilterError(f.device.lastError());
    // The call itself succeeded here, but an answer of the wrong length is reported as an error so
    // that the caller does not read it.
    if (wantLength != 0 && returned != wantLength)
        return mapFilterError(ff::FILTER_ERROR_INVALID_PARAMETER);
    return 0;
}

// Starts zeroed, so bytes a request does not set go out as 0. The destructor wipes it on every
// return path, since it may carry a password digest or a drive block.
struct Buffer
{
    std::array<std::uint8_t, ff::kRequestSize> bytes{};
    ~Buffer() { secureWipe(bytes.data(), bytes.size()); }
};

} // namespace

// Error 5, for example, comes back as 0x20000005, while 1330 becomes TooManyAttempts.
std::uint32_t mapFilterError(std::uint32_t windowsError)
{
    switch (windowsError) {
    case 0:
        return 0;
    case ff::FILTER_ERROR_NO_MEDIA_IN_DRIVE:
        return code::NoMedia;
    case ff::FILTER_ERROR_INVALID_PASSWORD:
        return code::WrongPassword;
    case ff::FILTER_ERROR_WRONG_DISK:
        return code::PasswordDataInvalid;
    case kErrorPasswordExpired:
        return code::TooManyAttempts;
    default:
        return windowsError | kCustomerBit;
    }
}

bool OpenFolderFilterDevice()
{
    Filter& f = filter();
    std::lock_guard guard(f.lock);
    return f.device.isOpen() || f.device.open();
}

// Until the device is opened again, request() answers FilterNotOpen.
void CloseFolderFilterDevice()
{
    Filter& f = filter();
    std::lock_guard guard(f.lock);
    f.device.close();
    secureWipe(f.table.data(), f.table.size());
}

bool FolderFilterDeviceOpen()
{
    Filter& f = filter();
    std::lock_guard guard(f.lock);
    return f.device.isOpen();
}

// One hold of the lock covers both steps, so no other request falls between the hand-over and the
// start command.
void AnnounceProcess()
{
    Filter& f = filter();
    std::lock_guard guard(f.lock);
    (void)ff::sendHandOver(f.device, f.table);
    (void)ff::sendCommand(f.device, f.table, ff::CMD_START, static_cast<std::uint64_t>(::getpid()));
}

// Belongs before CloseFolderFilterDevice, which closes the device and wipes the table this command
// uses.
void WithdrawProcess()
{
    Filter& f = filter();
    std::lock_guard guard(f.lock);
    (void)ff::sendCommand(f.device, f.table, ff::CMD_EXIT, static_cast<std::uint64_t>(::getpid()));
}

std::uint32_t ZXKFS_ReadRemovableDriveBlock(char letter, std::uint32_t disk, DriveBlock& block)
{
    Buffer b;
    b.bytes[0] = letterByte(letter);
    storeLe32(b.bytes.data() + kDiskAt, disk);
    const std::uint32_t r = request(ff::IOCTL_ZXKPFSD_READDRIVEBLOCK, b.bytes);
    // The answer has the layout of the request, so the block begins after the letter byte.
    if (r == 0)
        std::copy_n(b.bytes.begin() + 1, ff::kDriveBlockSize, block.begin());
    return r;
}

std::uint32_t ZXKFS_WriteRemovableDriveBlock(char letter, std::uint32_t disk, const DriveBlock& block)
{
    Buffer b;
    b.bytes[0] = letterByte(letter);
    std::copy(block.begin(), block.end(), b.bytes.begin() + 1);
    storeLe32(b.bytes.data() + kDiskAt, disk);
    return request(ff::IOCTL_ZXKPFSD_WRITEDRIVEBLOCK, b.bytes);
}

std::uint32_t QueryFilterPolicy(std::uint32_t& word)
{
    Buffer b;
    const std::uint32_t r = request(ff::IOCTL_ZXKPFSD_QUERYPOLICY, b.bytes, ff::kRequestSize);
    if (r == 0)
        word = loadLe32(b.bytes.data());
    return r;
}

std::uint32_t SetDiskAccessOverride(std::uint32_t disk, bool on)
{
    Buffer b;
    b.bytes[0] = on ? 1 : 0;
    storeLe32(b.bytes.data() + 1, disk); // unaligned, as the filter reads it
    return request(ff::IOCTL_ZXKPFSD_DISKACCESSOVERRIDE, b.bytes);
}

platform::UniqueFd OpenOverriddenDisk(std::uint32_t disk)
{
    Filter& f = filter();
    std::lock_guard guard(f.lock);
    return f.device.rawDisk(disk);
}

// Byte 1 says whether a digest follows, so a missing digest differs from one made of zeros. The
// digest fills bytes 3 to 22.
std::uint32_t UnlockWithRoamPassword(char letter, bool readerInSubfolder, std::optional<PasswordDigest20> digest)
{
    Buffer b;
    b.bytes[0] = letterByte(letter);
    b.bytes[1] = digest ? 1 : 0;
    b.bytes[2] = readerInSubfolder ? 1 : 0;
    if (digest)
        std::copy(digest->begin(), digest->end(), b.bytes.begin() + 3);
    return request(ff::IOCTL_ZXKPFSD_UNLOCKWITHROAMPASSWORD, b.bytes);
}

// No letter is sent, so the block starts at byte 0, yet the value stays at offset 253. The
// filter's answer is read from that same place, bytes 253 to 260.
std::uint32_t TransformKeyCheck(const DriveBlock& block, KeyCheckValue& value)
{
    Buffer b;
    std::copy(block.begin(), block.end(), b.bytes.begin());
    b.bytes[ff::kDriveBlockSize] = 0;
    std::copy(value.begin(), value.end(), b.bytes.begin() + kDiskAt);
    const std::uint32_t r = request(ff::IOCTL_ZXKPFSD_TRANSFORMKEYCHECK, b.bytes);
    if (r == 0)
        std::copy_n(b.bytes.begin() + kDiskAt, value.size(), value.begin());
    return r;
}

// The attempt limit takes byte 3, so the digest starts at 4, one byte later than in
// UnlockWithRoamPassword. When `set` is false, a digest passed in is not sent.
std::uint32_t ZXKFS_ApplyPasswordToDrive(char letter, bool set, bool readerInSubfolder,
                                         std::optional<PasswordDigest20> digest, std::uint8_t attemptLimit)
{
    Buffer b;
    b.bytes[0] = letterByte(letter);
    b.bytes[1] = set ? 1 : 0;
    b.bytes[2] = readerInSubfolder ? 1 : 0;
    b.bytes[3] = attemptLimit;
    if (set && digest)
        std::copy(digest->begin(), digest->end(), b.bytes.begin() + 4);
    return request(ff::IOCTL_ZXKPFSD_APPLYPASSWORD, b.bytes);
}

std::uint32_t QueryRoamPasswordState(char letter, bool readerInSubfolder, std::uint8_t& limit,
                                     std::uint8_t& attemptsLeft)
{
    Buffer b;
    b.bytes[0] = letterByte(letter);
    b.bytes[1] = readerInSubfolder ? 1 : 0;
    const std::uint32_t r = request(ff::IOCTL_ZXKPFSD_QUERYROAMPASSWORD, b.bytes);
    // The request fills only bytes 0 and 1; the limit and the attempts left come back in the two
    // after them.
    if (r == 0) {
        limit = b.bytes[2];
        attemptsLeft = b.bytes[3];
    }
    return r;
}

// Here the disk number comes first, in bytes 0 to 3, and the letter follows at 4, unlike the
// requests that lead with the letter.
std::uint32_t SetDriveExcluded(char letter, std::uint32_t disk, bool excluded)
{
    Buffer b;
    storeLe32(b.bytes.data(), disk);
    b.bytes[4] = letterByte(letter);
    b.bytes[5] = excluded ? 1 : 0;
    return request(ff::IOCTL_ZXKPFSD_SETDRIVEEXCLUDED, b.bytes);
}

// The block is replaced in place; it starts at byte 0 because no letter goes with it.
std::uint32_t PrepareFullDiskBlock(DriveBlock& block)
{
    Buffer b;
    std::copy(block.begin(), block.end(), b.bytes.begin());
    const std::uint32_t r = request(ff::IOCTL_ZXKPFSD_PREPAREFULLDISKBLOCK, b.bytes);
    if (r == 0)
        std::copy_n(b.bytes.begin(), ff::kDriveBlockSize, block.begin());
    return r;
}

std::uint32_t FilterLogoutRequest()
{
    // This request uses the smaller packet size, so the general 512-byte Buffer does not fit it.
    std::array<std::uint8_t, ff::kPacketSize> packet{};
    return request(ff::IOCTL_ZXKPFSD_LOGOUT, packet, ff::kPacketSize);
}

void SetOpticalDriveExcluded(std::u16string_view driverKey, bool excluded)
{
    devicelink::DeviceHandle link;
    if (!link.open(devicelink::devicePath(ff::kAccessControlDeviceName)))
        return;
    // The key goes out as UTF-16 little-endian with a two-byte terminator: "A" becomes 41 00 00
    // 00. The added 1 in the reserve is that terminator.
    std::vector<std::uint8_t> payload;
    payload.reserve((driverKey.size() + 1) * 2);
    for (char16_t c : driverKey) {
        payload.push_back(static_cast<std::uint8_t>(c & 0xFF));
        payload.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    payload.push_back(0);
    payload.push_back(0);
    devicelink::DeviceReply reply;
    (void)link.call(excluded ? ff::IOCTL_ZXPACFLT_OPTICAL_EXCLUDED : ff::IOCTL_ZXPACFLT_OPTICAL_NOT_EXCLUDED, payload,
                    reply);
}

} // namespace zxp::rdd
