// The batch verbs over the real controller, engine and token agent with a test key-file: in
// process with scripted answers, and as the program itself started by the test.
#include "archive/app/BatchVerbs.h"

#include "archive/operations/tests/ControllerRig.h"
#include "desktop/shell/mailhelper/MailHandover.h"
#include "desktop/shell/mailhelper/MailHelper.h"
#include "platform/ipc/MessageBus.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"
#include "testing/XServerRun.h"

#include <chrono>
#include <sstream>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

// The program started in the background in `cwd` (this process's folder when empty), as a person
// opens an archive in its window; with `err`, its standard error goes to that file.
pid_t startProgram(std::vector<std::string> args, const fs::path& err = {}, const fs::path& cwd = {})
{
    args.insert(args.begin(), ZXP_PACK_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!cwd.empty())
        ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (!err.empty())
        ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, ZXP_PACK_PROGRAM, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

void stopProgram(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The program itself, started in `cwd` as the file manager or a shell starts it. Answers its exit
// code; -2 when it did not end in time.
int runProgram(const std::vector<std::string>& args, const fs::path& cwd = {})
{
    const pid_t pid = startProgram(args, {}, cwd);
    if (pid <= 0)
        return -1;
    // A box shown offscreen would wait for ever: a run that does not end in time failed.
    int status = 0;
    for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        stopProgram(pid);
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a shell command printed.
std::string shellOutput(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (const std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The first window the process shows, found on the X server; empty when none came in time.
std::string windowOf(pid_t pid)
{
    std::string id = shellOutput("timeout 30 xdotool search --sync --onlyvisible --pid " + std::to_string(pid) +
                                 " 2>/dev/null | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

// Return pressed on every window the process shows: its message boxes take it as OK.
void pressReturnOnWindowsOf(pid_t pid)
{
    shellOutput("for w in $(xdotool search --onlyvisible --pid " + std::to_string(pid) +
                " 2>/dev/null); do xdotool windowfocus --sync $w key Return; done");
}

// Exit code of a program that ends within 30 seconds, else -2 (and it is stopped); meanwhile each
// box it shows is answered with Return.
int exitCodeOf(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 30 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        pressReturnOnWindowsOf(pid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        stopProgram(pid);
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kind of lock ("READ" or "WRITE") process `pid` holds on `file` with flock, as the kernel
// lists it; empty for none.
std::string flockHeldBy(pid_t pid, const fs::path& file)
{
    struct stat st
    {};
    if (::stat(file.c_str(), &st) != 0)
        return {};
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string number, type, advisory, mode, device;
        long owner = 0;
        in >> number >> type;
        if (type == "->")
            continue; // a waiter, not a holder
        in >> advisory >> mode >> owner >> device;
        const auto cut = device.rfind(':');
        if (type == "FLOCK" && owner == pid && cut != std::string::npos &&
            device.substr(cut + 1) == std::to_string(st.st_ino))
            return mode;
    }
    return {};
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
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
    EXPECT_EQ(prompts.working, (std::vector<std::string>{"Please Wait, Constructing File List", "Extracting Files"}))
        << "the add's collection, then the extraction";
    // The bar counts the five files and folders, the transfer and the deleted member apart.
    EXPECT_EQ(prompts.workingSteps,
              (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));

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

TEST_F(BatchTest, ExtractWithoutAThreadToSpareWritesNothingAndClosesItsWindow)
{
    const fs::path archive = dir / "new.zpk";
    ASSERT_TRUE(run({"/multi", archive.string(), (src / "a.txt").string()}));
    prompts.working.clear();
    prompts.workersWaited = 0;
    const fs::path out = dir / "out";
    {
        zxp::platform::FailWorkerStartForTesting noThreads;
        EXPECT_FALSE(run({"/extract", archive.string(), out.string()}));
    }
    EXPECT_TRUE(filesBelow(out).empty());
    EXPECT_EQ(prompts.working, std::vector<std::string>{"Extracting Files"});
    EXPECT_EQ(prompts.workingOpen, 0) << "the working window is closed";
    EXPECT_EQ(prompts.workersWaited, 0) << "no worker is waited for";
    EXPECT_EQ(prompts.blocks, 0);
    EXPECT_FALSE(controller.isOpen());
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

// The mail folders under the mail root, sorted.
std::vector<fs::path> mailFolders()
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(zxp::mail::mailRoot(), ec))
        out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The real helper takes the requests: it mails only what lies in one of this account's mail
// folders, so whatever it is handed shows whether the verb could work at all.
TEST_F(BatchTest, AddAndMailBuildsTheArchiveAnewAndHandsItOver)
{
    zxp::mail::HelperCalls calls;
    calls.root = zxp::mail::mailRoot();
    std::vector<std::string> attached; // what the mail program got, read while it had the file
    calls.mail = [&](const std::vector<fs::path>& f) {
        for (const fs::path& p : f)
            attached.push_back(textOf(p));
        return 0;
    };
    calls.removalValue = [](bool) { return std::optional<std::uint32_t>(); };
    calls.now = [] { return std::chrono::system_clock::now(); };
    zxp::mail::MailHelper helper(calls);
    std::vector<zxp::mail::Served> served;
    bool helperThere = true;
    mail = [&](const fs::path& p) {
        mailed.push_back(p);
        if (helperThere)
            served.push_back(helper.serveFile(zxp::platform::toUtf16Lossy(p.string())));
        return helperThere;
    };

    int folder = 0;
    const auto ownMailFolder = [&] {
        int error = 0;
        const auto made = zxp::mail::makeMailFolder(zxp::mail::mailRoot(), error);
        EXPECT_TRUE(made) << error;
        return made.value_or(dir / ("no-mail-folder-" + std::to_string(++folder)));
    };
    struct Case
    {
        const char* what;
        fs::path archive;
        bool copied; // handed over as a copy in a mail folder of its own
    };
    const std::vector<Case> cases = {
        {"anywhere the user likes", dir / "mail.zpk", true},
        {"in a mail folder, as the file manager builds it", ownMailFolder() / "mail.zpk", false},
        {"in the mail root itself, not in a mail folder", zxp::mail::mailRoot() / "loose.zpk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mailed.clear();
        served.clear();
        attached.clear();
        prompts.picked = 0;
        ASSERT_TRUE(run({"/multi", c.archive.string(), (src / "a.txt").string()}));
        fs::permissions(c.archive, fs::perms::owner_read);
        const auto before = mailFolders();
        ASSERT_TRUE(run({"/addnmail", c.archive.string(), (src / "docs").string()})) << prompts.last();
        EXPECT_EQ(prompts.picked, 2); // made anew, so a key is chosen again
        ASSERT_EQ(mailed.size(), 1u);
        EXPECT_EQ(served, std::vector<zxp::mail::Served>{zxp::mail::Served::Mailed});
        ASSERT_EQ(attached.size(), 1u);
        EXPECT_EQ(attached[0], textOf(c.archive)) << "the archive just built goes";
        EXPECT_EQ(mailed[0] != c.archive, c.copied) << mailed[0];
        EXPECT_EQ(mailFolders().size(), before.size() + (c.copied ? 1 : 0));
        openAgain(c.archive);
        EXPECT_EQ(content("a.txt"), "<missing>");
        EXPECT_EQ(content("docs\\deep\\b.txt"), "bravo");
        controller.closeArchive();
    }

    // Without a helper the copy made for it goes again; the user's archive stays.
    helperThere = false;
    const auto before = mailFolders();
    EXPECT_FALSE(run({"/addnmail", (dir / "mail.zpk").string(), (src / "a.txt").string()}));
    EXPECT_EQ(mailFolders(), before);
    EXPECT_TRUE(fs::exists(dir / "mail.zpk"));
    helperThere = true;

    // Nothing is mailed, and no mail folder is left, when the archive could not be built.
    mailed.clear();
    prompts.choice.reset();
    EXPECT_FALSE(run({"/addnmail", (dir / "mail.zpk").string(), (src / "a.txt").string()}));
    EXPECT_TRUE(mailed.empty());
    EXPECT_EQ(mailFolders(), before);

    // A path longer than the request holds is refused before anything is built: the copy's path
    // counts, since that is what is handed over.
    prompts.choice = keyChoice();
    const fs::path longPath = dir / (std::string(200, 'n') + ".zpk");
    ASSERT_LE(longPath.string().size(), kMailPathLimit);
    EXPECT_FALSE(run({"/addnmail", longPath.string(), (src / "a.txt").string()}));
    EXPECT_FALSE(fs::exists(longPath));
    EXPECT_NE(prompts.last().find("too long"), std::string::npos) << prompts.last();
    EXPECT_TRUE(mailed.empty());
    EXPECT_EQ(mailFolders(), before);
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
    EXPECT_EQ(runProgram({"/multi", archive.string(), (src / "docs").string()}), 0);
    const fs::path out = dir / "out";
    EXPECT_EQ(runProgram({"/extract", archive.string(), out.string()}), 0);
    EXPECT_EQ(filesBelow(out), (std::vector<std::string>{"a.txt", "docs/deep/b.txt", "docs/empty.txt"}));
    EXPECT_EQ(runProgram({"/multi", archive.string()}), 1);
    EXPECT_EQ(runProgram({"--version"}), 0);
}

TEST_F(BatchTest, ExtractKeepsWhatIsThereAndNumbersRepeatedNames)
{
    const fs::path archive = dir / "same.zpk";
    ASSERT_TRUE(run({"/multi", archive.string(), (src / "a.txt").string()}));
    ASSERT_TRUE(controller.openArchive(archive, false));
    addKeyed("a.txt", "second");
    addKeyed("a.txt", "third");
    controller.closeArchive();
    const fs::path out = dir / "out";
    writeFile(out / "a.txt", "mine");
    ASSERT_TRUE(run({"/extract", archive.string(), out.string()})) << ::testing::PrintToString(prompts.messages);
    EXPECT_EQ(filesBelow(out), (std::vector<std::string>{"a (2).txt", "a (3).txt", "a (4).txt", "a.txt"}));
    EXPECT_EQ(textOf(out / "a.txt"), "mine");
    EXPECT_EQ(textOf(out / "a (2).txt"), "alpha");
    EXPECT_EQ(textOf(out / "a (4).txt"), "third");
    EXPECT_TRUE(prompts.replaceAsked.empty()) << "a batch run asks nobody";
    EXPECT_TRUE(prompts.messages.empty()) << prompts.last();

    // The window's extraction afterwards asks again as its setting says.
    ASSERT_TRUE(controller.openArchive(archive, true));
    prompts.folderAnswer = out;
    prompts.answers = {true};
    EXPECT_TRUE(controller.extractCommand("", {}));
    EXPECT_EQ(prompts.replaceAsked.size(), 3u);
    EXPECT_EQ(filesBelow(out).size(), 4u);
}

// Relative paths from another folder store the same names as absolute ones: the tree comes back
// whole, Unicode names and an empty file included, and a second extraction keeps the first.
TEST_F(BatchTest, TheProgramKeepsTheFoldersOfRelativePaths)
{
    const std::string uber = "\xc3\xbc"
                             "ber sch\xc3\xb6n",
                      naive = "na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac.txt";
    const fs::path work = dir / "work", tree = work / "tree";
    writeFile(tree / "top.txt", "top");
    writeFile(tree / "empty.txt", "");
    writeFile(tree / uber / naive, "unicode");
    writeFile(tree / uber / "deeper" / "b.txt", "bravo");
    fs::create_directories(tree / "no files");
    const std::vector<std::string> names{"a.txt",
                                         "tree\\",
                                         "tree\\empty.txt",
                                         "tree\\no files\\",
                                         "tree\\top.txt",
                                         "tree\\" + uber + "\\",
                                         "tree\\" + uber + "\\deeper\\",
                                         "tree\\" + uber + "\\deeper\\b.txt",
                                         "tree\\" + uber + "\\" + naive};
    // "tree" and "./tree/" from the folder that holds it, and the absolute path: the same names.
    for (const auto& [archive, given] :
         {std::pair<std::string, std::string>{"rel.zpk", "tree"}, {"dot.zpk", "./tree/"}, {"abs.zpk", tree.string()}}) {
        SCOPED_TRACE(given);
        ASSERT_TRUE(run({"/multi", (work / archive).string(), (src / "a.txt").string()}));
        ASSERT_EQ(runProgram({"/multi", archive, given}, work), 0);
        openAgain(work / archive);
        EXPECT_EQ(live(), names);
        controller.closeArchive();
    }

    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(runProgram({"/extract", "../work/rel.zpk", "out"}, elsewhere), 0);
    EXPECT_EQ(std::system(("diff -r '" + tree.string() + "' '" + (elsewhere / "out" / "tree").string() + "'").c_str()),
              0);
    // Again into the same folder: nothing there is replaced, the second copies are numbered.
    writeFile(elsewhere / "out" / "tree" / "top.txt", "changed by the user");
    ASSERT_EQ(runProgram({"/extract", "../work/rel.zpk", "out"}, elsewhere), 0);
    EXPECT_EQ(textOf(elsewhere / "out" / "tree" / "top.txt"), "changed by the user");
    EXPECT_EQ(textOf(elsewhere / "out" / "tree" / "top (2).txt"), "top");
    EXPECT_TRUE(fs::exists(elsewhere / "out" / "tree" / "empty (2).txt"));
    EXPECT_EQ(textOf(elsewhere / "out" / "tree" / uber / "deeper" / "b (2).txt"), "bravo");
}

// Two windows of the real program: the second finds the archive held by the first and opens it
// read-only; with Refresh on, once the first is gone it reopens the archive for writing within the
// period (one minute, the shortest there is).
TEST_F(BatchTest, AWindowThatFoundTheArchiveHeldWritesOnceTheOtherIsGone)
{
    const fs::path archive = dir / "shared.zpk";
    ASSERT_TRUE(run({"/multi", archive.string(), (src / "a.txt").string()}));
    ArchiveSettings settings = readSettings();
    settings.refresh = 1;
    settings.period = 1;
    ASSERT_TRUE(writeSettings(settings));
    // The first window opens the archive read-only, as its file may not be written then.
    fs::permissions(archive, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const pid_t first = startProgram({archive.string()});
    ASSERT_GT(first, 0);
    const bool firstReads = waitUntil([&] { return flockHeldBy(first, archive) == "READ"; }, std::chrono::seconds(30));
    fs::permissions(archive, fs::perms::owner_write, fs::perm_options::add);
    const pid_t second = firstReads ? startProgram({archive.string()}) : -1;
    const bool secondReads =
        second > 0 && waitUntil([&] { return flockHeldBy(second, archive) == "READ"; }, std::chrono::seconds(30));
    stopProgram(first);
    const bool secondWrites =
        secondReads && waitUntil([&] { return flockHeldBy(second, archive) == "WRITE"; }, std::chrono::seconds(100));
    stopProgram(second);
    EXPECT_TRUE(firstReads);
    EXPECT_TRUE(secondReads) << "the second window opened the held archive read-only";
    EXPECT_TRUE(secondWrites) << "and reopened it for writing once the first was gone";
}

// On an X server, as a person meets it: the password prompt is a titled window with a frame; a wrong
// password ends the extraction with an error box and a line on standard error; and members that
// carry no key of the archive are named, not written.
TEST_F(BatchTest, OnADisplayAWrongPasswordAndUnprotectedMembersAreSaid)
{
    if (!zxp::testing::underXServer()) {
        zxp::testing::XServerRunOptions options;
        options.tools = {"xdotool", "xprop"};
        options.seconds = 150;
        zxp::testing::runCaseUnderXServer("BatchTest.OnADisplayAWrongPasswordAndUnprotectedMembersAreSaid", options);
        return;
    }
    zxp::testing::sayXServerUp();
    const fs::path locked = dir / "locked.zpk", err = dir / "err.txt", out = dir / "out";
    prompts.choice = passwordChoice("right one");
    ASSERT_TRUE(run({"/multi", locked.string(), (src / "a.txt").string()}));

    const pid_t wrong = startProgram({"/extract", locked.string(), out.string()}, err);
    ASSERT_GT(wrong, 0);
    const std::string prompt = windowOf(wrong);
    ASSERT_FALSE(prompt.empty()) << "no password prompt";
    const std::string props = shellOutput("xprop -id " + prompt + " WM_NAME _MOTIF_WM_HINTS");
    EXPECT_NE(props.find("WM_NAME"), std::string::npos) << props;
    EXPECT_NE(props.find("= \"Zentrox+\""), std::string::npos) << props;
    // A frameless window asks the window manager for no decorations (flag 2 set, decorations 0).
    unsigned flags = 0, functions = 0, decorations = 1;
    if (const auto at = props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = "); at != std::string::npos)
        std::sscanf(props.c_str() + at, "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = %x, %x, %x", &flags, &functions,
                    &decorations);
    EXPECT_FALSE((flags & 2) != 0 && decorations == 0) << props;
    shellOutput("xdotool windowfocus --sync " + prompt + " type 'not it'");
    shellOutput("xdotool key Return");
    const bool said =
        waitUntil([&] { return textOf(err).find("incorrect") != std::string::npos; }, std::chrono::seconds(30));
    EXPECT_TRUE(said) << textOf(err);
    // The box that says it too: dismissed, the run ends as a failure with nothing written.
    EXPECT_EQ(exitCodeOf(wrong), 1);
    // A mistyped password is told as information, on the box and on standard error alike.
    EXPECT_NE(textOf(err).find("zxpack: The password you provided for this archive is incorrect."), std::string::npos)
        << textOf(err);
    EXPECT_TRUE(filesBelow(out).empty());

    // A keyed archive with a member slipped in without a key record.
    const fs::path keyed = dir / "keyed.zpk";
    prompts.choice = keyChoice();
    ASSERT_TRUE(run({"/multi", keyed.string(), (src / "docs").string()}));
    ASSERT_TRUE(controller.openArchive(keyed, false));
    addRaw("slipped.txt", {}, "plaintext");
    controller.closeArchive();
    const pid_t unprotected = startProgram({"/extract", keyed.string(), out.string()}, err);
    ASSERT_GT(unprotected, 0);
    EXPECT_TRUE(
        waitUntil([&] { return textOf(err).find("slipped.txt") != std::string::npos; }, std::chrono::seconds(30)))
        << textOf(err);
    EXPECT_EQ(exitCodeOf(unprotected), 1);
    EXPECT_EQ(filesBelow(out), (std::vector<std::string>{"docs/deep/b.txt", "docs/empty.txt"}));
}
