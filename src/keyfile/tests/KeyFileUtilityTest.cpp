// The key-file utility's restore and backup-and-reset against key-files the token library made.
#include "clients/zxpapi/tests/TestAgent.h"

#include "keyfile/KeyFileInstall.h"
#include "keyfile/KeyFileUtility.h"
#include "keyfile/UtilityDialog.h"

#include "clients/keyfile-backup/KeyFileBackup.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zxp::keyfile::utility {
namespace {

using zxpapi::testing::TestAgent;

// Runs the key-file utility's restore and its backup-and-reset on real key-files, first as plain
// functions and then through the dialog with scripted answers. The fixture makes a backup and a
// current key-file with different passwords, so a byte comparison or a login shows which one is in
// place. Clock and folder medium come from seams, which makes backup names repeatable and lets a
// test pretend the target is on another kind of drive. Dialog tests queue the answers first, act,
// and then inspect the boxes shown, the files and the registry.
std::vector<std::uint8_t> readBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

// Keeps a file from being removed, by anyone, while it lives: the file is made immutable where this
// process may do that (root), else its folder is made read-only (which holds for others).
class Unremovable
{
public:
    explicit Unremovable(const fs::path& file) : m_file(file)
    {
        // Reading rights are enough to ask for and set the flags; setting the immutable one is
        // what takes the privilege.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        // The present flags are read first and the new one added to them, because the set call
        // replaces the whole set.
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            // Stays false when the call is refused, or when the file system knows no such flags,
            // and the fallback below is then used.
            m_immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            ::close(fd);
        // Removing a file takes write permission on its folder, not on the file, so the folder is
        // what has to be closed. This holds until the destructor, and new files cannot be made
        // there meanwhile either.
        if (!m_immutable)
            fs::permissions(file.parent_path(),
                            fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
    }
    ~Unremovable()
    {
        // Undoes the same measure the constructor took. An immutable file was held without
        // touching the folder, so its permissions are left alone in that case.
        if (!m_immutable) {
            fs::permissions(m_file.parent_path(), fs::perms::owner_write, fs::perm_options::add);
            return;
        }
        const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // Clears just the immutable flag and writes the others back as read.
            flags &= ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would lift the protection when it is destroyed, while the first object still relied
    // on it.
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;

private:
    fs::path m_file;
    // Which of the two measures is in force: true for the flag on the file, false for the folder's
    // permissions.
    bool m_immutable = false;
};

// Starts each test with an enabled current key-file in the user's place and another key-file, a
// usable backup, in a folder of its own.
class KeyFileUtility : public ::testing::Test
{
protected:
    void SetUp() override
    {
        agent.start({});
        ASSERT_EQ(Zxp_Initialise(), 0);
        agent.installKeyFile(u"backup password");
        backupFile = agent.env().userDir() / "saved" / "old key.dat";
        fs::create_directories(backupFile.parent_path());
        // The library makes key-files in the user's place, so the first is moved out to serve as
        // the backup before the second is made as the current one.
        fs::rename(agent.keyFilePath(), backupFile);
        agent.installKeyFile(u"current password");
        ASSERT_EQ(Zxp_EnableKeyFileTokenW(nullptr), 0u);
        currentBytes = readBytes(agent.keyFilePath());
        seams.pause = [](std::chrono::milliseconds) {};
        // A clock that stands still: two backups in one test fall in the same second and so get
        // the same name, which the tests for an existing backup depend on.
        seams.now = [] { return std::chrono::system_clock::from_time_t(1488722829); };
        // Reads the member when called, through `this`. Dialogs take their own copy of the seams,
        // yet a test can still change `medium` and have the copies follow.
        seams.medium = [this](const fs::path&) { return medium; };
    }
    void TearDown() override { Zxp_Uninitialise(); }

    bool logsInWith(std::u16string_view password)
    {
        std::uint32_t serial = 0;
        // No token at all counts as a failed login, so false does not tell a missing key-file from
        // a wrong password.
        if (Zxp_FindFirstToken(&serial) != 0)
            return false;
        return Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())) == 0;
    }

