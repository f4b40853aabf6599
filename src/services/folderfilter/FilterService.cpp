#include "services/folderfilter/FilterService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "clients/folderfilter/FilterProtocol.h"
#include "platform/SecureBuffer.h"
#include "platform/account/Administrators.h"
#include "platform/sys/Random.h"
#include "services/folderfilter/DriveBlockStore.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/MediumRecord.h"

namespace zxp::folderfilter {

namespace {

constexpr std::size_t kMaxPathNotices = 64;
constexpr std::size_t kProofSize = 8;

std::optional<char> driveLetter(std::uint8_t c)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<std::uint8_t>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z')
        return std::nullopt;
    return static_cast<char>(c);
}

} // namespace

class FilterSession : public devicelink::DeviceSession
{
public:
    FilterSession(FilterService& service, const devicelink::PeerCredentials& peer) : m_service(service), m_peer(peer) {}

    ~FilterSession() override
    {
        // Whatever this handle registered or was granted ends with it, as it would with the process.
        std::lock_guard guard(m_service.m_lock);
        if (m_registered > 0) {
            auto it = m_service.m_registrations.find(m_peer.pid);
            if (it != m_service.m_registrations.end()) {
                it->second.count -= std::min(it->second.count, m_registered);
                if (it->second.count == 0)
                    m_service.m_registrations.erase(it);
            }
        }
        if (m_announced)
            m_service.m_announced.erase(m_peer.pid);
        if (m_overrides)
            m_service.m_overrides.erase(m_peer.pid);
        secureWipe(m_table.data(), m_table.size());
    }

