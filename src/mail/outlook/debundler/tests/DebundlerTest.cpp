// The Debundler's dialog offscreen, with the prompt service scripted and a double of the libraries
// whose "encrypted files" are a marker, a method byte ('K' key, 'P' password, 'L' a key the key-file
// lacks, 'D' damaged) and the plaintext. Like the library, the double writes a decrypted file beside
// its target and renames it over the target only when the decryption succeeded.
#include "mail/outlook/debundler/DebundlerDialog.h"

#include "base/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

#include <gtest/gtest.h>

#include <QTreeWidget>

#include <cstdio>
#include <fstream>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zxp::debundler;
using namespace zxp::ui;

namespace {

// With these 7 bytes in front, the method byte sits at index 7 and the plaintext starts at 8:
// "FAKEZXPKx" is "x" encrypted to a key.
constexpr std::string_view kMarker = "FAKEZXP";
// DecryptFile compares only the first byte of the 20-byte digest with this, so a test chooses a
// right or wrong password with one number.
constexpr std::uint8_t kRightDigest = 0x5A;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

std::string encrypted(const std::string& plain, bool password = false)
{
    return std::string(kMarker) + (password ? 'P' : 'K') + plain;
}

// Takes any method byte. 'L' and 'D' are not 'P', so GetFileInfo reports no passphrase for them
// and DecryptFile fails on the method byte alone, whatever the digest.
std::string encryptedAs(char method, const std::string& plain)
{
    return std::string(kMarker) + method + plain;
}

// One record as writeBundle stores it. The tests use kind 1 for the message details and kind 2 for
// attachments; the name goes in unchanged, path parts included.
struct Entry
{
    std::uint32_t kind;
    std::string name;
    std::string data;
};

// The records written by hand here, so names no file could carry ("../../x.zxp") can be stored.
void writeBundle(const fs::path& path, const std::vector<Entry>& entries)
{
    // The file starts with 16 bytes: this 8-byte tag and two 32-bit numbers, stored little-endian
    // whatever the machine's own byte order is.
    std::string bytes = "ZXPBUNDL";
    auto u32 = [&bytes](std::uint32_t v) {
        char b[4];
        zxp::storeLe32(b, v);
        bytes.append(b, 4);
    };
    u32(0x00010000);
    u32(0);
    for (const Entry& e : entries) {
        bytes += "BNDF";
        u32(e.kind);
        // The data size is written before the name size although the name's bytes come first. For
        // "a.zxp" holding encrypted("a") the sizes are 9 and 5, and the record takes 16 + 5 + 9 =
        // 30 bytes.
        u32(static_cast<std::uint32_t>(e.data.size()));
        u32(static_cast<std::uint32_t>(e.name.size()));
        bytes += e.name + e.data;
    }
    // Twelve zero bytes bring the end record to the same 16 bytes as an entry's header: a 4-byte
    // tag and three 32-bit numbers.
    bytes += "ENDF" + std::string(12, '\0');
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the caller can open the bundle right away.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A test sets the fields that steer the answers before it acts on the dialog, then reads the
// counter and the lists to see what the dialog asked for.
class FakeCalls : public DebundlerCalls
{
public:
    std::optional<fs::path> secureFolder;
    int passwordPrompts = 0;
    bool cancelPassword = false;
    std::uint8_t typedDigest = kRightDigest;
    std::vector<std::pair<std::uint32_t, std::u16string>> errors;
    std::vector<fs::path> opened;

    std::optional<fs::path> secureMailFolderOf(const fs::path& file) override
    {
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the file's path begins with the folder's.
        if (secureFolder && file.string().rfind(secureFolder->string(), 0) == 0)
            return secureFolder;
        return std::nullopt;
    }
    std::uint32_t EnterPassword(WindowHandle, const char16_t*, std::uint8_t* digest) override
    {
        ++passwordPrompts;
        if (cancelPassword)
            return 0x401C000A;
        // Writes all 20 bytes, so the caller's buffer must hold at least that many.
        std::fill_n(digest, 20, typedDigest);
        return 0;
    }
    std::uint32_t DisplayErrorMsgs(WindowHandle, std::uint32_t status, std::uint32_t, const char16_t* text) override
    {
        // The text is copied into a string of its own, so it can be compared after the caller's
        // buffer is gone.
        errors.emplace_back(status, text);
        return 0;
    }
    std::uint32_t GetFileInfo(const fs::path& file, std::uint32_t& passphrase) override
    {
        const std::string bytes = readFile(file);
        // A bare marker is refused too: at least one byte must follow it, or the method byte read
        // below would lie outside the string.
        if (bytes.rfind(kMarker, 0) != 0 || bytes.size() <= kMarker.size())
            return 0xC01E0013;
        passphrase = bytes[kMarker.size()] == 'P' ? 1 : 0;
        return 0;
    }
    std::uint32_t DecryptFile(WindowHandle, const fs::path& source, const fs::path& target,
                              const std::uint8_t* digest) override
    {
        std::uint32_t passphrase = 0;
        if (GetFileInfo(source, passphrase) != 0)
            return 0xC01E0013;
        // A missing digest counts as a wrong one for a password file, while a key file may come
        // without any.
        if (passphrase != 0 && (digest == nullptr || digest[0] != kRightDigest))
            return 0xC01E001F;
        const std::string bytes = readFile(source);
        if (bytes[kMarker.size()] == 'L')
            return 0xC01E001D;
        if (bytes[kMarker.size()] == 'D')
            return 0xC01E0014;
        // Every failure above returns before this point, so a failed decryption neither touches
        // the target nor leaves a partial file. The temporary name is in the target's own folder,
        // so the rename stays within one file system: "b" is written as ".decrypting-b" first.
        const fs::path beside = target.parent_path() / (".decrypting-" + target.filename().string());
        std::ofstream(beside, std::ios::binary) << bytes.substr(kMarker.size() + 1);
        return std::rename(beside.c_str(), target.c_str()) == 0 ? 0 : 0xC01E0019;
    }
    std::uint32_t LastError() override { return 0; }
    zxp::win::LSTATUS OpenEncryptedFile(const fs::path& file, const fs::path&) override
    {
        opened.push_back(file);
        return 0;
    }
};

class DebundlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ZENTROX_USER_DIR must be set, as a path cannot be made from a null pointer. The test's
        // name in the path keeps the tests out of each other's files.
        m_dir =
            fs::path(std::getenv("ZENTROX_USER_DIR")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_dir / "out");
    }

