// The send-to and archiver entries: the menu a selection gets (offsets, greying, send mode from the
// machine and user settings), the archive application's arguments with awkward names, the other
// archives of a folder, and the verbs: the option dialog, mailing one archive or encrypted files.
#include "FakeShellCalls.h"
#include "desktop/shell/ArchiveCommands.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/SendCommands.h"
#include "desktop/shell/ShellDialogs.h"
#include "desktop/shell/ShellTexts.h"
#include "desktop/shell/mailhelper/MailHandover.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "ui/DialogTesting.h"
#include "ui/resources/tests/ScopedInstallDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace zxp::shell {
namespace {

using namespace zxp::shell::testing;
using ui::testing::clickControl;
using ui::testing::whenModal;

SendToItem file(const char* path, bool encrypted = false, bool archive = false)
{
    return {path, false, encrypted, archive};
}

SendToItem folder(const char* path)
{
    return {path, true, false, false};
}

// The plainest case: token answering, logged in, no policy bits, settings left as SendToFacts has
// them. Tests change one or two members from here, so a difference in the menu can be traced to
// that change.
SendToFacts facts(std::vector<SendToItem> items, bool archiver = true, std::uint32_t policy = 0)
{
    SendToFacts f;
    f.tokenAnswered = true;
    f.serial = 7;
    f.loggedIn = true;
    f.policy = policy;
    f.archiverPresent = archiver;
    f.items = std::move(items);
    return f;
}

std::vector<unsigned> offsets(const std::vector<SendToEntry>& entries)
{
    std::vector<unsigned> out;
    for (const SendToEntry& e : entries)
        out.push_back(e.offset);
    return out;
}

TEST(SendToMenu, TheSelectionDecidesTheEntriesAndTheSendMode)
{
    struct Case
    {
        const char* what;
        SendToFacts facts;
        std::vector<std::string> others;
        std::vector<unsigned> entries;
        std::uint32_t mode;
        bool sendEnabled;
    };
    // Entry 0 is in every row. With a usable archiver an ordinary selection gets 1 to 3; without
    // one, or with archives forbidden, only 1 is left. A selection of archives alone gets 4, and 5
    // too if it is a single archive. One ordinary file among archives makes the selection ordinary
    // again, and two other archives then add 6 to 8. A folder cannot go as a single file, so
    // without an archiver its send entry is greyed.
    const Case cases[] = {
        {"one file", facts({file("/d/a.txt")}), {}, {0, 1, 2, 3}, sendmode::Ask, true},
        {"one archive", facts({file("/d/a.zpk", false, true)}), {}, {0, 4, 5}, sendmode::Ask, false},
        {"two archives",
         facts({file("/d/a.zpk", false, true), file("/d/b.zpk", false, true)}),
         {},
         {0, 4},
         sendmode::Ask,
         false},
        {"two archives and a file with others",
         facts({file("/d/a.zpk", false, true), file("/d/b.zpk", false, true), file("/d/c.txt")}),
         {"x.zpk", "y.zpk"},
         {0, 1, 2, 3, 6, 7, 8},
         sendmode::Ask,
         true},
        {"a folder, no archiver", facts({folder("/d/f"), file("/d/a.txt")}, false), {}, {0, 1}, sendmode::Ask, false},
        {"a file, no archiver", facts({file("/d/a.txt")}, false), {}, {0, 1}, sendmode::Files, true},
        {"a folder with the archiver", facts({folder("/d/f")}), {}, {0, 1, 2, 3}, sendmode::Archive, true},
        {"no single files by policy",
         facts({file("/d/a.txt")}, true, 0x1000),
         {},
         {0, 1, 2, 3},
         sendmode::Archive,
         true},
        {"no archives by policy", facts({file("/d/a.txt")}, true, 0x8), {}, {0, 1}, sendmode::Files, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendToState state;
        ASSERT_EQ(decideSendTo(c.facts, state), kS_OK);
        EXPECT_EQ(state.sendMode, c.mode);
        const auto entries = sendToEntries(state, c.others);
        EXPECT_EQ(offsets(entries), c.entries);
        // The send entry has no fixed place: the menu without the archiver ends at 1, the full one
        // goes on to 3. So its offset is asked from the state, and a menu that has none must be a
        // row that expects no sending.
        const auto send = sendOffset(state);
        if (!send) {
            EXPECT_FALSE(c.sendEnabled);
            continue;
        }
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const SendToEntry& e) { return e.offset == *send; });
        ASSERT_NE(it, entries.end());
        EXPECT_EQ(it->text, u"Encrypt and Send");
        EXPECT_EQ(it->enabled, c.sendEnabled);
    }
}

