/*
 * Decrypts a region of bytes in place under the workstation key and does so at most once per
 * message id. decryptWorkstationUpdate checks the id, fetches the key through FdeControl, claims
 * the id and only then runs AES-CTR. DecryptedUpdateIds backs the claim with an in-memory set,
 * filled from its file on first use and guarded by one mutex. machineManaged is a separate
 * registry check that decryptWorkstationUpdate does not make itself.
 */
#include "outside/service/WorkstationUpdates.h"

#include "enterprise/client/protocol/PayloadCrypto.h"
#include "outside/service/FdeQueries.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"
#include "platform/registry/RegistryKey.h"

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

void DecryptedUpdateIds::load()
{
    // Runs with m_lock held by seen or claim; it takes no lock itself.
    if (m_loaded)
        return;
    m_loaded = true;
    std::ifstream in(m_file);
    for (std::string line; std::getline(in, line);)
        if (line.size() == kMessageIdLength)
            m_ids.insert(line);
}

bool DecryptedUpdateIds::seen(std::string_view messageId)
{
    std::lock_guard guard(m_lock);
    load();
    return m_ids.find(messageId) != m_ids.end();
}

bool DecryptedUpdateIds::claim(std::string_view messageId)
{
    std::lock_guard guard(m_lock);
    load();
    // Test and insertion are one step under the lock, so of two threads bringing the same id one
    // gets true.
    if (!m_ids.emplace(messageId).second)
        return false;
    // Kept across restarts of the service; the file is the service's own.
    std::error_code ec;
    std::filesystem::create_directories(m_file.parent_path(), ec);
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string line = std::string(messageId) + "\n";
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
    // A missing value or one that is not four bytes counts as unmanaged; 01 00 00 00 counts as
    // managed.
    return value && value->size() == 4 &&
           std::any_of(value->begin(), value->end(), [](std::uint8_t b) { return b != 0; });
}

std::uint32_t decryptWorkstationUpdate(FdeControl& control, DecryptedUpdateIds& ids, std::string_view messageId,
                                       std::span<std::uint8_t> region)
{
    // Excluding control characters keeps a newline out of the id, so each id stays one line that
    // load accepts again.
    if (messageId.size() != kMessageIdLength ||
        !std::all_of(messageId.begin(), messageId.end(), [](char c) { return c > 0x20 && c < 0x7F; }) ||
        region.size() > kMaxUpdateRegion)
        return kUpdateBadMessageId;
    if (ids.seen(messageId))
        return kUpdateAlreadyDecrypted;
    SecureBuffer key;
    // Comes before the claim, so a failed key request does not spend the id.
    if (const std::uint32_t st = fdeWorkstationKey(control, key); st != 0)
        return st;
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    ::SHA256(reinterpret_cast<const unsigned char*>(messageId.data()), messageId.size(), digest.data());
    // Decides between concurrent calls that both passed the seen check above.
    if (!ids.claim(messageId))
        return kUpdateAlreadyDecrypted;
    // The counter block is the first 16 of the digest's 32 bytes.
    return enterprise::DecryptAesCtr(std::span<const std::uint8_t, 32>(key.data(), 32),
                                     std::span<const std::uint8_t, 16>(digest.data(), 16), region);
}

} // namespace zxp::service