    // Opens the bundle into a dialog that is running (shown offscreen), as the program does.
    struct Run
    {
        // Members are destroyed in reverse order: the dialog goes first, while the handle it
        // refers to still exists, then the work folder, then the handle.
        zxp::mail::bundle::BundleHandle handle;
        WorkFolder work;
        std::unique_ptr<DebundlerDialog> dialog;
    };
    std::unique_ptr<Run> open(const std::vector<Entry>& entries)
    {
        const fs::path path = m_dir / "Encrypted Message.Zentrox";
        writeBundle(path, entries);
        // Lives on the heap because the dialog keeps a reference to the handle inside it, which
        // must not move when the run is returned.
        auto run = std::make_unique<Run>();
        // EXPECT is used here because GoogleTest's ASSERT macros work only in functions that
        // return void.
        EXPECT_EQ(zxp::mail::bundle::OpenBundle(run->handle, path), 0u);
        EXPECT_TRUE(run->work.create(path, m_calls));
        run->dialog = std::make_unique<DebundlerDialog>(run->handle, run->work.path(), m_calls);
        EXPECT_TRUE(run->dialog->Create(false));
        return run;
    }
    static QStringList rows(DebundlerDialog& dialog)
    {
        QStringList out;
        auto* list = dialog.control<QTreeWidget>(id::List);
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            out << list->topLevelItem(i)->text(0);
        return out;
    }
    static void selectAll(DebundlerDialog& dialog) { dialog.control<QTreeWidget>(id::List)->selectAll(); }

    fs::path m_dir;
    FakeCalls m_calls;
};

