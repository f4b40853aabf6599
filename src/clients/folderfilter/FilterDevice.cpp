/*
 * Carries control requests to the folder filter and does in the caller's process what needs the
 * caller's own tokens or memory. `ioctl` is the gate: key checks and password requests are handled
 * here, and the others are sent over the link, some with data added that the filter could not get
 * from a pointer or a key number. A hand-over must come before mixed commands, because it fills
 * the table that `ioctl` later uses to read them. Raw disk descriptors that come back with a reply
 * are kept until they are released or the device is closed.
 */
#include "clients/folderfilter/FilterDevice.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "clients/folderfilter/DrivePasswords.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/SecureBuffer.h"

namespace zxp::folderfilter {
namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorDeviceGone = 1167; // ERROR_DEVICE_NOT_CONNECTED

// Tokens looked at for a logged-in one; a session has one or two.
constexpr int kMaxTokens = 64;

std::mutex g_transformLock;
OwnKeyTransform g_transform;

// The packet holds a pointer as a 64-bit number. It means something only in the process that built
// the packet, so it has to be followed here and not by the filter.
std::uint8_t* addressAt(const std::uint8_t* p)
{
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(loadLe64(p)));
}

std::uint16_t subIdAt(const std::uint8_t* block)
{
    return loadLe16(block + blockoff::subId);
}

std::span<const std::uint8_t, 20> checkIvOf(const std::uint8_t* block)
{
    return std::span<const std::uint8_t, 20>(block + blockoff::checkIv, 20);
}

// The first logged-in token decides: if its encryption fails the answer is NOT_FOUND and no later
// token is tried. The data is transformed in place, and the token calls answer 0 for success,
// Zxp_IsTokenLoggedIn included.
std::uint32_t transformWithLoggedInToken(std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                                         std::uint64_t offset, std::span<std::uint8_t> data)
{
    std::uint32_t serial = 0;
    if (Zxp_FindFirstToken(&serial) != 0)
        return FILTER_ERROR_NOT_FOUND;
    // The walk ends at serial 0, when there is no next token, or after 64 steps, so a list that
    // never ends cannot hang the caller.
    for (int i = 0; i < kMaxTokens && serial != 0; ++i) {
        if (Zxp_IsTokenLoggedIn(serial) == 0)
            return Zxp_Encrypt(serial, keyId, subId, iv.data(), offset, data.data(),
                               static_cast<std::uint32_t>(data.size()), data.data(),
                               static_cast<std::uint32_t>(data.size())) == 0
                       ? 0
                       : FILTER_ERROR_NOT_FOUND;
        if (Zxp_FindNextToken(&serial) != 0)
            break;
    }
    return FILTER_ERROR_NOT_FOUND;
}

} // namespace

std::uint32_t transformWithOwnKey(std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                                  std::uint64_t offset, std::span<std::uint8_t> data)
{
    OwnKeyTransform transform;
    {
        // The hook is copied under the lock and called outside it, so a slow transform blocks
        // nobody and the hook may itself set another.
        std::lock_guard guard(g_transformLock);
        transform = g_transform;
    }
    return transform ? transform(keyId, subId, iv, offset, data)
                     : transformWithLoggedInToken(keyId, subId, iv, offset, data);
}

void setOwnKeyTransformForTesting(OwnKeyTransform transform)
{
    std::lock_guard guard(g_transformLock);
    g_transform = std::move(transform);
}

// The 8 bytes at 253 become the caller's encryption of them under the block's key (IV = block
// @46, offset 0): the same rule the full-disk key check uses, so one constant proves either kind
// of block.
bool FilterDevice::transformKeyCheck(std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned)
{
    if (buffer.size() != kRequestSize) {
        m_lastError = kErrorInvalidParameter;
        return false;
    }
    // The transform works on a copy, so the caller's buffer stays as it was when no token can do
    // it.
    std::array<std::uint8_t, 8> value;
    std::copy_n(buffer.begin() + 253, 8, value.begin());
    // Here the block starts at byte 0 of the buffer, with no drive letter before it as in the
    // requests that read or write a drive block.
    const std::uint32_t r = transformWithOwnKey(loadLe32(buffer.data() + blockoff::keyId), subIdAt(buffer.data()),
                                                checkIvOf(buffer.data()), 0, value);
    if (r != 0) {
        m_lastError = r;
        return false;
    }
    std::copy(value.begin(), value.end(), buffer.begin() + 253);
    if (bytesReturned != nullptr)
        *bytesReturned = static_cast<std::uint32_t>(buffer.size());
    m_lastError = 0;
    return true;
}