    TestAgent agent;
    fs::path backupFile;
    std::vector<std::uint8_t> currentBytes;
    Seams seams;
    // Local by default, since a restore through the dialog is refused for the other kinds; just
    // the medium test changes it.
    platform::FolderMedium medium = platform::FolderMedium::LocalDisk;
};

TEST_F(KeyFileUtility, ARestoreRefusesTheCurrentKeyFileAndWhatIsNoKeyFile)
{
    EXPECT_EQ(restoreFile(agent.keyFilePath(), agent.keyFilePath(), seams), RestoreResult::SameFile);
    const fs::path otherName = agent.env().userDir() / "link.dat";
    // A hard link has a different path but is the same file, so comparing paths would let it
    // through. Copying a file over itself could destroy it, which is why this has to be caught.
    fs::create_hard_link(agent.keyFilePath(), otherName);
    EXPECT_EQ(restoreFile(otherName, agent.keyFilePath(), seams), RestoreResult::SameFile)
        << "the same file under another name";

    auto notSetUp = readBytes(backupFile);
    // Clears the set-up bits in byte 38 but keeps length and magic, so the file is refused for not
    // being set up and not for being damaged.
    notSetUp[38] = 0;
    const fs::path blank = agent.env().userDir() / "blank.dat";
    std::ofstream(blank, std::ios::binary)
        .write(reinterpret_cast<const char*>(notSetUp.data()), static_cast<std::streamsize>(notSetUp.size()));
    EXPECT_EQ(restoreFile(blank, agent.keyFilePath(), seams), RestoreResult::NotAKeyFile);
    EXPECT_EQ(readBytes(agent.keyFilePath()), currentBytes) << "nothing copied";
}

TEST_F(KeyFileUtility, ARestoreKeepsTheCurrentKeyFileFirstAndLogsInWithTheBackupsPassword)
{
    // Filled in by the restore with the place of the copy it made of the overwritten key-file.
    std::optional<fs::path> kept;
    ASSERT_EQ(restoreFile(backupFile, agent.keyFilePath(), seams, &kept), RestoreResult::Restored);
    EXPECT_EQ(readBytes(agent.keyFilePath()), readBytes(backupFile));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->parent_path(), keyfilebackup::defaultBackupFolder());
    EXPECT_EQ(readBytes(*kept), currentBytes) << "the overwritten key-file is not lost";
    // A login stored for the old key-file would not fit the restored one, so automatic login has
    // to be off afterwards.
    EXPECT_FALSE(ZxpFEApi_AutoLogin_IsEnabled(nullptr, nullptr));
    EXPECT_TRUE(logsInWith(u"backup password"));
}

TEST_F(KeyFileUtility, BackupAndResetLeavesNoKeyFileAndACopyTheLibraryReads)
{
    const fs::path folder = agent.env().userDir() / "chosen";
    fs::create_directories(folder);
    const ResetOutcome done = backupAndReset(agent.keyFilePath(), folder, seams);
    ASSERT_EQ(done.result, ResetResult::Done);
    EXPECT_FALSE(fs::exists(agent.keyFilePath()));
    // The key-file is gone by now, so the copy can be compared only with the bytes saved in the
    // set-up.
    EXPECT_EQ(readBytes(done.backup), currentBytes);
    EXPECT_TRUE(isKeyFileHead(readBytes(done.backup)));
    EXPECT_FALSE(ZxpFEApi_AutoLogin_IsEnabled(nullptr, nullptr));
    std::uint32_t serial = 0;
    EXPECT_NE(Zxp_FindFirstToken(&serial), 0u) << "no key-file token is left";

    // The same second again: the backup there is never replaced, the key-file stays.
    agent.installKeyFile(u"current password");
    // The reset removed the key-file, so another was installed above. With the clock standing
    // still, the name is the one already used, and the result is Exists rather than a second name
    // or an overwrite.
    const ResetOutcome again = backupAndReset(agent.keyFilePath(), folder, seams);
    EXPECT_EQ(again.result, ResetResult::Exists);
    EXPECT_TRUE(fs::exists(agent.keyFilePath()));
    EXPECT_EQ(readBytes(done.backup), currentBytes);

    // A folder so deep that the dated name would pass the system's limit: refused, never cut.
    EXPECT_EQ(backupAndReset(agent.keyFilePath(), folder / std::string(PATH_MAX, 'd'), seams).result,
              ResetResult::PathTooLong);
    // The suffix goes onto a temporary copy of the path, which names a file that is not there; the
    // agent's own path is unchanged.
    EXPECT_EQ(backupAndReset(fs::path(agent.keyFilePath()).concat(".gone"), folder, seams).result,
              ResetResult::NoKeyFile);
}

