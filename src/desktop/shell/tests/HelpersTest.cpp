// The shared helpers: signature test, encrypted-file query, output names, the name-conflict
// procedure with its all-choice, and the open handler's name repairs.
#include "FakeShellCalls.h"

#include "desktop/shell/ShellDialogs.h"
#include "desktop/shell/ShellHelpers.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>

#include <cstdlib>

using namespace zxp::shell;
using namespace zxp::shell::testing;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;

namespace {

// Tests the functions the menu handlers share, on small files in a scratch folder and with
// FakeShellCalls behind them. The first tests call the signature, query, output-name and
// name-repair functions directly and compare results. ConflictTest builds on the same fixture and
// feeds files one after another to decideOutput, passing along the all-choice that carries an
// earlier answer to later files. The dialogs are real: a callback registered beforehand reads
// their texts and clicks their controls while the tested call waits.
class HelpersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::path(std::getenv("ZENTROX_USER_DIR")) / "helpers";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    fs::path dir() const { return m_dir; }
    void touch(const std::string& name, const std::string& content = "x") { writeAll(dir() / name, content); }

    FakeShellCalls calls;
    ScopedShellCalls use{calls};
    fs::path m_dir;
};

TEST_F(HelpersTest, SignatureNeedsAllTenBytes)
{
    touch("good.zxp", fakeEncrypted("plain", false));
    // Nine bytes of the genuine signature, one too few, so a comparison limited to what could be
    // read would wrongly accept it.
    touch("short.zxp", std::string(reinterpret_cast<const char*>(kEncryptedSignature), 9));
    // Long enough at 13 bytes, but with the wrong content.
    touch("other.zxp", "0123456789abc");
    EXPECT_TRUE(hasEncryptedFileSignature(dir() / "good.zxp"));
    EXPECT_FALSE(hasEncryptedFileSignature(dir() / "short.zxp"));
    EXPECT_FALSE(hasEncryptedFileSignature(dir() / "other.zxp"));
    EXPECT_FALSE(hasEncryptedFileSignature(dir() / "missing.zxp"));
    EXPECT_FALSE(hasEncryptedFileSignature(dir())) << "a folder has no signature";
}