// Byte 0 is the drive letter. To apply, byte 1 is set or remove, byte 2 the reader folder, byte 3
// the limit and bytes 4 to 23 the digest; to unlock, byte 1 says whether a digest is given, and it
// lies in bytes 3 to 22.
bool FilterDevice::drivePassword(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned)
{
    // The range check covers queries too, though byte 2 is then only an output: a buffer reused
    // after a query that answered a limit of 5 is refused.
    if (buffer.size() != kRequestSize || buffer[1] > 1 || buffer[2] > 1) {
        m_lastError = kErrorInvalidParameter;
        return false;
    }
    DriveBlockAccess access;
    // Both callbacks go straight to the link and not through `ioctl`, so m_lastError is set once,
    // from the final result.
    access.read = [this](std::uint8_t letter, DriveBlock& block) -> std::uint32_t {
        std::vector<std::uint8_t> request(kRequestSize, 0);
        request[0] = letter;
        devicelink::DeviceReply reply;
        if (!m_link.call(IOCTL_ZXKPFSD_READDRIVEBLOCK, request, reply))
            return kErrorDeviceGone;
        // The filter's own error wins; a reply of the wrong size without one becomes an invalid
        // parameter, so the copy below never reads short data.
        if (reply.error != 0 || reply.data.size() != kRequestSize)
            return reply.error != 0 ? reply.error : kErrorInvalidParameter;
        std::copy_n(reply.data.begin() + 1, kDriveBlockSize, block.begin());
        secureWipe(reply.data.data(), reply.data.size());
        return 0;
    };
    access.write = [this](std::uint8_t letter, const DriveBlock& block) -> std::uint32_t {
        std::vector<std::uint8_t> request(kRequestSize, 0);
        request[0] = letter;
        std::copy(block.begin(), block.end(), request.begin() + 1);
        devicelink::DeviceReply reply;
        const bool delivered = m_link.call(IOCTL_ZXKPFSD_WRITEDRIVEBLOCK, request, reply);
        secureWipe(request.data(), request.size());
        return !delivered ? kErrorDeviceGone : reply.error;
    };
    const std::uint8_t letter = buffer[0];
    const bool inReaderFolder = buffer[2] == 1;
    std::uint32_t r = 0;
    if (code == IOCTL_ZXKPFSD_APPLYPASSWORD) {
        r = applyDrivePassword(access, letter, buffer[1] == 1, inReaderFolder, Digest20(buffer.data() + 4, 20),
                               buffer[3]);
    } else if (code == IOCTL_ZXKPFSD_QUERYROAMPASSWORD) {
        // Here byte 1 says where the reader lies and the answer follows it.
        r = queryDrivePassword(letter, buffer[1] == 1, buffer[2], buffer[3]);
    } else {
        // Without the flag the digest stays empty, which tells unlockDrivePassword to lock the
        // drive again. The span points into the buffer and copies nothing.
        std::optional<Digest20> digest;
        if (buffer[1] == 1)
            digest.emplace(buffer.data() + 3, 20);
        r = unlockDrivePassword(letter, inReaderFolder, digest);
    }
    m_lastError = r;
    if (r == 0 && bytesReturned != nullptr)
        *bytesReturned = static_cast<std::uint32_t>(buffer.size());
    return r == 0;
}

