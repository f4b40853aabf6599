// Extraction of members that other people named: nothing lands outside the destination.
#include "EngineSupport.h"

#include "archive/engine/SafeExtract.h"
#include "platform/sys/Random.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zxp::archive;
using namespace zxp::archive::testing;
namespace fs = std::filesystem;

namespace {

std::size_t filesBelow(const fs::path& root)
{
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        n += e.is_regular_file() ? 1 : 0;
    return n;
}

} // namespace

TEST(SafeExtract, HostileNamesAndPlantedLinksAreRefused)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path archive = env.root() / "hostile.zpk", dest = env.root() / "dest", outside = env.root() / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    const struct
    {
        std::string name;
        ExtractResult expected;
    } cases[] = {
        {"ok/inner.txt", ExtractResult::Done},
        {"..\\..\\x", ExtractResult::RefusedName},
        {"../x", ExtractResult::RefusedName},
        {"a\\..\\b", ExtractResult::RefusedName},
        {"a/./b", ExtractResult::RefusedName},
        {"\\abs", ExtractResult::RefusedName},
        {"/abs", ExtractResult::RefusedName},
        {"C:x", ExtractResult::RefusedName},
        {"\\\\srv\\share\\x", ExtractResult::RefusedName},
        {std::string("nul\0x", 5), ExtractResult::RefusedName},
        {"bell\x07", ExtractResult::RefusedName},
        {std::string(256, 'n'), ExtractResult::RefusedName},
        {"linked/x", ExtractResult::RefusedLink},
        {"target", ExtractResult::RefusedLink},
    };
    CountingCipher cipher;
    ArchiveEngine engine(cipher);
    engine.create(archive);
    for (const auto& c : cases)
        addMember(engine, c.name, {'d', 'a', 't', 'a'}, 6);
    engine.close();
    fs::create_directory_symlink(outside, dest / "linked");
    fs::create_symlink(outside / "target", dest / "target");

    engine.open(archive, true);
    for (std::size_t i = 0; i < engine.memberCount(); ++i)
        EXPECT_EQ(extractMemberToFolder(engine, i, dest), cases[i].expected) << i << ": " << cases[i].name;
    engine.close();
    EXPECT_EQ(readFile(dest / "ok" / "inner.txt"), (std::vector<std::uint8_t>{'d', 'a', 't', 'a'}));
    EXPECT_EQ(filesBelow(outside), 0u) << "nothing written outside the destination";
    EXPECT_FALSE(fs::exists(env.root() / "x"));
}

TEST(SafeExtract, AKeyedMemberReadsBackAfterTheEngineCipheredSomethingElse)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path archive = env.root() / "keyed.zpk", dest = env.root() / "dest";
    fs::create_directories(dest);
    CountingCipher cipher;
    ArchiveEngine engine(cipher);
    engine.create(archive);
    const ZpkKeyContext key = testKey();
    const auto first = pattern(1000, 1), second = pattern(200000, 2);
    addMember(engine, "first.bin", first, 0, &key);
    addMember(engine, "second.bin", second, 0, &key);
    // Reading the second member leaves the cipher's buffer count past zero for whatever comes next.
    ASSERT_EQ(readMember(engine, 1, &key), second);
    for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
        engine.setKeyContext(key); // closing a member wipes its key
        EXPECT_EQ(extractMemberToFolder(engine, i, dest), ExtractResult::Done) << i;
    }
    engine.close();
    EXPECT_EQ(readFile(dest / "first.bin"), first);
    EXPECT_EQ(readFile(dest / "second.bin"), second);
}

TEST(SafeExtract, BelowAFolderItsPartsAreLeftOutAndOthersRefused)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path archive = env.root() / "below.zpk", dest = env.root() / "dest";
    fs::create_directories(dest);
    CountingCipher cipher;
    ArchiveEngine engine(cipher);
    engine.create(archive);
    const struct
    {
        std::string name;
        ExtractResult expected;
        const char* written; // below dest, or nullptr
    } cases[] = {
        {"Top/Sub/file.txt", ExtractResult::Done, "Sub/file.txt"},
        {"TOP/sub2/", ExtractResult::Done, "sub2"},
        {"top/", ExtractResult::Done, nullptr}, // the folder itself
        {"top", ExtractResult::RefusedName, nullptr},
        {"other/file.txt", ExtractResult::RefusedName, nullptr},
        {"topper/file.txt", ExtractResult::RefusedName, nullptr},
    };
    for (const auto& c : cases)
        addMember(engine, c.name, {'d'}, 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(extractMemberToFolder(engine, i, dest, "top"), cases[i].expected) << cases[i].name;
        if (cases[i].written != nullptr) {
            EXPECT_TRUE(fs::exists(dest / cases[i].written)) << cases[i].name;
        }
    }
    engine.close();
    std::size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest))
        entries += e.path().empty() ? 0 : 1;
    EXPECT_EQ(entries, 3u) << "Sub, Sub/file.txt and sub2 only";
}