    void handle(std::uint32_t code, std::span<const std::uint8_t> payload, devicelink::DeviceReply& reply) override
    {
        if (code == IOCTL_ZXKPFSD_COMMAND) {
            command(payload, reply);
            return;
        }
        const std::size_t expected = code == IOCTL_ZXKPFSD_LOGOUT ? kPacketSize : kRequestSize;
        // A drive access query may carry the caller's transform of the drive's key check.
        const bool withProof = code == IOCTL_ZXKPFSD_DRIVEACCESSQUERY && payload.size() == kRequestSize + kProofSize;
        if (payload.size() != expected && !withProof) {
            reply.error = FILTER_ERROR_INVALID_PARAMETER;
            return;
        }
        std::vector<std::uint8_t> buffer(payload.begin(), payload.end());
        std::uint32_t error = FILTER_ERROR_INVALID_FUNCTION;
        switch (code) {
        case IOCTL_ZXKPFSD_DRIVEACCESSQUERY:
            error = driveAccess(buffer);
            break;
        case IOCTL_ZXKPFSD_WRITEDRIVEBLOCK:
            error = writeBlock(buffer);
            break;
        case IOCTL_ZXKPFSD_READDRIVEBLOCK:
            error = readBlock(buffer);
            break;
        case IOCTL_ZXKPFSD_QUERYPOLICY:
            error = policy(buffer);
            break;
        case IOCTL_ZXKPFSD_DISKACCESSOVERRIDE:
            error = diskOverride(buffer, reply);
            break;
        case IOCTL_ZXKPFSD_UNLOCKWITHROAMPASSWORD:
            error = unlock(buffer);
            break;
        case IOCTL_ZXKPFSD_TRANSFORMKEYCHECK:
            // The caller's client makes this transform with the caller's own token; the filter
            // holds no user's keys.
            error = FILTER_ERROR_NOT_FOUND;
            break;
        case IOCTL_ZXKPFSD_APPLYPASSWORD:
            error = applyPassword(buffer);
            break;
        case IOCTL_ZXKPFSD_QUERYROAMPASSWORD:
            error = passwordState(buffer);
            break;
        case IOCTL_ZXKPFSD_SETDRIVEEXCLUDED:
            error = excluded(buffer);
            break;
        case IOCTL_ZXKPFSD_PREPAREFULLDISKBLOCK:
            error = prepareFullDiskBlock(buffer);
            break;
        case IOCTL_ZXKPFSD_LOGOUT:
            error = 0;
            std::fill(buffer.begin(), buffer.end(), 0);
            break;
        case IOCTL_ZXKPFSD_ESPPROTECT:
            error = espProtect(buffer);
            break;
        case IOCTL_ZXKPFSD_QUERYREMOVABLEKEY:
            error = removableKey(buffer);
            break;
        default:
            break;
        }
        reply.error = error;
        if (error == 0) {
            reply.data = std::move(buffer);
        } else {
            secureWipe(buffer.data(), buffer.size());
            reply.descriptor.reset();
        }
    }

private:
    // Command packets: the table hand-over, and the mixed commands.
    void command(std::span<const std::uint8_t> payload, devicelink::DeviceReply& reply)
    {
        if (payload.size() < kPacketSize) {
            reply.error = FILTER_ERROR_INVALID_PARAMETER;
            return;
        }
        std::uint8_t packet[kPacketSize];
        std::copy_n(payload.begin(), kPacketSize, packet);
        if (loadLe32(packet) == kHandOverTag) {
            // A fresh table each time; it goes back in the answer, never through an address.
            if (!platform::fillRandom({m_table.data(), m_table.size()})) {
                reply.error = 31;
                return;
            }
            std::copy(m_table.begin(), m_table.end(), packet + kReplyTableOffset);
            reply.data.assign(packet, packet + kPacketSize);
            return;
        }
        // The sender is who the kernel says it is; the pid in the mixing and in the value only
        // has to agree with that.
        mixPacket(packet, m_table, static_cast<std::uint32_t>(m_peer.pid));
        if (loadLe32(packet) != kCommandTag) {
            reply.error = FILTER_ERROR_INVALID_PARAMETER;
            return;
        }
        const std::uint32_t cmd = loadLe32(packet + 4);
        std::lock_guard guard(m_service.m_lock);
        switch (cmd) {
        case CMD_REGISTER: {
            auto& r = m_service.m_registrations[m_peer.pid];
            r.uid = m_peer.uid;
            ++r.count;
            ++m_registered;
            break;
        }
        case CMD_UNREGISTER: {
            auto it = m_service.m_registrations.find(m_peer.pid);
            if (m_registered == 0 || it == m_service.m_registrations.end()) {
                reply.error = FILTER_ERROR_INVALID_PARAMETER;
                return;
            }
            --m_registered;
            if (--it->second.count == 0)
                m_service.m_registrations.erase(it);
            break;
        }
        case CMD_START:
        case CMD_EXIT:
            if (loadLe64(packet + 8) != static_cast<std::uint64_t>(m_peer.pid)) {
                reply.error = FILTER_ERROR_INVALID_PARAMETER;
                return;
            }
            m_announced = cmd == CMD_START;
            if (m_announced)
                m_service.m_announced.insert(m_peer.pid);
            else
                m_service.m_announced.erase(m_peer.pid);
            break;
        case CMD_PATH_CHANGED: {
            // The path travels inline after the packet, NUL-terminated narrow text. A rename may
            // send the new path as a second notice; each one is taken on its own.
            const auto text = payload.subspan(kPacketSize);
            const auto nul = std::find(text.begin(), text.end(), std::uint8_t{0});
            if (nul == text.end() || nul == text.begin() || text.size() > kMaxCommandPath) {
                reply.error = FILTER_ERROR_INVALID_PARAMETER;
                return;
            }
            auto& notices = m_service.m_pathNotices;
            notices.emplace_back(text.begin(), nul);
            if (notices.size() > kMaxPathNotices)
                notices.erase(notices.begin());
            break;
        }
        default:
            reply.error = FILTER_ERROR_INVALID_PARAMETER;
            return;
        }
        mixPacket(packet, m_table, static_cast<std::uint32_t>(m_peer.pid));
        reply.data.assign(packet, packet + kPacketSize);
    }

    // Only the owner of a drive's file system (or root) may change what is stored on it.
    bool mayWrite(const DriveInfo& drive) const
    {
        if (m_peer.uid == 0)
            return true;
        struct stat st
        {};
        return ::stat(drive.stored().c_str(), &st) == 0 && st.st_uid == m_peer.uid;
    }

