// The layout against real ZIP tools: a signature-patched copy of our archive passes their checks,
// and their archives, patched the other way, read here with matching CRCs.
#include "EngineSupport.h"

#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace zxp::archive;
using namespace zxp::archive::testing;
namespace fs = std::filesystem;

namespace {

// The list mixes compressible text, noise, a folder, a name outside ASCII and an empty file. Its
// order matters too, because writePatchedCopy picks the compression level by position.
const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& members()
{
    static const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> m = {
        {"readme.txt", std::vector<std::uint8_t>(20000, 'a')},
        {"data/", {}},
        {"data/random.bin", pattern(150000, 7)},
        {"Ünïcode/ü.txt", {'x', 'y'}},
        {"empty.txt", {}},
    };
    return m;
}

// Ours, without a key (as folders and transfers are written), patched to "PK".
fs::path writePatchedCopy(const fs::path& root)
{
    CountingCipher cipher;
    ArchiveEngine engine(cipher);
    const fs::path ours = root / "ours.zpk";
    engine.create(ours);
    int level = 6;
    // Levels alternate 6, 0, 6, 0, 6, so readme.txt, data/random.bin and empty.txt are added at
    // level 6, while the folder and the non-ASCII name get level 0. One archive thus holds both
    // kinds of member.
    for (const auto& [name, data] : members()) {
        addMember(engine, name, data, level);
        level = level == 6 ? 0 : 6;
    }
    engine.setComment("KEYREF");
    engine.close();
    EXPECT_TRUE(cipher.calls.empty()) << "no key, no cipher";
    auto bytes = readFile(ours);
    EXPECT_TRUE(patchSignatures(bytes, true));
    const fs::path copy = root / "copy.zip";
    writeFile(copy, bytes);
    return copy;
}

} // namespace

TEST(ArchiveInterop, APatchedCopyPassesTheZipTools)
{
    zxp::testing::ScopedTestEnvironment env;
    if (!haveProgram("unzip") || !haveProgram("zipinfo"))
        GTEST_SKIP() << "unzip and zipinfo are not installed";
    const fs::path copy = writePatchedCopy(env.root());
    std::string out;
    EXPECT_EQ(run({"unzip", "-t", copy.string()}, &out), 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

    ASSERT_EQ(run({"zipinfo", "-v", copy.string()}, &out), 0) << out;
    EXPECT_NE(out.find("data/random.bin"), std::string::npos) << out;
    // Deflated members need version 2.0 and the stored folder 1.0, so finding both texts shows
    // that the version is set for each member and not once for the archive.
    EXPECT_NE(out.find("minimum software version required to extract:   2.0"), std::string::npos);
    EXPECT_NE(out.find("minimum software version required to extract:   1.0"), std::string::npos) << "the folder";
    EXPECT_NE(out.find("file system or operating system of origin:      MS-DOS"), std::string::npos);
    EXPECT_EQ(out.find("file security status:                          encrypted"), std::string::npos);
    EXPECT_EQ(out.find("UTF-8"), std::string::npos) << "bit 11 stays clear";

    if (haveProgram("python3")) {
        // testzip() reads each member and returns None when no CRC fails. The script also compares
        // the archive comment, which shows that the end record was written with the right comment
        // length.
        EXPECT_EQ(run({"python3", "-c",
                       "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                       "sys.exit(0 if z.testzip() is None and z.comment == b'KEYREF' else 1)",
                       copy.string()},
                      &out),
                  0)
            << out;
    }
    // These tools are optional: one that is not installed is passed over without skipping the
    // test, since unzip and zipinfo have already given their verdict.
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"7z", {"7z", "t", copy.string()}}, {"bsdtar", {"bsdtar", "-tvf", copy.string()}}}) {
        if (haveProgram(tool)) {
            EXPECT_EQ(run(args, &out), 0) << tool << ": " << out;
        }
    }
}

// Goes the other way: zip writes the archive, once deflated with -6 and once stored with -0, the
// signatures are patched to ours in place, and the engine reads the result without a key.
TEST(ArchiveInterop, ZipToolArchivesPatchedToZxReadHere)
{
    zxp::testing::ScopedTestEnvironment env;
    if (!haveProgram("zip"))
        GTEST_SKIP() << "zip is not installed";
    const fs::path src = env.root() / "src";
    fs::create_directories(src / "sub");
    const auto big = pattern(300000, 11);
    writeFile(src / "big.bin", big);
    writeFile(src / "sub" / "text.txt", std::vector<std::uint8_t>(70000, 't'));
    for (const char* level : {"-6", "-0"}) {
        const fs::path zip = env.root() / (std::string("tool") + level + ".zip");
        std::string out;
        // Changing into the source folder first keeps the stored names relative, such as
        // sub/text.txt. -X leaves out extra file attributes and -r walks into sub.
        ASSERT_EQ(
            run({"sh", "-c", "cd '" + src.string() + "' && zip -X -q -r " + level + " '" + zip.string() + "' ."}, &out),
            0)
            << out;
        auto bytes = readFile(zip);
        ASSERT_TRUE(patchSignatures(bytes, false)) << level;
        writeFile(zip, bytes);
        CountingCipher cipher;
        ArchiveEngine engine(cipher);
        engine.open(zip, true);
        bool sawBig = false, sawText = false;
        for (std::size_t i = 0; i < engine.memberCount(); ++i) {
            const std::string name = engine.member(i).name;
            // zip -r also writes an entry for the folder sub/, which has no data to compare.
            if (engine.member(i).isFolder())
                continue;
            const auto data = readMember(engine, i); // the CRC is checked at its end
            if (name == "big.bin")
                sawBig = data == big;
            if (name == "sub/text.txt")
                sawText = data == std::vector<std::uint8_t>(70000, 't');
        }
        engine.close();
        // Each flag stays false when its file is missing as well as when its bytes differ, so this
        // one check covers both.
        EXPECT_TRUE(sawBig && sawText) << level;
    }
}
