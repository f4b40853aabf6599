#include "platform/file/KernelCopy.h"
#include "platform/sys/UniqueFd.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zxp::platform {
namespace {

namespace fs = std::filesystem;

std::string contents(int fd)
{
    struct stat st
    {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

// A range lands at its place in the target, the two descriptors' offsets stay where they were, and a
// source that ends inside the range stops the copy at its end.
TEST(KernelCopy, CopiesTheRangeToItsPlaceAndStopsWhereTheSourceEnds)
{
    zxp::testing::ScopedTestEnvironment env;
    std::string source(300000, '\0');
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 7 + i / 251);
    const struct
    {
        std::uint64_t inAt, outAt, size, copied;
    } cases[] = {
        {0, 0, 300000, 300000}, {1000, 5, 200000, 200000}, {299990, 100, 50, 10}, {300000, 0, 10, 0}, {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inAt);
        const UniqueFd in(::open((env.userDir() / "in").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const UniqueFd out(::open((env.userDir() / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(in.valid() && out.valid());
        ASSERT_EQ(::write(in.get(), source.data(), source.size()), static_cast<ssize_t>(source.size()));
        ASSERT_EQ(::lseek(in.get(), 17, SEEK_SET), 17);
        EXPECT_EQ(copyInKernel(in.get(), c.inAt, out.get(), c.outAt, c.size), c.copied);
        const std::string written = contents(out.get());
        if (c.copied != 0) {
            ASSERT_EQ(written.size(), c.outAt + c.copied);
            EXPECT_EQ(written.substr(c.outAt), source.substr(c.inAt, c.copied));
        }
        EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), 17);
        EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), 0);
    }
}

// Where the kernel cannot copy (a pipe is no file), nothing is copied and the caller goes on its own way.
TEST(KernelCopy, CopiesNothingWhereTheKernelCannot)
{
    zxp::testing::ScopedTestEnvironment env;
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    ASSERT_EQ(::write(writeEnd.get(), "abc", 3), 3);
    const UniqueFd out(::open((env.userDir() / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(copyInKernel(readEnd.get(), 0, out.get(), 0, 3), 0u);
    EXPECT_EQ(copyInKernel(out.get(), 0, -1, 0, 3), 0u);
}

} // namespace
} // namespace zxp::platform