TEST_F(KeyFileUtility, TheDialogRestoresAFolderWithOnlyTokenstoreAndRecordsThePlace)
{
    const fs::path folder = agent.env().userDir() / "only";
    fs::create_directories(folder);
    fs::copy_file(backupFile, folder / "tokenstore.dat");
    ui::ScriptedPrompts prompts;
    // Answers are used in the order the utility asks: first the folder, then the two boxes. They
    // are queued before the dialog runs, as nobody is there to reply.
    prompts.answerPath(QString::fromStdString(folder.string()));
    prompts.answer(ui::IDYES); // the key-file there is overwritten: asked first
    prompts.answer(ui::IDOK);  // restored from ... to ...
    UtilityDialog dialog(seams);
    ASSERT_TRUE(dialog.Create());
    EXPECT_TRUE(dialog.restoreFromFolder());
    EXPECT_TRUE(prompts.shown(ui::PromptKind::OpenFile).empty()) << "no file dialog for a lone tokenstore.dat";
    EXPECT_EQ(readBytes(agent.keyFilePath()), readBytes(backupFile));
    platform::RegistryKey k;
    ASSERT_EQ(k.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software"), win::ERROR_SUCCESS);
    // The full path of the key-file is recorded, not its folder. The set-up wrote no such value
    // itself, so it comes from the restore.
    EXPECT_EQ(k.readString(u"PathToTokenStore"), agent.keyFilePath().u16string());
    EXPECT_TRUE(logsInWith(u"backup password"));
}

TEST_F(KeyFileUtility, TheDialogShowsItsIconAndTipsAndReportsAKeyFilePlaceItCannotRead)
{
    {
        // The block ends the first dialog and its report recorder before the second pair is made
        // for the unreadable place.
        feapi::dialogs::ScriptedReports reports;
        UtilityDialog dialog(seams);
        ASSERT_TRUE(dialog.Create());
        EXPECT_TRUE(reports.shown().empty());
        EXPECT_FALSE(dialog.windowIcon().isNull());
        const auto* picture = dialog.control<QLabel>(UtilityDialog::Picture);
        ASSERT_NE(picture, nullptr);
        EXPECT_FALSE(picture->pixmap().isNull());
        // Pairs of control and tip text; IDOK is the close button, separate from "Do It".
        const std::pair<int, const char*> tips[] = {
            {UtilityDialog::DoIt, "Perform the selected operation"},
            {ui::IDOK, "Close this utility"},
            {UtilityDialog::Restore,
             "Restore a previously created Key-File backup, replacing an existing Key-File if necessary"},
            {UtilityDialog::Reset, "Backup the current Key-File and Reset to a default blank state"},
            {UtilityDialog::Location, "The current location of the Key-File"},
        };
        for (const auto& [id, tip] : tips)
            EXPECT_EQ(dialog.item(id)->toolTip().toStdString(), tip) << id;
        // The dialog shows the folder of the key-file, without the file name.
        EXPECT_EQ(dialog.itemText(UtilityDialog::Location),
                  QString::fromStdString(agent.keyFilePath().parent_path().string()));
    }

    // A recorded key-file place longer than the token library hands out: its folder cannot be read.
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software", win::KEY_ALL_ACCESS),
              win::ERROR_SUCCESS);
    // The folder name alone has 5000 characters. The registry takes it, while the token library
    // fails to hand it out, which gives a failure without touching file permissions.
    const std::string tooLong = "/" + std::string(5000, 'k') + "/tokenstore.dat";
    // Widens the string character by character, which is correct here because it holds nothing but
    // ASCII.
    ASSERT_EQ(k.writeString(u"PathToTokenStore", std::u16string(tooLong.begin(), tooLong.end())), win::ERROR_SUCCESS);
    // Has to exist before the dialog is created, because the first report already comes while the
    // dialog starts.
    feapi::dialogs::ScriptedReports reports;
    ui::ScriptedPrompts prompts;
    UtilityDialog dialog(seams);
    ASSERT_TRUE(dialog.Create());
    ASSERT_EQ(reports.shown().size(), 1u) << "said at the start";
    EXPECT_TRUE(
        reports.shown()[0].message.startsWith(QStringLiteral("An error occurred getting Tokenstore.dat location.")))
        << reports.shown()[0].message.toStdString();
    EXPECT_TRUE(dialog.itemText(UtilityDialog::Location).isEmpty());
    EXPECT_TRUE(prompts.shown().empty()) << "nothing else";

    // Backup and reset reads it again: the same report, then why nothing can be done.
    prompts.answer(ui::IDOK);
    // Choosing Reset just selects the operation; the click on DoIt runs it.
    ASSERT_TRUE(ui::testing::clickControl(&dialog, UtilityDialog::Reset));
    ASSERT_TRUE(ui::testing::clickControl(&dialog, UtilityDialog::DoIt));
    // One report from the start and one from the reset. A third would mean that refreshing the
    // location reported the same failure again.
    EXPECT_EQ(reports.shown().size(), 2u) << "the reset's own report; the refreshed location is silent";
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.startsWith(
        QStringLiteral("The Key-File cannot be copied if its current location cannot be established.")));
    EXPECT_EQ(dialog.endCode(), -1) << "the utility stays open";
}

