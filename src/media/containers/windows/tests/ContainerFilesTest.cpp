/*
 * Tests renaming and deleting a listed container, first against in-memory fakes and then the
 * machine's own file calls on a temporary folder. FakeFiles supplies the callbacks, keeps the
 * files and the library's list as plain sets and maps, and logs each box, question and error as
 * text. The table tests build a fresh fake for every case and compare the result, the log, the
 * files and the list together, so a half-finished operation shows up. The last test needs a
 * writable temporary folder with support for symbolic links and flock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clients/errortext/ResultText.h"
#include "media/containers/windows/ContainerFiles.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zxp::vdman {
namespace {

namespace fs = std::filesystem;

// The path goes into both records because a rename has to keep them equal. Automount is set to 1
// as a marker: finding it later in the list proves that the settings moved along with the path.
ListEntry listed(std::u16string_view path)
{
    ListEntry e;
    setField(e.info.path, path);
    setField(e.settings.path, path);
    e.settings.automount = 1;
    return e;
}

// Files and the library's list in memory; what was shown is logged.
struct FakeFiles
{
    std::set<std::string> files;
    std::set<std::string> locked;
    std::map<std::string, VirtualDiskMountSettings> database;
    bool addFails = false;
    // An errno value for removeFile to answer; 0 lets the removal go ahead.
    int removeError = 0;
    // What askDelete answers, for either form of the question.
    int answer = ui::IDCANCEL;
    std::vector<std::string> shown;

    // The lambdas capture this, so the fake has to stay alive and in place for as long as the
    // returned calls are used.
    ContainerFileCalls calls()
    {
        ContainerFileCalls c;
        c.exists = [this](const std::string& p) { return files.count(p) != 0; };
        // The target is checked before the source, so a taken name answers EEXIST and leaves both
        // files untouched. A successful rename keeps the number of files the same.
        c.renameNoReplace = [this](const std::string& from, const std::string& to) {
            if (files.count(to) != 0)
                return EEXIST;
            if (files.erase(from) == 0)
                return ENOENT;
            files.insert(to);
            return 0;
        };
        c.removeFile = [this](const std::string& p) {
            if (removeError != 0)
                return removeError;
            return files.erase(p) != 0 ? 0 : ENOENT;
        };
        c.inUse = [this](const std::string& p) { return locked.count(p) != 0; };
        // Removing a path that is not listed answers a failure, so a caller that passes the wrong
        // path cannot pass for a success.
        c.removeFromDatabase = [this](const VirtualDiskInfo& info) {
            return database.erase(platform::toUtf8Lossy(info.path)) != 0 ? 0u : 0xC0240004u;
        };
        c.addToDatabase = [this](const VirtualDiskMountSettings& s) {
            if (addFails) {
                addFails = false; // only the first add fails: putting the old entry back works
                return 0xC0240001u;
            }
            database[platform::toUtf8Lossy(s.path)] = s;
            return 0u;
        };
        // Logs the text id and ignores the style; the answer is OK for every box.
        c.message = [this](std::uint32_t id, std::uint32_t) {
            shown.push_back("box " + std::to_string(id));
            return ui::IDOK;
        };
        c.askDelete = [this](bool exists) {
            shown.push_back(exists ? "ask delete" : "ask remove");
            return answer;
        };
        c.errorReport = [this](std::uint32_t status, std::uint32_t id) {
            char text[40];
            // Status 0x20000005 with text id 166 gives "error 20000005 166 ", and the readable
            // text for the status follows.
            std::snprintf(text, sizeof text, "error %08X %u ", status, id);
            // What the error box reads for the status.
            shown.push_back(text + errortext::describeResult(status));
        };
        return c;
    }
};

// Puts "; " after every item, the last one too, so the expected strings end with it and an empty
// log gives an empty string.
std::string join(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v)
        out += s + "; ";
    return out;
}

// Each case starts with Work and Taken on disk and Work in the list. Names that are ignored show
// no box, refused ones show exactly one, and in both cases the file, the list and the entry must
// still say Work.
TEST(RenameContainer, RefusalsAndTheListFollowingTheFile)
{
    struct Case
    {
        const char* name;
        std::u16string newName;
        bool addFails;
        RenameResult result;
        std::string shown;
        std::string fileAfter; // where the container file is afterwards
    };
    // The long name has 250 characters and the extension adds 9, which makes 259, above the 255
    // bytes that Linux file systems usually allow. "Taken" differs from the ignored names in being
    // well formed, so it gets as far as a box.
    const Case cases[] = {
        {"plain", u"Travel", false, RenameResult::Renamed, "", "/d/Travel.zxpvdisk"},
        {"empty", u"", false, RenameResult::Ignored, "", "/d/Work.zxpvdisk"},
        {"a dot", u"Work.old", false, RenameResult::Ignored, "", "/d/Work.zxpvdisk"},
        {"a colon", u"C:x", false, RenameResult::Ignored, "", "/d/Work.zxpvdisk"},
        {"a slash", u"../up", false, RenameResult::Ignored, "", "/d/Work.zxpvdisk"},
        {"the same name in other case", u"WORK", false, RenameResult::Ignored, "", "/d/Work.zxpvdisk"},
        {"an existing file", u"Taken", false, RenameResult::Refused, "box 162; ", "/d/Work.zxpvdisk"},
        {"a name too long", std::u16string(250, u'n'), false, RenameResult::Refused, "box 161; ", "/d/Work.zxpvdisk"},
        {"the list refuses", u"Travel", true, RenameResult::Refused, "box 142; ", "/d/Work.zxpvdisk"},
    };
    for (const Case& c : cases) {
        FakeFiles fake;
        fake.files = {"/d/Work.zxpvdisk", "/d/Taken.zxpvdisk"};
        ListEntry entry = listed(u"/d/Work.zxpvdisk");
        fake.database["/d/Work.zxpvdisk"] = entry.settings;
        // With addFails set, the list turns down the new path once. The expectations below then
        // require the file and the list to be back at the old path.
        fake.addFails = c.addFails;
        EXPECT_EQ(renameContainer(entry, c.newName, fake.calls()), c.result) << c.name;
        EXPECT_EQ(join(fake.shown), c.shown) << c.name;
        EXPECT_EQ(fake.files.count(c.fileAfter), 1u) << c.name;
        // Still two files: the rename neither lost one, nor left a copy, nor replaced Taken.
        EXPECT_EQ(fake.files.size(), 2u) << c.name;
        // The list names the file where it is, with its settings kept; the entry agrees.
        ASSERT_EQ(fake.database.size(), 1u) << c.name;
        EXPECT_EQ(fake.database.begin()->first, c.fileAfter) << c.name;
        EXPECT_EQ(fake.database.begin()->second.automount, 1) << c.name;
        EXPECT_EQ(platform::toUtf8Lossy(entry.info.path), c.fileAfter) << c.name;
        EXPECT_EQ(platform::toUtf8Lossy(entry.settings.path), c.fileAfter) << c.name;
    }
}

// Runs one deletion per case and checks the file and the list entry separately, because answering
// No takes the container off the list but leaves its file.
TEST(DeleteContainer, AnswersAndFailures)
{
    struct Case
    {
        const char* name;
        bool fileThere, mounted, locked;
        int removeError;
        int answer;
        DeleteResult result;
        std::string shown;
        bool fileAfter, listedAfter;
    };
    // The mounted case is given Yes but expects an empty log, so the question is not even asked.
    // The in-use case is refused after the question, with box 165. In the refused case EACCES from
    // the removal arrives in the error report as status 20000005, and the container stays listed.
    const Case cases[] = {
        {"delete", true, false, false, 0, ui::IDYES, DeleteResult::Deleted, "ask delete; ", false, false},
        {"remove only", true, false, false, 0, ui::IDNO, DeleteResult::Removed, "ask delete; ", true, false},
        {"cancel", true, false, false, 0, ui::IDCANCEL, DeleteResult::Kept, "ask delete; ", true, true},
        {"missing file", false, false, false, 0, ui::IDOK, DeleteResult::Removed, "ask remove; ", false, false},
        {"mounted", true, true, false, 0, ui::IDYES, DeleteResult::Kept, "", true, true},
        {"in use", true, false, true, 0, ui::IDYES, DeleteResult::Kept, "ask delete; box 165; ", true, true},
        {"refused", true, false, false, EACCES, ui::IDYES, DeleteResult::Kept,
         "ask delete; error 20000005 166 Access is denied. (0x20000005); ", true, true},
    };
    for (const Case& c : cases) {
        FakeFiles fake;
        if (c.fileThere)
            fake.files.insert("/d/c.zxpvdisk");
        if (c.locked)
            fake.locked.insert("/d/c.zxpvdisk");
        fake.removeError = c.removeError;
        fake.answer = c.answer;
        ListEntry entry = listed(u"/d/c.zxpvdisk");
        entry.info.mounted = c.mounted ? 1 : 0;
        fake.database["/d/c.zxpvdisk"] = entry.settings;
        EXPECT_EQ(deleteContainer(entry, fake.calls()), c.result) << c.name;
        EXPECT_EQ(join(fake.shown), c.shown) << c.name;
        EXPECT_EQ(fake.files.count("/d/c.zxpvdisk") != 0, c.fileAfter) << c.name;
        EXPECT_EQ(fake.database.count("/d/c.zxpvdisk") != 0, c.listedAfter) << c.name;
    }
}

// The machine's side of the calls, on real files.
TEST(ContainerFileCalls, NeverReplaceNorFollowAndSeeTheLock)
{
    // The process id keeps parallel runs apart, and the removal that follows clears anything left
    // by an earlier run with the same id.
    const fs::path root = fs::temp_directory_path() / ("zxpvdman-files-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const ContainerFileCalls calls = realContainerFileCalls();
    std::ofstream(root / "a.zxpvdisk") << "a";
    std::ofstream(root / "b.zxpvdisk") << "b";
    // The first rename must fail because b exists. The second succeeds only if that failure left a
    // where it was.
    EXPECT_EQ(calls.renameNoReplace((root / "a.zxpvdisk").string(), (root / "b.zxpvdisk").string()), EEXIST);
    EXPECT_EQ(calls.renameNoReplace((root / "a.zxpvdisk").string(), (root / "c.zxpvdisk").string()), 0);

    // A link is removed itself; what it points to stays.
    fs::create_symlink(root / "b.zxpvdisk", root / "link.zxpvdisk");
    EXPECT_TRUE(calls.exists((root / "link.zxpvdisk").string()));
    EXPECT_EQ(calls.removeFile((root / "link.zxpvdisk").string()), 0);
    EXPECT_TRUE(fs::exists(root / "b.zxpvdisk"));
    fs::create_symlink(root / "nowhere", root / "dangling.zxpvdisk");
    // The link's target does not exist, so this holds only when the link itself is looked at. A
    // check that follows links, such as fs::exists, would answer false.
    EXPECT_TRUE(calls.exists((root / "dangling.zxpvdisk").string()));

    const std::string held = (root / "c.zxpvdisk").string();
    EXPECT_FALSE(calls.inUse(held));
    // A flock lock belongs to the open file description, not to the process. A separate open of
    // the same file conflicts with it, so one process can play both the mount and the checker.
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0); // as a read-only mount holds it
    EXPECT_TRUE(calls.inUse(held));
    ::close(fd);
    // Closing the only descriptor releases the lock, so the file is free again.
    EXPECT_FALSE(calls.inUse(held));
    fs::remove_all(root);
}

} // namespace
} // namespace zxp::vdman
