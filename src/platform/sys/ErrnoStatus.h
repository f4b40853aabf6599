#pragma once
// What a failed system call's errno means to code written for the Windows result values: the one map
// to Win32 error codes and the one map to NTSTATUS values. An errno a caller has no better word for
// becomes the `otherwise` it passes (what the failed operation was: a read, a write, a device).
#include <cerrno>
#include <cstdint>

#include "platform/WinError.h"

namespace zxp::platform {

constexpr win::LSTATUS win32ErrorFromErrno(int error, win::LSTATUS otherwise)
{
    switch (error) {
    case 0:
        return win::ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
        return win::ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return win::ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EAGAIN:
        return win::ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return win::ERROR_CANTWRITE;
    case ENOEXEC:
    case ELIBBAD:
        return win::ERROR_NOT_SUPPORTED;
    case E2BIG:
    case ENAMETOOLONG:
        return win::ERROR_INVALID_PARAMETER;
    default:
        return otherwise;
    }
}

// NTSTATUS values as the kernel numbers them (the driver host's NtStatus.h names them).
namespace ntstatus {
inline constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0xC0000022u);
inline constexpr std::int32_t kObjectNameNotFound = static_cast<std::int32_t>(0xC0000034u);
inline constexpr std::int32_t kObjectNameCollision = static_cast<std::int32_t>(0xC0000035u);
inline constexpr std::int32_t kObjectPathNotFound = static_cast<std::int32_t>(0xC000003Au);
inline constexpr std::int32_t kInsufficientResources = static_cast<std::int32_t>(0xC000009Au);
} // namespace ntstatus

constexpr std::int32_t ntStatusFromErrno(int error, std::int32_t otherwise)
{
    switch (error) {
    case ENOENT:
        return ntstatus::kObjectNameNotFound;
    case EEXIST:
        return ntstatus::kObjectNameCollision;
    case ENOTDIR:
    case ELOOP:
        return ntstatus::kObjectPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return ntstatus::kAccessDenied;
    case ENOMEM:
    case ENOSPC:
        return ntstatus::kInsufficientResources;
    default:
        return otherwise;
    }
}

} // namespace zxp::platform
