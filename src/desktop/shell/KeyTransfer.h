#pragma once
// The key-transfer files from the file manager: opening a key request (".zxr") issues a key update
// for the person who asked, saved where the user chooses; opening a key update (".zxu") imports
// its key into the logged-in key-file. The formats and that work belong to the key-transfer
// library; these handlers read the file, hand its bytes over and save what comes back.
#include "ui/WindowHandle.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

class QWidget;

namespace zxp::shell {

namespace transfer {
inline constexpr std::uint32_t CannotRead = 0xC01C0002;
inline constexpr std::uint32_t CannotWrite = 0xC01C0001;
inline constexpr std::uint32_t EmptyFile = 0xC01E0014;
inline constexpr std::uint32_t DialogFailed = 0xC0250001;
inline constexpr std::uint32_t Cancelled = 0x80250002; // never reported
// Transfer records are a few hundred bytes: anything far larger is not one, and is not read whole.
inline constexpr std::uintmax_t kLargestFile = 1u << 20;
} // namespace transfer

// The key-transfer library and the token library's record name, replaceable in tests.
struct KeyTransferCalls
{
    // A request and `output`: the update for its sender (freed with `free`). An update and no
    // output: its key imported. 0 or the library's status.
    std::function<std::uint32_t(std::uint32_t serial, WindowHandle owner, std::span<const std::uint8_t> input,
                                void** output, std::uint32_t* outputLength)>
        process;
    std::function<std::uint32_t(void** record, std::span<const std::uint8_t> blob)> open;
    std::function<void(void*)> free;
    // The name a parsed record carries, NUL-terminated within `capacity` characters.
    std::function<std::uint32_t(const void* record, char16_t* name, std::uint32_t capacity)> recordName;
};

KeyTransferCalls linkedKeyTransferCalls();

// The name offered for the update: the record's name and ".zxu", or "update.zxu" when the name
// cannot be read or is no plain file name.
std::filesystem::path updateFileName(std::uint32_t nameStatus, const std::u16string& name);

// The two handlers; 0, the library's status, or a status above. Owner of the windows: `owner`.
std::uint32_t issueKeyUpdate(const std::filesystem::path& request, std::uint32_t serial, QWidget* owner,
                             const KeyTransferCalls& calls);
std::uint32_t importKeyUpdate(const std::filesystem::path& update, std::uint32_t serial, QWidget* owner,
                              const KeyTransferCalls& calls);

// The host's verbs "issue" and "update" on one file: the logged-in key-file, the handler, the
// error report. The host's exit code.
int runKeyTransfer(bool issue, const std::vector<std::filesystem::path>& paths, const KeyTransferCalls& calls);

} // namespace zxp::shell