    std::uint32_t driveAccess(std::vector<std::uint8_t>& b)
    {
        std::optional<std::array<std::uint8_t, kProofSize>> proof;
        if (b.size() == kRequestSize + kProofSize) {
            proof.emplace();
            std::copy_n(b.begin() + kRequestSize, kProofSize, proof->begin());
            b.resize(kRequestSize);
        }
        const auto letter = driveLetter(b[8]);
        if (loadLe32(b.data()) != 0xFFFFFFFF || !letter)
            return FILTER_ERROR_INVALID_PARAMETER;
        std::uint32_t state = ACCESS_ORDINARY;
        const auto drive = resolveDrive(*letter);
        DriveBlock block;
        if (drive && drive->removable && (filterSettings().filterFlags & 1) == 0 &&
            readDriveBlock(drive->stored(), block) == BlockRead::Present) {
            const std::uint32_t flags = loadLe32(block.data());
            // What the caller's token makes of the block's key check; it only decides what this
            // same caller is shown.
            const bool available = proof && *proof == kKeyCheckConstant;
            if ((flags & (BLOCK_FILE_MODE | BLOCK_FILE_MODE_VERIFIED)) != 0)
                state = ACCESS_ENCRYPTED | ACCESS_ENCRYPTED_FOLDER | (available ? 0 : ACCESS_ENCRYPTED_FOLDER_DENIED);
            else if ((flags & BLOCK_FULL_DISK) != 0)
                state = available ? ACCESS_ENCRYPTED : ACCESS_DENIED;
        }
        storeLe32(b.data() + 4, state);
        return 0;
    }

    std::optional<DriveInfo> mediumOf(std::uint8_t letterByte, std::uint32_t& error) const
    {
        const auto letter = driveLetter(letterByte);
        if (!letter) {
            error = FILTER_ERROR_INVALID_PARAMETER;
            return std::nullopt;
        }
        auto drive = resolveDrive(*letter);
        if (!drive || !drive->removable) {
            error = FILTER_ERROR_NO_MEDIA_IN_DRIVE;
            return std::nullopt;
        }
        return drive;
    }

    std::uint32_t writeBlock(std::vector<std::uint8_t>& b)
    {
        std::uint32_t error = 0;
        const auto drive = mediumOf(b[0], error);
        if (!drive)
            return error;
        if (!mayWrite(*drive))
            return FILTER_ERROR_ACCESS_DENIED;
        DriveBlock block;
        std::copy_n(b.begin() + 1, kDriveBlockSize, block.begin());
        const std::uint32_t flags = loadLe32(block.data());
        DriveBlock stored;
        const bool storedFullDisk = readDriveBlock(drive->stored(), stored) == BlockRead::Present &&
                                    (loadLe32(stored.data()) & BLOCK_FULL_DISK) != 0;
        secureWipe(stored.data(), stored.size());
        if ((flags & BLOCK_REMOVE) != 0) {
            // A full-disk block goes with the medium's record once nothing on the medium is
            // encrypted (a refused set-up, a finished decryption). A discard before formatting
            // leaves the record to the conversion state it shows. Without a driver host the record
            // stays: nothing converts a medium without one, and a new set-up writes over it.
            if (storedFullDisk && (flags & BLOCK_DISCARD) == 0) {
                const std::uint32_t r = removeMediumRecord(drive->disk);
                if (r != 0 && r != FILTER_ERROR_NOT_SUPPORTED)
                    return r;
            }
            return removeDriveBlock(drive->stored());
        }
        // A set-up's first full-disk write gives the medium the record that the full-disk driver
        // converts it by; the block is stored only once the record is on the medium.
        if ((flags & (BLOCK_FULL_DISK | BLOCK_FULL_DISK_SETUP)) == (BLOCK_FULL_DISK | BLOCK_FULL_DISK_SETUP) &&
            !storedFullDisk) {
            if (const std::uint32_t r = writeMediumRecord(drive->disk, block, m_peer.uid); r != 0) {
                secureWipe(block.data(), block.size());
                return r;
            }
        }
        // What the filter reports on reading is not stored.
        storeLe32(block.data(), flags & ~(BLOCK_PRESENT | BLOCK_SEVERAL_PARTITIONS));
        const std::uint32_t r = writeDriveBlock(drive->stored(), block);
        secureWipe(block.data(), block.size());
        return r;
    }

