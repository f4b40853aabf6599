// Another user of the machine for the mail tests: a program with that user's places and token agent.
//
//   zxpmail_test_user ROOT SERIAL PASSWORD PROGRAM [ARGS...]
//
// Points the ZENTROX_* places at ROOT/{machine,user,run}, logs the key-file SERIAL in with PASSWORD
// (its agent starts on demand), runs PROGRAM with those places and exits with its exit code after
// stopping the agent.
#include "TransferTestSupport.h"

#include "clients/zxpapi/zxpapi.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 5)
        return 120;
    const std::filesystem::path root = argv[1];
    ::setenv("ZENTROX_MACHINE_DIR", (root / "machine").c_str(), 1);
    ::setenv("ZENTROX_USER_DIR", (root / "user").c_str(), 1);
    ::setenv("ZENTROX_RUNTIME_DIR", (root / "run").c_str(), 1);
    if (Zxp_Initialise() != 0)
        return 121;
    const auto serial = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
    const auto password = zxp::platform::toUtf16(argv[3]);
    (void)Zxp_EnableKeyFileTokenW(nullptr);
    if (!password ||
        Zxp_LoginWithPasswordW(serial, password->c_str(), static_cast<std::uint32_t>(password->size())) != 0) {
        std::fprintf(stderr, "zxpmail_test_user: the key-file %08X did not log in\n", serial);
        zxp::ktw::testing::shutdownAgent();
        return 122;
    }
    std::vector<char*> args(argv + 4, argv + argc);
    args.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    int rc = 123;
    if (::posix_spawn(&pid, argv[4], nullptr, nullptr, args.data(), environ) == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : 124;
    }
    zxp::ktw::testing::shutdownAgent();
    Zxp_Uninitialise();
    return rc;
}
