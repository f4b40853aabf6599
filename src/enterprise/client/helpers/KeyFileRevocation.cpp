/*
 * Finds the user's key-file and empties it while its token is detached. RevokeKeyFile gets the
 * path, detaches the token, removes auto-login, cuts the file, runs the optional callback and
 * attaches the token again. The library calls come in through KeyFileTokenCalls, so the same
 * sequence runs with the real library or with replacements.
 */
#include "enterprise/client/helpers/KeyFileRevocation.h"

#include "clients/zxpapi/zxpapi.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace zxp::enterprise {

namespace {

constexpr std::uint32_t kPathCapacity = 260;

// Opens the key-file for emptying: never through a link, never anything but a regular file (a
// FIFO put there must not block the client).
bool truncateRegularFile(const std::string& path)
{
    // O_CREAT makes a missing key-file an empty one, which counts as success. O_TRUNC is left out
    // because it would cut the file before its type is checked.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st
    {};
    // The check and the cut both use the descriptor, so they act on the same file even if the path
    // is replaced meanwhile.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return ok;
}

std::uint32_t tokenStorePath(const KeyFileTokenCalls& calls, std::u16string& path, std::uint32_t fullPath)
{
    // One unit more than the capacity passed on, and zeroed: a path that fills all 260 units is
    // still terminated.
    std::array<char16_t, kPathCapacity + 1> buffer{};
    if (!calls.defaultPath || calls.defaultPath(buffer.data(), kPathCapacity, fullPath) != 0)
        return 0;
    path.assign(buffer.data());
    return 1;
}

} // namespace

KeyFileTokenCalls KeyFileTokenCalls::library()
{
    return {
        [](char16_t* buffer, std::uint32_t capacity, std::uint32_t fullPath) {
            return Zxp_GetDefaultPathToTokenStoreW(buffer, capacity, fullPath);
        },
        [] { return Zxp_DisableKeyFileTokenA(nullptr); },
        [] { return ZxpFEApi_AutoLogin_Remove(); },
        [] { return Zxp_EnableKeyFileTokenA(nullptr); },
    };
}

std::uint32_t GetTokenStorePath(std::u16string& path, std::uint32_t fullPath)
{
    return tokenStorePath(KeyFileTokenCalls::library(), path, fullPath);
}

std::uint32_t RevokeKeyFile(std::uint32_t flags, const std::function<void()>& revokeStoredAuthentication,
                            const KeyFileTokenCalls& calls)
{
    std::u16string path;
    if (tokenStorePath(calls, path, 1) == 0)
        return kEsFailed;
    const auto narrow = platform::toUtf8(path);
    std::uint32_t result = kEsFailed;
    // The file is cut only once the agent has let go of it: a failed detach leaves it whole.
    if (narrow && calls.detach && calls.detach() == 0) {
        // The result is ignored, so auto-login that cannot be removed does not stop the file from
        // being emptied.
        if (calls.removeAutoLogin)
            (void)calls.removeAutoLogin();
        if (truncateRegularFile(*narrow)) {
            if ((flags & kRevokeStoredAuthentication) != 0 && revokeStoredAuthentication)
                revokeStoredAuthentication();
            result = 0;
        }
    }
    // This also runs after a failed detach or cut; its own failure does not change the result.
    if (calls.attach)
        (void)calls.attach();
    return result;
}

} // namespace zxp::enterprise