TEST_F(KeyFileUtility, RestoringTheKeyFileFromItsOwnFolderAsksOnlyToRecordIt)
{
    const fs::path folder = agent.keyFilePath().parent_path();
    // A folder holding nothing but tokenstore.dat is restored from without a file dialog. Any
    // other file here would bring up one more prompt than the script answers.
    ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "the key-file alone in its folder";
    const QString question =
        QStringLiteral("You have specified the same source and destination. Are you sure you wish to update the "
                       "settings to use this Key-File?\n\nNo file system changes will be made.\n\nSpecified "
                       "Location:\n") +
        QString::fromStdString(folder.string());
    // No comes before Yes because both turns share one registry: Yes records the place, and that
    // value would still be there when No is checked for not having recorded it.
    for (const bool yes : {false, true}) {
        ui::ScriptedPrompts prompts;
        prompts.answerPath(QString::fromStdString(folder.string()));
        prompts.answer(yes ? ui::IDYES : ui::IDNO);
        // The closing message comes only after Yes, so an answer for it is queued just then.
        if (yes)
            prompts.answer(ui::IDOK); // restored from ... to ...
        UtilityDialog dialog(seams);
        ASSERT_TRUE(dialog.Create());
        EXPECT_EQ(dialog.restoreFromFolder(), yes);
        const auto boxes = prompts.shown(ui::PromptKind::MessageBox);
        ASSERT_EQ(boxes.size(), yes ? 2u : 1u);
        EXPECT_EQ(boxes[0].text, question);
        EXPECT_EQ(boxes[0].icon(), ui::MB_ICONQUESTION);
        platform::RegistryKey k;
        // A key that cannot be opened counts as not recorded, which is an expected state in the No
        // turn.
        const bool recorded =
            k.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software") == win::ERROR_SUCCESS &&
            k.readString(u"PathToTokenStore") == agent.keyFilePath().u16string();
        EXPECT_EQ(recorded, yes);
        EXPECT_EQ(readBytes(agent.keyFilePath()), currentBytes) << "the file is left as it was";
        // The backup folder may be missing or empty. Either shows that no safety copy was made,
        // unlike in a restore that overwrites the key-file.
        EXPECT_TRUE(!fs::exists(keyfilebackup::defaultBackupFolder()) ||
                    fs::is_empty(keyfilebackup::defaultBackupFolder()))
            << "and no copy of it was made";
    }
}

