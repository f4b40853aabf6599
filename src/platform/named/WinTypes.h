#pragma once
// The Windows value types that the named-object and message calls take, so that code written
// against them keeps its shape. Handles are opaque; a window handle is a session-wide window id.
#include <cstddef>
#include <cstdint>

namespace zxp::win {

using BOOL = int;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HANDLE = void*;
struct HWND__;
using HWND = HWND__*;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

} // namespace zxp::win
