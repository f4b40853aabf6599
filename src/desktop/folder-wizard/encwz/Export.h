#pragma once
// zxpencwz's one export: the folder encryption wizard, from the checks to the closed sheet.
#include "ui/WindowHandle.h"

#include <cstdint>

#if defined(ZXPENCWZ_BUILDING)
#define ZXPENCWZ_EXPORT __attribute__((visibility("default")))
#else
#define ZXPENCWZ_EXPORT
#endif

// mode 0 encrypts, 1 decrypts; flags 0x10 runs with the token logged out, 0x20 lets the folder
// check accept folders in the profiles area. The run's status, or the refusal's.
extern "C" ZXPENCWZ_EXPORT std::uint32_t RunFolderEncryptionWizard(WindowHandle owner, std::int32_t mode,
                                                                   std::uint32_t flags, const char16_t* folder);
