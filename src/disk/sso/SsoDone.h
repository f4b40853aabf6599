#pragma once
// What the network provider handled in this boot: the first single sign-on logon (and whose) and a
// password change. The key must not outlive the boot; the registry here keeps keys across restarts,
// so the key carries the boot's identifier (`BootId`) and a key written in another boot counts as
// absent and is replaced at the next write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::sso {

inline constexpr char16_t kSsoDoneKey[] = u"Software\\Zentrox\\Client\\SSODone";

struct SsoDone
{
    bool logonHandled = false;          // NPLogon
    bool changeHandled = false;         // NPChngP
    std::optional<std::u16string> user; // NPUser, when it can be read
};

// The kernel's identifier of this boot; empty when it cannot be read.
std::u16string currentBootId(const std::filesystem::path& source = "/proc/sys/kernel/random/boot_id");

// The key as this boot sees it. A flag is set only as a REG_DWORD other than 0; NPUser is taken only
// as a terminated REG_SZ or REG_EXPAND_SZ of at most 200 bytes.
SsoDone readSsoDone(std::u16string_view bootId);

// The first handled logon, or a handled password change; 0 or the registry's error.
std::uint32_t recordSsoLogon(std::u16string_view bootId, std::u16string_view user, std::u16string_view sid);
std::uint32_t recordSsoPasswordChange(std::u16string_view bootId);

} // namespace zxp::sso
