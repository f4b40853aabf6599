#pragma once
// The network provider's place in the machine's provider lists (the ProviderOrder values of the
// HwOrder and Order keys: comma-separated names, read by other programs too), and the answers of
// its capability query.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zxp::sso {

inline constexpr char16_t kProviderName[] = u"zxpwpflt";
// The value is read into 512 bytes: 255 characters and the terminator.
inline constexpr std::size_t kMaxProviderOrderBytes = 512;

// The list with `provider` taken out (its first entry, compared without regard to case) and, when
// `add`, put at the end. Empty pieces and every "zxpwpfltLang" entry go. `value` is the value's
// bytes (nullopt: no such value, an empty list); a value that is not REG_SZ or REG_EXPAND_SZ, longer
// than 512 bytes, of odd length or not terminated gives nullopt: it is left as it is rather than
// replaced by a list that lost what could not be read.
std::optional<std::u16string> editProviderOrder(std::optional<std::span<const std::uint8_t>> value, std::uint32_t type,
                                                std::u16string_view provider, bool add);

// NPGetCaps: the provider interface's version, the network type, the provider version and the start
// state; 0 for every other index.
std::uint32_t providerCaps(std::uint32_t index);

} // namespace zxp::sso