TEST(SendToMenu, TextsOfTheEntriesNameTheirTargets)
{
    SendToState state;
    ASSERT_EQ(
        decideSendTo(facts({file("/home/kim/Projects/Quarterly reports for the board/summary 2026.zpk", false, true)}),
                     state),
        kS_OK);
    const auto entries = sendToEntries(state, {});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].text, u"Extract here...");
    // The target of 63 characters is cut to 50: the last part, "/summary 2026", stays whole with
    // its 13, three go to the dots, and the first 34 of the path fill the rest. The closing slash
    // is added after the cut, hence the + 1 below.
    EXPECT_EQ(entries[2].text, u"Extract to /home/kim/Projects/Quarterly repor.../summary 2026/");
    EXPECT_EQ(entries[2].text.size(), std::u16string(u"Extract to ").size() + 50 + 1);

    ASSERT_EQ(decideSendTo(facts({folder("/d/my.photos"), file("/d/b.txt")}), state), kS_OK);
    // The first item names the archive, and a folder keeps its whole name: my.photos.zpk, not
    // my.zpk.
    EXPECT_EQ(sendToEntries(state, {})[2].text, u"Add to my.photos.zpk");
}

TEST(SendToMenu, SettingsGreyTheEntryAndChooseTheMode)
{
    struct Case
    {
        const char* what;
        std::optional<std::uint32_t> override, setting, off;
        bool settingsOpen;
        std::uint32_t mode;
        bool enabled;
    };
    // The override is looked at first, then the setting, and a value that is 0 or out of range
    // passes the choice on: override 3 with setting 1 ends at Archive, override 0 with setting 2
    // at Files, setting 7 alone at Ask. Turning it off or failing to read the settings leaves the
    // mode at Ask and only greys the entry.
    const Case cases[] = {
        {"override 3 is ignored", 3u, 1u, {}, true, sendmode::Archive, true},
        {"override 2 wins over the setting", 2u, 1u, {}, true, sendmode::Files, true},
        {"override 0 leaves it to the setting", 0u, 2u, {}, true, sendmode::Files, true},
        {"setting 7 is ignored", {}, 7u, {}, true, sendmode::Ask, true},
        {"the user turned it off", {}, {}, 1u, true, sendmode::Ask, false},
        {"the settings cannot be read", {}, {}, {}, false, sendmode::Ask, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendToFacts f = facts({file("/d/a.txt")});
        f.ensOverride = c.override;
        f.ensSetting = c.setting;
        f.sendOff = c.off;
        f.userSettingsOpen = c.settingsOpen;
        f.caption = u"Mail securely";
        SendToState state;
        ASSERT_EQ(decideSendTo(f, state), kS_OK);
        EXPECT_EQ(state.sendMode, c.mode);
        // Copied, not bound to a reference: the vector is a temporary and gone after this line.
        // Index 3 also shows that a greyed entry stays in the menu.
        const SendToEntry send = sendToEntries(state, {})[3];
        EXPECT_EQ(send.text, u"Mail securely");
        EXPECT_EQ(send.enabled, c.enabled);
    }
}

TEST(SendToMenu, RefusalsAndTheLoggedOutMenu)
{
    SendToState state;
    // 0x1008 joins the two policy bits of the first table, 0x1000 against single files and 0x8
    // against archives, so no way to send is left.
    EXPECT_EQ(decideSendTo(facts({file("/d/a.txt")}, true, 0x1008), state), kE_FAIL);
    SendToFacts unread = facts({file("/d/a.txt")});
    // No value is not the same as 0: a policy that could not be read refuses the menu instead of
    // counting as no restriction.
    unread.policy.reset();
    EXPECT_EQ(decideSendTo(unread, state), kE_FAIL);
    EXPECT_EQ(decideSendTo(facts({}), state), kE_FAIL);

    SendToFacts out = facts({file("/d/a.txt")});
    // loggedIn stays true here, so the unanswered token alone greys the menu. It also excuses the
    // missing policy that was refused just above.
    out.tokenAnswered = false;
    out.policy.reset(); // not asked without a token
    ASSERT_EQ(decideSendTo(out, state), kS_OK);
    for (const SendToEntry& e : sendToEntries(state, {"x.zpk"}))
        EXPECT_FALSE(e.enabled) << e.offset;
    EXPECT_EQ(offsets(sendToEntries(state, {"x.zpk"})), (std::vector<unsigned>{0, 1, 2, 3}))
        << "no other archives are listed while logged out";
}

// Each path is one element of the list. Nothing is quoted, escaped or split, since the receiver
// would take added characters as part of the name.
TEST(SendToArguments, EveryPathIsOneArgumentUnchanged)
{
    const std::vector<SendToItem> items = {file("/d/-rf"), file("/d/say \"hi\".txt"), file("/d/two\nlines"),
                                           folder("/d/sub dir")};
    EXPECT_EQ(addArguments(items),
              (std::vector<std::string>{"/add", "/d/-rf", "/d/say \"hi\".txt", "/d/two\nlines", "/d/sub dir"}));
    EXPECT_EQ(multiArguments("/d/x.zpk", {items[0]}), (std::vector<std::string>{"/multi", "/d/x.zpk", "/d/-rf"}));
    EXPECT_EQ(addAndMailArguments("/m/E/x.zpk", {items[2]}),
              (std::vector<std::string>{"/addnmail", "/m/E/x.zpk", "/d/two\nlines"}));
    // Only the last extension of a file is replaced; a folder, marked by true, has none to lose
    // and keeps my.photos whole.
    EXPECT_EQ(archiveNamedAfter("/d/report.final.txt", false), fs::path("/d/report.final.zpk"));
    EXPECT_EQ(archiveNamedAfter("/d/my.photos", true), fs::path("/d/my.photos.zpk"));
}

// Runs the verbs with the members of SendToCalls replaced by lambdas that answer from a member or
// record into one. facts returns m_facts whatever paths it is given, which is why the tests can
// pass an empty list. chosen and answer start empty, which stands for a cancelled dialog.
// Encryption and the key choice go through shell instead; use is built from it and so comes after
// it.
class SendToFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = platform::placePath(platform::Place::UserState) /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_dir / "a");
        fs::create_directories(m_dir / "b");
        calls.facts = [this](const std::vector<fs::path>&) { return m_facts; };
        calls.startArchiver = [this](const std::vector<std::string>& args) {
            started.push_back(args);
            return 0;
        };
        calls.chooseArchive = [this](const fs::path&, const std::vector<std::string>& archives) {
            offered = archives;
            return chosen;
        };
        calls.askSendMode = [this] { return answer; };
        calls.rememberSendMode = [this](std::uint32_t m) { remembered.push_back(m); };
        calls.mailRoot = m_dir / "mail";
        calls.startMailHelper = [this] { ++helperStarts; };
        calls.sendMailList = [this](std::span<const std::uint8_t> record) {
            mailed = mail::decodeMailFileList(record);
            return true;
        };
        calls.showError = [this](const std::u16string& t) { errors.push_back(t); };
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path write(const std::string& name, const std::string& content)
    {
        writeAll(m_dir / name, content);
        return m_dir / name;
    }

    fs::path m_dir;
    SendToFacts m_facts;
    SendToCalls calls;
    FakeShellCalls shell;
    ScopedShellCalls use{shell};
    std::vector<std::vector<std::string>> started;
    std::vector<std::string> offered;
    std::optional<std::string> chosen;
    std::optional<std::pair<std::uint32_t, bool>> answer;
    std::vector<std::uint32_t> remembered;
    int helperStarts = 0;
    std::optional<mail::MailFileList> mailed;
    std::vector<std::u16string> errors;
};

