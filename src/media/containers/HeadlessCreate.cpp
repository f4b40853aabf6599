// `ZxpVDMan /create CONTAINER SIZE-MiB`: a password container made from a shell or a script, with
// no window. The machine's password policy holds here as in the wizard.
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "media/containers/ManagerSettings.h"
#include "media/containers/StartUpCalls.h"
#include "media/vdisk/zxpvdapi.h"
#include "platform/Program.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <array>
#include <cstdio>
#include <unistd.h>

namespace zxp::vdman {

namespace {

// A mask for ZxpFEApi_Policy_TestFlagsAbsolute. Any non-zero answer to it ends the creation before
// the password is scored or hashed.
constexpr std::uint32_t kPasswordsForbidden = 0x80000;
constexpr std::uint32_t kFormatEnhanced = 22;
constexpr std::uint32_t kFormatSparse = 23;
constexpr std::uint32_t kProtectedByPassword = 2;

// One line of standard input, asked for on a terminal.
bool readPassword(const char* prompt, std::string& password)
{
    // The prompt and the line break after it are for a person only. Both go to the error output,
    // so a script that captures standard output gets just the line saying what was created.
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    if (terminal)
        std::fprintf(stderr, "%s", prompt);
    const bool got = platform::readLineWithoutEcho(password);
    if (terminal)
        std::fprintf(stderr, "\n");
    return got;
}

std::string errorText(std::uint32_t status)
{
    // The buffer starts zeroed and the call is told of 255 units, one fewer than it has, so the
    // text read back below ends in a terminator even when the message fills the room given.
    std::array<char16_t, 256> buffer{};
    (void)ZxpFEApi_ZxpErr_FormatErrorMsg(status, buffer.data(), static_cast<std::uint32_t>(buffer.size() - 1));
    return platform::toUtf8Lossy(buffer.data());
}

int createWith(const std::string& path, std::uint64_t sizeMiB, const std::string& password)
{
    if (password.empty()) {
        std::fprintf(stderr, "ZxpVDMan: the password is the first line of standard input, and it is empty.\n");
        return platform::kExitUsage;
    }
    if (ZxpFEApi_Policy_TestFlagsAbsolute(0, kPasswordsForbidden) != FALSE) {
        std::fprintf(stderr, "ZxpVDMan: this machine's policy allows only containers protected by a key; make one "
                             "in ZxpVDMan's window.\n");
        return 1;
    }
    std::uint32_t flags = 0, strength = 0;
    if (ZxpFEApi_GetTargetPassphraseScore(0, &flags, &strength) != 0) {
        // The scorer takes UTF-16, so a second copy of the password exists here. It is wiped
        // straight after scoring, before either way out of this block.
        std::u16string typed = platform::toUtf16Lossy(password);
        std::uint32_t met = 0;
        (void)ZxpFEApi_CalculatePassphraseScore(typed.c_str(), flags, strength, &met);
        secureWipe(typed.data(), typed.size() * sizeof(char16_t));
        // Only the low six bits of the flags are requirements to meet, and the scorer must report
        // exactly those: flags of 0x43 leave 0x03, so a result of 0x01 is refused.
        if ((flags & 0x3F) != met) {
            std::fprintf(stderr, "ZxpVDMan: the password does not meet this machine's password policy.\n");
            return 1;
        }
    }
    // The disk call gets this 20-byte digest, not the password. It is taken over the UTF-8 bytes
    // as they were read, not over the UTF-16 copy made for scoring.
    SecureBuffer digest(20);
    if (feapi::passwordDigest(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), digest.data()) !=
        0)
        return 1;
    // The conversion is strict here, unlike the lossy one used for scoring: a replaced character
    // in the name would create a different file from the one asked for.
    const auto wide = platform::toUtf16(path);
    if (!wide) {
        std::fprintf(stderr, "ZxpVDMan: the container's name is not valid text: %s\n", path.c_str());
        return platform::kExitUsage;
    }
    const std::uint32_t format = volumeSupportsSparseFiles(path) ? kFormatSparse : kFormatEnhanced;
    // The size goes over in bytes: 11 MiB shifted left by 20 is 11534336.
    const std::uint32_t status = ZXPVDAPI_CreateVirtualDisk(0, 0, wide->c_str(), nullptr, format, sizeMiB << 20,
                                                            kProtectedByPassword, digest.data(), nullptr, nullptr, 0);
    if (status != 0) {
        std::fprintf(stderr, "ZxpVDMan: %s was not created: %s\n", path.c_str(), errorText(status).c_str());
        return 1;
    }
    std::printf("Created %s: a %llu MiB virtual disk protected by a password. `ZxpVDMan /add %s` lists it in the "
                "manager.\n",
                path.c_str(), static_cast<unsigned long long>(sizeMiB), path.c_str());
    return 0;
}

} // namespace

int createFromCommandLine(const std::string& path, std::uint64_t sizeMiB)
{
    if (path.empty() || sizeMiB == 0) {
        std::fprintf(stderr, "ZxpVDMan: /create takes the container file and its size in MiB, a whole number above "
                             "0: ZxpVDMan /create CONTAINER SIZE-MiB\n");
        return platform::kExitUsage;
    }
    std::string password, again;
    // Both refusals below keep this value, and only createWith replaces it. No branch returns
    // early, so each one reaches the wipes.
    int code = platform::kExitUsage;
    if (!readPassword("Password: ", password))
        std::fprintf(stderr, "ZxpVDMan: no password: it is the first line of standard input.\n");
    // On a terminal the password is typed twice, as in the wizard; a script gives it once.
    else if (::isatty(STDIN_FILENO) != 0 && (!readPassword("Password again: ", again) || again != password))
        std::fprintf(stderr, "ZxpVDMan: the two passwords differ.\n");
    else
        code = createWith(path, sizeMiB, password);
    // createWith only borrows the password by reference, so the wiping is left to this function,
    // whatever the outcome was.
    secureWipe(password.data(), password.size());
    secureWipe(again.data(), again.size());
    return code;
}

} // namespace zxp::vdman
