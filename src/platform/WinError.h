#pragma once
// The Windows status values that the layers in place of Windows return, so that code written
// against registry, object and message calls tests the same numbers it always did.
#include "platform/WinTypes.h"

#include <cstdint>

namespace zxp::win {

using LSTATUS = std::int32_t;

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_PATH_NOT_FOUND = 3;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LSTATUS ERROR_INVALID_DATA = 13;
inline constexpr LSTATUS ERROR_NO_MORE_FILES = 18;
inline constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
inline constexpr LSTATUS ERROR_NOT_SUPPORTED = 50;
inline constexpr LSTATUS ERROR_FILE_EXISTS = 80;
inline constexpr LSTATUS ERROR_DISK_FULL = 112;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_BROKEN_PIPE = 109;
inline constexpr LSTATUS ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LSTATUS ERROR_INVALID_NAME = 123;
inline constexpr LSTATUS ERROR_DIR_NOT_EMPTY = 145;
inline constexpr LSTATUS ERROR_BUSY = 170;
inline constexpr LSTATUS ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr LSTATUS ERROR_ALREADY_EXISTS = 183;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_WAIT_TIMEOUT = 258;
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
inline constexpr LSTATUS ERROR_NOT_OWNER = 288;
inline constexpr LSTATUS ERROR_TOO_MANY_POSTS = 298;
inline constexpr LSTATUS ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr LSTATUS ERROR_MESSAGE_SYNC_ONLY = 1159;
inline constexpr LSTATUS ERROR_BADDB = 1009;
inline constexpr LSTATUS ERROR_BADKEY = 1010;
inline constexpr LSTATUS ERROR_CANTOPEN = 1011;
inline constexpr LSTATUS ERROR_CANTREAD = 1012;
inline constexpr LSTATUS ERROR_CANTWRITE = 1013;
inline constexpr LSTATUS ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;
inline constexpr LSTATUS ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr LSTATUS ERROR_TIMEOUT = 1460;
inline constexpr LSTATUS ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr LSTATUS ERROR_DATATYPE_MISMATCH = 1629;

// Wait results of the named-object layer.
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_ABANDONED = 0x80;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;

// The calling thread's last error, for the calls that report through it as Windows does
// (a named object that already existed, a window that is gone).
inline thread_local LSTATUS t_lastError = ERROR_SUCCESS;
inline LSTATUS GetLastError()
{
    return t_lastError;
}
inline void SetLastError(LSTATUS e)
{
    t_lastError = e;
}

// A Windows error carried inside one of the system's 32-bit result codes.
constexpr std::uint32_t hresultFromWin32(LSTATUS e)
{
    return e <= 0 ? static_cast<std::uint32_t>(e)
                  : ((static_cast<std::uint32_t>(e) & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

} // namespace zxp::win