TEST_F(HelpersTest, QueryEncryptedFileNeedsTheExtensionAndAcceptedHeaders)
{
    // The upper-case ending checks that the extension is compared without regard to case.
    touch("key.ZXP", fakeEncrypted("a", false));
    touch("pw.zxp", fakeEncrypted("a", true));
    touch("refused.zxp", "not a header at all");
    // The content would be accepted, but the ending is not .zxp, so the query answers "not
    // encrypted".
    touch("renamed.txt", fakeEncrypted("a", false));
    struct Case
    {
        const char* name;
        // The result tells whether the question could be answered, not what the answer is: a
        // refused header is kS_OK with encrypted false, and of these cases only the missing file
        // is an error.
        HRESULT result;
        bool encrypted;
        bool password;
    };
    const Case cases[] = {
        {"key.ZXP", kS_OK, true, false},
        {"pw.zxp", kS_OK, true, true},
        {"refused.zxp", kS_OK, false, false},
        {"renamed.txt", kS_OK, false, false},
        {"gone.zxp", kSTG_E_FILENOTFOUND, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true so that each expected false must have been written by the call, also
        // where the call fails.
        bool encrypted = true;
        bool password = false;
        EXPECT_EQ(queryEncryptedFile(dir() / c.name, encrypted, &password), c.result);
        EXPECT_EQ(encrypted, c.encrypted);
        EXPECT_EQ(password, c.password);
    }
}

TEST_F(HelpersTest, OutputPathsAndTheirNumberedForms)
{
    // These files occupy output names. "report.txt" and "report 1.txt" are both taken, so the
    // numbered form of report.txt.zxp becomes "report 2.txt".
    touch("report.txt");
    touch("report 1.txt");
    touch("archive");
    touch("notes.zxp");
    struct Case
    {
        bool decrypt;
        const char* source;
        // With kNumbered the first free name is chosen and exists comes back false; with 0 the
        // plain name is returned even if taken, and exists says so.
        unsigned flags;
        const char* expected;
        bool exists;
    };
    const Case cases[] = {
        {true, "report.txt.zxp", kNumbered, "report 2.txt", false},
        {true, "report.txt.zxp", 0, "report.txt", true},
        {true, "archive.zxp", 0, "archive", true},
        {true, "archive.zxp", kNumbered, "archive 1", false},
        {true, "fresh.pdf.zxp", kNumbered, "fresh.pdf", false},
        {false, "notes", 0, "notes.zxp", true},
        {false, "notes", kNumbered, "notes 1.zxp", false},
        {false, "report.txt", 0, "report.txt.zxp", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        fs::path out;
        // Set to the opposite of the expected value, so a call that leaves it alone fails the
        // check.
        bool exists = !c.exists;
        // The null target folder means the output goes beside its source. The number is placed
        // before the last extension, or at the end if there is none: "notes 1.zxp", "archive 1".
        const HRESULT hr = c.decrypt ? buildDecryptOutputPath(dir() / c.source, nullptr, c.flags, out, &exists)
                                     : buildEncryptOutputPath(dir() / c.source, nullptr, c.flags, out, &exists);
        EXPECT_EQ(hr, kS_OK);
        EXPECT_EQ(out, dir() / c.expected);
        EXPECT_EQ(exists, c.exists);
    }
}

TEST_F(HelpersTest, TargetFolderAndMissingFolder)
{
    // This folder is never created, so building a path in it does not depend on its existence.
    const fs::path other = dir() / "out";
    fs::path out;
    EXPECT_EQ(buildDecryptOutputPath(dir() / "a.txt.zxp", &other, 0, out), kS_OK);
    EXPECT_EQ(out, other / "a.txt");
    EXPECT_EQ(buildDecryptOutputPath("a.txt.zxp", nullptr, 0, out), kE_FAIL) << "no folder part and no target";
}

TEST_F(HelpersTest, NamesLongerThanTheFileSystemAllowsAreErrorsNotCuts)
{
    // The added .zxp takes 4 bytes: 252 + 4 = 256 is one over the 255 bytes common Linux file
    // systems allow for a name, while 251 + 4 = 255 just fits.
    const std::string longName(252, 'n');
    // A recognisable starting value, to show that a failed call leaves the caller's path
    // untouched.
    fs::path out = dir() / "unchanged";
    EXPECT_EQ(buildEncryptOutputPath(dir() / longName, nullptr, 0, out), kE_NAMETOOLONG);
    EXPECT_EQ(out, dir() / "unchanged");
    EXPECT_EQ(buildEncryptOutputPath(dir() / std::string(251, 'n'), nullptr, 0, out), kS_OK);
}

TEST_F(HelpersTest, NameRepairs)
{
    struct Case
    {
        const char* in;
        const char* strip;   // StripCopySuffix (which restores the dot as well)
        const char* restore; // RestoreDottedName alone
    };
    // RestoreDottedName turns the last space into a dot if the name has none: "report pdf (2)"
    // becomes "report pdf.(2)". StripCopySuffix first cuts " (2)" and then restores, giving
    // "report.pdf". A suffix counts only with a space before it and digits alone inside the
    // brackets, and a name that already has a dot, such as "report (2).pdf", stays as it is.
    const Case cases[] = {
        {"report pdf", "report.pdf", "report.pdf"},
        {"my notes", "my.notes", "my.notes"},
        {"report pdf (2)", "report.pdf", "report pdf.(2)"},
        {"report (2).pdf", "report (2).pdf", "report (2).pdf"},
        {"a (1)", "a.(1)", "a.(1)"}, // five characters, no more: no copy suffix cut
        {"report x(2)", "report.x(2)", "report.x(2)"},
        {"report (2x)", "report.(2x)", "report.(2x)"},
        {"report ()", "report.()", "report.()"},
        {"plain", "plain", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // None of these files is created, so the repairs cannot depend on finding one.
        EXPECT_EQ(StripCopySuffix(dir() / c.in), dir() / c.strip);
        EXPECT_EQ(RestoreDottedName(dir() / c.in), dir() / c.restore);
    }
}

// The name-conflict procedure over three files whose outputs all exist, with the dialog answered
// as a user would.
class ConflictTest : public HelpersTest
{
protected:
    void SetUp() override
    {
        // Has to come first, as it empties and recreates the folder that touch writes into.
        HelpersTest::SetUp();
        for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt"})
            touch(n);
    }
    // Answers the next conflict dialog: a radio, "for all" or not, OK or Cancel.
    void answer(int radio, bool forAll, int button = zxp::ui::IDOK)
    {
        // The arguments are captured by value because the callback runs after answer() has
        // returned. Each call serves one dialog, so a test calls it again for every dialog it
        // expects.
        whenModal([=, this](QWidget* w) {
            auto* dlg = dynamic_cast<NameConflictDialog*>(w);
            ASSERT_NE(dlg, nullptr);
            // The texts are kept before anything is clicked, while the dialog still shows its
            // initial state.
            shown.push_back({dlg->itemText(NameConflictDialog::ExistingEdit),
                             dlg->itemText(NameConflictDialog::NewNameEdit), dlg->windowTitle()});
            EXPECT_TRUE(dlg->isChecked(NameConflictDialog::Overwrite)) << "overwrite is offered first";
            clickControl(dlg, radio);
            if (forAll)
                clickControl(dlg, NameConflictDialog::ForAll);
            // Clicked last, since it closes the dialog and the choices above must be in place by
            // then.
            clickControl(dlg, button);
        });
    }
    OutputDecision decide(const char* source, std::uint32_t& all)
    {
        // The all-choice is passed by reference: decideOutput reads it to settle a file without
        // asking and writes it when an answer covers the later files. A test must therefore pass
        // the same variable for each file of a run.
        return decideOutput(nullptr, u"Decrypt File", dir() / source, *decryptOutputName(dir() / source, nullptr), all);
    }
    struct Shown
    {
        QString existing;
        QString newName;
        QString title;
    };
    std::vector<Shown> shown;
};

TEST_F(ConflictTest, OverwriteForAllReplacesLaterConflictsWithoutAsking)
{
    std::uint32_t all = conflict::Ask;
    answer(NameConflictDialog::Overwrite, true);
    const auto first = decide("a.txt.zxp", all);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].existing, QString::fromStdString((dir() / "a.txt").string()));
    // The proposed name is the first free numbered one, as buildDecryptOutputPath gives with
    // kNumbered.
    EXPECT_EQ(shown[0].newName, QString::fromStdString((dir() / "a 1.txt").string()));
    EXPECT_EQ(shown[0].title, "Decrypt File");
    EXPECT_EQ(first.kind, OutputDecision::Write);
    EXPECT_EQ(first.path, dir() / "a.txt");
    EXPECT_EQ(all, conflict::Overwrite);
    // No answer is registered for this file, whose output also exists; the stored all-choice has
    // to settle it.
    const auto second = decide("b.txt.zxp", all);
    EXPECT_EQ(shown.size(), 1u) << "not asked again";
    EXPECT_EQ(second.path, dir() / "b.txt");
}

TEST_F(ConflictTest, NewNameOnceAsksAgainForTheNextFile)
{
    std::uint32_t all = conflict::Ask;
    // Without "for all" the choice stays at Ask, so the second file brings up a dialog of its own
    // and needs its own answer.
    answer(NameConflictDialog::NewName, false);
    EXPECT_EQ(decide("a.txt.zxp", all).path, dir() / "a 1.txt");
    answer(NameConflictDialog::NewName, true);
    EXPECT_EQ(decide("b.txt.zxp", all).path, dir() / "b 1.txt");
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(decide("c.txt.zxp", all).path, dir() / "c 1.txt");
    EXPECT_EQ(shown.size(), 2u) << "the new-name all-choice takes the alternative at once";
}

TEST_F(ConflictTest, SkipForAllAndCancelSkipEveryLaterFileEvenWithAFreeName)
{
    for (const auto& [radio, button] : {std::pair{int(NameConflictDialog::Skip), zxp::ui::IDOK},
                                        std::pair{int(NameConflictDialog::Overwrite), zxp::ui::IDCANCEL}}) {
        std::uint32_t all = conflict::Ask;
        // "For all" is ticked only in the round that ends with OK. In the Cancel round it stays
        // clear and overwrite is selected, yet the outcome is still a skip for every later file.
        answer(radio, button == zxp::ui::IDOK, button);
        EXPECT_EQ(decide("a.txt.zxp", all).kind, OutputDecision::Skip);
        EXPECT_EQ(decide("free.txt.zxp", all).kind, OutputDecision::Skip) << "no output there, skipped all the same";
        EXPECT_EQ(all, conflict::Skip);
    }
}

TEST_F(ConflictTest, SkipThisFileOnlyLeavesTheNextFree)
{
    std::uint32_t all = conflict::Ask;
    // Skipping without "for all" leaves the choice at Ask, in contrast to Cancel, so the next file
    // is judged by itself.
    answer(NameConflictDialog::Skip, false);
    EXPECT_EQ(decide("a.txt.zxp", all).kind, OutputDecision::Skip);
    // free.txt does not exist, so there is no conflict and no dialog has to be answered.
    const auto next = decide("free.txt.zxp", all);
    EXPECT_EQ(next.kind, OutputDecision::Write);
    EXPECT_EQ(next.path, dir() / "free.txt");
}

TEST_F(HelpersTest, DeleteOriginalsFollowsTheStoredAnswerOrAsks)
{
    zxp::ui::ScriptedPrompts prompts;
    touch("one.zxp");
    touch("two.zxp");
    const std::vector<fs::path> both = {dir() / "one.zxp", dir() / "two.zxp"};

    // Stored answer 1 keeps the originals without a dialog.
    calls.deleteAction = 1;
    OfferDeleteOriginals(both, nullptr);
    EXPECT_TRUE(fs::exists(both[0]));

    // Stored answer 2 asks each time.
    calls.deleteAction = 2;
    QString first;
    QString second;
    whenModal([&](QWidget* w) {
        auto* dlg = dynamic_cast<DeleteOriginalsDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        first = dlg->itemText(DeleteOriginalsDialog::FirstLine);
        second = dlg->itemText(DeleteOriginalsDialog::SecondLine);
        clickControl(dlg, DeleteOriginalsDialog::DontAskAgain);
        clickControl(dlg, zxp::ui::IDOK);
    });
    OfferDeleteOriginals(both, nullptr);
    EXPECT_EQ(first, "Your files have been decrypted.");
    EXPECT_EQ(second, "Would you like to delete the encrypted versions?");
    EXPECT_FALSE(fs::exists(both[0]));
    EXPECT_FALSE(fs::exists(both[1]));
    // Ticking "don't ask again" together with OK stores 0, the value that deletes without asking
    // in the last step below.
    EXPECT_EQ(calls.storedDeleteActions, std::vector<std::uint32_t>{0});

    // A single file this time, to check the singular wording and that declining leaves it in
    // place.
    touch("three.zxp");
    whenModal([&](QWidget* w) {
        auto* dlg = dynamic_cast<DeleteOriginalsDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        first = dlg->itemText(DeleteOriginalsDialog::FirstLine);
        clickControl(dlg, zxp::ui::IDCANCEL);
    });
    OfferDeleteOriginals({dir() / "three.zxp"}, nullptr);
    EXPECT_EQ(first, "Your file has been decrypted.");
    EXPECT_TRUE(fs::exists(dir() / "three.zxp")) << "No is the default and keeps the file";

    calls.deleteAction = 0;
    // The path that does not exist must not keep the other file from being deleted.
    OfferDeleteOriginals({dir() / "three.zxp", dir() / "never-there.zxp"}, nullptr);
    EXPECT_FALSE(fs::exists(dir() / "three.zxp"));
}

} // namespace