TEST(SafeExtract, ANameAlreadyTakenIsReplacedKeptOrNumberedAsChosen)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path archive = env.root() / "same.zpk";
    CountingCipher cipher;
    ArchiveEngine engine(cipher);
    engine.create(archive);
    const auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Three members of one name, two of a name without an extension, and one keyed member that
    // cannot be read back without its key.
    for (const char* text : {"one", "two", "three"})
        addMember(engine, "same.txt", bytes(text), 0);
    addMember(engine, "notes", bytes("n1"), 0);
    addMember(engine, "notes", bytes("n2"), 0);
    const ZpkKeyContext key = testKey();
    addMember(engine, "same.txt", pattern(5000), 0, &key);
    const auto entries = [](const fs::path& root) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root))
            names.push_back(e.path().filename().string() + "=" + [&] {
                const auto b = readFile(e.path());
                return std::string(b.begin(), b.end());
            }());
        std::sort(names.begin(), names.end());
        return names;
    };
    const struct
    {
        const char* name;
        ExistingFile choice;
        std::vector<ExtractResult> results; // the five readable members, then the unreadable one
        std::vector<std::string> after;
    } cases[] = {
        {"numbered",
         ExistingFile::Number,
         {ExtractResult::Done, ExtractResult::Done, ExtractResult::Done, ExtractResult::Done, ExtractResult::Done,
          ExtractResult::Failed},
         {"notes (2)=n1", "notes (3)=n2", "notes=mine", "same (2).txt=two", "same (3).txt=three", "same (4).txt=one",
          "same.txt=mine"}},
        {"kept",
         ExistingFile::Keep,
         {ExtractResult::Kept, ExtractResult::Kept, ExtractResult::Kept, ExtractResult::Kept, ExtractResult::Kept,
          ExtractResult::Kept},
         {"notes=mine", "same.txt=mine"}},
        // The last readable member wins; the unreadable one leaves what was there and no trace.
        {"replaced",
         ExistingFile::Replace,
         {ExtractResult::Done, ExtractResult::Done, ExtractResult::Done, ExtractResult::Done, ExtractResult::Done,
          ExtractResult::Failed},
         {"notes=n2", "same.txt=one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = env.root() / c.name;
        fs::create_directories(dest);
        writeFile(dest / "same.txt", bytes("mine"));
        writeFile(dest / "notes", bytes("mine"));
        std::vector<fs::path> asked;
        const ExistingChoice choose = [&](const fs::path& target) {
            asked.push_back(target);
            return c.choice;
        };
        // "notes" before "same.txt": the numbers follow the order of extraction.
        const std::size_t order[] = {3, 4, 1, 2, 0, 5};
        std::vector<ExtractResult> results;
        fs::path written;
        for (const std::size_t i : order) {
            results.push_back(extractMemberToFolder(engine, i, dest, {}, choose, &written));
            if (results.back() == ExtractResult::Done) {
                EXPECT_TRUE(fs::exists(written)) << written;
            }
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(entries(dest), c.after);
        EXPECT_EQ(asked.size(), 6u);
        EXPECT_EQ(asked.front(), dest / "notes");
    }
    // Without a choice a name taken is replaced, as before.
    const fs::path plain = env.root() / "plain";
    fs::create_directories(plain);
    writeFile(plain / "notes", bytes("mine"));
    EXPECT_EQ(extractMemberToFolder(engine, 3, plain), ExtractResult::Done);
    EXPECT_EQ(readFile(plain / "notes"), bytes("n1"));
    // Without randomness there is no name for the file written beside it: what is there stays.
    {
        const zxp::platform::FailRandomForTesting failing;
        EXPECT_EQ(extractMemberToFolder(engine, 4, plain), ExtractResult::Failed);
    }
    EXPECT_EQ(readFile(plain / "notes"), bytes("n1"));
    EXPECT_EQ(filesBelow(plain), 1u);
    engine.close();
}
