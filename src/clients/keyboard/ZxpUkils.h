#pragma once
// The keyboard-layout library. A layout handle stands for a keyboard layout configured in the
// user's session; a KLID is the Windows layout identifier that the pre-boot records carry.
// Use is bracketed by Initialize/Uninitialize, which nest.
#include <cstdint>

#if defined(ZXPUKILS64_BUILD)
#define ZXPUKILS64_API extern "C" __attribute__((visibility("default")))
#else
#define ZXPUKILS64_API extern "C"
#endif

typedef void* ZXP_HKL;

ZXPUKILS64_API void ZXPUKILS_Initialize();
ZXPUKILS64_API void ZXPUKILS_Uninitialize();
// Non-zero when the pre-boot environment has a map for the layout.
ZXPUKILS64_API int ZXPUKILS_IsKeyboardAvailable(ZXP_HKL layout);
// 0 when the layout has no KLID.
ZXPUKILS64_API std::uint32_t ZXPUKILS_GetHKLAsKLID(ZXP_HKL layout);
// NULL when the session has no such layout.
ZXPUKILS64_API ZXP_HKL ZXPUKILS_GetHKLFromKLID(std::uint32_t klid);
ZXPUKILS64_API ZXP_HKL ZXPUKILS_GetUSKeyboard();
ZXPUKILS64_API std::uint32_t ZXPUKILS_GetLoaderDefaultKLID();
// flag 1: a new file holding this map; 0: the map added to the file. 0 when written.
ZXPUKILS64_API std::uint32_t ZXPUKILS_MakeKeyboardFile(const char16_t* path, std::uint32_t klid, std::uint32_t flag);
// ntPath: "\??\" and the path of a keyboard file. 0 when its maps were installed.
ZXPUKILS64_API std::uint32_t ZXPUKILS_InstallKeyboardMap(const char16_t* ntPath);
// 0 written, 0x40310008 nothing to install, other values failures.
ZXPUKILS64_API std::uint32_t ZXPUKILS_InstallKeyboardsForUpgrade(const char16_t* keymapPath, std::uint32_t klid);
