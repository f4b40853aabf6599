// The burn's paths with a fake page and fake recorders, over the real token, crypto core and image.
#include <cstdlib>
#include <functional>

#include "media/optical/BurnWorker.h"
#include "media/optical/DiscImage.h"
#include "media/optical/IsoDirectory.h"
#include "media/optical/tests/OpticalFixture.h"

namespace zxp::optical {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// Stands in for the wizard page: it records what the burn shows and asks, and replies from a
// prepared list. Assigning a fresh FakeView between two runs clears the records, the answers and
// the hook together.
struct FakeView : BurnView
{
    std::vector<std::string> asked;
    std::vector<Answer> answers; // in order; Cancel when none is left
    std::vector<std::string> problemLines;
    std::string problemText;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> headers;
    std::uint64_t range = 0, position = 0;
    bool staged = false;

    void setHeader(std::uint32_t a, std::uint32_t b) override { headers.emplace_back(a, b); }
    void setPageText(const std::string&) override {}
    void setStatus(const std::string&) override {}
    void showProgress(bool) override {}
    void setProgressRange(std::uint64_t m) override { range = m; }
    void setProgress(std::uint64_t p) override { position = p; }
    void showProblems(const std::string& text, const std::vector<std::string>& lines) override
    {
        problemText = text;
        problemLines = lines;
    }
    Answer ask(const std::string& text, AskKind) override
    {
        asked.push_back(text);
        if (answers.empty())
            return Answer::Cancel;
        // Answers are used up from the front, one for each question, so their order must match the
        // order in which the burn asks.
        const Answer a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    // Lets a test change the staging folder in the middle of a burn; it runs inside
    // stagingCreated, before the burn goes on.
    std::function<void()> onStaged;
    void stagingCreated() override
    {
        staged = true;
        if (onStaged)
            onStaged();
    }
};

// Writes the image to an ordinary file, which a test can then read back. The master makes a new
// one for each successful open.
struct FakeRecorder : Recorder
{
    fs::path image;
    bool blank = true;
    // Points at the master's counter, because the recorder is gone after the burn while the count
    // is still needed. write uses it unchecked, so open must set it.
    int* writes = nullptr;
    std::vector<int> supportedMediaTypes() override { return {2}; }
    // A disc that is not blank also reports type 0, which is not among the supported types.
    int currentMediaType() override { return blank ? 2 : 0; }
    bool isBlank() override { return blank; }
    std::uint64_t freeBytes() override { return 700ull << 20; }
    bool write(DiscImage& disc, const std::function<void(const WriteProgress&)>& progress, std::string&) override
    {
        ++*writes;
        // Progress is counted in sectors and reported just twice, at the start and at the end. The
        // end is reported even if writing the file failed; the return value alone tells success.
        progress({WriteAction::Writing, 0, disc.size() / kSectorSize});
        const bool ok = disc.writeTo(image.string());
        progress({WriteAction::Writing, disc.size() / kSectorSize, disc.size() / kSectorSize});
        return ok;
    }
    void eject() override {}
};

// Offers one recorder whose behaviour the tests set through opens and blank before a run. opened
// and writes keep counting over several runs in one test.
struct FakeMaster : DiscMaster
{
    fs::path image;
    bool opens = true;
    bool blank = true;
    int opened = 0;
    int writes = 0;
    bool available(std::string&) override { return true; }
    std::vector<RecorderInfo> recorders() override { return {{"fake", {"/dev/sr0"}, "Fake"}}; }
    std::unique_ptr<Recorder> open(const std::string&, std::string& error) override
    {
        // Counted before the refusal, so a count of 0 proves that the burn ended before it tried
        // the recorder.
        ++opened;
        if (!opens) {
            error = "refused";
            return nullptr;
        }
        auto r = std::make_unique<FakeRecorder>();
        r->image = image;
        // Copied at this moment: changing the master's blank later does not reach a recorder that
        // is already open.
        r->blank = blank;
        r->writes = &writes;
        return r;
    }
};

// Each test gets its own folders, master, view and request, ready for a burn that can succeed; a
// test then changes the one thing it is about.
class Burn : public testing::OpticalFixture
{
protected:
    void SetUp() override
    {
        // Must come first, as the lines below use the agent's folder, the serial and the key ids.
        OpticalFixture::SetUp();
        root = agent.env().root() / "burn";
        source = root / "source";
        temp = root / "tmp";
        fs::create_directories(source);
        fs::create_directories(temp);
        ::setenv("TMPDIR", temp.c_str(), 1);
        master.image = root / "out.iso";
        // Every text becomes T and its number, so the tests check which text was chosen and not
        // its wording: texts 145 and 146 joined read T145T146.
        seams = DefaultBurnSeams(&master, [](std::uint32_t id) { return "T" + std::to_string(id); });
        request.source = source.string();
        request.serial = serial;
        request.keyChosen = true;
        request.keyId = keyId;
        request.keySubId = subId;
        request.recorderId = "fake";
    }
    void TearDown() override
    {
        ::unsetenv("TMPDIR");
        OpticalFixture::TearDown();
    }
    // Uses the view as it stands, so a second run in the same test adds to the earlier questions
    // unless the view is replaced first.
    BurnOutcome run() { return RunBurn(request, view, seams); }
    // Works because the fixture puts nothing else into temp: whatever is found there was left by a
    // burn.
    bool stagingLeft() const { return !fs::is_empty(temp); }

