/*
 * Forwards each request to the matching ZXPCOMM_FDE call and returns its code unchanged. No state
 * is kept between calls, and nothing is retried or shown here, so callers must check every result
 * themselves.
 */
#include "media/drive-detector/core/RemovableService.h"

#include "clients/service/ZxpComm.h"

namespace zxp::rdd {

std::uint32_t QueryRemovableDisk(std::uint32_t disk, std::uint32_t value, std::uint32_t& paused,
                                 std::uint32_t& encrypting, std::uint32_t& decrypting)
{
    // The references are handed on as pointers, so the call writes straight into the caller's
    // variables.
    return ZXPCOMM_FDE_QueryRemovableDisk(disk, value, &paused, &encrypting, &decrypting);
}

std::uint32_t ReauthRemovable(std::uint32_t disk)
{
    return ZXPCOMM_FDE_ReauthRemovable(disk);
}

std::uint32_t EncryptRemovableDisk(std::uint32_t disk)
{
    // Only the disk number comes from the caller; the other arguments are fixed.
    return ZXPCOMM_FDE_EncryptRemovableDisk(0, 0, disk, 0xFFFFFFFF, 0, 0, 0);
}

std::uint32_t DecryptRemovableDisk(std::uint32_t disk)
{
    return ZXPCOMM_FDE_DecryptRemovableDisk(disk, 0xFFFFFFFF);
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