TEST_F(KeyFileUtility, TheDialogAsksAgainAfterAnInvalidChoiceAmongSeveralFiles)
{
    const fs::path folder = agent.env().userDir() / "several";
    fs::create_directories(folder);
    // Two files, neither named tokenstore.dat, so the utility cannot pick one by itself and has to
    // open the file dialog.
    fs::copy_file(backupFile, folder / "good.dat");
    std::ofstream(folder / "bad.dat") << "not a key-file";
    ui::ScriptedPrompts prompts;
    prompts.answerPath(QString::fromStdString(folder.string()));
    // The first path answers the folder prompt and this one the file dialog, following the order
    // in which they appear.
    prompts.answerPath(QString::fromStdString((folder / "bad.dat").string()));
    prompts.answer(ui::IDOK); // invalid
    prompts.answerCancel();   // the file dialog again: given up
    UtilityDialog dialog(seams);
    ASSERT_TRUE(dialog.Create());
    EXPECT_FALSE(dialog.restoreFromFolder());
    // The invalid choice leads back to the file dialog instead of ending the restore; cancelling
    // the second one gives up and makes restoreFromFolder return false.
    EXPECT_EQ(prompts.shown(ui::PromptKind::OpenFile).size(), 2u);
    EXPECT_EQ(prompts.shown(ui::PromptKind::MessageBox).at(0).text,
              QStringLiteral("The Key-File is either invalid or not configured."));
    EXPECT_EQ(readBytes(agent.keyFilePath()), currentBytes);
}

TEST_F(KeyFileUtility, TheDialogRestoresOnlyToALocalDisk)
{
    const fs::path folder = agent.env().userDir() / "only";
    fs::create_directories(folder);
    fs::copy_file(backupFile, folder / "tokenstore.dat");
    // Each case names the kind of drive the target is said to be on and the start of the refusal
    // that should follow.
    struct Case
    {
        platform::FolderMedium medium;
        QString says;
    } cases[] = {
        {platform::FolderMedium::Removable,
         QStringLiteral("The Key-File cannot be stored on a removable drive. You must select a local drive.")},
        {platform::FolderMedium::Network,
         QStringLiteral("The Key-File cannot be stored on a network path. You must select a local drive.")},
        {platform::FolderMedium::Other, QStringLiteral("Error, the folder type for the specified destination")},
    };
    for (const Case& c : cases) {
        // Changes what the medium seam answers, including for the copy inside the dialog made
        // below.
        medium = c.medium;
        ui::ScriptedPrompts prompts;
        prompts.answerPath(QString::fromStdString(folder.string()));
        prompts.answer(ui::IDOK);
        UtilityDialog dialog(seams);
        ASSERT_TRUE(dialog.Create());
        EXPECT_FALSE(dialog.restoreFromFolder());
        // A single box means the refusal came without the question about overwriting the existing
        // key-file.
        ASSERT_EQ(prompts.shown(ui::PromptKind::MessageBox).size(), 1u);
        EXPECT_TRUE(prompts.shown(ui::PromptKind::MessageBox)[0].text.startsWith(c.says));
        EXPECT_EQ(readBytes(agent.keyFilePath()), currentBytes) << "refused, nothing restored";
    }
}

