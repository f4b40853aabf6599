#pragma once
// The server's registry command: registry text in the layout of an exported registry file (section
// lines naming a key under HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER, value lines below them), parsed
// line by line with the command's own rules, each complete value handed to a callback. Only keys
// at or below Software\Zentrox\Client (at a "\" boundary, without regard to case) may be written.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::enterprise {

inline constexpr std::uint32_t kRegistryBadLine = 0xC00B000C;
inline constexpr std::uint32_t kRegistryBadForm = 0xBAADC0DE;
inline constexpr std::size_t kRegistryMaxSubKey = 254;
inline constexpr std::size_t kRegistryMaxName = 1023;
inline constexpr std::size_t kRegistryMaxLineBytes = 25;
inline constexpr std::uint32_t kRegistryDelete = 0xFFFFFFFF;

enum class RegistryRoot
{
    None,
    LocalMachine,
    CurrentUser,
};

struct RegistryParseState
{
    RegistryRoot root = RegistryRoot::None;
    std::u16string subKey;
    bool valuePresent = false;
    std::uint32_t type = 0; // 1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY, 4 REG_DWORD, 0 with deleteValue
    std::u16string name;
    std::vector<std::uint8_t> data;
    std::uint32_t number = 0;
    bool deleteValue = false;
    bool continues = false;
};

using RegistryValueSink = std::function<std::uint32_t(const RegistryParseState&)>;

// True for Software\Zentrox\Client itself or a key below it.
bool InsideClientKey(std::u16string_view subKey);

// Parses one line into `state`; a complete value goes to `sink`.
std::uint32_t ParseRegistryLine(std::u16string_view line, RegistryParseState& state, const RegistryValueSink& sink);

// The whole parameter area: FF FE and UTF-16LE, else UTF-8; lines end at CR (a LF after it is
// skipped), empty lines are skipped, a NUL ends a line. Stops at the first line that does not give 0
// and returns its result.
std::uint32_t ProcessRegistryChange(std::span<const std::uint8_t> text, const RegistryValueSink& sink);

// A machine value, as the service writes it: delete is type 0xFFFFFFFF; the count is characters for
// REG_SZ and REG_EXPAND_SZ and bytes for every other type.
struct MachineRegistryValue
{
    std::u16string subKey;
    std::u16string name;
    std::uint32_t type = 0;
    std::uint64_t number = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t count = 0;
};

// Writes a value of the state: HKEY_CURRENT_USER directly (inside the client's key only; REG_SZ,
// REG_BINARY, REG_DWORD and deletes), HKEY_LOCAL_MACHINE through `machine`. Failures are logged and
// the text goes on: always 0.
std::uint32_t ApplyRegistryValue(const RegistryParseState& state,
                                 const std::function<void(const MachineRegistryValue&)>& machine);

} // namespace zxp::enterprise
