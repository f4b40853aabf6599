// The batch verbs over the real controller, engine and token agent with a test key-file: in
// process with scripted answers, and as the program itself started by the test.
#include "archive/app/BatchVerbs.h"

#include "archive/operations/tests/ControllerRig.h"
#include "desktop/shell/mailhelper/MailHelper.h"
#include "platform/ipc/MessageBus.h"

#include <chrono>
#include <thread>

#include <csignal>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace zxp::archive::app;

namespace {

void writeFile(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The files a folder holds, relative and sorted.
std::vector<std::string> filesBelow(const fs::path& root)
{
    std::vector<std::string> out;
    if (!fs::exists(root))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

struct BatchTest : ::testing::Test, Fixture
{
    fs::path src = dir / "src";
    std::vector<fs::path> mailed;
    MailSender mail = [this](const fs::path& p) {
        mailed.push_back(p);
        return true;
    };

    void SetUp() override
    {
        writeFile(src / "a.txt", "alpha");
        writeFile(src / "docs" / "deep" / "b.txt", "bravo");
        writeFile(src / "docs" / "empty.txt", "");
        prompts.choice = keyChoice();
    }

    bool run(const std::vector<std::string>& args)
    {
        const CommandLine line = parseCommandLine(args);
        return runBatch(controller, decide(line, false).action, line, mail);
    }

    void openAgain(const fs::path& archive) { ASSERT_TRUE(controller.openArchive(archive, true)); }
};

} // namespace

TEST_F(BatchTest, MultiCreatesTheArchiveAndExtractWritesEveryLiveMember)
{
    const fs::path archive = dir / "new.zpk";
    ASSERT_TRUE(run({"/multi", archive.string(), (src / "a.txt").string(), (src / "docs").string()}));
    EXPECT_EQ(prompts.picked, 1);
    EXPECT_FALSE(controller.isOpen());
    openAgain(archive);
    EXPECT_EQ(live(),
              (std::vector<std::string>{"a.txt", "docs\\", "docs\\deep\\", "docs\\deep\\b.txt", "docs\\empty.txt"}));
    // A key transfer and a deleted member are never written out.
    controller.closeArchive();
    ASSERT_TRUE(controller.openArchive(archive, false));
    addRaw("?transfer", updateRecord(serial, keySerial, keyId));
    addRaw(":0123abcd", {});
    controller.closeArchive();

    const fs::path out = dir / "out";
    ASSERT_TRUE(run({"/extract", archive.string(), out.string()})) << ::testing::PrintToString(prompts.messages);
    EXPECT_EQ(filesBelow(out), (std::vector<std::string>{"a.txt", "docs/deep/b.txt", "docs/empty.txt"}));
    EXPECT_EQ(textOf(out / "docs" / "deep" / "b.txt"), "bravo");
    EXPECT_EQ(textOf(out / "docs" / "empty.txt"), "");
    EXPECT_TRUE(prompts.messages.empty()) << prompts.last();
    EXPECT_EQ(prompts.blocks, 0);

    // A second /multi adds to the archive that is there, asking for no key.
    writeFile(dir / "more" / "c.txt", "charlie");
    ASSERT_TRUE(run({"/multi", archive.string(), (dir / "more" / "c.txt").string()}));
    EXPECT_EQ(prompts.picked, 1);
    openAgain(archive);
    EXPECT_EQ(content("c.txt"), "charlie");
}

TEST_F(BatchTest, AnArchiveOfOnlyTransfersAndDeletedMembersExtractsNothingAndSucceeds)
{
    const fs::path archive = dir / "transfers.zpk";
    ASSERT_TRUE(run({"/multi", archive.string(), (src / "a.txt").string()}));
    ASSERT_TRUE(controller.openArchive(archive, false));
    prompts.answers = {true};
    ASSERT_EQ(controller.deleteRows("", {{"a.txt", false}}).size(), 1u);
    addRaw("?transfer", updateRecord(serial, keySerial, keyId));
    controller.closeArchive();
    const fs::path out = dir / "out";
    EXPECT_TRUE(run({"/extract", archive.string(), out.string()}));
    EXPECT_TRUE(filesBelow(out).empty());
}

TEST_F(BatchTest, AddAsksForTheArchiveThroughTheSaveDialog)
{
    prompts.savePath = dir / "picked.zpk";
    ASSERT_TRUE(run({"/add", (src / "a.txt").string(), (src / "docs" / "empty.txt").string()}));
    EXPECT_EQ(prompts.savedNames, std::vector<std::string>{"New Archive"});
    openAgain(dir / "picked.zpk");
    EXPECT_EQ(live(), (std::vector<std::string>{"a.txt", "empty.txt"}));

    // Cancelling the save dialog adds nothing and says nothing.
    prompts.savePath.reset();
    prompts.messages.clear();
    EXPECT_FALSE(run({"/add", (src / "a.txt").string()}));
    EXPECT_TRUE(prompts.messages.empty());
}

TEST_F(BatchTest, AddAndMailBuildsTheArchiveAnewAndHandsItOver)
{
    const fs::path archive = dir / "mail.zpk";
    ASSERT_TRUE(run({"/multi", archive.string(), (src / "a.txt").string()}));
    fs::permissions(archive, fs::perms::owner_read);
    ASSERT_TRUE(run({"/addnmail", archive.string(), (src / "docs").string()}));
    EXPECT_EQ(mailed, std::vector<fs::path>{archive});
    EXPECT_EQ(prompts.picked, 2); // made anew, so a key is chosen again
    openAgain(archive);
    EXPECT_EQ(content("a.txt"), "<missing>");
    EXPECT_EQ(content("docs\\deep\\b.txt"), "bravo");
    controller.closeArchive();

    // Nothing is mailed when the archive could not be built.
    prompts.choice.reset();
    EXPECT_FALSE(run({"/addnmail", archive.string(), (src / "a.txt").string()}));
    EXPECT_EQ(mailed.size(), 1u);

    // A path longer than the request holds is refused before anything is built.
    prompts.choice = keyChoice();
    const fs::path longPath = dir / (std::string(250, 'n') + ".zpk");
    EXPECT_FALSE(run({"/addnmail", longPath.string(), (src / "a.txt").string()}));
    EXPECT_FALSE(fs::exists(longPath));
    EXPECT_NE(prompts.last().find("too long"), std::string::npos) << prompts.last();
    EXPECT_EQ(mailed.size(), 1u);
}

TEST_F(BatchTest, AnArchiveThatCannotBeOpenedNamesWhatWasNotAdded)
{
    writeFile(dir / "not-an-archive.zpk", "plain text, no archive");
    for (const auto& [files, tail] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{(src / "a.txt").string()}, "The file you tried to add was not added."},
             {{(src / "a.txt").string(), (src / "docs").string()}, "The files you tried to add were not added."}}) {
        prompts.messages.clear();
        std::vector<std::string> args{"/multi", (dir / "not-an-archive.zpk").string()};
        args.insert(args.end(), files.begin(), files.end());
        EXPECT_FALSE(run(args));
        EXPECT_EQ(prompts.last(),
                  "The Archive file 'not-an-archive.zpk' could not be opened.\n\n" + tail +
                      "\n\nIf the Archive is already open, you can drag files onto its window instead.");
    }
}