TEST_F(SendToFolderTest, OtherArchivesAreSignedZpkFilesOutsideTheSelection)
{
    const std::string sig("ZX\x03\x04rest", 8);
    write("a/b.zpk", sig);
    write("a/C.ZPK", sig);
    write("a/fake.zpk", "PK\x03\x04");
    const fs::path selected = write("a/selected.zpk", sig);
    write("a/notes.txt", sig);
    fs::create_symlink(m_dir / "a" / "b.zpk", m_dir / "a" / "link.zpk");
    EXPECT_TRUE(isArchiveFile(m_dir / "a" / "C.ZPK"));
    EXPECT_FALSE(isArchiveFile(m_dir / "a" / "fake.zpk"));
    // Left out are fake.zpk for its signature, selected.zpk as part of the selection, notes.txt
    // for its extension and link.zpk as a link. The extension is matched without regard to case,
    // but the order is by byte value, so C (0x43) comes before b (0x62).
    EXPECT_EQ(otherArchives(m_dir / "a", {{selected, false, false, true}}),
              (std::vector<std::string>{"C.ZPK", "b.zpk"}));

    // The plain file is needed: a selection of archives alone would be refused, as the next test
    // shows.
    m_facts = facts({{selected, false, false, true}, {m_dir / "a" / "notes.txt"}});
    chosen = "b.zpk";
    EXPECT_EQ(runArchiveAdd("add-to", {}, calls), kExitOk);
    EXPECT_EQ(offered, (std::vector<std::string>{"C.ZPK", "b.zpk"}));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"/multi", (m_dir / "a" / "b.zpk").string(), selected.string(),
                                                    (m_dir / "a" / "notes.txt").string()}));
    // The answer is a name that gets joined to the folder, so one that was not offered could lead
    // out of it; the verb fails and started stays at 1.
    chosen = "../b/other.zpk";
    EXPECT_EQ(runArchiveAdd("add-to", {}, calls), kExitFailed) << "only a listed archive";
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(SendToFolderTest, AddVerbsRefuseWhatTheMenuWouldNotOffer)
{
    m_facts = facts({file("/d/a.txt")}, false);
    m_facts.archiverFolder = "/opt/zentrox";
    EXPECT_EQ(runArchiveAdd("add", {}, calls), kExitFailed) << "no archiver";
    // From a file manager's menu only a box is seen.
    EXPECT_EQ(errors, std::vector<std::u16string>{archiverUnavailableText("/opt/zentrox")});
    // Emptied here and not again before the check further down, which therefore also proves that
    // the archive-only and logged-out refusals bring up no box; an archiver that is missing or
    // does not start does.
    errors.clear();
    m_facts = facts({file("/d/a.zpk", false, true)});
    EXPECT_EQ(runArchiveAdd("add-named", {}, calls), kExitFailed) << "an archive-only selection";
    m_facts = facts({file("/d/a.txt")});
    m_facts.loggedIn = false;
    EXPECT_EQ(runArchiveAdd("add", {}, calls), kExitFailed) << "greyed while logged out";
    EXPECT_TRUE(started.empty());
    m_facts.loggedIn = true;
    EXPECT_EQ(runArchiveAdd("add-named", {}, calls), kExitOk);
    // The target is built from the first item, /d/a.txt giving /d/a.zpk beside it.
    EXPECT_EQ(started.back(), (std::vector<std::string>{"/multi", "/d/a.zpk", "/d/a.txt"}));
    EXPECT_TRUE(errors.empty());
    // One that is there but will not start is said in a box too.
    calls.startArchiver = [](const std::vector<std::string>&) { return 5; };
    EXPECT_EQ(runArchiveAdd("add", {}, calls), kExitFailed);
    EXPECT_EQ(errors.size(), 1u);
}

