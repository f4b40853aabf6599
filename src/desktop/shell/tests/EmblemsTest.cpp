// The emblem decision as a table of items and facts, and the ".zxkdisk" marker's attributes on an
// ordinary file system.
#include "desktop/shell/Emblems.h"
#include "desktop/shell/EmblemServer.h"
#include "platform/Environment.h"
#include "platform/volume/VolumeMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zxp::shell {
namespace {

namespace fs = std::filesystem;

// Flags added to a drive state for a path inside the encrypted area and for one denied to the
// user. The low part holds the state itself: in the rows 3 goes with access, 0 with none, and 5
// gives no emblem.
constexpr std::uint32_t kInside = 0x100, kDenied = 0x200;
const DriveOfPath kDriveC{'C', "/media/kim/DATA"};
// All three attributes set; the rows show that a marker lacking the system one does not count.
const MarkerAttributes kMarked{true, true, true};

// Builds the facts for an item on drive C and leaves the folder filter's facts and the marker at
// their defaults. Without a state the drive counts as unreadable.
EmblemFacts item(const char* path, bool directory, std::optional<std::uint32_t> state = std::nullopt)
{
    EmblemFacts f;
    f.path = path;
    f.isDirectory = directory;
    f.drive = kDriveC;
    f.driveState = state;
    return f;
}

TEST(Emblems, DecidesForDrivesAndFolders)
{
    // Works on a copy, so a row can change single facts without touching another row.
    const auto with = [](EmblemFacts f, auto change) {
        change(f);
        return f;
    };
    const struct
    {
        const char* name;
        EmblemFacts facts;
        // The first flag is the encrypted emblem, the second the denied one. Denial normally
        // replaces the first, as for a folder with both kInside and kDenied; a marked root with
        // state 0 shows both.
        Emblems emblems;
    } rows[] = {
        {"encrypted drive root", item("/media/kim/DATA", true, 3), {true, false}},
        {"drive root with a trailing separator", item("/media/kim/DATA/", true, 3), {true, false}},
        {"drive root without access", item("/media/kim/DATA", true, 0), {false, true}},
        {"drive root of another state", item("/media/kim/DATA", true, 5), {false, false}},
        {"folder under Encrypted, inside", item("/media/kim/DATA/Encrypted/Data", true, 3 | kInside), {true, false}},
        {"folder under Encrypted, denied",
         item("/media/kim/DATA/Encrypted/Data", true, 3 | kInside | kDenied),
         {false, true}},
        {"the Encrypted folder itself", item("/media/kim/DATA/Encrypted", true, 3 | kInside), {true, false}},
        {"a look-alike name", item("/media/kim/DATA/Encrypted2/Data", true, 3 | kInside), {false, false}},
        {"a file under Encrypted", item("/media/kim/DATA/Encrypted/a.txt", false, 3 | kInside), {false, false}},
        {"a folder elsewhere on the drive", item("/media/kim/DATA/Photos", true, 3), {false, false}},
        {"drive A",
         with(item("/media/a", true, 3),
              [](EmblemFacts& f) {
                  // State 3 on the root of drive C gives the encrypted emblem; on A it gives
                  // nothing.
                  f.drive = DriveOfPath{'A', "/media/a"};
              }),
         {false, false}},
        {"drive b, no access",
         with(item("/media/b", true, 0),
              [](EmblemFacts& f) {
                  // The same holds for B, also when the letter is lower case, and for the denied
                  // emblem too.
                  f.drive = DriveOfPath{'b', "/media/b"};
              }),
         {false, false}},
        {"unreadable state, marked root",
         with(item("/media/kim/DATA", true), [](EmblemFacts& f) { f.zxkdisk = kMarked; }),
         {true, false}},
        {"unreadable state, root marked without system",
         with(item("/media/kim/DATA", true),
              [](EmblemFacts& f) {
                  // The state is unreadable, so the marker is the only hint left, and without the
                  // system attribute it is not enough.
                  f.zxkdisk = MarkerAttributes{true, true, false};
              }),
         {false, false}},
        {"marked root whatever its state",
         with(item("/media/kim/DATA", true, 0), [](EmblemFacts& f) { f.zxkdisk = kMarked; }),
         {true, true}},
        {"a marked folder that is no root and not under Encrypted",
         with(item("/media/kim/DATA/Photos", true, 3), [](EmblemFacts& f) { f.zxkdisk = kMarked; }),
         {false, false}},
        {"an encrypted folder",
         with(item("/home/kim/Secret", true),
              [](EmblemFacts& f) {
                  // Without a drive only the folder filter's facts can decide.
                  f.drive.reset();
                  f.pathIsFolder = f.isProtected = true;
              }),
         {true, false}},
        {"a folder inside one",
         with(item("/home/kim/Secret/in", true),
              [](EmblemFacts& f) {
                  f.drive.reset();
                  // The folder is not protected itself; a protected parent is enough.
                  f.pathIsFolder = f.hasProtectedParent = true;
              }),
         {true, false}},
        {"a file inside one",
         with(item("/home/kim/Secret/a.txt", false),
              [](EmblemFacts& f) {
                  // The same facts as in the row before, but for an item that is no directory:
                  // files get no emblem.
                  f.drive.reset();
                  f.pathIsFolder = f.hasProtectedParent = true;
              }),
         {false, false}},
        {"while the filter is passive",
         with(item("/home/kim/Secret", true),
              [](EmblemFacts& f) {
                  f.drive.reset();
                  // The folder is still reported as protected, so it is the passive filter that
                  // takes the emblem away.
                  f.pathIsFolder = f.isProtected = f.passive = true;
              }),
         {false, false}},
        {"an encrypted folder on drive A",
         with(item("/media/a/Secret", true),
              [](EmblemFacts& f) {
                  f.drive = DriveOfPath{'A', "/media/a"};
                  // Letter A shuts out only the emblems that come from the drive; a folder
                  // encrypted by itself keeps its own.
                  f.pathIsFolder = f.isProtected = true;
              }),
         {true, false}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(decideEmblems(r.facts), r.emblems) << r.name;
}

TEST(Emblems, TheMarkersAttributesOffVfat)
{
    const fs::path dir = fs::path(std::getenv("ZENTROX_USER_DIR")) / "emblems";
    fs::create_directories(dir);
    EXPECT_FALSE(zxkdiskAttributes(dir)) << "no marker";
    std::ofstream(dir / ".zxkdisk") << "x";
    // Nobody has write permission, which is what read-only is taken from here.
    fs::permissions(dir / ".zxkdisk", fs::perms::owner_read | fs::perms::group_read);
    auto a = zxkdiskAttributes(dir);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->readOnly && a->hidden && a->system);
    // One write bit for the owner is enough to clear read-only.
    fs::permissions(dir / ".zxkdisk", fs::perms::owner_write, fs::perm_options::add);
    a = zxkdiskAttributes(dir);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->readOnly);
    // The name must be free before the link can be created.
    fs::remove(dir / ".zxkdisk");
    fs::create_symlink("/etc/hostname", dir / ".zxkdisk");
    EXPECT_FALSE(zxkdiskAttributes(dir)) << "a link is no marker";
    fs::remove_all(dir);
}

// The server behind the Nautilus extension: a line per path, facts from the folder filter and the
// drive, files never asked about.
TEST(EmblemServer, AnswersALinePerPath)
{
    const fs::path root = platform::placePath(platform::Place::UserState) / "emblem-server";
    const fs::path enc = root / "Accounts";
    fs::create_directories(enc / "2026");
    fs::create_directories(root / "plain");
    std::ofstream(enc / "note.txt") << "n";
    // Counts the questions put to the folder filter, to show which lines reach it.
    int folderQueries = 0;
    // Empty means that the filter cannot say whether it is passive.
    std::optional<bool> passive = false;
    std::optional<DriveOfPath> drive;
    EmblemCalls c;
    // Says yes to any path, so it is the server that has to keep files away from the filter.
    c.folder.pathIsFolder = [&](const fs::path&) {
        ++folderQueries;
        return true;
    };
    // 0 means yes and any other value no. Only enc itself is protected, and only its direct
    // children have a protected parent.
    c.folder.isFolderProtected = [&](const fs::path& p) { return p == enc ? 0u : 0xC0230001u; };
    c.folder.hasProtectedParent = [&](const fs::path& p) { return p.parent_path() == enc ? 0u : 0xC0230001u; };
    c.filterPassive = [&] { return passive; };
    c.driveOf = [&](const fs::path&) { return drive; };
    c.driveState = [](const DriveOfPath&) { return std::optional<std::uint32_t>(0); };
    // Six lines: the protected folder, a folder in it, a plain folder, a file, a relative path and
    // an empty line.
    const std::string asked = enc.string() + "\n" + (enc / "2026").string() + "\n" + (root / "plain").string() + "\n" +
                              (enc / "note.txt").string() + "\nrelative/path\n\n";
    // Sends the same six lines through fresh streams each time, so the answers differ only by the
    // facts changed in between.
    const auto serve = [&] {
        std::istringstream in(asked);
        std::ostringstream out;
        EXPECT_EQ(serveEmblems(in, out, c), 0);
        return out.str();
    };
    // One answer line per question, empty when there is no emblem. A reader matches answers to
    // paths by position, so even the relative path and the empty line must be answered.
    EXPECT_EQ(serve(), "encrypted\nencrypted\n\n\n\n\n");
    // The three folders were asked about; the file, the relative path and the empty line were not.
    EXPECT_EQ(folderQueries, 3) << "a file is never asked about";
    passive.reset();
    EXPECT_EQ(serve(), "encrypted\nencrypted\n\n\n\n\n") << "a filter that cannot tell is asked all the same";
    passive = true;
    EXPECT_EQ(serve(), "\n\n\n\n\n\n");
    // A drive mounted on the folder's parent, with access state 0: its root is denied.
    passive = false;
    // The mount point is enc itself, so the path asked about is the drive's root. State 0 adds
    // "denied", while "encrypted" still comes from the folder filter.
    drive = DriveOfPath{'D', enc};
    std::istringstream in(enc.string() + "\n");
    std::ostringstream out;
    serveEmblems(in, out, c);
    EXPECT_EQ(out.str(), "encrypted denied\n");
    // The extension asks once which file the suite rewrites when every answer may be stale.
    std::istringstream refresh("refresh-file\n");
    // The word is taken as a request and not as a path, and the answer is a single line with the
    // file's path.
    std::ostringstream named;
    serveEmblems(refresh, named, c);
    EXPECT_EQ(named.str(), platform::fileManagerRefreshFile().string() + "\n");
    fs::remove_all(root);
}

// The server's drives are the letters the service mounted: a path below a mounted folder lies on
// that letter's drive (the deepest folder when they nest), any other path on none.
TEST(EmblemServer, DrivesAreTheLettersTheServiceMounted)
{
    const EmblemCalls calls = linkedEmblemCalls();
    // No volume map has been written yet, so there is no drive to find.
    EXPECT_FALSE(calls.driveOf("/media/kim/STICK/Encrypted"));
    fs::create_directories(platform::volumeMapPath().parent_path());
    // The calls were made before this file existed, so the map has to be read at the time of the
    // question. The temporary stream closes with the statement, which completes the file before
    // the next line asks.
    std::ofstream(platform::volumeMapPath())
        << platform::formatVolumeMap({{'E', 1, true, "/media/kim/STICK"}, {'F', 2, true, "/media/kim/STICK/inner"}});
    const auto drive = calls.driveOf("/media/kim/STICK/Encrypted/Data");
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->letter, 'E');
    EXPECT_EQ(drive->mountPoint, fs::path("/media/kim/STICK"));
    // Both mount points contain this path; the deeper one wins, so the answer is F and not E.
    EXPECT_EQ(calls.driveOf("/media/kim/STICK/inner/x")->letter, 'F');
    // The mount point is a prefix of this path as text, but not as a whole folder name, so it must
    // not match.
    EXPECT_FALSE(calls.driveOf("/media/kim/STICKER"));
    // The map lies at a fixed place, and one left behind would give drives to later tests.
    fs::remove(platform::volumeMapPath());
}

} // namespace
} // namespace zxp::shell
