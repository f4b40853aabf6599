#include "media/drive-detector/core/RemovableService.h"

#include "outside/service/ZxpComm.h"

namespace zxp::rdd {

namespace {
constexpr std::uint32_t kNotYetServed = 0xE0000426;
}

std::uint32_t QueryRemovableDisk(std::uint32_t, std::uint32_t, std::uint32_t& paused, std::uint32_t& encrypting,
                                 std::uint32_t& decrypting)
{
    paused = encrypting = decrypting = 0;
    return kNotYetServed;
}

std::uint32_t ReauthRemovable(std::uint32_t)
{
    return kNotYetServed;
}

std::uint32_t EncryptRemovableDisk(std::uint32_t)
{
    return kNotYetServed;
}

std::uint32_t DecryptRemovableDisk(std::uint32_t)
{
    return kNotYetServed;
}

std::uint32_t PauseEncryption(std::uint32_t disk)
{
    return ZXPCOMM_FDE_StopEncryption(disk, 1);
}

std::uint32_t ResumeEncryption(std::uint32_t disk)
{
    return ZXPCOMM_FDE_ResumeEncryption(disk);
}

std::uint32_t QueryProgressEx(std::uint32_t disk, std::uint64_t& done, std::uint64_t& total, std::uint8_t& state,
                              std::uint8_t& second)
{
    return ZXPCOMM_FDE_QueryProgressEx(disk, &done, &total, &state, &second);
}

} // namespace zxp::rdd
