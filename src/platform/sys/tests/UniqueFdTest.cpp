/*
 * Follows one descriptor through moves, scope end and release, asking the kernel after each stage
 * whether the number is still open.
 */
#include "platform/sys/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::platform {
namespace {

bool isOpen(int fd)
{
    // F_GETFD changes nothing and fails on a number that is not open.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhateverHappensToIt)
{
    const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        EXPECT_TRUE(isOpen(raw));
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
    }
    // Checked before the next open, which could be given the same number again.
    EXPECT_FALSE(isOpen(raw));

    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UniqueFd d(kept);
    EXPECT_EQ(d.release(), kept);
    d.reset();
    EXPECT_TRUE(isOpen(kept));
    ::close(kept);
}

} // namespace
} // namespace zxp::platform
