#pragma once
// The detector's thin calls to the machine service for removable full-disk encryption. Disks are
// named by the numbers the drive-slot table gives them; results are the service's own codes
// (0xC001001F: the disk cannot take full-disk encryption).
#include <cstdint>

namespace zxp::rdd {

std::uint32_t QueryRemovableDisk(std::uint32_t disk, std::uint32_t value, std::uint32_t& paused,
                                 std::uint32_t& encrypting, std::uint32_t& decrypting);
std::uint32_t ReauthRemovable(std::uint32_t disk);
std::uint32_t EncryptRemovableDisk(std::uint32_t disk);
std::uint32_t DecryptRemovableDisk(std::uint32_t disk);
std::uint32_t PauseEncryption(std::uint32_t disk);
std::uint32_t ResumeEncryption(std::uint32_t disk);
std::uint32_t QueryProgressEx(std::uint32_t disk, std::uint64_t& done, std::uint64_t& total, std::uint8_t& state,
                              std::uint8_t& second);

} // namespace zxp::rdd