    fs::path root, source, temp;
    FakeMaster master;
    FakeView view;
    BurnSeams seams;
    BurnRequest request;
};

TEST_F(Burn, AFolderWithoutBytesOffersAnotherFolderOrEnds)
{
    // An empty file and an empty folder: the tree has entries, but its size is 0.
    testing::writeAll(source / "empty", {});
    fs::create_directories(source / "nothing");
    view.answers = {Answer::Ok};
    BurnOutcome out = run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_TRUE(out.goBackToFolder);
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0], "T145T146");
    EXPECT_TRUE(view.staged);

    // The new view has no prepared answer, so the same question is now answered with Cancel.
    view = FakeView{}; // Cancel
    out = run();
    EXPECT_FALSE(out.goBackToFolder);
    EXPECT_EQ(out.errorText, "T145");
    EXPECT_EQ(master.opened, 0);
    EXPECT_FALSE(stagingLeft());
}

TEST_F(Burn, FreeSpaceEqualToTheSourceIsNotEnough)
{
    testing::writeAll(source / "f", Bytes(3 << 20, 1));
    // Exactly the size of the source, 3145728 bytes, is refused; one byte more, 3145729, is
    // accepted below.
    seams.freeBytes = [](const std::string&) { return std::optional<std::uint64_t>(3 << 20); };
    BurnOutcome out = run();
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0], "T147" + temp.string());
    EXPECT_EQ(out.errorText, view.asked[0]);
    EXPECT_EQ(master.opened, 0);

    seams.freeBytes = [](const std::string&) { return std::optional<std::uint64_t>((3 << 20) + 1); };
    // The view still holds the first run's question, so from here on just the outcome and the
    // write count are checked.
    out = run();
    EXPECT_TRUE(out.succeeded) << out.errorText;
    EXPECT_EQ(master.writes, 1);
}

TEST_F(Burn, RecorderFailuresEndWithoutWriting)
{
    testing::writeAll(source / "f", Bytes{1, 2, 3});
    // The burn asks about the disc, gets Cancel for lack of a prepared answer, and ends with a
    // different text from the one it asked with.
    master.blank = false;
    BurnOutcome out = run();
    EXPECT_EQ(view.asked, std::vector<std::string>{"T153"});
    EXPECT_EQ(out.errorText, "T152");
    EXPECT_TRUE(out.toCompletion);
    EXPECT_EQ(master.writes, 0);

    // No recorder is handed out now, so blank no longer matters. The recorder's own message does
    // not appear in errorText.
    master.opens = false;
    view = FakeView{};
    out = run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_TRUE(out.errorText.empty());
    EXPECT_FALSE(out.toCompletion);
    EXPECT_FALSE(out.pathProblems);
    EXPECT_FALSE(stagingLeft());
}

TEST_F(Burn, FindingsAndFailedFilesAreListedAndNothingIsBurnt)
{
    testing::writeAll(source / "ok", Bytes{1});
    // The link leads to a folder that contains the source itself, so a walk that followed it would
    // go round in circles. It is reported by its path below the source.
    fs::create_directory_symlink(root, source / "away");
    BurnOutcome out = run();
    EXPECT_TRUE(out.pathProblems);
    EXPECT_EQ(view.problemText, "T195");
    EXPECT_EQ(view.problemLines, std::vector<std::string>{"away"});
    EXPECT_FALSE(view.staged) << "nothing is staged before the check passes";
    fs::remove(source / "away");

    // A link without a target passes the name check and fails when the mirror opens it. The file
    // ok gives the tree a size above 0, so the burn does not stop at the question about an empty
    // folder.
    fs::create_symlink(root / "nowhere", source / "gone"); // fails only when it is read
    view = FakeView{};
    out = run();
    EXPECT_TRUE(out.pathProblems);
    EXPECT_EQ(view.problemText, "T197");
    EXPECT_EQ(view.problemLines, std::vector<std::string>{"gone"});
    EXPECT_EQ(master.opened, 0);
    EXPECT_FALSE(stagingLeft());
}

