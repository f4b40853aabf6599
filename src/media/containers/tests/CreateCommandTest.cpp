// `ZxpVDMan /create` run as a person runs it from a shell: the container it makes opens with its
// password through the library's own reader, holds a sound FAT volume, and keeps a file.
#include <gtest/gtest.h>

#include <fstream>

#include "formats/media/fat/Fat.h"
#include "media/vdisk/tests/VdTestSupport.h"
#include "testing/programs/RunProgram.h"

namespace zxp::vdisk {
namespace {

using namespace zxp::vdisk::testing;
using zxp::testing::ProgramOptions;
using zxp::testing::runProgram;

// Feeds text to the program as its standard input. The input file lies in the scratch folder, so
// that folder must outlive the run.
ProgramOptions withInput(const ScratchFolder& scratch, const std::string& text)
{
    ProgramOptions options;
    options.input = scratch.root() / "stdin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(options.input) << text;
    options.limit = std::chrono::minutes(2);
    return options;
}

TEST(CreateCommand, MakesAPasswordContainerThatOpensAndKeepsAFile)
{
    ScratchFolder scratch;
    const std::string container = scratch / "Travel disk.zxpvdisk";
    const std::string password = "Pässword for the road 7";
    const auto run = runProgram("ZxpVDMan", {"/create", container, "24"}, withInput(scratch, password + "\n"));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("24 MiB"), std::string::npos) << run.out;

    ContainerDisk disk;
    // A prefix of the password must fail, which shows that the whole line was used. The refused
    // open must also leave the object ready for the right password on the next line.
    EXPECT_EQ(disk.open(container, false, digestOf("Pässword for the road").data(), {}), codes::WrongPassword);
    ASSERT_EQ(disk.open(container, true, digestOf(password).data(), {}), codes::Ok);
    // 24 MiB is 25,165,824 bytes, or 49,152 sectors of 512 bytes: the size asked for is that of
    // the volume inside.
    EXPECT_EQ(disk.volumeSectors(), (24u << 20) / 512);
    {
        fat::FatVolume volume(disk);
        ASSERT_EQ(fat::fat_mount(0, &volume), fat::FR_OK);
        fat::FatFile file;
        ASSERT_EQ(fat::fat_open(&file, u"/note.txt", fat::FA_WRITE | fat::FA_CREATE_ALWAYS), fat::FR_OK);
        std::uint32_t written = 0;
        EXPECT_EQ(fat::fat_write(&file, "kept", 4, &written), fat::FR_OK);
        EXPECT_EQ(fat::fat_close(&file), fat::FR_OK);
        // Detaches the volume while it still exists; it's a local of this block and is gone before
        // the disk closes.
        fat::fat_mount(0, nullptr);
    }
    disk.close();

    // The volume as fsck.fat and mtools, real peers, read it.
    const std::string image = scratch / "plain.img";
    ASSERT_TRUE(extractVolume(container, digestOf(password), image));
    // The tools are optional: without both of them the test rests on the checks above.
    if (sh("command -v fsck.fat && command -v mtype") == 0) {
        EXPECT_NE(shOutput("fsck.fat -n '" + image + "'").find("rc=0"), std::string::npos);
        // The note has no newline, so the return code that shOutput appends follows its four bytes
        // directly.
        EXPECT_EQ(shOutput("mtype -i '" + image + "' ::note.txt"), "keptrc=0\n");
    }
}

// Each way the command refuses ends non-zero with a line that says why, and leaves no file behind
// (or the one that was there, untouched).
TEST(CreateCommand, RefusalsSayWhyAndLeaveNoContainer)
{
    ScratchFolder scratch;
    const std::string existing = scratch / "kept.zxpvdisk";
    // Content that is no container, compared at the end to show that the refused creation didn't
    // write to it.
    std::ofstream(existing) << "not ours";
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string says;
    } cases[] = {
        {"no password", {"/create", scratch / "a.zxpvdisk", "8"}, "", 2, "no password"},
        {"an empty password", {"/create", scratch / "b.zxpvdisk", "8"}, "\n", 2, "empty"},
        {"no size", {"/create", scratch / "c.zxpvdisk"}, "pw\n", 2, "/create takes the container file and its size"},
        {"a size that is no number",
         {"/create", scratch / "d.zxpvdisk", "8G"},
         "pw\n",
         2,
         "/create takes the container file and its size"},
        {"a file already there", {"/create", existing, "8"}, "pw\n", 1, "was not created"},
        {"a folder that is not there", {"/create", scratch / "none/e.zxpvdisk", "8"}, "pw\n", 1, "was not created"},
    };
    for (const auto& c : cases) {
        const auto run = runProgram("ZxpVDMan", c.args, withInput(scratch, c.input));
        EXPECT_EQ(run.exitCode, c.code) << c.name << ": " << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        // The existing file is left out, since it must still be there; the other rows name a
        // container that must not appear.
        if (c.args.size() > 1 && c.args[1] != existing) {
            EXPECT_FALSE(fs::exists(c.args[1])) << c.name;
        }
    }
    EXPECT_EQ(slurp(existing), "not ours");
}

} // namespace
} // namespace zxp::vdisk
