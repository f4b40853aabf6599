#pragma once
// The recovery data file of an enrolment that converts the workstation: the generated full-disk
// administrator password encrypted for the enterprise server, in a small JSON document, base64.
// The file belongs to zxpsrv, which writes <machine state>/Zentrox+/fdeconvert.txt (mode 0600,
// replaced atomically); the password itself is never logged and its copies are wiped.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace zxp::enterprise {

inline constexpr std::size_t kRecoveryPasswordMax = 117;

// The file's text: base64 of {"CRC": …, "Key": …, "TimeDate": …, "WorkstationID": …} and a line
// feed. 0, 0xC00B000C for a password over 117 bytes, or the encryption's failure (0xC00B0008 without
// the server's certificate).
std::uint32_t BuildRecoveryDataText(std::string_view workstationId, std::string_view password, std::time_t now,
                                    std::string& text);

struct RecoveryFileCalls
{
    // Hands the text to the service, which stores it: 0 when stored whole.
    std::function<std::uint32_t(const std::string& text)> store;
    // Copies the stored file to the EFI system partition: 0 when copied.
    std::function<std::uint32_t()> copyToEsp;
};
RecoveryFileCalls ServiceRecoveryFileCalls();

// True when the file was stored (and, on a UEFI machine, copied to the EFI system partition).
bool WriteRecoveryDataFile(std::u16string_view workstationId, std::string_view password, bool uefi,
                           const RecoveryFileCalls& calls = ServiceRecoveryFileCalls());

} // namespace zxp::enterprise
