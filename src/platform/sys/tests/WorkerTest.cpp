#include "platform/sys/Worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::platform {
namespace {

// Out of threads for real: a child whose user may own no more processes tries to start one. The
// answer comes back as the child's exit status (0: refused and nothing ran, 1: started, 2: a step
// of the set-up failed), since a process this limited cannot be trusted to report otherwise.
TEST(StartWorker, ASystemWithoutThreadsLeftIsAnsweredNotFatal)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            ::_exit(2);
        // Root is not held to the limit: the child becomes an account that is.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        std::atomic<bool> ran{false};
        std::thread worker;
        const bool started = startWorker(worker, [&ran] { ran = true; });
        if (started)
            worker.join();
        ::_exit(started || ran || worker.joinable() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StartWorker, StartsTheBodyUnlessRefused)
{
    std::atomic<int> runs{0};
    std::thread worker;
    ASSERT_TRUE(startWorker(worker, [&runs] { ++runs; }));
    EXPECT_FALSE(startWorker(worker, [&runs] { ++runs; })) << "a running worker is never replaced";
    worker.join();
    EXPECT_EQ(runs, 1);
    {
        FailWorkerStartForTesting refuse;
        EXPECT_FALSE(startWorker(worker, [&runs] { ++runs; }));
        EXPECT_FALSE(worker.joinable());
    }
    ASSERT_TRUE(startWorker(worker, [&runs] { ++runs; }));
    worker.join();
    EXPECT_EQ(runs, 2);
}

} // namespace
} // namespace zxp::platform
