/*
 * Defines the status type and sorts its values by their top two bits. ntStatus turns a 32-bit
 * pattern into the signed type, so patterns from 0x80000000 up become negative, and both tests
 * depend on that layout. A value is a success, a warning, or an error, and warnings fail both
 * NT_SUCCESS and NT_ERROR.
 */
#pragma once
// Status values of the driver host, with the values the kernel gives them, so that the driver's
// results read the same here as in its records and logs.
#include <cstdint>

namespace zxp::kernel {

using NTSTATUS = std::int32_t;

constexpr NTSTATUS ntStatus(std::uint32_t value)
{
    return static_cast<NTSTATUS>(value);
}

// True for more than STATUS_SUCCESS: STATUS_PENDING and STATUS_TIMEOUT are positive and pass too,
// so a caller that must tell them apart has to compare the value itself.
constexpr bool NT_SUCCESS(NTSTATUS status)
{
    return status >= 0;
}

// Tests for both top bits set: 0xC0000023 shifted right by 30 gives 3, an error, while 0x80000005
// gives 2, a warning.
constexpr bool NT_ERROR(NTSTATUS status)
{
    return (static_cast<std::uint32_t>(status) >> 30) == 3;
}

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = ntStatus(0xC0000016);
// A warning, so sendDeviceControl still copies the output that comes with it.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntStatus(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = ntStatus(0x8000001A);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntStatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = ntStatus(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = ntStatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = ntStatus(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntStatus(0xC0000010);
inline constexpr NTSTATUS STATUS_END_OF_FILE = ntStatus(0xC0000011);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = ntStatus(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntStatus(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntStatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = ntStatus(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = ntStatus(0xC000003A);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntStatus(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = ntStatus(0xC00000A3);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntStatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = ntStatus(0xC0000185);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = ntStatus(0xC00000C0);
inline constexpr NTSTATUS STATUS_PIPE_BROKEN = ntStatus(0xC000014B);
inline constexpr NTSTATUS STATUS_INVALID_LEVEL = ntStatus(0xC0000148);
inline constexpr NTSTATUS STATUS_FAILED_DRIVER_ENTRY = ntStatus(0xC0000365);
inline constexpr NTSTATUS STATUS_DRIVER_BLOCKED = ntStatus(0xC000036C);
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;

} // namespace zxp::kernel
