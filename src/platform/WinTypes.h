#pragma once
// The Windows scalar names the system's records and calls are written in, so ported code and record
// layouts read as they were specified. Only fixed-width types: a DWORD is 32 bits here too.
#include <cstddef>
#include <cstdint>

namespace zxp::win {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using QWORD = std::uint64_t;
using ULONGLONG = std::uint64_t;
using BOOL = int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using WCHAR = char16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HRESULT = std::int32_t;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;

// Handles are opaque; a window handle is a session-wide window id of the message bus.
using HANDLE = void*;
struct HWND__;
using HWND = HWND__*;

// Standard access rights, shared by every kind of object (keys, mutexes, events, sections).
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

} // namespace zxp::win

// Macros, as C libraries of the platform (glib among them) define them the same way when absent.
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif
