// The menu handlers: what a selection offers, the captions, the gate, and the per-file loop with
// its single key or password choice, the name conflicts and the report at the end.
#include "FakeShellCalls.h"

#include "desktop/shell/ContextMenus.h"
#include "desktop/shell/ShellDialogs.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

using namespace zxp::shell;
using namespace zxp::shell::testing;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;

namespace {

// Runs the three shell handlers over real files in a scratch folder, with FakeShellCalls answering
// in place of the token, policy, picker, password and cryptography calls. A test sets the fake's
// fields, hands a selection to a handler's Initialize, usually calls InvokeCommand, and then
// compares the files on disk with the calls the fake recorded and the prompts that were shown.
// Initialize decides whether a handler is offered at all; InvokeCommand makes the key and password
// choices first and then works through the files. SetUp empties the folder, because an output left
// by one test would be a name conflict in the next.
class HandlersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ZENTROX_USER_DIR has to be set before the tests start, since a path cannot be built from
        // the null pointer getenv returns for an unset variable.
        m_dir = fs::path(std::getenv("ZENTROX_USER_DIR")) / "handlers";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        calls.deleteAction = 1; // keep the sources unless a test asks
    }
    fs::path dir() const { return m_dir; }
    fs::path plain(const std::string& name, const std::string& content = "plain text")
    {
        writeAll(dir() / name, content);
        return dir() / name;
    }
    fs::path enc(const std::string& name, bool password = false, const std::string& content = "secret")
    {
        // The name is written as given, so the caller supplies the .zxp ending; without it the
        // file would count as plain whatever its content.
        writeAll(dir() / name, fakeEncrypted(content, password));
        return dir() / name;
    }

    FakeShellCalls calls;
    // Declared after calls, so it is constructed later and destroyed earlier, and the reference it
    // was given stays valid for its whole life.
    ScopedShellCalls use{calls};
    zxp::ui::ScriptedPrompts prompts;
    fs::path m_dir;
};

TEST_F(HandlersTest, CaptionsFollowTheSelection)
{
    struct Case
    {
        int encrypted;
        int plainFiles;
        std::u16string caption;
    };
    const Case cases[] = {
        {1, 0, u"D&ecrypt file with Zentrox+..."},  {2, 0, u"D&ecrypt files with Zentrox+..."},
        {0, 1, u"&Encrypt file with Zentrox+..."},  {0, 2, u"&Encrypt files with Zentrox+..."},
        {1, 1, u"Proc&ess files with Zentrox+..."}, {3, 2, u"Proc&ess files with Zentrox+..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zxp::platform::toUtf8Lossy(c.caption));
        // The list is new for each case, so files written for earlier cases stay in the folder but
        // are not part of this selection. The case {3, 2} selects e0 to e2 and p0 to p1, and
        // having both kinds gives the "Process" caption.
        std::vector<fs::path> files;
        for (int i = 0; i < c.encrypted; ++i)
            files.push_back(enc("e" + std::to_string(i) + ".txt.zxp"));
        for (int i = 0; i < c.plainFiles; ++i)
            files.push_back(plain("p" + std::to_string(i) + ".txt"));
        DefaultContextMenu menu;
        ASSERT_EQ(menu.Initialize(files), kS_OK);
        const auto item = menu.QueryContextMenu(false);
        // The item may be empty, so this stops the test before the lines below dereference it.
        ASSERT_TRUE(item);
        EXPECT_EQ(item->productCaption, u"Zentrox+");
        EXPECT_EQ(item->caption, c.caption);
        EXPECT_TRUE(item->enabled);
        EXPECT_FALSE(menu.QueryContextMenu(true)) << "a double-click adds nothing";
        // This menu's one command has index 1, the same index InvokeCommand takes; index 0 has no
        // text. DefaultAction and DecryptToFolder use index 0 instead.
        EXPECT_EQ(menu.GetCommandString(1).value_or(u""), u"Encrypt or Decrypt file");
        EXPECT_FALSE(menu.GetCommandString(0));
    }
}

TEST_F(HandlersTest, SelectionKeepsFilesOnlyAndRefusedHeadersCountAsPlain)
{
    fs::create_directories(dir() / "folder");
    // The ending is right but the content is no accepted header, so the file stays in the
    // selection and is counted as plain.
    const fs::path refused = plain("damaged.zxp", "no header");
    const fs::path e = enc("pw.txt.zxp", true);
    DefaultContextMenu menu;
    // The folder and the missing file are dropped without an error, and the two files left keep
    // the order in which they were passed.
    ASSERT_EQ(menu.Initialize({dir() / "folder", dir() / "gone.txt", refused, e}), kS_OK);
    ASSERT_EQ(menu.selection().size(), 2u);
    EXPECT_EQ(menu.selection()[0].path, refused);
    EXPECT_FALSE(menu.selection()[0].encrypted);
    EXPECT_TRUE(menu.selection()[1].encrypted);
    EXPECT_EQ(menu.plainCount(), 1u);
    EXPECT_EQ(menu.encryptedCount(), 1u);
    EXPECT_TRUE(menu.passwordNeeded());

    // With the same two unusable paths and nothing else, no file remains, and Initialize refuses
    // instead of offering an empty menu.
    DefaultContextMenu nothing;
    EXPECT_EQ(nothing.Initialize({dir() / "folder", dir() / "gone.txt"}), kE_INVALIDARG);
}

TEST_F(HandlersTest, PolicyBitTwelveHidesEveryHandlerLoggedInOrNot)
{
    const fs::path e = enc("a.txt.zxp");
    // The file itself is acceptable to all three handlers, so the kE_FAIL results below can come
    // only from the policy.
    calls.policyFlags = kPolicyNoShellFileEncryption;
    for (bool in : {true, false}) {
        calls.loggedIn = in;
        DefaultContextMenu menu;
        DefaultAction action;
        DecryptToFolder drop;
        EXPECT_EQ(menu.Initialize({e}), kE_FAIL);
        EXPECT_EQ(action.Initialize({e}), kE_FAIL);
        EXPECT_EQ(drop.Initialize({e}, dir()), kE_FAIL);
    }
    // The flag is cleared first, so the failed policy query alone accounts for the refusal that
    // follows.
    calls.policyFlags = 0;
    calls.policyStatus = 0xC01C0001;
    DefaultContextMenu failing;
    EXPECT_EQ(failing.Initialize({e}), kE_FAIL) << "a policy that cannot be read hides the handler";
    // policyStatus still holds the failure here. Initialize succeeding therefore shows that the
    // policy query was skipped and not that it went well.
    calls.tokenStatus = 0xC0000001;
    DefaultContextMenu noToken;
    EXPECT_EQ(noToken.Initialize({e}), kS_OK) << "without a token the policy is not asked";
    // Without a token the item is still returned, only disabled, and invoking it regardless is
    // rejected.
    EXPECT_FALSE(noToken.QueryContextMenu(false)->enabled);
    EXPECT_EQ(noToken.InvokeCommand(nullptr, 1), kE_INVALIDARG);
}

TEST_F(HandlersTest, MixedSelectionPicksOnceAsksPasswordOnceAndWritesBesideTheSources)
{
    const fs::path p = plain("notes.txt", "my notes");
    const fs::path e1 = enc("a.txt.zxp", true, "alpha");
    const fs::path e2 = enc("b.txt.zxp", false, "beta");
    calls.pickKey = true;
    DefaultContextMenu menu;
    ASSERT_EQ(menu.Initialize({p, e1, e2}), kS_OK);
    // Index 0 is turned down before any choice is made: the picker count of 1 checked below
    // belongs to the valid call alone.
    EXPECT_EQ(menu.InvokeCommand(nullptr, 0), kE_INVALIDARG);
    EXPECT_EQ(menu.InvokeCommand(nullptr, 1), kS_OK);
    EXPECT_EQ(calls.pickerCalls, 1);
    // Two files are decrypted but only a.txt.zxp needs a password, hence one prompt, and a text
    // that speaks of "some files".
    ASSERT_EQ(calls.passwordPrompts.size(), 1u);
    EXPECT_EQ(calls.passwordPrompts[0], u"Some files need to be decrypted with a password.");
    EXPECT_EQ(calls.lastParams.recordSize, 38u);
    EXPECT_EQ(calls.lastParams.tokenSerial, calls.serial);
    EXPECT_EQ(calls.lastParams.keyMode, 1u);
    EXPECT_EQ(calls.lastParams.keyId, calls.keyId);
    EXPECT_EQ(readAll(dir() / "notes.txt.zxp"), fakeEncrypted("my notes", false));
    EXPECT_EQ(readAll(dir() / "a.txt"), "alpha");
    EXPECT_EQ(readAll(dir() / "b.txt"), "beta");
    // One entry for each decrypted file. The flags differ from the 0xC0 that DefaultAction passes
    // for its single file.
    EXPECT_EQ(calls.decryptFlags, (std::vector<std::uint32_t>{0x90, 0x90}));
    EXPECT_TRUE(calls.errors.empty());
    EXPECT_TRUE(fs::exists(p)) << "an encrypted output never replaces its source";
}

TEST_F(HandlersTest, CancelledChoiceProcessesNothing)
{
    const fs::path p = plain("notes.txt");
    const fs::path e = enc("a.txt.zxp", true);
    // The first pass cancels the key picker; the second lets the picker succeed and cancels the
    // password prompt instead.
    for (int which : {0, 1}) {
        calls.pickerStatus = which == 0 ? 0x401C000A : 0;
        calls.passwordStatus = which == 1 ? 0x401C000A : 0;
        DefaultContextMenu menu;
        ASSERT_EQ(menu.Initialize({p, e}), kS_OK);
        // A cancelled choice is not an error to the caller, so the result is still kS_OK.
        EXPECT_EQ(menu.InvokeCommand(nullptr, 1), kS_OK);
    }
    // The lists cover both passes. In the second one a key had already been picked, yet the plain
    // file was not encrypted, so both choices must be complete before the first file is processed.
    EXPECT_TRUE(calls.encrypted.empty());
    EXPECT_TRUE(calls.decrypted.empty());
    EXPECT_TRUE(calls.errors.empty());
    EXPECT_TRUE(prompts.shown().empty()) << "no message";
}

TEST_F(HandlersTest, FailureReports)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, bool>> files; // name, encrypted
        std::vector<const char*> failing;
        // A $ stands for the scratch folder, whose path is known only at run time.
        std::u16string errorText; // through the error report; empty: none
        std::uint32_t status;
        bool plainBox; // text 240 in a message box
    };
    const Case cases[] = {
        {"two decryptions",
         {{"x.txt.zxp", true}, {"y.txt.zxp", true}},
         {"x.txt.zxp", "y.txt.zxp"},
         u"2 of the selected files could not be decrypted. The last error encountered was:",
         0xC01E0002,
         false},
        {"one decryption",
         {{"x.txt.zxp", true}, {"y.txt.zxp", true}},
         {"y.txt.zxp"},
         u"The file \"$/y.txt.zxp\" could not be decrypted.",
         0xC01E0002,
         false},
        {"one encryption",
         {{"x.txt", false}},
         {"x.txt"},
         u"The file \"$/x.txt\" could not be encrypted.",
         0xC01E0002,
         false},
        {"two encryptions",
         {{"x.txt", false}, {"y.txt", false}},
         {"x.txt", "y.txt"},
         u"2 of the selected files could not be encrypted. The last error encountered was:",
         0xC01E0002,
         false},
        {"both ways", {{"x.txt", false}, {"y.txt.zxp", true}}, {"x.txt", "y.txt.zxp"}, u"", 0, true},
    };
    const std::u16string folder = zxp::platform::toUtf16Lossy(dir().string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sources and outputs of the previous case must go. "One decryption" leaves x.txt.zxp
        // behind, for example, which is the very output name "one encryption" needs, and a
        // conflict dialog would come up.
        fs::remove_all(dir());
        fs::create_directories(dir());
        calls.errors.clear();
        calls.failing.clear();
        prompts.clear();
        std::vector<fs::path> files;
        for (const auto& [n, isEnc] : c.files)
            files.push_back(isEnc ? enc(n) : plain(n));
        // The status is raised before each use, so the first failing file gets 0xC01E0002 and the
        // second 0xC01E0003. Afterwards the variable holds the last one, which is what the report
        // must carry.
        std::uint32_t status = 0xC01E0001;
        for (const char* f : c.failing)
            calls.failing[dir() / f] = ++status;
        DefaultContextMenu menu;
        ASSERT_EQ(menu.Initialize(files), kS_OK);
        ASSERT_EQ(menu.InvokeCommand(nullptr, 1), kS_OK);
        // When both an encryption and a decryption fail, neither single text fits, so a message
        // box takes the place of the error report.
        if (c.plainBox) {
            EXPECT_TRUE(calls.errors.empty());
            ASSERT_EQ(prompts.shown().size(), 1u);
            EXPECT_EQ(prompts.shown()[0].caption, "Encrypt/Decrypt Error");
            EXPECT_TRUE(prompts.shown()[0].text.startsWith("There were problems encrypting and decrypting"));
            EXPECT_EQ(prompts.shown()[0].icon(), zxp::ui::MB_ICONERROR);
            continue;
        }
        ASSERT_EQ(calls.errors.size(), 1u);
        std::u16string expected = c.errorText;
        // Only the texts that name a single file contain the $; the counting texts pass through
        // unchanged.
        if (auto at = expected.find(u'$'); at != std::u16string::npos)
            expected.replace(at, 1, folder);
        EXPECT_EQ(calls.errors[0].text, expected);
        EXPECT_EQ(calls.errors[0].status, status) << "the last failure's status";
        EXPECT_EQ(calls.errors[0].second, calls.lastError);
    }
}

TEST_F(HandlersTest, ANameTheLibrariesCannotTakeIsAFailureOfItsOwn)
{
    // Not valid UTF-8: Linux allows such names, the UTF-16 libraries cannot take them.
    const fs::path odd = plain("caf\xe9.txt");
    // Placed after the bad name, so its output shows that the loop goes on past a file it could
    // not handle.
    const fs::path fine = plain("fine.txt");
    DefaultContextMenu menu;
    ASSERT_EQ(menu.Initialize({odd, fine}), kS_OK);
    ASSERT_EQ(menu.InvokeCommand(nullptr, 1), kS_OK);
    EXPECT_TRUE(fs::exists(dir() / "fine.txt.zxp"));
    ASSERT_EQ(calls.errors.size(), 1u);
    EXPECT_EQ(calls.errors[0].status, kStatusNoUnicodeTranslation);
}

TEST_F(HandlersTest, ThreePasswordFilesAskOnceAndThePromptIsPlural)
{
    // With this value the user is asked about the originals after the decryption, instead of their
    // being kept as SetUp arranges.
    calls.deleteAction = 2;
    std::vector<fs::path> files = {enc("1.txt.zxp", true), enc("2.txt.zxp", true), enc("3.txt.zxp", true)};
    DefaultContextMenu menu;
    ASSERT_EQ(menu.Initialize(files), kS_OK);
    QString first;
    // Registered before InvokeCommand, because that call does not return until the dialog has been
    // answered.
    whenModal([&](QWidget* w) {
        auto* dlg = dynamic_cast<DeleteOriginalsDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        first = dlg->itemText(DeleteOriginalsDialog::FirstLine);
        clickControl(dlg, zxp::ui::IDOK);
    });
    ASSERT_EQ(menu.InvokeCommand(nullptr, 1), kS_OK);
    EXPECT_EQ(calls.passwordPrompts.size(), 1u);
    EXPECT_EQ(calls.pickerCalls, 0) << "nothing to encrypt, no picker";
    EXPECT_EQ(first, "Your files have been decrypted.");
    // OK in the one dialog applies to the whole list, so all three encrypted sources are gone.
    for (const fs::path& f : files)
        EXPECT_FALSE(fs::exists(f));
}

TEST_F(HandlersTest, ConflictCancelLeavesThisAndLaterFilesWithoutAFailure)
{
    const fs::path a = enc("a.txt.zxp");
    const fs::path b = enc("b.txt.zxp");
    // Occupies the name a.txt.zxp decrypts to, which raises the conflict; the output name of
    // b.txt.zxp stays free.
    plain("a.txt", "old");
    DefaultContextMenu menu;
    ASSERT_EQ(menu.Initialize({a, b}), kS_OK);
    // Cancel counts as a skip for the rest of the run, so b.txt is not written although nothing
    // stands in its way.
    whenModal([&](QWidget* w) { clickControl(w, zxp::ui::IDCANCEL); });
    ASSERT_EQ(menu.InvokeCommand(nullptr, 1), kS_OK);
    EXPECT_EQ(readAll(dir() / "a.txt"), "old");
    EXPECT_FALSE(fs::exists(dir() / "b.txt"));
    EXPECT_TRUE(calls.decrypted.empty());
    EXPECT_TRUE(calls.errors.empty());
}

TEST_F(HandlersTest, DefaultActionTakesOneEncryptedFileOnly)
{
    const fs::path a = enc("a.txt.zxp");
    const fs::path b = enc("b.txt.zxp");
    const fs::path refused = plain("c.zxp", "nothing");
    {
        // Unlike DefaultContextMenu, this handler refuses a selection of two files, and it does
        // not accept an unrecognised header as a plain file either.
        DefaultAction two;
        EXPECT_EQ(two.Initialize({a, b}), kE_INVALIDARG);
        DefaultAction bad;
        EXPECT_EQ(bad.Initialize({refused}), kE_INVALIDARG);
    }
    DefaultAction one;
    ASSERT_EQ(one.Initialize({a}), kS_OK);
    EXPECT_FALSE(one.QueryContextMenu(true));
    EXPECT_EQ(one.QueryContextMenu(false)->caption, u"D&ecrypt file with Zentrox+...");
    EXPECT_EQ(one.GetCommandString(0).value_or(u""), u"Decrypt file");
    // Index 1, which is valid for DefaultContextMenu, is out of range here.
    EXPECT_EQ(one.InvokeCommand(nullptr, 1), kE_INVALIDARG);
    ASSERT_EQ(one.InvokeCommand(nullptr, 0), kS_OK);
    EXPECT_EQ(readAll(dir() / "a.txt"), "secret");
    EXPECT_EQ(calls.decryptFlags, std::vector<std::uint32_t>{0xC0});
    EXPECT_EQ(calls.decryptWithDigest, std::vector<bool>{false}) << "the library asks for a password itself";

    // Failures are keyed by the full path, so this affects b alone. InvokeCommand still returns
    // kS_OK, and the failure reaches the user only through the error report.
    calls.failing[b] = 0xC01E001F;
    DefaultAction failing;
    ASSERT_EQ(failing.Initialize({b}), kS_OK);
    ASSERT_EQ(failing.InvokeCommand(nullptr, 0), kS_OK);
    ASSERT_EQ(calls.errors.size(), 1u);
    EXPECT_EQ(calls.errors[0].status, 0xC01E001Fu);
    EXPECT_EQ(calls.errors[0].text,
              u"The file \"" + zxp::platform::toUtf16Lossy(b.string()) + u"\" could not be decrypted.");
}

TEST_F(HandlersTest, DecryptToFolderOffersEncryptedFilesOnly)
{
    const fs::path target = dir() / "target";
    fs::create_directories(target);
    fs::create_directory_symlink(target, dir() / "link");
    const fs::path e = enc("a.txt.zxp");
    const fs::path p = plain("p.txt");
    {
        DecryptToFolder onlyPlain;
        EXPECT_EQ(onlyPlain.Initialize({p}, target), kE_INVALIDARG);
        DecryptToFolder noFolder;
        EXPECT_EQ(noFolder.Initialize({e}, dir() / "missing"), kE_INVALIDARG);
    }
    DecryptToFolder one;
    // The plain file is dropped from the selection, which is why the caption below is singular
    // although two paths were passed.
    ASSERT_EQ(one.Initialize({p, e}, dir() / "link"), kS_OK);
    // The expected path is made canonical too, so the comparison also holds when the scratch
    // folder is itself reached through a link.
    EXPECT_EQ(one.targetFolder(), fs::canonical(target)) << "a link to a folder means its target";
    EXPECT_EQ(one.QueryContextMenu(false)->caption, u"Decrypt file here...");
    DecryptToFolder two;
    ASSERT_EQ(two.Initialize({e, enc("b.txt.zxp")}, target), kS_OK);
    EXPECT_EQ(two.QueryContextMenu(false)->caption, u"Decrypt files here...");
    ASSERT_EQ(one.InvokeCommand(nullptr, 0), kS_OK);
    // The output goes into the target folder and not beside its source.
    EXPECT_EQ(readAll(target / "a.txt"), "secret");
    EXPECT_EQ(calls.initialiseCalls, calls.uninitialiseCalls);
    // Without this check the equality above would also hold if neither call had been made at all.
    EXPECT_GE(calls.initialiseCalls, 1);
}

TEST_F(HandlersTest, DecryptToFolderReportsTheLastFailureWithItsText)
{
    const fs::path target = dir() / "target";
    fs::create_directories(target);
    const fs::path a = enc("a.txt.zxp", true);
    const fs::path b = enc("b.txt.zxp", true);
    // The two statuses differ so that the text shows which one was reported. Files are handled in
    // selection order, so b fails last and its status is the one in the message.
    calls.failing[a] = 0xC01E0013;
    calls.failing[b] = 0xC01E001F;
    DecryptToFolder drop;
    ASSERT_EQ(drop.Initialize({a, b}, target), kS_OK);
    ASSERT_EQ(drop.InvokeCommand(nullptr, 0), kS_OK);
    EXPECT_EQ(calls.passwordPrompts.size(), 1u);
    // This handler reports through a message box of its own, not through the error report the
    // other two use.
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].caption, "Encrypt/Decrypt Error");
    EXPECT_EQ(prompts.shown()[0].text,
              QString("2 of the selected files could not be decrypted. The last error encountered was:\n\n") +
                  "error " + QString::number(0xC01E001F) + ".");

    // The cancelled password prompt must end the run before any file is tried; the list is cleared
    // below so that the check sees this run alone.
    calls.passwordStatus = 0x401C000A;
    DecryptToFolder cancelled;
    ASSERT_EQ(cancelled.Initialize({a}, target), kS_OK);
    calls.decrypted.clear();
    ASSERT_EQ(cancelled.InvokeCommand(nullptr, 0), kS_OK);
    EXPECT_TRUE(calls.decrypted.empty());
}

} // namespace