TEST_F(KeyFileUtility, TheDialogsBackupAndResetSaysWhatStopsItBeforeItAsksAndEndsOnlyWhenDone)
{
    const fs::path folder = agent.env().userDir() / "chosen";
    fs::create_directories(folder);
    // The name the utility will choose for its backup, worked out from the same time the fixture's
    // clock gives. It uses local time, so it depends on the zone of the machine just as the
    // utility's own name does.
    const fs::path sameSecond = folder / keyfilebackup::backupFileName([] {
                                    const std::time_t t = 1488722829;
                                    std::tm local{};
                                    ::localtime_r(&t, &local);
                                    return local;
                                }());
    // The last part alone is PATH_MAX characters long, so the path is over the limit wherever the
    // test folder lies.
    const QString deep = QString::fromStdString((folder / std::string(PATH_MAX, 'd')).string());
    const QString stopFirst = QStringLiteral("The Key-File must be stopped in order to backup and delete it.");
    struct Case
    {
        const char* what;
        // Queues the answers and prepares the files of its case. It runs just before the dialog is
        // made, so a file it creates does not disturb the cases before it.
        std::function<void(ui::ScriptedPrompts&)> script;
        // Only the start is compared, since the rest of a box may hold details the case does not
        // fix.
        std::vector<QString> boxes; // the start of each message box, in order
        bool done;                  // the key-file is gone and the dialog ended
    } cases[] = {
        {"the user keeps the key-file",
         [&](ui::ScriptedPrompts& p) {
             p.answerPath(QString::fromStdString(folder.string()));
             p.answer(ui::IDNO);
         },
         {stopFirst},
         false},
        {"a backup of the same second is there",
         [&](ui::ScriptedPrompts& p) {
             // Puts a file under the very name the backup would get. The only box is then the
             // message about it; the question about stopping the key-file is not reached.
             std::ofstream(sameSecond) << "earlier";
             p.answerPath(QString::fromStdString(folder.string()));
             p.answer(ui::IDOK);
         },
         {QStringLiteral("A Key-File already exists in the destination folder.")},
         false},
        {"a folder too deep, then none",
         [&](ui::ScriptedPrompts& p) {
             // Frees the name taken by the case before. Without this the last case would be
             // stopped by the existing file and could not finish.
             fs::remove(sameSecond);
             p.answerPath(deep);
             p.answer(ui::IDOK);
             // After the message about the length the folder is asked for again; cancelling there
             // ends the attempt with nothing changed.
             p.answerCancel();
         },
         {QStringLiteral("Path too long.  Please specify a new folder to save your backup")},
         false},
        {"done",
         [&](ui::ScriptedPrompts& p) {
             p.answerPath(QString::fromStdString(folder.string()));
             p.answer(ui::IDYES);
             p.answer(ui::IDOK);
         },
         {stopFirst, QStringLiteral("Key-File was successfully backed up to:\n\n") +
                         QString::fromStdString(folder.string()) +
                         QStringLiteral("/\n\nand Zentrox+ has been reset to a blank state.")},
         true},
    };
    // The order of the cases matters: the first three leave the key-file in place, and the last
    // one removes it.
    for (const Case& c : cases) {
        ui::ScriptedPrompts prompts;
        c.script(prompts);
        UtilityDialog dialog(seams);
        ASSERT_TRUE(dialog.Create());
        ASSERT_TRUE(ui::testing::clickControl(&dialog, UtilityDialog::Reset));
        // The button takes the name of the chosen operation, which shows that the click on Reset
        // took effect before the button is used.
        EXPECT_EQ(dialog.itemText(UtilityDialog::DoIt), QStringLiteral("Reset")) << c.what;
        ASSERT_TRUE(ui::testing::clickControl(&dialog, UtilityDialog::DoIt));
        const auto boxes = prompts.shown(ui::PromptKind::MessageBox);
        // The counts must agree before the loop goes through both lists with one index.
        ASSERT_EQ(boxes.size(), c.boxes.size()) << c.what;
        for (std::size_t i = 0; i < boxes.size(); ++i)
            EXPECT_TRUE(boxes[i].text.startsWith(c.boxes[i])) << c.what << ": " << boxes[i].text.toStdString();
        EXPECT_EQ(dialog.endCode() == ui::IDOK, c.done) << c.what;
        EXPECT_EQ(fs::exists(agent.keyFilePath()), !c.done) << c.what;
        if (!c.done) {
            EXPECT_EQ(readBytes(agent.keyFilePath()), currentBytes) << c.what << ": nothing changed";
        }
    }
    // Checked after the loop because only the last case writes the backup; it has to be the real
    // key-file and not the "earlier" text.
    EXPECT_EQ(readBytes(sameSecond), currentBytes) << "the backup holds the key-file";
    EXPECT_FALSE(ZxpFEApi_AutoLogin_IsEnabled(nullptr, nullptr));
}

