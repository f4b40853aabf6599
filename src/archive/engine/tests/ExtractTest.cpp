// Extraction of members that other people named: nothing lands outside the destination.
#include "EngineSupport.h"

#include "archive/engine/SafeExtract.h"
#include "platform/sys/Random.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"
#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zxp::archive;
using namespace zxp::archive::testing;
namespace fs = std::filesystem;

namespace {

// Makes an archive of `members` (below `src`) with zip, `zipOptions` added, in the archive
// program's signatures; empty when zip failed.
fs::path zipped(const fs::path& src, const std::vector<std::string>& members, const fs::path& zip,
                const std::string& zipOptions = {})
{
    std::string command = "cd '" + src.string() + "' && zip -X -q -r " + zipOptions + " '" + zip.string() + "'";
    for (const std::string& m : members)
        command += " '" + m + "'";
    std::string out;
    if (run({"sh", "-c", command}, &out) != 0) {
        ADD_FAILURE() << out;
        return {};
    }
    auto bytes = readFile(zip);
    if (!patchSignatures(bytes, false))
        return {};
    writeFile(zip, bytes);
    return zip;
}

// Extracts every member of each archive into `dest` in a child process that runs `as` (with the
// given umask): the number of members that were not Done, or the child's failure.
int extractAllIn(const std::vector<fs::path>& archives, const fs::path& dest, mode_t umask,
                 const std::function<int(const std::function<int()>&)>& as)
{
    return as([&] {
        ::umask(umask);
        int notDone = 0;
        for (const fs::path& zip : archives) {
            CountingCipher cipher;
            ArchiveEngine engine(cipher);
            engine.open(zip, true);
            for (std::size_t i = 0; i < engine.memberCount(); ++i)
                notDone += extractMemberToFolder(engine, i, dest) == ExtractResult::Done ? 0 : 1;
            engine.close();
        }
        return notDone;
    });
}

mode_t modeOf(const fs::path& p)
{
    struct stat st
    {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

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

// An archive made by zip from files of known times (even seconds, as its DOS times hold them): the
// files and folders extracted here carry those times, as zipinfo reads them from the archive, and
// a file stored read-only is extracted without write bits.
TEST(SafeExtract, FilesAndFoldersKeepTheTimesAndMarksTheArchiveHolds)
{
    zxp::testing::ScopedTestEnvironment env;
    // zip and unzip come with the project's own packages: a machine without them failed its set-up.
    ASSERT_TRUE(haveProgram("zip") && haveProgram("zipinfo")) << "zip and zipinfo are not installed";
    const fs::path src = env.root() / "src", dest = env.root() / "dest";
    fs::create_directories(src / "sub" / "deeper");
    fs::create_directories(dest);
    writeFile(src / "a.txt", {'a'});
    writeFile(src / "ro.txt", {'r'});
    writeFile(src / "sub" / "deeper" / "d.txt", {'d'});
    fs::permissions(src / "ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const struct
    {
        const char* name;
        const char* touched;
    } times[] = {
        {"a.txt", "2021-03-04 05:06:08"},
        {"ro.txt", "2019-11-12 13:14:16"},
        {"sub/deeper/d.txt", "2020-07-08 09:10:12"},
        {"sub/deeper", "2018-01-02 03:04:06"},
        {"sub", "2017-05-06 07:08:10"},
    };
    std::string out;
    for (const auto& t : times)
        ASSERT_EQ(run({"touch", "-d", t.touched, (src / t.name).string()}, &out), 0) << out;
    const fs::path zip = env.root() / "made.zip";
    ASSERT_EQ(run({"sh", "-c", "cd '" + src.string() + "' && zip -X -q -r '" + zip.string() + "' ."}, &out), 0) << out;
    // zipinfo's own reading of the times: "yyyymmdd.hhmmss name" per member.
    ASSERT_EQ(run({"zipinfo", "-T", "-s", zip.string()}, &out), 0) << out;
    std::map<std::string, std::string> listed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string perms, version, system, size, kind, method, when, name;
        if (fields >> perms >> version >> system >> size >> kind >> method >> when >> name && when.size() == 15) {
            if (name.ends_with('/'))
                name.pop_back();
            listed[name] = when;
        }
    }
    auto bytes = readFile(zip);
    ASSERT_TRUE(patchSignatures(bytes, false));
    writeFile(zip, bytes);

    CountingCipher cipher;
    ArchiveEngine engine(cipher);
    engine.open(zip, true);
    MadeFolders made;
    for (std::size_t i = 0; i < engine.memberCount(); ++i)
        EXPECT_EQ(extractMemberToFolder(engine, i, dest, {}, {}, nullptr, &made), ExtractResult::Done)
            << engine.member(i).name;
    // The files written into a folder dated it anew: a whole extraction dates its folders last.
    for (std::size_t i = 0; i < engine.memberCount(); ++i) {
        if (engine.member(i).isFolder()) {
            EXPECT_EQ(extractMemberToFolder(engine, i, dest, {}, {}, nullptr, &made), ExtractResult::Done)
                << engine.member(i).name;
        }
    }
    engine.close();

    for (const auto& t : times) {
        SCOPED_TRACE(t.name);
        struct stat st
        {};
        ASSERT_EQ(::lstat((dest / t.name).c_str(), &st), 0);
        char when[32];
        std::tm tm{};
        ASSERT_NE(::localtime_r(&st.st_mtime, &tm), nullptr);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        EXPECT_EQ(std::string(when), t.touched);
        std::strftime(when, sizeof when, "%Y%m%d.%H%M%S", &tm);
        EXPECT_EQ(listed[t.name], std::string(when)) << out;
    }
    struct stat st
    {};
    ASSERT_EQ(::stat((dest / "ro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(::stat((dest / "a.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

// What zip stored, and an archive of DOS attributes only (as every archive a Windows-side peer
// makes): folders and files made here get the stored bits under the umask, a folder keeping its
// owner's right to write into it; without Unix bits, what the umask leaves of everyone's read and
// write (and search). Nobody else may write what the umask keeps them from.
TEST(SafeExtract, ModesAreTheStoredBitsUnderTheUmask)
{
    zxp::testing::ScopedTestEnvironment env;
    ASSERT_TRUE(haveProgram("zip")) << "zip is not installed";
    const fs::path src = env.root() / "src", dest = env.root() / "dest";
    fs::create_directories(src / "open");
    fs::create_directories(src / "tight");
    fs::create_directories(src / "group");
    fs::create_directories(src / "plain");
    fs::create_directories(dest);
    writeFile(src / "open" / "run", {'r'});
    writeFile(src / "plain" / "f.txt", {'f'});
    const struct
    {
        const char* name;
        mode_t stored;
        mode_t expected; // under umask 027
    } rows[] = {
        {"open", 0777, 0750}, {"open/run", 0777, 0750}, {"tight", 0700, 0700}, {"group", 0575, 0750},
        {"PLAIN", 0, 0750},   {"PLAIN/F.TXT", 0, 0640}, // zip -k: DOS names and attributes only
    };
    for (const auto& r : rows)
        if (r.stored != 0)
            fs::permissions(src / r.name, static_cast<fs::perms>(r.stored));
    const fs::path unixZip = zipped(src, {"open", "tight", "group"}, env.root() / "unix.zip");
    const fs::path dos = zipped(src, {"plain"}, env.root() / "dos.zip", "-k");
    ASSERT_FALSE(unixZip.empty() || dos.empty());
    EXPECT_EQ(extractAllIn({unixZip, dos}, dest, 027, zxp::testing::runInChild), 0);
    for (const auto& r : rows)
        EXPECT_EQ(modeOf(dest / r.name), r.expected) << r.name;
}

// Folders that stood in the destination before keep their mode, owner and time when the archive
// names them, the user's own (Documents, 0700) as much as another account's: and another account's
// folder that may not be re-moded or re-dated stops nothing; the files go into it where its mode
// lets them.
TEST(SafeExtract, FoldersThatWereThereAreLeftAsTheyWere)
{
    ZXP_REQUIRE(zxp::testing::Capability::Root);
    zxp::testing::ScopedTestEnvironment env;
    ASSERT_TRUE(haveProgram("zip")) << "zip is not installed";
    const fs::path src = env.root() / "src", dest = env.root() / "dest";
    for (const char* folder : {"Documents", "Shared", "Locked"})
        fs::create_directories(src / folder);
    writeFile(src / "Documents" / "new.txt", {'n'});
    writeFile(src / "Shared" / "f.txt", {'f'});
    fs::permissions(src / "Documents", fs::perms::all);
    const fs::path zip = zipped(src, {"Documents", "Shared", "Locked"}, env.root() / "a.zip");
    ASSERT_FALSE(zip.empty());
    fs::create_directories(dest);
    zxp::testing::grantUnprivilegedAccess(env.root());
    const auto user = zxp::testing::unprivilegedIdentity();
    const struct
    {
        const char* name;
        uid_t owner;
        mode_t mode;
    } rows[] = {
        {"Documents", user.uid, 0700}, // the user's own
        {"Shared", 0, 0777},           // another account's, open to all
        {"Locked", 0, 0755},           // another account's, closed
    };
    const timespec old[2] = {{978307200, 0}, {978307200, 0}}; // 2001-01-01
    for (const auto& r : rows) {
        const fs::path p = dest / r.name;
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        ASSERT_EQ(::chown(p.c_str(), r.owner, r.owner == 0 ? 0 : user.gid), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), r.mode), 0) << p;
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0) << p;
    }
    EXPECT_EQ(extractAllIn({zip}, dest, 022, zxp::testing::runUnprivileged), 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        struct stat st
        {};
        ASSERT_EQ(::stat((dest / r.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.mode);
        EXPECT_EQ(st.st_uid, r.owner);
    }
    EXPECT_EQ(readFile(dest / "Documents" / "new.txt"), (std::vector<std::uint8_t>{'n'}));
    EXPECT_EQ(readFile(dest / "Shared" / "f.txt"), (std::vector<std::uint8_t>{'f'}));
    struct stat locked
    {};
    ASSERT_EQ(::stat((dest / "Locked").c_str(), &locked), 0);
    EXPECT_EQ(locked.st_mtime, old[1].tv_sec) << "a folder that received nothing keeps its time";
}