    std::uint32_t readBlock(std::vector<std::uint8_t>& b)
    {
        std::uint32_t error = 0;
        const auto drive = mediumOf(b[0], error);
        if (!drive)
            return error;
        DriveBlock block;
        switch (readDriveBlock(drive->stored(), block)) {
        case BlockRead::Present:
            storeLe32(block.data(), loadLe32(block.data()) | BLOCK_PRESENT);
            break;
        case BlockRead::Absent:
            break;
        case BlockRead::Corrupt:
            return FILTER_ERROR_FILE_CORRUPT;
        case BlockRead::Unreadable:
            return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
        }
        std::copy(block.begin(), block.end(), b.begin() + 1);
        return 0;
    }

    std::uint32_t policy(std::vector<std::uint8_t>& b)
    {
        std::fill(b.begin(), b.end(), 0);
        storeLe32(b.data(), filterSettings().removablePolicy);
        return 0;
    }

    // Raw read access to a removable disk, for the detector's look at its boot sectors: nobody but
    // root opens disks here, so the grant hands over a read-only descriptor of the whole disk. Only
    // a medium's owner (or root) gets one — never another user's stick, never a fixed disk.
    std::uint32_t diskOverride(std::vector<std::uint8_t>& b, devicelink::DeviceReply& reply)
    {
        if (b[0] > 1)
            return FILTER_ERROR_INVALID_PARAMETER;
        const std::uint32_t disk = loadLe32(b.data() + 1);
        if (b[0] == 1) {
            std::optional<DriveInfo> medium;
            for (char letter = 'C'; letter <= 'Z' && !medium; ++letter) {
                if (auto drive = resolveDrive(letter); drive && drive->removable && drive->disk == disk)
                    medium = std::move(drive);
            }
            if (!medium)
                return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
            if (!mayWrite(*medium))
                return FILTER_ERROR_ACCESS_DENIED;
            platform::UniqueFd raw = openDiskOfDrive(*medium);
            if (!raw.valid())
                return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
            reply.descriptor = std::move(raw);
        }
        std::lock_guard guard(m_service.m_lock);
        auto& disks = m_service.m_overrides[m_peer.pid];
        if (b[0] == 1)
            disks.insert(disk);
        else
            disks.erase(disk);
        m_overrides = true;
        return 0;
    }

    // Portable-reader passwords are worked by the client in the caller's process, where the
    // drive's data key can be unwrapped with the caller's token; a request that reaches the
    // service came from no client of the suite and is answered as for a drive without them.
    std::uint32_t unlock(std::vector<std::uint8_t>& b)
    {
        std::uint32_t error = 0;
        if (!mediumOf(b[0], error))
            return error;
        if (b[1] > 1 || b[2] > 1)
            return FILTER_ERROR_INVALID_PARAMETER;
        return b[1] == 0 ? 0 : FILTER_ERROR_WRONG_DISK;
    }

    std::uint32_t applyPassword(std::vector<std::uint8_t>& b)
    {
        std::uint32_t error = 0;
        if (!mediumOf(b[0], error))
            return error;
        return FILTER_ERROR_NOT_SUPPORTED;
    }

    std::uint32_t passwordState(std::vector<std::uint8_t>& b)
    {
        std::uint32_t error = 0;
        if (!mediumOf(b[0], error))
            return error;
        return FILTER_ERROR_WRONG_DISK;
    }

    std::uint32_t excluded(std::vector<std::uint8_t>& b)
    {
        if (!driveLetter(b[4]) || b[5] > 1)
            return FILTER_ERROR_INVALID_PARAMETER;
        // An excluded disk is excluded for every user of the machine.
        if (!platform::AdministratorPolicy::machine().admits(m_peer.uid, m_peer.gid))
            return FILTER_ERROR_ACCESS_DENIED;
        std::lock_guard guard(m_service.m_lock);
        if (b[5] == 1)
            m_service.m_excludedDisks.insert(loadLe32(b.data()));
        else
            m_service.m_excludedDisks.erase(loadLe32(b.data()));
        return 0;
    }