// Transforms the drive's stored key check with the caller's token. The result is not compared with
// the constant here but handed on as it is; a failed read, an absent block or a token without the
// key gives nothing.
std::optional<std::array<std::uint8_t, 8>> FilterDevice::driveKeyProof(std::uint8_t letter)
{
    std::vector<std::uint8_t> request(kRequestSize, 0);
    request[0] = letter;
    devicelink::DeviceReply reply;
    if (!m_link.call(IOCTL_ZXKPFSD_READDRIVEBLOCK, request, reply) || reply.error != 0 ||
        reply.data.size() != kRequestSize)
        return std::nullopt;
    const std::uint8_t* block = reply.data.data() + 1;
    std::optional<std::array<std::uint8_t, 8>> proof;
    if ((loadLe32(block) & BLOCK_PRESENT) != 0) {
        std::array<std::uint8_t, 8> check;
        std::copy_n(block + blockoff::keyCheck, 8, check.begin());
        if (transformWithOwnKey(loadLe32(block + blockoff::keyId), subIdAt(block), checkIvOf(block), 0, check) == 0)
            proof = check;
    }
    secureWipe(reply.data.data(), reply.data.size());
    return proof;
}

// The packet goes out unmixed, since there is no shared table yet. `ioctl` writes the new table
// through the address in bytes 8 to 15, so `table` must stay alive until the call returns.
bool sendHandOver(FilterDevice& device, MixTable& table)
{
    std::array<std::uint8_t, kPacketSize> packet{};
    storeLe32(packet.data(), kHandOverTag);
    storeLe64(packet.data() + 8, reinterpret_cast<std::uintptr_t>(table.data()));
    return device.ioctl(IOCTL_ZXKPFSD_COMMAND, packet);
}

bool sendCommand(FilterDevice& device, const MixTable& table, std::uint32_t command, std::uint64_t value)
{
    if (!device.isOpen())
        return false;
    std::array<std::uint8_t, kPacketSize> packet{};
    storeLe32(packet.data(), kCommandTag);
    storeLe32(packet.data() + 4, command);
    storeLe64(packet.data() + 8, value);
    // Mixing comes last, over the finished packet. `ioctl` applies the same mixing with its own
    // copy of the table and the same process id to get the plain packet back, so `table` must be
    // the one from the last hand-over.
    mixPacket(packet.data(), table, static_cast<std::uint32_t>(::getpid()));
    return device.ioctl(IOCTL_ZXKPFSD_COMMAND, packet);
}

bool FilterDevice::open()
{
    return m_link.open(devicelink::devicePath(kFilterDeviceName));
}

void FilterDevice::close()
{
    m_link.close();
    std::lock_guard guard(m_rawLock);
    m_rawDisks.clear();
}

platform::UniqueFd FilterDevice::rawDisk(std::uint32_t disk) const
{
    std::lock_guard guard(m_rawLock);
    const auto it = m_rawDisks.find(disk);
    if (it == m_rawDisks.end())
        return platform::UniqueFd();
    // The caller gets a duplicate of its own, which stays usable after the stored one is erased or
    // the device closed. A disk not held gives an invalid descriptor.
    return platform::UniqueFd(::fcntl(it->second.get(), F_DUPFD_CLOEXEC, 0));
}

