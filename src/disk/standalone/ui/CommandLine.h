#pragma once
// The tool without a display, for an administrator at a shell (a server, a machine with only a
// serial console): Safe Start and the first encryption as commands. They make the checks and calls
// of the wizard's pages through the same code, say what they do on standard output and why they
// stop on standard error (the suite's result texts), and end 0 only when all of it was done.
// Passwords come from standard input, one a line, into wiped buffers; they are never echoed.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/standalone/DiskChoice.h"
#include "platform/SecureBuffer.h"

namespace zxp::sde {

class SdeHost;
class SdeCalls;
class WizardCalls;

struct EncryptCommand
{
    std::uint32_t disk = 0;
    std::optional<std::uint32_t> mask; // unset: the disk's default selection (defaultSelection)
    std::vector<std::string> users;
};

// The words after "--encrypt": DISK [--partitions MASK] [--user NAME]...; nothing, and the reason in
// `error`, when they make no command.
std::optional<EncryptCommand> parseEncryptArguments(std::span<const std::string_view> words, std::string& error);

// One secret line (at most `most` bytes kept, one more when the line was longer); false at the end
// of input. `prompt` is for a person at a terminal.
using SecretReader = std::function<bool(const char* prompt, SecureBuffer& line, std::size_t most)>;
SecretReader standardInputSecrets();

// The progress indicator's start for the commands: through the host where a display is named;
// without one it is not started, and `out` says so and where the conversion can be followed.
std::function<std::uint32_t()> progressWhereShown(SdeHost& host, std::FILE* out);

struct CommandMachine
{
    SdeHost& host;
    WizardCalls& calls;
    SdeCalls& users;
    // The model's candidate disks, read when the command needs them; 0 or the model's failure.
    std::function<std::uint32_t(std::vector<DiskSnapshot>&)> disks;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// `zxpsde --safe-start`: the Safe Start page's finish, then what the administrator does next.
int runSafeStartCommand(CommandMachine& machine);
// `zxpsde --encrypt ...`: the passwords read, the wizard's checks, and its start of encryption.
int runEncryptCommand(CommandMachine& machine, const EncryptCommand& command, const SecretReader& read);

} // namespace zxp::sde