TEST_F(DebundlerTest, DetailsOnlyBundleListsNothingAndDisablesTheButtons)
{
    auto run = open({{1, "Zentrox+.zxpm", "Subject:x\r\n"}});
    EXPECT_TRUE(rows(*run->dialog).isEmpty());
    EXPECT_FALSE(run->dialog->isItemEnabled(id::View));
    EXPECT_FALSE(run->dialog->isItemEnabled(id::Save));
    EXPECT_EQ(run->dialog->control<QTreeWidget>(id::List)->headerItem()->text(0), "Attachment");
}

TEST_F(DebundlerTest, OnlyEncryptedFilesAreListedAndNothingIsWrittenOutsideItsFolders)
{
    // Two of the five entries pass. "../../x.zxp" is cut down to "x.zxp", and "ok.ZXP" shows that
    // the ending matches in either case and keeps its spelling. "run.desktop" fails by its name,
    // "evil.zxp" by its contents.
    auto run = open({{1, "Zentrox+.zxpm", "details"},
                     {2, "../../x.zxp", encrypted("x")},
                     {2, "run.desktop", "[Desktop Entry]\nExec=sh -c evil\n"},
                     {2, "evil.zxp", "#!/bin/sh\nrm -rf ~\n"},
                     {2, "ok.ZXP", encrypted("ok")}});
    EXPECT_EQ(rows(*run->dialog), (QStringList{"x.zxp", "ok.ZXP"}));
    EXPECT_FALSE(fs::exists(m_dir.parent_path() / "x.zxp"));
    EXPECT_FALSE(fs::exists(m_dir / "x.zxp"));

    // Selection drives the buttons: View for one, Save for one or more.
    auto* list = run->dialog->control<QTreeWidget>(id::List);
    list->topLevelItem(0)->setSelected(true);
    EXPECT_TRUE(run->dialog->isItemEnabled(id::View));
    selectAll(*run->dialog);
    EXPECT_FALSE(run->dialog->isItemEnabled(id::View));
    EXPECT_TRUE(run->dialog->isItemEnabled(id::Save));

    ScriptedPrompts prompts;
    // Answers are queued in the order the dialog asks: first the target folder, then OK to the
    // closing report.
    prompts.answerPath(QString::fromStdString((m_dir / "out").string()));
    prompts.answer(IDOK);
    run->dialog->SaveBundleEntries();
    EXPECT_TRUE(prompts.allAnswered());
    // The saved name loses its ending in either case: "x.zxp" becomes "x" and "ok.ZXP" becomes
    // "ok".
    EXPECT_EQ(readFile(m_dir / "out" / "x"), "x");
    EXPECT_EQ(readFile(m_dir / "out" / "ok"), "ok");
    EXPECT_FALSE(fs::exists(m_dir.parent_path() / "x"));
    EXPECT_EQ(prompts.shown().back().text, "2 files saved.");
}

