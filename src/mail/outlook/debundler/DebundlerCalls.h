#pragma once
// What the Debundler asks of its neighbours: the front-end library (secure mail folder, password
// box, error report), the message-and-file library (header, decryption), the token library's last
// status and the shell integration's open handler. The program uses the libraries; tests a double.
#include "platform/WinError.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zxp::debundler {

class DebundlerCalls
{
public:
    virtual ~DebundlerCalls() = default;
    // The mail host's secure temporary folder holding `file`, when it lies in one.
    virtual std::optional<std::filesystem::path> secureMailFolderOf(const std::filesystem::path& file) = 0;
    // 0 and the password's 20-byte digest; the front end's cancel code when cancelled.
    virtual std::uint32_t EnterPassword(WindowHandle owner, const char16_t* prompt, std::uint8_t* digest) = 0;
    virtual std::uint32_t DisplayErrorMsgs(WindowHandle owner, std::uint32_t status, std::uint32_t second,
                                           const char16_t* text) = 0;
    // 0 when the file carries a valid encrypted-file header; `passphrase` says whether a password
    // (rather than a key) locks it.
    virtual std::uint32_t GetFileInfo(const std::filesystem::path& file, std::uint32_t& passphrase) = 0;
    virtual std::uint32_t DecryptFile(WindowHandle owner, const std::filesystem::path& source,
                                      const std::filesystem::path& target, const std::uint8_t* digest) = 0;
    virtual std::uint32_t LastError() = 0;
    // Hands an encrypted file to the shell integration's open handler (`zxpshell open FILE`).
    virtual win::LSTATUS OpenEncryptedFile(const std::filesystem::path& file, const std::filesystem::path& folder) = 0;
};

// The calls into the libraries and the installed programs.
DebundlerCalls& libraryCalls();

} // namespace zxp::debundler