// A backup that cannot be written, and a key-file that cannot be removed once it is backed up, are
// both reported; the key-file stays where it was, automatic login stays on, and the dialog stays.
TEST_F(KeyFileUtility, ABackupThatFailsOrAKeyFileThatCannotGoLeavesTheKeyFileAndItsLogin)
{
    ASSERT_TRUE(ZxpFEApi_AutoLogin_Enable(TRUE));
    // Makes sure automatic login really is on beforehand; otherwise finding it on at the end would
    // prove nothing.
    ASSERT_TRUE(ZxpFEApi_AutoLogin_IsEnabled(nullptr, nullptr));
    const fs::path folder = agent.env().userDir() / "kept";
    fs::create_directories(folder);
    const QString stopFirst = QStringLiteral("The Key-File must be stopped in order to backup and delete it.");
    // The failing copy comes first on purpose: `folder` is still empty then, while the second case
    // leaves a backup in it.
    struct Case
    {
        const char* what;
        fs::path folder;
        bool unremovable;
        QString says;
        bool backedUp;
    } cases[] = {
        // A folder in which not even root can make a file.
        {"the copy fails", "/proc", false,
         QStringLiteral("The Key-File could not be copied to the specified destination folder. Error 0x"), false},
        {"the key-file cannot be removed", folder, true,
         QStringLiteral("Key-File was successfully backed up to:\n\n") + QString::fromStdString(folder.string()) +
             QStringLiteral("/\n\nbut the existing Key-File could not be removed (Reason : "),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui::ScriptedPrompts prompts;
        prompts.answerPath(QString::fromStdString(c.folder.string()));
        // Yes to stopping the key-file, so the failure happens after the user has agreed and the
        // work has begun.
        prompts.answer(ui::IDYES);
        prompts.answer(ui::IDOK);
        // Optional so that just the second case holds the file. If an ASSERT leaves the test
        // early, its destructor still lifts the protection.
        std::optional<Unremovable> held;
        if (c.unremovable)
            held.emplace(agent.keyFilePath());
        UtilityDialog dialog(seams);
        ASSERT_TRUE(dialog.Create());
        ASSERT_TRUE(ui::testing::clickControl(&dialog, UtilityDialog::Reset));
        ASSERT_TRUE(ui::testing::clickControl(&dialog, UtilityDialog::DoIt));
        const auto boxes = prompts.shown(ui::PromptKind::MessageBox);
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_TRUE(boxes[0].text.startsWith(stopFirst)) << boxes[0].text.toStdString();
        EXPECT_TRUE(boxes[1].text.startsWith(c.says)) << boxes[1].text.toStdString();
        EXPECT_LT(dialog.endCode(), 0) << "the dialog stays";
        // Lifted before the checks, so that the file and its folder are back to normal before the
        // fixture cleans up.
        held.reset();
        EXPECT_EQ(readBytes(agent.keyFilePath()), currentBytes) << "the key-file stays";
        EXPECT_TRUE(ZxpFEApi_AutoLogin_IsEnabled(nullptr, nullptr)) << "automatic login stays on";
        std::vector<fs::path> backups;
        // Looks in the test's own folder in both cases, not in the one the case chose. In the
        // first it shows that no copy landed there instead of the unwritable place.
        for (const auto& e : fs::directory_iterator(folder))
            backups.push_back(e.path());
        if (c.backedUp) {
            ASSERT_EQ(backups.size(), 1u);
            // The copy was finished before the removal was tried, so a failed removal leaves two
            // complete key-files and no loss.
            EXPECT_EQ(readBytes(backups[0]), currentBytes) << "and its backup is whole";
        } else {
            EXPECT_TRUE(backups.empty());
        }
    }
}

} // namespace
} // namespace zxp::keyfile::utility