// The real facts: the archive application is looked for where the machine's value says, or in the
// install folder while there is no value.
TEST_F(SendToFolderTest, TheArchiverIsLookedForWhereTheMachineSays)
{
    const ui::testing::ScopedInstallDir installed;
    const fs::path named = m_dir / "named", install = installed.path();
    fs::create_directories(named);
    // Written only into the named folder. The install folder has none, so archiverPresent tells
    // which of the two was searched.
    writeAll(named / "zxpack", "#!/bin/sh\n");
    const fs::path item = write("a.txt", "text");
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Client"), 0);
    // The order counts: the second round deletes the value the first one wrote, and leaves the
    // registry without it for later tests.
    for (const bool valueSet : {true, false}) {
        SCOPED_TRACE(valueSet);
        if (valueSet)
            ASSERT_EQ(key.writeString(u"zxpackdir", named.u16string()), 0);
        else
            ASSERT_EQ(key.deleteValue(u"zxpackdir"), 0);
        const SendToFacts f = linkedSendToCalls().facts({item});
        EXPECT_EQ(f.archiverFolder, valueSet ? named : install);
        EXPECT_EQ(f.archiverPresent, valueSet);
    }
}

TEST_F(SendToFolderTest, MailingAnArchiveBuildsItInAPrivateMailFolder)
{
    m_facts = facts({folder("/d/My Photos"), file("/d/b.txt")});
    // No answer is set for the option dialog, so asking would end this as a cancelled send with
    // nothing started.
    EXPECT_EQ(runSend({}, calls), kExitOk);
    EXPECT_TRUE(remembered.empty()) << "a folder decides the mode without the dialog";
    EXPECT_EQ(helperStarts, 1);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(started[0].size(), 4u);
    EXPECT_EQ(started[0][0], "/addnmail");
    const fs::path archive = started[0][1];
    EXPECT_EQ(archive.filename(), "My Photos.zpk");
    // The archive gets a folder of its own under the mail root, mail/folder/My Photos.zpk, open to
    // the owner only.
    EXPECT_EQ(archive.parent_path().parent_path(), m_dir / "mail");
    EXPECT_EQ(fs::status(archive.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(started[0][2], "/d/My Photos");
}

TEST_F(SendToFolderTest, TheOptionDialogChoosesAndMayRememberTheMode)
{
    m_facts = facts({file("/d/a.txt")});
    // No answer means the dialog was cancelled, and that counts as success. The mail folder must
    // therefore be made only after the answer.
    answer.reset();
    EXPECT_EQ(runSend({}, calls), kExitOk) << "cancelled";
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(fs::exists(m_dir / "mail")) << "nothing made for a cancelled send";
    answer = std::make_pair(sendmode::Archive, true);
    EXPECT_EQ(runSend({}, calls), kExitOk);
    EXPECT_EQ(remembered, (std::vector<std::uint32_t>{sendmode::Archive}));
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(SendToFolderTest, TheDialogOffersBothWaysAndReturnsTheChoice)
{
    SendOptionDialog dlg(nullptr);
    // Armed before DoModal, which does not return until the dialog closes.
    whenModal([](QWidget* w) {
        auto* d = dynamic_cast<SendOptionDialog*>(w);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->isChecked(SendOptionDialog::AsArchive)) << "the archive is checked at start";
        EXPECT_EQ(d->itemText(SendOptionDialog::AsFiles), "Make Zentrox+ Encrypted Files.");
        EXPECT_TRUE(ui::testing::cutTexts(d).isEmpty()) << ui::testing::cutTexts(d).join("; ").toStdString();
        clickControl(d, SendOptionDialog::AsFiles);
        clickControl(d, SendOptionDialog::Always);
        clickControl(d, ui::IDOK);
    });
    ASSERT_EQ(dlg.DoModal(), ui::IDOK);
    EXPECT_EQ(dlg.mode(), sendmode::Files);
    EXPECT_TRUE(dlg.always());
}

TEST_F(SendToFolderTest, EncryptedFilesAreMailedAndSameNamesAskOnce)
{
    const fs::path a = write("a/x.txt", "from a");
    const fs::path b = write("b/x.txt", "from b");
    // A bar in the name is replaced for the mail, so this one arrives as ready_one.zxp. It is
    // encrypted already and must be copied, not encrypted a second time.
    const fs::path e = write("a/ready|one.zxp", fakeEncrypted("sealed", false));
    m_facts = facts({file(a.c_str()), file(b.c_str()), file(e.c_str(), true), folder(m_dir.c_str())}, false);
    m_facts.items.pop_back(); // a folder would force the archive; files only here
    int conflicts = 0;
    // Both x.txt files would become x.txt.zxp in the one mail folder. Skip leaves out the second,
    // so the file from b is not encrypted at all.
    whenModal([&](QWidget* w) {
        ++conflicts;
        ASSERT_NE(dynamic_cast<NameConflictDialog*>(w), nullptr);
        clickControl(w, NameConflictDialog::Skip);
        clickControl(w, ui::IDOK);
    });
    EXPECT_EQ(runSend({}, calls), kExitOk);
    EXPECT_EQ(conflicts, 1);
    EXPECT_EQ(shell.pickerCalls, 1);
    ASSERT_TRUE(mailed);
    EXPECT_EQ(mailed->names, (std::vector<std::u16string>{u"x.txt.zxp", u"ready_one.zxp"}));
    EXPECT_EQ(mailed->removeAfter, 1u);
    const auto folder = mail::folderPath(mailed->folder);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->parent_path(), m_dir / "mail");
    EXPECT_EQ(readAll(*folder / "ready_one.zxp"), fakeEncrypted("sealed", false)) << "copied unchanged";
    ASSERT_EQ(shell.encrypted.size(), 1u);
    EXPECT_EQ(shell.encrypted[0], std::make_pair(a, *folder / "x.txt.zxp"));
}

TEST_F(SendToFolderTest, NothingEncryptedNothingMailedAndTheFolderGoes)
{
    const fs::path a = write("a/x.txt", "from a");
    shell.failing[a] = 0xC01E0001;
    m_facts = facts({file(a.c_str())}, false);
    EXPECT_EQ(runSend({}, calls), kExitFailed);
    EXPECT_FALSE(mailed);
    // The folder made for this mail is removed while the mail root itself stays: is_empty would
    // throw on a missing path.
    EXPECT_TRUE(fs::is_empty(m_dir / "mail"));
    shell.pickerStatus = 0x401C000A;
    EXPECT_EQ(runSend({}, calls), kExitOk) << "a cancelled key choice is no failure";
    // The failed attempt of the first run is counted, so 1 means that the cancelled run never got
    // as far as encrypting.
    EXPECT_EQ(shell.encrypted.size(), 1u);
}

TEST_F(SendToFolderTest, CreatingEmailIsShownWhileTheListGoesToTheHelper)
{
    const fs::path a = write("a/x.txt", "from a");
    m_facts = facts({file(a.c_str())}, false);
    const struct
    {
        const char* name;
        bool helperAnswers;
        std::uint32_t windowStatus;
        int code;
    } cases[] = {
        {"mailed", true, 0, kExitOk},
        {"the helper cannot be reached", false, 0, kExitFailed},
        {"no window can be made (a terminal)", true, 0xC01E0001, kExitOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell.workingTexts.clear();
        shell.workingStatus = c.windowStatus;
        // Starts at -1, so a list that is never sent matches neither the 0 nor the 1 expected
        // below.
        int shownWhileSending = -1;
        // Looks at the window from inside the send, the moment at which it has to be up. Replaced
        // in each round, since it refers to c and to shownWhileSending, which end with the round.
        calls.sendMailList = [&](std::span<const std::uint8_t>) {
            shownWhileSending = shell.workingShown;
            return c.helperAnswers;
        };
        EXPECT_EQ(runSend({}, calls), c.code);
        EXPECT_EQ(shell.workingTexts, std::vector<std::u16string>{u"Creating Email"});
        // A window that cannot be made is no reason to fail: workingShown stays 0 and the mail
        // goes out all the same.
        EXPECT_EQ(shownWhileSending, c.windowStatus == 0 ? 1 : 0);
        EXPECT_EQ(shell.workingShown, 0) << "closed on every way out, and never closed when it was not up";
    }
    shell.workingTexts.clear();
    shell.failing[a] = 0xC01E0001;
    EXPECT_EQ(runSend({}, calls), kExitFailed);
    EXPECT_TRUE(shell.workingTexts.empty()) << "nothing to mail, no wait";
}

TEST_F(SendToFolderTest, AMailFolderThatCannotBeMadeIsShownWithItsPlace)
{
    const fs::path a = write("a/x.txt", "from a");
    const fs::path other = m_dir / "other";
    fs::create_directories(other);
    // Each way leaves something at the mail root that must not be used. The 0755 is set in a
    // second step because the mode create_directory gives is cut by the umask.
    const struct
    {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    } roots[] = {
        {"a file in the way", [](const fs::path& r) { writeAll(r, "not a folder"); }},
        {"a folder others can read",
         [](const fs::path& r) { fs::create_directory(r), fs::permissions(r, fs::perms(0755)); }},
        {"a link to another folder", [&](const fs::path& r) { fs::create_directory_symlink(other, r); }},
    };
    for (const auto& root : roots) {
        for (const std::uint32_t mode : {sendmode::Files, sendmode::Archive}) {
            SCOPED_TRACE(std::string(root.name) + (mode == sendmode::Files ? ", as files" : ", as an archive"));
            // remove_all takes away the link itself and not what it points to, so other survives
            // into the next round.
            fs::remove_all(calls.mailRoot);
            root.spoil(calls.mailRoot);
            errors.clear();
            m_facts = facts({file(a.c_str())});
            answer = std::make_pair(mode, false);
            const int encryptedBefore = static_cast<int>(shell.encrypted.size());
            EXPECT_EQ(runSend({}, calls), kExitFailed);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], text(txt::NoMailFolder) + u"\n\n" + platform::toUtf16Lossy(calls.mailRoot.string()));
            EXPECT_EQ(static_cast<int>(shell.encrypted.size()), encryptedBefore) << "nothing encrypted";
            EXPECT_TRUE(started.empty()) << "no archive started";
            EXPECT_FALSE(mailed);
            // Compared with each other, not with a number: the check holds whether or not a
            // session was opened before the folder failed.
            EXPECT_EQ(shell.initialiseCalls, shell.uninitialiseCalls) << "the token session is closed";
            EXPECT_TRUE(fs::is_empty(other)) << "nothing made through the link";
        }
    }
}

} // namespace
} // namespace zxp::shell
