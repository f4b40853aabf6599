#pragma once
// Workstation updates from the enterprise server are encrypted under the workstation key, which
// never leaves the service: the user's client hands the encrypted region here with the update's
// message id, and gets the region back decrypted. Each message id opens one region only: the ids
// and a digest of the region they opened are kept (in memory and in a machine-state file), so the
// same update delivered again (one the client kept open at the server) opens again, while other
// bytes under a spent id are refused.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/service/ServiceProtocol.h"
#include "services/service/FdeControl.h"

namespace zxp::service {

inline constexpr std::uint32_t kUpdateAlreadyDecrypted = 0xC00B0031;
inline constexpr std::uint32_t kUpdateBadMessageId = 0xC00B000C;

class DecryptedUpdateIds
{
public:
    // Empty: <machine state>/Zentrox+/decrypted-updates.
    explicit DecryptedUpdateIds(std::filesystem::path file = {});
    // False when the id opened another region before (or one not recorded); otherwise the id and
    // the region's digest are recorded now.
    bool claim(std::string_view messageId, std::string_view regionDigest = {});
    bool seen(std::string_view messageId);

private:
    void load();

    std::filesystem::path m_file;
    std::mutex m_lock;
    std::map<std::string, std::string, std::less<>> m_ids; // id → region digest (hex; empty: unknown)
    bool m_loaded = false;
};

// True when HKLM Software\Zentrox\Client\CentralCtrl's DeploymentActive is non-zero.
bool machineManaged();

// Decrypts `region` in place: AES-256-CTR under the workstation key, the initial counter block the
// first 16 bytes of SHA-256 over the 36-character message id. The id must be 36 printable ASCII
// characters and not decrypted before.
std::uint32_t decryptWorkstationUpdate(FdeControl& control, DecryptedUpdateIds& ids, std::string_view messageId,
                                       std::span<std::uint8_t> region);

// Puts the workstation key into an enrolment reply and encrypts the status record for the server
// (its Certificate in the machine's CentralCtrl), so the key reaches the server without the client
// ever holding it. `record` is the whole plain status record whose reply data (from byte 237) is an
// enrolment record: the long one (magic 0x4ADD64AB, its length at 8, key at 687) or the short one
// (magic 0x00D576A5, 67 bytes, key at 35). 0xC00B000C for anything else.
std::uint32_t sealEnrolmentReply(FdeControl& control, std::vector<std::uint8_t>& record, std::string_view messageId);

inline constexpr std::size_t kMaxRecoveryFile = 64 * 1024;

// Writes <machine state>/Zentrox+/fdeconvert.txt (mode 0600, replaced atomically, never through a
// link): 0, or 0xC00B0001 when it could not be written whole.
std::uint32_t writeRecoveryFile(std::span<const std::uint8_t> text);

} // namespace zxp::service