TEST_F(DebundlerTest, ViewHandsTheExtractedFileToTheOpenHandlerOnly)
{
    auto run = open({{2, "a.zxp", encrypted("a")}, {2, "b.zxp", encrypted("b")}});
    run->dialog->control<QTreeWidget>(id::List)->topLevelItem(1)->setSelected(true);
    // Goes through OnCommand as a click does, so the step from the button to the selected row is
    // covered too.
    run->dialog->OnCommand(id::View, Notification::Clicked);
    ASSERT_EQ(m_calls.opened.size(), 1u);
    EXPECT_EQ(m_calls.opened[0].filename(), "b.zxp");
    // The handler gets the entry still encrypted; View itself decrypts nothing.
    EXPECT_EQ(readFile(m_calls.opened[0]), encrypted("b"));
    // The file lies at <work folder>/<row>/<name>, hence two steps up to the run's folder.
    EXPECT_EQ(m_calls.opened[0].parent_path().parent_path(), run->work.path());
    EXPECT_EQ(run->work.path().parent_path(), debundlerRuntimeFolder());

    // The run's folder goes with its files when the run ends.
    const fs::path work = run->work.path();
    // The destructor calls remove() again when the run goes, so a second call must do no harm.
    run->work.remove();
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(DebundlerTest, SavesAskBeforeReplacingAndCountWhatWasSaved)
{
    // Puts a file where "b.zxp" would be decrypted to, so that one of the three entries raises the
    // replace question.
    std::ofstream(m_dir / "out" / "b") << "mine";
    auto run = open({{2, "a.zxp", encrypted("a")}, {2, "b.zxp", encrypted("b")}, {2, "c.zxp", encrypted("c")}});
    selectAll(*run->dialog);
    ScriptedPrompts prompts;
    prompts.answerPath(QString::fromStdString((m_dir / "out").string()));
    // No skips only this entry: "c", which comes after it, is still saved, and the report counts 3
    // - 1 = 2 files.
    prompts.answer(IDNO);
    prompts.answer(IDOK);
    run->dialog->SaveBundleEntries();
    ASSERT_TRUE(prompts.allAnswered());
    ASSERT_EQ(prompts.shown().size(), 3u);
    EXPECT_EQ(prompts.shown()[0].caption, "Save To..");
    EXPECT_TRUE(prompts.shown()[1].text.startsWith(QString::fromStdString((m_dir / "out" / "b").string())));
    EXPECT_EQ(prompts.shown()[2].text, "2 files saved.");
    EXPECT_EQ(readFile(m_dir / "out" / "b"), "mine");
    EXPECT_EQ(readFile(m_dir / "out" / "c"), "c");

    // The folder is offered again, also to a later run; one saved file is named.
    run.reset();
    // The first dialog is already destroyed, so the folder offered here must come from what the
    // earlier save stored outside it.
    auto again = open({{2, "d.zxp", encrypted("d")}});
    selectAll(*again->dialog);
    prompts.clear();
    prompts.answerPath(QString::fromStdString((m_dir / "out").string()));
    prompts.answer(IDOK);
    again->dialog->SaveBundleEntries();
    ASSERT_EQ(prompts.shown().size(), 2u);
    EXPECT_EQ(prompts.shown()[0].text, QString::fromStdString((m_dir / "out").string()));
    EXPECT_EQ(prompts.shown()[1].text, "Saved d.");
}

TEST_F(DebundlerTest, PasswordIsAskedOnceAndAWrongOneKeepsTheEncryptedFile)
{
    struct Case
    {
        std::uint8_t digest;
        const char* report; // the last prompt, or "" for none
        bool plainWritten;
    };
    // 0x11 stands for a wrong password simply because it differs from kRightDigest.
    const Case cases[] = {{kRightDigest, "2 files saved.", true}, {0x11, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        // Each case starts with an empty folder; files left from the one before would bring up
        // replace questions that have no scripted answer.
        fs::remove_all(m_dir / "out");
        fs::create_directories(m_dir / "out");
        // Assigning keeps the object at its address and resets its counters and lists. The
        // previous case's dialog, which referred to it, went with its scope.
        m_calls = FakeCalls();
        m_calls.typedDigest = c.digest;
        auto run = open({{2, "p1.zxp", encrypted("one", true)}, {2, "p2.zxp", encrypted("two", true)}});
        selectAll(*run->dialog);
        ScriptedPrompts prompts;
        prompts.answerPath(QString::fromStdString((m_dir / "out").string()));
        // An answer is queued only when a report is expected, since one left over would fail the
        // allAnswered() check.
        if (*c.report)
            prompts.answer(IDOK);
        run->dialog->SaveBundleEntries();
        EXPECT_TRUE(prompts.allAnswered());
        // One prompt serves both files, and a wrong password is not asked for again at the second.
        EXPECT_EQ(m_calls.passwordPrompts, 1);
        EXPECT_EQ(fs::exists(m_dir / "out" / "p1"), c.plainWritten);
        if (c.plainWritten) {
            EXPECT_EQ(prompts.shown().back().text, c.report);
            EXPECT_TRUE(m_calls.errors.empty());
            continue;
        }
        EXPECT_EQ(prompts.shown().size(), 1u);
        // Failures are reported one per file through DisplayErrorMsgs, not through the scripted
        // prompts, so the prompt count above stays at the folder question.
        ASSERT_EQ(m_calls.errors.size(), 2u);
        EXPECT_EQ(m_calls.errors[0].second, u"The file \"p1.zxp\" could not be decrypted.");
        EXPECT_EQ(readFile(m_dir / "out" / "p1.zxp"), encrypted("one", true));
        EXPECT_EQ(readFile(m_dir / "out" / "p2.zxp"), encrypted("two", true));
    }
}

// Yes to replacing a file, then a decryption that fails: the file the user had is still there, byte
// for byte, and the encrypted one is kept beside it.
TEST_F(DebundlerTest, AFailedDecryptionKeepsTheFileItWouldHaveReplaced)
{
    // The explicit length of 6 keeps the zero byte and the 0xFF after "mine"; without it the
    // string would end after 4 bytes.
    const std::string mine = std::string("mine\0\xFF", 6);
    struct Case
    {
        const char* what;
        std::string entry;
        std::uint8_t digest;
        std::uint32_t reported;
    };
    // Only the first case fails on the digest. The other two carry the right one and fail on their
    // method byte, so each reaches a different return in DecryptFile.
    const Case cases[] = {
        {"a wrong password", encrypted("new", true), 0x11, 0xC01E001F},
        {"a key the key-file lacks", encryptedAs('L', "new"), kRightDigest, 0xC01E001D},
        {"a damaged entry", encryptedAs('D', "new"), kRightDigest, 0xC01E0014},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir / "out");
        fs::create_directories(m_dir / "out");
        std::ofstream(m_dir / "out" / "b", std::ios::binary) << mine;
        m_calls = FakeCalls();
        m_calls.typedDigest = c.digest;
        auto run = open({{2, "b.zxp", c.entry}});
        selectAll(*run->dialog);
        ScriptedPrompts prompts;
        prompts.answerPath(QString::fromStdString((m_dir / "out").string()));
        prompts.answer(IDYES);
        run->dialog->SaveBundleEntries();
        EXPECT_TRUE(prompts.allAnswered());
        ASSERT_EQ(prompts.shown().size(), 2u) << "the folder and the replace question, no saved report";
        ASSERT_EQ(m_calls.errors.size(), 1u);
        // The status from DecryptFile must arrive unchanged, so that the three causes can be told
        // apart.
        EXPECT_EQ(m_calls.errors[0].first, c.reported);
        EXPECT_EQ(readFile(m_dir / "out" / "b"), mine);
        EXPECT_EQ(readFile(m_dir / "out" / "b.zxp"), c.entry);
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_dir / "out"))
            ++files;
        // Exactly "b" and "b.zxp" may be there; a forgotten ".decrypting-b" would make it three.
        EXPECT_EQ(files, 2u);
    }
}