// The mail helper as a window of this test on the message bus.
TEST(MailHandOverTest, TheWholePathReachesTheHelperAndNoHelperMeansFalseAfterASecond)
{
    zxp::platform::WindowEndpoint helper;
    std::vector<std::uint8_t> received;
    zxp::win::ULONG_PTR kind = 0;
    ASSERT_EQ(helper.create(zxp::mail::kHelperClass, zxp::mail::kHelperTitle,
                            [&](zxp::win::HWND, zxp::win::UINT message, zxp::win::WPARAM, zxp::win::LPARAM lParam) {
                                if (message == zxp::win::WM_COPYDATA) {
                                    const auto* data = reinterpret_cast<const zxp::win::COPYDATASTRUCT*>(lParam);
                                    kind = data->dwData;
                                    const auto* bytes = static_cast<const std::uint8_t*>(data->lpData);
                                    received.assign(bytes, bytes + data->cbData);
                                }
                                return zxp::win::LRESULT{0};
                            }),
              0);
    const std::string path = "/" + std::string(254, 'p') + ".zpk"; // 259 characters
    ASSERT_EQ(path.size(), kMailPathLimit);
    ASSERT_TRUE(sendArchiveToMailHelper(path));
    EXPECT_EQ(kind, 0x67EAC2DAu);
    ASSERT_EQ(received.size(), 2 * path.size() + 2);
    EXPECT_EQ(zxp::mail::decodeMailFile(received), std::u16string(path.begin(), path.end()));
    helper.close();

    // No helper running and none installed.
    const fs::path empty = fs::temp_directory_path() / ("zxpack-no-helper-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    ::setenv("ZENTROX_INSTALL_DIR", empty.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendArchiveToMailHelper("/tmp/x.zpk"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    ::unsetenv("ZENTROX_INSTALL_DIR");
    fs::remove_all(empty);
}

// The program itself, started as the file manager starts it: it reaches the same agent and
// key-file through the places this test set.
TEST_F(BatchTest, TheProgramRunsTheVerbsWithoutAWindow)
{
    const fs::path archive = dir / "prog.zpk";
    ASSERT_TRUE(run({"/multi", archive.string(), (src / "a.txt").string()}));
    const auto runProgram = [](std::vector<std::string> args) {
        args.insert(args.begin(), ZXP_PACK_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, ZXP_PACK_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        // A box shown offscreen would wait for ever: a run that does not end in time failed.
        int status = 0;
        for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -2;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(runProgram({"/multi", archive.string(), (src / "docs").string()}), 0);
    const fs::path out = dir / "out";
    EXPECT_EQ(runProgram({"/extract", archive.string(), out.string()}), 0);
    EXPECT_EQ(filesBelow(out), (std::vector<std::string>{"a.txt", "docs/deep/b.txt", "docs/empty.txt"}));
    EXPECT_EQ(runProgram({"/multi", archive.string()}), 1);
    EXPECT_EQ(runProgram({"--version"}), 0);
}