TEST_F(Burn, AKeyThatWentAwayFailsBeforeAnythingIsEncrypted)
{
    testing::writeAll(source / "f", Bytes{1});
    // Names a different key id from the one the fixture set up; the burn must fail with its text
    // and without a question.
    request.keyId += 1;
    const BurnOutcome out = run();
    EXPECT_EQ(out.errorText, "T198");
    EXPECT_TRUE(out.toCompletion);
    EXPECT_TRUE(view.asked.empty());
    EXPECT_EQ(master.opened, 0);
}

// A temporary folder that names nothing, or names a file, fails the burn with the staging text
// before anything is encrypted or written.
TEST_F(Burn, ATemporaryFolderThatIsNoFolderEndsTheBurnWithItsText)
{
    testing::writeAll(source / "f", Bytes{1});
    testing::writeAll(root / "a-file", Bytes{1});
    // An absolute path that does not exist, a path to a file, and a relative name that does not
    // exist.
    const std::string cases[] = {(root / "nowhere").string(), (root / "a-file").string(), "relative-nowhere"};
    for (const std::string& tmp : cases) {
        SCOPED_TRACE(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        view = FakeView{};
        const BurnOutcome out = run();
        EXPECT_FALSE(out.succeeded);
        EXPECT_EQ(view.asked, std::vector<std::string>{"T148"});
        EXPECT_FALSE(view.staged);
        EXPECT_EQ(master.opened, 0);
    }
    // Checked once after the loop, as none of the cases may have produced an image.
    EXPECT_FALSE(fs::exists(master.image));
}

// The hidden key block cannot be written into the staging folder (here a folder of its name is in
// the way): the burn ends with its own text, writes nothing and leaves no staging behind.
TEST_F(Burn, AMediaBlockThatCannotBeWrittenEndsTheBurn)
{
    testing::writeAll(source / "f", Bytes{1});
    // The staging folder has a generated name, so it is found by listing temp, where it is the one
    // entry at this point.
    view.onStaged = [this] {
        for (const auto& staging : fs::directory_iterator(temp))
            fs::create_directory(staging.path() / "zxpmblk.dat");
    };
    const BurnOutcome out = run();
    EXPECT_EQ(out.errorText, "T199");
    EXPECT_TRUE(out.toCompletion);
    EXPECT_FALSE(out.succeeded);
    EXPECT_TRUE(view.staged);
    EXPECT_EQ(master.opened, 0);
    EXPECT_FALSE(fs::exists(master.image));
    // The removal must also cope with the folder that the hook put there.
    EXPECT_FALSE(stagingLeft());
}

TEST_F(Burn, ASuccessfulBurnWritesTheHiddenTreeAndTheReaderFiles)
{
    fs::create_directories(source / "a");
    testing::writeAll(source / "a" / "b.txt", Bytes(5000, 7));
    fs::create_directories(root / "RoamFiles");
    testing::writeAll(root / "RoamFiles" / "zxproam", Bytes{'r'});
    // Points the burn at a folder made by the test, so the reader file on the disc is known in
    // advance.
    seams.roamFolder = [&]() { return std::optional<std::string>((root / "RoamFiles").string()); };
    request.passwordAccess = true;
    const std::string pw = "pw";
    request.password = SecureBuffer(pw.data(), pw.size());
    const BurnOutcome out = run();
    ASSERT_TRUE(out.succeeded) << out.errorText;
    // Progress must end exactly at the range that was set, not merely near it.
    EXPECT_EQ(view.position, view.range);
    EXPECT_EQ(view.headers.back(), (std::pair<std::uint32_t, std::uint32_t>{txt::BurningDisc, txt::WritingToDisc}));
    const auto entries = ReadImageRoot(master.image.string(), true);
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const DirectoryRecord& r : *entries)
        if (r.name != "." && r.name != "..")
            names.push_back(r.name + ((r.flags & kHiddenFlag) ? "(hidden)" : ""));
    // Sorted so that the check does not depend on the order of records in the image.
    std::sort(names.begin(), names.end());
    // The source folder a is not in the root, the encrypted tree and the key block carry the
    // hidden flag, and the reader file stays visible.
    EXPECT_EQ(names, (std::vector<std::string>{"zxpenc(hidden)", "zxpmblk.dat(hidden)", "zxproam"}));
    EXPECT_FALSE(stagingLeft());
}

} // namespace
} // namespace zxp::optical
