/*
 * Runs InvokeShredder against a real child process started from a throwaway install folder. The
 * fixture points ZENTROX_INSTALL_DIR and ZXP_GRIND_PROMPTS into that folder, and each test then
 * installs the scripted program, a shell script or nothing at all. The sender may return while the
 * program still works, so the tests poll the files and shredderRunning() before they judge the
 * outcome. What the program would have said to the user is read back from the prompts file.
 */
#include "desktop/shredder/HandOver.h"
#include "desktop/shredder/ShredTexts.h"

#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zxp;
using namespace zxp::shredder;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

// An install folder whose zxpgrind is the scripted program (or a script of the test's own).
class HandOverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Seeded once per process; with the process id in the name, tests running side by side get
        // folders of their own.
        static std::mt19937_64 rng{std::random_device{}()};
        m_root =
            fs::temp_directory_path() / ("zxp-handover-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
        fs::create_directories(m_root / "install");
        m_install =
            std::make_unique<zxp::testing::ScopedVariable>("ZENTROX_INSTALL_DIR", (m_root / "install").string());
        m_prompts =
            std::make_unique<zxp::testing::ScopedVariable>("ZXP_GRIND_PROMPTS", (m_root / "prompts.txt").string());
    }
    void TearDown() override
    {
        m_install.reset();
        m_prompts.reset();
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    // Takes the same path as installScript, so a test calls one of the two, and once.
    void installScripted() { fs::create_symlink(ZXP_GRIND_SCRIPTED, m_root / "install/zxpgrind"); }
    void installScript(const std::string& body)
    {
        const fs::path p = m_root / "install/zxpgrind";
        // The temporary stream closes the file at the end of this statement. Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    // The scripted program creates the file with its first message, so an empty result stands for
    // no message.
    std::string prompts() const { return readFile(m_root / "prompts.txt"); }
    fs::path makeList(const std::string& name, int files)
    {
        const fs::path folder = m_root / name;
        fs::create_directories(folder);
        for (int i = 0; i < files; ++i)
            std::ofstream(folder / ("f" + std::to_string(i))) << "data " << i;
        return folder;
    }

    fs::path m_root;
    std::unique_ptr<zxp::testing::ScopedVariable> m_install;
    std::unique_ptr<zxp::testing::ScopedVariable> m_prompts;
};

std::string utf8(std::uint32_t grindTextId)
{
    return platform::toUtf8Lossy(grindText(grindTextId));
}

} // namespace

TEST_F(HandOverTest, TheProgramShredsTheListItIsHanded)
{
    installScripted();
    const fs::path folder = makeList("list", 3);
    const fs::path single = m_root / "single.txt";
    std::ofstream(single) << "single";
    // Starts with the opposite of the expected value, so the check below shows that the call wrote
    // it.
    bool notStarted = true;
    const std::vector<fs::path> list{folder, single};
    EXPECT_EQ(InvokeShredder(list, &notStarted), kS_OK);
    EXPECT_FALSE(notStarted);
    // The sender returns once the list is taken; the program may still be at work.
    for (int i = 0; i < 600 && (fs::exists(folder) || fs::exists(single) || shredderRunning()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The wait above ends after 600 turns of 100 ms, about a minute, so a hung program shows up as
    // files left here.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(single));
    EXPECT_EQ(prompts(), "");
}

TEST_F(HandOverTest, TwoRequestsAtOnceNeverMixTheirLists)
{
    installScripted();
    const fs::path a = makeList("a", 40);
    const fs::path b = makeList("b", 40);
    // Takes the path by value and builds its own list, so the two threads share nothing.
    auto send = [](fs::path p) {
        bool notStarted = true;
        const std::vector<fs::path> list{p};
        (void)InvokeShredder(list, &notStarted);
        return !notStarted;
    };
    // Without launch::async the calls could be deferred and run one after the other inside get().
    auto first = std::async(std::launch::async, send, a);
    auto second = std::async(std::launch::async, send, b);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    for (int i = 0; i < 600 && shredderRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Each list is shredded whole or left whole; one left means the second program said so.
    auto files = [](const fs::path& p) {
        std::size_t n = 0;
        // With the error code, a folder that vanishes between the exists check and the listing
        // ends the loop instead of throwing.
        std::error_code ec;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
            ++n;
        return n;
    };
    const std::size_t leftA = fs::exists(a) ? files(a) : 0;
    const std::size_t leftB = fs::exists(b) ? files(b) : 0;
    // A count such as 17 would mean a list was taken only in part.
    EXPECT_TRUE(leftA == 0 || leftA == 40) << leftA;
    EXPECT_TRUE(leftB == 0 || leftB == 40) << leftB;
    // One of the two programs must have done its work; both lists left whole is a failure.
    EXPECT_FALSE(leftA == 40 && leftB == 40);
    if (leftA == 40 || leftB == 40)
        EXPECT_EQ(prompts(), utf8(grindtxt::AlreadyRunning) + "\n");
    else
        EXPECT_EQ(prompts(), "");
}

TEST_F(HandOverTest, AProgramThatDiesBeforeAnsweringEndsTheWait)
{
    // Killed before it reads anything, with a list larger than the channel holds.
    installScript("kill -9 $$");
    // 2000 paths of more than 200 characters each make over 400,000 characters, so the sender
    // still has data to pass on when the program dies.
    std::vector<fs::path> list;
    for (int i = 0; i < 2000; ++i)
        list.push_back(m_root / ("never-created-" + std::string(200, 'x') + std::to_string(i)));
    bool notStarted = true;
    const auto start = std::chrono::steady_clock::now();
    // The program did start, so its early death is not reported to the caller as a failed start.
    EXPECT_EQ(InvokeShredder(list, &notStarted), kS_OK);
    EXPECT_FALSE(notStarted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(HandOverTest, WithoutTheProgramNothingStartsAndTheCallerIsTold)
{
    bool notStarted = false;
    const std::vector<fs::path> list{m_root / "x"};
    // kS_OK together with notStarted set is the pair that send() in the host reports as not
    // installed.
    EXPECT_EQ(InvokeShredder(list, &notStarted), kS_OK);
    EXPECT_TRUE(notStarted);
}

TEST_F(HandOverTest, StartedByHandTheProgramSaysItCannotBeRunDirectly)
{
    installScripted();
    int master = -1;
    int slave = -1;
    // Where no pseudo-terminal can be had, the terminal round is left out and only /dev/null is
    // tried.
    const bool havePty = ::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    std::vector<int> inputs{devNull};
    if (havePty)
        inputs.push_back(slave);
    for (int input : inputs) {
        // The scripted program appends to this file, so the line of the previous round must go
        // before one line is compared.
        fs::remove(m_root / "prompts.txt");
        platform::StartOptions options;
        options.standardInput = input;
        platform::StartedProcess process;
        ASSERT_EQ(platform::startProgram("zxpgrind.exe", std::span<const std::string>(), options, &process),
                  win::ERROR_SUCCESS);
        int code = -1;
        ASSERT_EQ(process.wait(std::chrono::milliseconds(60000), &code), win::ERROR_SUCCESS);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(prompts(), utf8(grindtxt::NotHandedOver) + "\n") << (input == devNull ? "/dev/null" : "terminal");
    }
    ::close(devNull);
    // Without a pseudo-terminal both descriptors are still -1 and there is nothing to close.
    if (havePty) {
        ::close(master);
        ::close(slave);
    }
}
