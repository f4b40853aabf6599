/*
 * Drives runShred over real trees in a temporary folder and checks what is gone, what stays and
 * what is reported. Most tests build a Tree, pick a backend and hand in paths; the outcome comes
 * back as a ShredRun, whose failures are read through failedEntries and worded by
 * shredReportReason. CountingBackend unlinks files and logs the calls, which shows what the worker
 * passes on, while makeEngineBackend brings in the real engine where its own behaviour matters.
 */
#include "desktop/shredder/ShredReport.h"
#include "desktop/shredder/ShredTexts.h"
#include "desktop/shredder/ShredWorker.h"

#include "base/codes/ShredCodes.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

using namespace zxp::shredder;
namespace fs = std::filesystem;

namespace {

fs::path freshFolder()
{
    static std::mt19937_64 rng{std::random_device{}()};
    fs::path p = fs::temp_directory_path() / ("zxp-shred-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
    fs::create_directories(p);
    return p;
}

void writeFile(const fs::path& p, const std::string& content)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

// lstat does not follow links, so the marker counts even when it is a link with no target.
bool markerEncrypted(const fs::path& folder)
{
    struct stat st
    {};
    return ::lstat((folder / "zxkpdir.info").c_str(), &st) == 0;
}

// Removes files instead of overwriting them and counts what it was given; refuses the names listed.
class CountingBackend : public ShredBackend
{
public:
    bool isEncryptedFolder(const fs::path& folder) override { return markerEncrypted(folder); }
    std::uint32_t shredFile(int method, const fs::path& file) override
    {
        // Logged before the refusal check, so files and methods list every attempt, refused ones
        // included.
        methods.push_back(method);
        files.push_back(file);
        if (refuse.count(file.filename().string()) != 0)
            return zxp::codes::shred::CannotOpen;
        return ::unlink(file.c_str()) == 0 ? 0 : zxp::codes::shred::NotFound;
    }
    // Hands back the path the folder has afterwards: top becomes renamed-top, and a failed rename
    // returns the old path, so the caller can go on with the result either way.
    fs::path randomRename(const fs::path& folder) override
    {
        const fs::path renamed = folder.parent_path() / ("renamed-" + folder.filename().string());
        return ::rename(folder.c_str(), renamed.c_str()) == 0 ? renamed : folder;
    }
    void resetTimes(int) override { ++timesReset; }

    std::vector<int> methods;
    std::vector<fs::path> files;
    std::map<std::string, int> refuse;
    int timesReset = 0;
};

struct Tree
{
    Tree() : root(freshFolder()) {}
    // Runs also when a failed assertion leaves the test early, and the error code keeps a failed
    // removal from throwing in the destructor.
    ~Tree()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

} // namespace

TEST(ShredWorker, AFolderHoldingAnEncryptedFolderShredsBothAndKeepsOnlyTheFolders)
{
    Tree t;
    const fs::path top = t.root / "top";
    writeFile(top / "a.txt", "a");
    writeFile(top / "sub/b.txt", "b");
    writeFile(top / "sub/enc/zxkpdir.info", "marker");
    writeFile(top / "sub/enc/secret.txt", "ciphertext");
    writeFile(top / "sub/enc/inner/deeper.txt", "more ciphertext");
    writeFile(top / "z.txt", "z");

    CountingBackend engine;
    const ShredRun run = runShred({top}, 2, engine);
    EXPECT_FALSE(run.aborted);
    for (const char* gone : {"a.txt", "sub/b.txt", "z.txt", "sub/enc/zxkpdir.info", "sub/enc/secret.txt",
                             "sub/enc/inner/deeper.txt", "sub/enc/inner"})
        EXPECT_FALSE(fs::exists(top / gone)) << gone;
    // Six files, the marker among them, each passed on with the method given to runShred.
    EXPECT_EQ(engine.methods, std::vector<int>(6, 2));
    // The encrypted folder itself stays, and with it every folder above it.
    EXPECT_TRUE(fs::is_directory(top / "sub/enc"));
    EXPECT_TRUE(fs::is_empty(top / "sub/enc"));

    std::map<fs::path, std::u16string> reported;
    for (const ShredEntry* e : failedEntries(run))
        reported[e->path] = shredReportReason(*e);
    const std::u16string notEmpty = grindText(grindtxt::ReasonNotEmpty);
    const std::map<fs::path, std::u16string> expected{
        {top, notEmpty}, {top / "sub", notEmpty}, {top / "sub/enc", grindText(grindtxt::ReasonEncryptedRoot)}};
    EXPECT_EQ(reported, expected);
    // enc stays as an encrypted folder, which leaves sub not empty, which leaves top not empty:
    // three failures from one cause.
    EXPECT_EQ(run.failures, 3u);
}

TEST(ShredWorker, AnEncryptedFolderHandedInIsLeftWholeAndReported)
{
    Tree t;
    const fs::path enc = t.root / "enc";
    writeFile(enc / "zxkpdir.info", "marker");
    writeFile(enc / "secret.txt", "ciphertext");
    writeFile(enc / "inner/deeper.txt", "more ciphertext");
    const fs::path loose = t.root / "loose.txt";
    writeFile(loose, "loose");

    CountingBackend engine;
    const ShredRun run = runShred({enc, loose}, 3, engine);
    // Unlike an encrypted folder found further down, one that is handed in itself is not entered:
    // the engine sees nothing of it, not even the marker.
    EXPECT_EQ(engine.files, std::vector<fs::path>{loose});
    EXPECT_FALSE(fs::exists(loose));
    EXPECT_EQ(readFile(enc / "secret.txt"), "ciphertext");
    EXPECT_EQ(readFile(enc / "inner/deeper.txt"), "more ciphertext");
    const std::vector<const ShredEntry*> failed = failedEntries(run);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->path, enc);
    EXPECT_EQ(shredReportReason(*failed[0]), grindText(grindtxt::ReasonEncryptedRoot));
}

TEST(ShredWorker, LinksAreRemovedAndWhatTheyPointAtIsNeverTouched)
{
    Tree t;
    const fs::path outside = t.root / "outside";
    writeFile(outside / "keep.txt", "keep me");
    writeFile(outside / "deep/keep2.txt", "keep me too");
    const fs::path top = t.root / "top";
    writeFile(top / "plain.txt", "x");
    fs::create_directory_symlink(outside, top / "to-folder");
    fs::create_symlink(outside / "keep.txt", top / "to-file");
    fs::create_symlink(t.root / "nowhere", top / "dangling");
    // A link handed in directly is removed as the link too.
    fs::create_symlink(outside / "keep.txt", t.root / "direct-link");

    // Both engines have to treat links alike, so the tree is shredded once by each and built again
    // in between. The outside folder is made only once, as nothing may touch it.
    for (bool realEngine : {false, true}) {
        SCOPED_TRACE(realEngine);
        CountingBackend counting;
        auto real = makeEngineBackend(markerEncrypted);
        ShredBackend& engine = realEngine ? *real : static_cast<ShredBackend&>(counting);
        const ShredRun run = runShred({top, t.root / "direct-link"}, 4, engine);
        EXPECT_TRUE(failedEntries(run).empty());
        // exists on a plain path follows links and would call a dangling one missing;
        // symlink_status looks at the entry itself.
        EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / "direct-link")));
        EXPECT_EQ(readFile(outside / "keep.txt"), "keep me");
        EXPECT_EQ(readFile(outside / "deep/keep2.txt"), "keep me too");
        // plain.txt is the only regular file, so links that reached the backend would push the
        // count past 1. In the real engine's round it stays 0.
        EXPECT_TRUE(counting.files.size() <= 1);
        // Make the tree again for the real engine.
        writeFile(top / "plain.txt", "x");
        fs::create_directory_symlink(outside, top / "to-folder");
        fs::create_symlink(outside / "keep.txt", top / "to-file");
        fs::create_symlink(t.root / "nowhere", top / "dangling");
        fs::create_symlink(outside / "keep.txt", t.root / "direct-link");
    }
}

