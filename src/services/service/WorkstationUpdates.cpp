/*
 * Does the work that needs the workstation key or root's own files on behalf of the enterprise
 * client: it decrypts update regions, puts the key into enrolment replies before encrypting them,
 * and writes the recovery file. Spent message ids live in a map behind a lock, filled from a text
 * file on first use and extended there with each new id. For an update the key is fetched before
 * the id is claimed, and the region is decrypted last.
 */
#include "services/service/WorkstationUpdates.h"

#include "base/ByteOrder.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"
#include "platform/file/AtomicFile.h"
#include "platform/file/Folders.h"
#include "platform/registry/RegistryKey.h"
#include "services/service/FdeQueries.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::service {

DecryptedUpdateIds::DecryptedUpdateIds(std::filesystem::path file) : m_file(std::move(file))
{
    if (m_file.empty())
        m_file = platform::placePath(platform::Place::MachineState) / "Zentrox+" / "decrypted-updates";
}

// Callers hold `m_lock` already; taking it here as well would deadlock, since std::mutex is not
// recursive.
void DecryptedUpdateIds::load()
{
    if (m_loaded)
        return;
    // Set before reading, so a file that does not exist yet is tried once and simply leaves the
    // map empty.
    m_loaded = true;
    std::ifstream in(m_file);
    // A line is an id alone, or an id, a space and the region digest. Lines of another shape are
    // skipped, and for a repeated id the last line wins.
    for (std::string line; std::getline(in, line);)
        if (line.size() >= kMessageIdLength && (line.size() == kMessageIdLength || line[kMessageIdLength] == ' '))
            m_ids[line.substr(0, kMessageIdLength)] =
                line.size() > kMessageIdLength ? line.substr(kMessageIdLength + 1) : std::string();
}

bool DecryptedUpdateIds::seen(std::string_view messageId)
{
    std::lock_guard guard(m_lock);
    load();
    return m_ids.find(messageId) != m_ids.end();
}

bool DecryptedUpdateIds::claim(std::string_view messageId, std::string_view regionDigest)
{
    std::lock_guard guard(m_lock);
    load();
    // An id recorded without a digest never matches, not even another empty one, so it stays
    // spent.
    if (const auto it = m_ids.find(messageId); it != m_ids.end())
        return !regionDigest.empty() && it->second == regionDigest;
    m_ids.emplace(std::string(messageId), std::string(regionDigest));
    // Kept across restarts of the service; the file is the service's own.
    (void)zxp::makeFolders(m_file.parent_path(), 0755);
    // O_APPEND keeps the earlier ids, and O_NOFOLLOW makes the open fail if the file itself is a
    // symbolic link.
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string line =
            std::string(messageId) + (regionDigest.empty() ? "" : " ") + std::string(regionDigest) + "\n";
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    return true;
}

bool machineManaged()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl") != win::ERROR_SUCCESS)
        return false;
    std::optional<std::vector<std::uint8_t>> value = key.readBinary(u"DeploymentActive");
    // Testing for any non-zero byte makes byte order irrelevant: 01 00 00 00 and 00 00 00 01 both
    // count. A missing value or one of another size counts as not managed.
    return value && value->size() == 4 &&
           std::any_of(value->begin(), value->end(), [](std::uint8_t b) { return b != 0; });
}

