#pragma once
// The user's key-file as the enterprise client sees it: where it lies, and its revocation, which
// empties the file between a detach and an attach of the key-file token so that the agent never
// holds a token over a file being cut.
#include <cstdint>
#include <functional>
#include <string>

namespace zxp::enterprise {

// The token library's calls the revocation makes; tests replace them to make one fail.
struct KeyFileTokenCalls
{
    std::function<std::uint32_t(char16_t* buffer, std::uint32_t capacity, std::uint32_t fullPath)> defaultPath;
    std::function<std::uint32_t()> detach;
    std::function<std::uint32_t()> removeAutoLogin;
    std::function<std::uint32_t()> attach;

    static KeyFileTokenCalls library();
};

// 1 with the key-file's path (`fullPath` 1) or its folder (0); 0 when the token library gives none.
std::uint32_t GetTokenStorePath(std::u16string& path, std::uint32_t fullPath);

inline constexpr std::uint32_t kRevokeStoredAuthentication = 1;

// Empties the user's key-file: 0, or 0xC00B0001 when its path is unknown, the token could not be
// detached (the file is then left as it was), or the path is not a regular file (a link is never
// followed). With flag bit 0 `revokeStoredAuthentication` runs after the file was emptied. The
// token is attached again whenever the path was found.
std::uint32_t RevokeKeyFile(std::uint32_t flags, const std::function<void()>& revokeStoredAuthentication = {},
                            const KeyFileTokenCalls& calls = KeyFileTokenCalls::library());

} // namespace zxp::enterprise
