/*
 * Checks that code handed to runUnprivileged() runs under the other identity and that its result
 * comes back as an exit status. The second case shows a file closed to that user, then opened by a
 * grant.
 */
#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {
namespace fs = std::filesystem;
using namespace zxp::testing;

fs::path scratch(const char* name)
{
    const fs::path dir = fs::path(std::getenv("ZENTROX_USER_DIR")) / name;
    fs::create_directories(dir);
    return dir;
}

bool canOpen(const fs::path& p, int flags)
{
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

TEST(Unprivileged, ChildRunsAsTheOrdinaryUser)
{
    const UnprivilegedIdentity who = unprivilegedIdentity();
    EXPECT_EQ(runUnprivileged([&] { return ::geteuid() == who.uid && ::getegid() == who.gid ? 0 : 1; }), 0);
    EXPECT_EQ(runUnprivileged([] { return 7; }), 7);
    // A child ended by a signal reports 128 plus its number, as a shell does: 134 for SIGABRT.
    EXPECT_EQ(runUnprivileged([]() -> int { std::abort(); }), 128 + SIGABRT);
}

TEST(Unprivileged, OwnerOnlyFilesStayClosedUntilGranted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hand files to another user";
    const fs::path dir = scratch("unpriv");
    const fs::path secret = dir / "secret";
    std::ofstream(secret) << "x";
    // Set outright, so the umask has no say in the starting mode.
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    EXPECT_EQ(runUnprivileged([&] { return canOpen(secret, O_RDONLY) ? 1 : 0; }), 0);
    // The grant names the folder, yet the file inside must open for writing too.
    grantUnprivilegedAccess(dir);
    EXPECT_EQ(runUnprivileged([&] { return canOpen(secret, O_RDWR) ? 0 : 1; }), 0);
}

} // namespace