TEST(ShredWorker, AVeryLongPathReachesTheEngineWhole)
{
    Tree t;
    fs::path deep = t.root;
    const std::string part(200, 'd');
    // Each step adds 201 bytes, a slash and 200 letters. From a root of 40 bytes, 19 steps reach
    // 3859, and the file name brings the path to 4010, still under the 4096 of PATH_MAX on Linux.
    while (deep.native().size() < 3800)
        deep /= part;
    const fs::path file = deep / std::string(150, 'f');
    ASSERT_GT(file.native().size(), 3900u);
    // create_directories goes through the whole path at once; the system accepts up to PATH_MAX.
    fs::create_directories(deep);
    writeFile(file, "long");

    CountingBackend counting;
    counting.refuse["none"] = 1;
    ShredRun run = runShred({file}, 4, counting);
    ASSERT_EQ(counting.files.size(), 1u);
    EXPECT_EQ(counting.files[0], file);

    writeFile(file, "long again");
    auto real = makeEngineBackend(markerEncrypted);
    // Starts from the topmost folder of the chain, so the worker has to walk down through every
    // level by itself and remove them all.
    run = runShred({t.root / part}, 4, *real);
    EXPECT_TRUE(failedEntries(run).empty());
    EXPECT_FALSE(fs::exists(t.root / part));
}

