#pragma once
// Windows keyboard layout identifiers (KLIDs) and the XKB layouts they stand for. The numbering
// binds: the pre-boot `keybd` records carry KLIDs, and the pre-boot manager shows them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::keyboard {

inline constexpr std::uint32_t kUsKlid = 0x00000409;

struct LayoutInfo
{
    std::uint32_t klid;
    std::string_view xkbLayout;
    std::string_view xkbVariant;
    std::string_view displayName; // ASCII, at most 49 characters: it fits every caller's buffer
    bool preboot;                 // the pre-boot environment can type with it (Latin script)
};

std::span<const LayoutInfo> knownLayouts();
const LayoutInfo* findLayout(std::uint32_t klid);
const LayoutInfo* findLayout(std::string_view xkbLayout, std::string_view xkbVariant);

// A layout configured in the user's session.
struct SessionLayout
{
    std::string layout;
    std::string variant;
};

// The session's layouts, in order; the first is the one in use. Read through the session's own
// configuration (the XKB_DEFAULT_* variables of the session, else the machine keyboard setting),
// never guessed: with nothing configured the session has US English.
std::vector<SessionLayout> sessionLayouts();

// Tests give the session a set of layouts; nullopt returns to the real configuration.
void setSessionLayoutsForTesting(std::optional<std::vector<SessionLayout>> layouts);

// The pre-boot loader's default layout: the install setting below, read at each call. US English
// when it is missing, not a REG_DWORD, or names a layout the pre-boot environment cannot type with.
inline constexpr char16_t kKeyboardSettingsKey[] = u"Software\\Zentrox\\Client\\Keyboard"; // HKEY_LOCAL_MACHINE
inline constexpr char16_t kLoaderDefaultKlidValue[] = u"LoaderDefaultKLID";
std::uint32_t loaderDefaultKlid();

} // namespace zxp::keyboard
