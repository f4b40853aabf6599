#pragma once
// The common start of the suite's programs and the named objects by which one session's programs
// coordinate.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace zxp::feapi {

inline constexpr std::u16string_view kSingleInstanceMutex = u"{D48C0964-5F8B-11E0-B41B-8015E0D72085}";
inline constexpr std::u16string_view kLogoutBlockSemaphore = u"Local\\59691B1C-BF08-79AC-D17A-1EEA9038BA34";
inline constexpr std::u16string_view kTextToolMutex = u"Local\\{A3AB2564-F48F-45be-BB89-1365FD6462F0}";
inline constexpr std::u16string_view kUpdaterMutex = u"{E7C2DF07-A4D5-4BAB-BFC6-6CF38CEBED13}";
// The enterprise client's title in its own built-in texts (its string 2): its window carries it
// when no language file replaces it, and the launcher looks for that window by it.
inline constexpr std::u16string_view kEnterpriseClientTitle = u"Zentrox+ Enterprise Deployment Client";

// Starts a suite program from the install folder with the system's parameter text (null: none).
// The shell's instance value: above 32 on success, 32 or less (and nothing shown) otherwise.
std::intptr_t launchProgram(std::u16string_view file, const char16_t* parameters);

// The existence test of the session's named objects: opening with no access rights is refused with
// "access denied" exactly while some process holds the object.
bool namedMutexExists(std::u16string_view name);
bool namedSemaphoreExists(std::u16string_view name);
// The session's objects as this process holds them; null when they cannot be made.
void* createNamedMutex(std::u16string_view name, bool& alreadyExisted);
void* createNamedSemaphore(std::u16string_view name, std::int32_t initial, std::int32_t maximum);
void closeNamedObject(void* handle);

// Tests: how often and how far apart the text tool's mutex is looked for after its start.
void setTextToolWaitForTesting(int tries, std::chrono::milliseconds interval);

} // namespace zxp::feapi