// Answers false with the reason in m_lastError, and the count is zeroed first so a failure reports
// no bytes. Even the requests handled locally need an open link.
bool FilterDevice::ioctl(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned)
{
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    if (!m_link.isOpen()) {
        m_lastError = kErrorInvalidHandle;
        return false;
    }
    if (code == IOCTL_ZXKPFSD_TRANSFORMKEYCHECK)
        return transformKeyCheck(buffer, bytesReturned);
    if (code == IOCTL_ZXKPFSD_APPLYPASSWORD || code == IOCTL_ZXKPFSD_QUERYROAMPASSWORD ||
        code == IOCTL_ZXKPFSD_UNLOCKWITHROAMPASSWORD)
        return drivePassword(code, buffer, bytesReturned);
    std::vector<std::uint8_t> payload(buffer.begin(), buffer.end());
    // For this query, a first word of 0xFFFFFFFF and the drive letter in byte 8 add the 8 proof
    // bytes after the request. Without a proof it goes out unchanged.
    if (code == IOCTL_ZXKPFSD_DRIVEACCESSQUERY && buffer.size() == kRequestSize &&
        loadLe32(buffer.data()) == 0xFFFFFFFF) {
        if (const auto proof = driveKeyProof(buffer[8]))
            payload.insert(payload.end(), proof->begin(), proof->end());
    }
    std::uint8_t* tableOut = nullptr;
    if (code == IOCTL_ZXKPFSD_COMMAND && buffer.size() >= kPacketSize) {
        if (loadLe32(buffer.data()) == kHandOverTag) {
            tableOut = addressAt(buffer.data() + 8);
        } else {
            std::uint8_t plain[kPacketSize];
            std::copy_n(buffer.begin(), kPacketSize, plain);
            {
                // Only a local copy is unmixed, to look at the command; the payload still carries
                // the mixed packet.
                std::lock_guard guard(m_tableLock);
                mixPacket(plain, m_table, static_cast<std::uint32_t>(::getpid()));
            }
            if (loadLe32(plain) == kCommandTag && loadLe32(plain + 4) == CMD_PATH_CHANGED) {
                const auto* path = reinterpret_cast<const char*>(addressAt(plain + 8));
                if (path == nullptr) {
                    m_lastError = kErrorInvalidParameter;
                    return false;
                }
                const std::size_t length = ::strnlen(path, kMaxCommandPath);
                // strnlen stops at the limit, so reaching it means no terminator was found within
                // kMaxCommandPath bytes. The longest path accepted is one byte shorter.
                if (length == kMaxCommandPath) {
                    m_lastError = kErrorInvalidParameter;
                    return false;
                }
                // Whatever followed the packet is cut off, so the path starts right at
                // kPacketSize, and it is sent with its terminating zero.
                payload.resize(kPacketSize);
                payload.insert(payload.end(), path, path + length + 1);
            }
        }
    }
    devicelink::DeviceReply reply;
    const bool delivered = m_link.call(code, payload, reply);
    secureWipe(payload.data(), payload.size());
    if (!delivered) {
        m_lastError = kErrorDeviceGone;
        return false;
    }
    if (reply.error != 0) {
        m_lastError = reply.error;
        return false;
    }
    // This must run before the reply is copied into the buffer, as it still reads the request:
    // byte 0 is 1 to take or 0 to release, and bytes 1 to 4 are the disk number, hence at least 5
    // bytes.
    if (code == IOCTL_ZXKPFSD_DISKACCESSOVERRIDE && buffer.size() >= 5) {
        const std::uint32_t disk = loadLe32(buffer.data() + 1);
        std::lock_guard guard(m_rawLock);
        if (buffer[0] == 1 && reply.descriptor.valid())
            m_rawDisks[disk] = std::move(reply.descriptor);
        else if (buffer[0] == 0)
            m_rawDisks.erase(disk);
    }
    // A reply longer than the caller's buffer is cut, and the count reported is what was copied.
    const std::size_t n = std::min(reply.data.size(), buffer.size());
    std::copy_n(reply.data.begin(), n, buffer.begin());
    // The table is kept here as well as given to the caller, so that both sides mix with the same
    // one. A reply too short to hold it leaves both as they were.
    if (tableOut != nullptr && reply.data.size() >= kReplyTableOffset + kMixTableSize) {
        std::lock_guard guard(m_tableLock);
        std::copy_n(reply.data.begin() + kReplyTableOffset, kMixTableSize, m_table.begin());
        std::copy(m_table.begin(), m_table.end(), tableOut);
    }
    secureWipe(reply.data.data(), reply.data.size());
    // The filter forgets the caller's keys; the drives shown decrypted with them go as well.
    if (code == IOCTL_ZXKPFSD_LOGOUT)
        closeDriveViews();
    if (bytesReturned != nullptr)
        *bytesReturned = static_cast<std::uint32_t>(n);
    m_lastError = 0;
    return true;
}

} // namespace zxp::folderfilter