TEST_F(DebundlerTest, WorkFolderFollowsTheSecureMailFolderAndClearsAbandonedRuns)
{
    // A bundle opened from mail is worked on inside the mail host's secure folder.
    m_calls.secureFolder = m_dir / "mail-temp";
    fs::create_directories(*m_calls.secureFolder);
    WorkFolder fromMail;
    // The bundle file is never written in this test: create() is given a path whose location alone
    // decides where the folder goes.
    ASSERT_TRUE(fromMail.create(*m_calls.secureFolder / "b.zentrox", m_calls));
    EXPECT_EQ(fromMail.path().parent_path(), *m_calls.secureFolder);

    // Elsewhere: under the session runtime, where a dead run's folder goes at the next start and a
    // live one's stays.
    fs::create_directories(debundlerRuntimeFolder() / "999999999-abcdef" / "0");
    // A run's folder name starts with its process id. The test's parent process is alive while the
    // test runs, whereas 999999999 is above the highest id Linux hands out, so that folder counts
    // as abandoned.
    const fs::path live = debundlerRuntimeFolder() / (std::to_string(::getppid()) + "-abcdef");
    fs::create_directories(live);
    WorkFolder elsewhere;
    ASSERT_TRUE(elsewhere.create(m_dir / "b.zentrox", m_calls));
    EXPECT_FALSE(fs::exists(debundlerRuntimeFolder() / "999999999-abcdef"));
    EXPECT_TRUE(fs::exists(live));
    // Masking with perms::all leaves out the set-id and sticky bits; what remains must be exactly
    // 0700, with no access for group or others.
    EXPECT_EQ(fs::status(elsewhere.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // This folder lies outside the test's own directory and no WorkFolder owns it, so the test
    // removes it itself.
    fs::remove_all(live);
}

} // namespace