TEST(ShredWorker, AbortAnsweredNoGoesOnAndYesKeepsEveryFolder)
{
    Tree t;
    const fs::path top = t.root / "top";
    for (int i = 0; i < 5; ++i)
        writeFile(top / ("f" + std::to_string(i)), "x");
    CountingBackend engine;
    int asked = 0;
    ShredHooks hooks;
    std::size_t steps = 0;
    std::size_t total = 0;
    hooks.begin = [&](std::size_t n) { total = n; };
    hooks.step = [&] { ++steps; };
    // The user presses Abort after the second file, says No, presses it again and says Yes.
    hooks.stopRequested = [&] {
        // Counts the questions: at two files asked becomes 1 and the run goes on, at three it
        // becomes 2 and the run stops. Being polled twice at the same count would end the run
        // after two files and fail the test.
        if (engine.files.size() == 2 || engine.files.size() == 3)
            return ++asked == 2;
        return false;
    };
    const ShredRun run = runShred({top}, 4, engine, hooks);
    EXPECT_TRUE(run.aborted);
    EXPECT_EQ(engine.files.size(), 3u);
    // Five files and the folder make six steps; the run stops after three of them.
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(steps, 3u);
    EXPECT_TRUE(fs::is_directory(top));
    EXPECT_EQ(engine.timesReset, 0);
}

TEST(ShredWorker, AFolderThatCannotBeRemovedIsBackUnderItsName)
{
    Tree t;
    const fs::path top = t.root / "top";
    writeFile(top / "stays.bin", "refused");
    writeFile(top / "goes.bin", "shredded");
    // The pipe is what keeps the folder from being removed.
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

    auto real = makeEngineBackend(markerEncrypted);
    const ShredRun run = runShred({top}, 4, *real);
    EXPECT_TRUE(fs::is_directory(top));
    EXPECT_FALSE(fs::exists(top / "goes.bin"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(top / "pipe")));
    // The engine overwrites only regular files: the pipe is reported with its code, the folder as not empty.
    const auto failed = failedEntries(run);
    // The folder is listed ahead of what lies in it, and the indexes below depend on that order.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0]->path, top);
    EXPECT_EQ(failed[0]->result, wincode::DirNotEmpty);
    EXPECT_EQ(failed[1]->path, top / "pipe");
    EXPECT_EQ(shredReportReason(*failed[1]), grindText(grindtxt::ReasonAccessDenied));
    std::size_t names = 0;
    for (const auto& e : fs::directory_iterator(t.root)) {
        (void)e;
        ++names;
    }
    // top has to be the sole entry in the root; a folder left under another name would make this
    // fail.
    EXPECT_EQ(names, 1u);
}

TEST(ShredWorker, PathsThatDoNotExistAreSkippedWithoutAReport)
{
    Tree t;
    CountingBackend engine;
    // The second path lies below the first, so a missing parent is passed over as quietly as a
    // missing last part.
    const ShredRun run = runShred({t.root / "missing", t.root / "missing/below"}, 4, engine);
    EXPECT_TRUE(run.entries.empty());
    EXPECT_EQ(run.failures, 0u);
}

TEST(ShredWorker, RemovalErrorsAndEngineCodesReadAsTheReportSaysThem)
{
    struct Case
    {
        int error;
        std::uint32_t code;
        std::uint32_t text;
    };
    // Several errors share a code, as EACCES and EPERM both give 5. EIO gives 31, which has no
    // text of its own.
    const Case cases[] = {
        {ENOENT, 2, grindtxt::ReasonFileNotFound},  {ENOTDIR, 3, grindtxt::ReasonPathNotFound},
        {EACCES, 5, grindtxt::ReasonAccessDenied},  {EPERM, 5, grindtxt::ReasonAccessDenied},
        {EBUSY, 32, grindtxt::ReasonInUse},         {ETXTBSY, 32, grindtxt::ReasonInUse},
        {ENOTEMPTY, 145, grindtxt::ReasonNotEmpty}, {EIO, 31, grindtxt::ReasonCode},
    };
    for (const Case& c : cases) {
        ShredEntry e;
        e.result = removalErrorCode(c.error);
        EXPECT_EQ(e.result, c.code) << c.error;
        // ReasonCode rows are left out because their wording carries the number; the lines after
        // the loop check that form.
        if (c.text != grindtxt::ReasonCode) {
            EXPECT_EQ(shredReportReason(e), grindText(c.text)) << c.error;
        }
    }
    ShredEntry e;
    e.result = zxp::codes::shred::NotFound;
    // Codes without a text are printed in upper-case hex without prefix or padding, so 31 is shown
    // as 1F.
    EXPECT_EQ(shredReportReason(e), u"Error Code : C01F0004");
    e.result = wincode::GeneralFailure;
    EXPECT_EQ(shredReportReason(e), u"Error Code : 1F");
}