    std::uint32_t prepareFullDiskBlock(std::vector<std::uint8_t>& b)
    {
        const std::uint32_t flags = loadLe32(b.data());
        if ((flags & (BLOCK_REMOVE | BLOCK_DISCARD | BLOCK_FILE_MODE | BLOCK_FILE_MODE_VERIFIED)) != 0 ||
            loadLe32(b.data() + blockoff::keyId) == 0)
            return FILTER_ERROR_INVALID_PARAMETER;
        std::fill(b.begin() + blockoff::reserved, b.end(), 0);
        return 0;
    }

    std::uint32_t espProtect(std::vector<std::uint8_t>& b)
    {
        if (m_peer.uid != 0)
            return FILTER_ERROR_ACCESS_DENIED;
        const std::uint32_t op = loadLe32(b.data());
        if (op > 1)
            return FILTER_ERROR_INVALID_PARAMETER;
        std::lock_guard guard(m_service.m_lock);
        storeLe32(b.data() + 4, m_service.m_espProtected ? 1 : 0);
        m_service.m_espProtected = op == 1;
        return 0;
    }

    // The full-disk driver asks for a removable medium's data key. The key check proves the
    // console user's token holds the key; the data key is that key's stream at offset 64, clear
    // of the 8 check bytes.
    std::uint32_t removableKey(std::vector<std::uint8_t>& b)
    {
        if (m_peer.uid != 0)
            return FILTER_ERROR_ACCESS_DENIED;
        const std::uint32_t keyId = loadLe32(b.data() + 1);
        const std::uint16_t subId = loadLe16(b.data() + 5);
        std::array<std::uint8_t, 20> iv;
        std::copy_n(b.begin() + 11, 20, iv.begin());
        std::array<std::uint8_t, 8> check;
        std::copy_n(b.begin() + 31, 8, check.begin());
        std::fill(b.begin() + 39, b.end(), 0);
        storeLe32(b.data() + 39, 1);
        const auto uid = consoleUser();
        SecureBuffer key;
        if (!uid || !mediumDataKey(*uid, keyId, subId, iv, check, key))
            return 0;
        storeLe32(b.data() + 39, 0);
        b[43] = 32;
        std::copy(key.data(), key.data() + 32, b.begin() + 45);
        return 0;
    }

    FilterService& m_service;
    devicelink::PeerCredentials m_peer;
    MixTable m_table{};
    unsigned m_registered = 0;
    bool m_announced = false;
    bool m_overrides = false;
};

// Only an explicit 0 leaves the partition open at start: protection is what the value exists for.
FilterService::FilterService() : m_espProtected(filterSettings().espProtect != 0) {}

std::unique_ptr<devicelink::DeviceSession> FilterService::makeSession(const devicelink::PeerCredentials& peer)
{
    return std::make_unique<FilterSession>(*this, peer);
}

bool FilterService::isRegistered(pid_t pid) const
{
    std::lock_guard guard(m_lock);
    auto it = m_registrations.find(pid);
    return it != m_registrations.end() && it->second.count > 0;
}

bool FilterService::isAnnounced(pid_t pid) const
{
    std::lock_guard guard(m_lock);
    return m_announced.count(pid) != 0;
}

bool FilterService::hasDiskAccessOverride(pid_t pid, std::uint32_t disk) const
{
    std::lock_guard guard(m_lock);
    auto it = m_overrides.find(pid);
    return it != m_overrides.end() && it->second.count(disk) != 0;
}

bool FilterService::isDiskExcluded(std::uint32_t disk) const
{
    std::lock_guard guard(m_lock);
    return m_excludedDisks.count(disk) != 0;
}

std::set<std::uint32_t> FilterService::excludedDisks() const
{
    std::lock_guard guard(m_lock);
    return m_excludedDisks;
}

bool FilterService::isEspProtected() const
{
    std::lock_guard guard(m_lock);
    return m_espProtected;
}

std::vector<std::string> FilterService::recentPathNotices() const
{
    std::lock_guard guard(m_lock);
    return m_pathNotices;
}

} // namespace zxp::folderfilter