std::uint32_t decryptWorkstationUpdate(FdeControl& control, DecryptedUpdateIds& ids, std::string_view messageId,
                                       std::span<std::uint8_t> region)
{
    // The range leaves out space and newline, which separate the fields and lines of the id file.
    if (messageId.size() != kMessageIdLength ||
        !std::all_of(messageId.begin(), messageId.end(), [](char c) { return c > 0x20 && c < 0x7F; }) ||
        region.size() > kMaxUpdateRegion)
        return kUpdateBadMessageId;
    // Hashed before decryption, because the region is overwritten in place and a repeated delivery
    // is recognised by its encrypted bytes.
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sealed{};
    ::SHA256(region.data(), region.size(), sealed.data());
    std::string sealedHex;
    for (std::uint8_t b : sealed) {
        static constexpr char kHex[] = "0123456789abcdef";
        sealedHex += kHex[b >> 4];
        sealedHex += kHex[b & 15];
    }
    SecureBuffer key;
    if (const std::uint32_t st = fdeWorkstationKey(control, key); st != 0)
        return st;
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    ::SHA256(reinterpret_cast<const unsigned char*>(messageId.data()), messageId.size(), digest.data());
    // The counter block depends on the id alone, so two regions under one id would share a
    // keystream. Claiming after the key fetch means a failed fetch does not spend the id.
    if (!ids.claim(messageId, sealedHex))
        return kUpdateAlreadyDecrypted;
    return enterprise::DecryptAesCtr(std::span<const std::uint8_t, 32>(key.data(), 32),
                                     std::span<const std::uint8_t, 16>(digest.data(), 16), region);
}

namespace {

// The reply data starts at 237 although the fixed part counts 238, so one byte follows the data. A
// short reply makes 305 bytes in all: data from 237 to 303, then that byte.
constexpr std::size_t kRecordFixed = 238;
constexpr std::size_t kReplyDataAt = 237;
constexpr std::uint32_t kRecordMagic = 0x48950BB7;
constexpr std::uint32_t kLongEnrolmentMagic = 0x4ADD64AB;
constexpr std::uint32_t kShortEnrolmentMagic = 0x00D576A5;
constexpr std::size_t kLongEnrolmentFixed = 720;
constexpr std::size_t kShortEnrolmentSize = 67;

} // namespace

std::uint32_t sealEnrolmentReply(FdeControl& control, std::vector<std::uint8_t>& record, std::string_view messageId)
{
    // The size test comes first, so the loads at 0, 8 and 233 stay inside the record.
    if (messageId.size() != kMessageIdLength || record.size() < kRecordFixed + kShortEnrolmentSize ||
        record.size() > kMaxUpdateRegion || loadLe32(record.data()) != kRecordMagic ||
        loadLe32(record.data() + 8) != record.size() || loadLe32(record.data() + 233) != record.size() - kRecordFixed)
        return kUpdateBadMessageId;
    const std::size_t n = record.size() - kRecordFixed;
    std::uint8_t* data = record.data() + kReplyDataAt;
    // The 32 key bytes fit either form: 35 + 32 ends exactly at 67, and 687 + 32 is 719, within
    // the 720-byte minimum.
    std::size_t keyAt = 0;
    if (loadLe32(data) == kShortEnrolmentMagic && n == kShortEnrolmentSize)
        keyAt = 35;
    else if (loadLe32(data) == kLongEnrolmentMagic && n >= kLongEnrolmentFixed && loadLe32(data + 8) == n)
        keyAt = 687;
    else
        return kUpdateBadMessageId;
    SecureBuffer key;
    if (const std::uint32_t st = fdeWorkstationKey(control, key); st != 0)
        return st;
    std::copy_n(key.data(), 32, data + keyAt);
    // Encryption starts at 153, so it covers the key just written behind 237.
    const std::uint32_t st =
        enterprise::EncryptStatusRecord(std::span(record.data() + 153, record.size() - 153), messageId,
                                        std::span(record.data() + 16, 4 + enterprise::kStatusKeyBlockArea));
    // The record belongs to the caller, so after a failure the key must not stay in it.
    if (st != 0)
        secureWipe(data + keyAt, 32);
    return st;
}

std::uint32_t writeRecoveryFile(std::span<const std::uint8_t> text)
{
    const std::filesystem::path folder = platform::placePath(platform::Place::MachineState) / "Zentrox+";
    (void)zxp::makeFolders(folder, 0755);
    // The file holds the server's copy of the full-disk administrator password: for root alone.
    return replaceFileAtomically(folder / "fdeconvert.txt", text, {}, 0600) ? 0xC00B0001 : 0;
}

} // namespace zxp::service
