// Encrypting and decrypting files on disk: targets, questions, failures and what stays behind.
#include "FakeCrypto.h"
#include "FakeFrontEnd.h"
#include "TestFiles.h"

#include "file-api/Codes.h"
#include "file-api/EncryptedFile.h"
#include "file-api/FileApi.h"
#include "file-api/WorkingDialog.h"
#include "platform/text/Text.h"
#include "testing/TestEnvironment.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

#include "testing/ReadRest.h"
#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

using namespace zxp::maf;
using namespace zxp::maf::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kKeyId = 0x51;
constexpr std::uint16_t kKeySubId = 0x2;

std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends and the next read sees the bytes.
void writeAll(const fs::path& p, std::string_view bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::u16string u16(const fs::path& p)
{
    return zxp::platform::toUtf16Lossy(p.string());
}

// Writes through until `budget` bytes, then fails.
class FailingFdFile : public FdFile
{
public:
    FailingFdFile(int fd, std::size_t budget) : FdFile(fd), m_budget(budget) {}
    // The budget runs across all writes to this file, not per call. With a budget of 100, a write
    // of 60 succeeds and leaves 40; a second write of 60 puts 40 bytes on disk and returns false.
    bool write(const std::uint8_t* data, std::size_t n) override
    {
        if (n > m_budget) {
            (void)FdFile::write(data, m_budget);
            // With the budget at zero, any later write that carries data fails as well, as on a
            // disk that stays full.
            m_budget = 0;
            return false;
        }
        m_budget -= n;
        return FdFile::write(data, n);
    }

private:
    std::size_t m_budget;
};

// Gives each test its own folder, a fake token and a fake cipher. The helpers build operations on
// that folder and hand them straight to the workers, so a test checks the returned code and then
// what lies on disk.
class FileApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(dir());
        // The key is filed under the serial the fake token reports. key() names the same serial
        // and ids, which is what lets an encryption find it here.
        crypto.addKey(frontEnd.serial, kKeyId, kKeySubId, {3, 256, 5});
    }

    fs::path dir() const { return m_env.root() / "files"; }

    fs::path makeFile(const std::string& name, std::string_view content) const
    {
        const fs::path p = dir() / name;
        writeAll(p, content);
        return p;
    }

    // Lists every entry of the folder, dot files included, so a temporary file left behind makes
    // the comparison fail. The set sorts the names, as the iterator gives them in no fixed order.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir()))
            out.insert(e.path().filename().string());
        return out;
    }

    KeyChoice key() const
    {
        KeyChoice k;
        k.tokenSerial = frontEnd.serial;
        k.keyId = kKeyId;
        k.keySubId = kKeySubId;
        return k;
    }

    // A choice without key ids, protected by a digest alone. A test that wants to decrypt the
    // result must supply the same 0x77 bytes, through the digest argument or the password prompt.
    KeyChoice passphrase() const
    {
        KeyChoice k;
        k.tokenSerial = frontEnd.serial;
        k.passphrase = true;
        k.digest.fill(0x77);
        return k;
    }

    // Without a target the worker has to derive one from the source name. The operation points at
    // the fixture's crypto object, so it must not outlive the test.
    FileOperation op(const fs::path& source, std::optional<fs::path> target = std::nullopt,
                     std::uint32_t flags = fileFlag::Silent)
    {
        FileOperation o;
        o.flags = flags;
        o.source = u16(source);
        if (target)
            o.target = u16(*target);
        o.crypto = &crypto;
        return o;
    }

    std::uint32_t encrypt(const fs::path& source, std::optional<fs::path> target = std::nullopt,
                          std::uint32_t flags = fileFlag::Silent)
    {
        return EncryptFileWorker(op(source, target, flags), key());
    }

    // The digest is only for passphrase files; null means that none is supplied up front, which is
    // also right for files made with a key.
    std::uint32_t decrypt(const fs::path& source, std::optional<fs::path> target = std::nullopt,
                          std::uint32_t flags = fileFlag::Silent, const std::uint8_t* digest = nullptr)
    {
        return DecryptFileWorker(op(source, target, flags), digest);
    }

    zxp::testing::ScopedTestEnvironment m_env;
    FakeFrontEnd frontEnd;
    ScopedFrontEnd useFrontEnd{frontEnd};
    FakeCrypto crypto;
};

TEST_F(FileApiTest, RoundTripBesideTheSource)
{
    const fs::path plain = makeFile("report.pdf", "%PDF-1.7 the report");
    ASSERT_EQ(encrypt(plain), 0u);
    EXPECT_EQ(names(), (std::set<std::string>{"report.pdf", "report.pdf.zxp"}));
    // The plaintext has 19 characters, and the encrypted file is longer by kBodyOffset alone: the
    // body is neither padded nor followed by a trailer.
    EXPECT_EQ(fs::file_size(dir() / "report.pdf.zxp"), 19u + kBodyOffset);

    // The plaintext has to go first, or the read below could pass on the original file without any
    // decryption.
    fs::remove(plain);
    ASSERT_EQ(decrypt(dir() / "report.pdf.zxp"), 0u);
    EXPECT_EQ(readAll(plain), "%PDF-1.7 the report");

    // A new file gets the usual permissions, not the private ones it had while it was written.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat st
    {};
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    // With a mask of 022 this expects 0644. The mask can only be read by setting it, hence the two
    // calls above that change it and put it back.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(FileApiTest, DecryptionTargetRules)
{
    const fs::path plain = makeFile("a.txt", "alpha");
    ASSERT_EQ(encrypt(plain, dir() / "A.TXT.ZXP"), 0u);
    ASSERT_EQ(encrypt(plain, dir() / "a.enc"), 0u);
    // A hard link is the same file under an unrelated name, so comparing paths cannot reveal it;
    // the check has to compare the files themselves.
    ASSERT_EQ(::link((dir() / "a.enc").c_str(), (dir() / "a.link").c_str()), 0);
    fs::remove(plain);

    // The extension is cut off whatever its case.
    ASSERT_EQ(decrypt(dir() / "A.TXT.ZXP"), 0u);
    // Just the extension goes; the rest of the name keeps its upper case.
    EXPECT_EQ(readAll(dir() / "A.TXT"), "alpha");

    // A source that would be its own target is refused before anything is opened for writing.
    const std::string encrypted = readAll(dir() / "a.enc");
    struct Case
    {
        const char* name;
        fs::path source;
        std::optional<fs::path> target;
    };
    // In the first case a.enc has no extension to cut off, so the derived name would be the source
    // itself. The next three name the source outright, through a dot component and through the
    // hard link.
    const Case cases[] = {
        {"no .zxp and no target", dir() / "a.enc", std::nullopt},
        {"the source as target", dir() / "a.enc", dir() / "a.enc"},
        {"the source by another path", dir() / "a.enc", dir() / "." / "a.enc"},
        {"a hard link to the source", dir() / "a.enc", dir() / "a.link"},
        {"a folder", dir() / "a.enc", dir()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decrypt(c.source, c.target), code::TargetCreate) << c.name;
    // The refusals must come before truncation: one target opened for writing would have emptied
    // the source.
    EXPECT_EQ(readAll(dir() / "a.enc"), encrypted);
    EXPECT_EQ(encrypt(dir() / "A.TXT", dir() / "A.TXT"), code::TargetCreate);
    EXPECT_EQ(readAll(dir() / "A.TXT"), "alpha");
}

TEST_F(FileApiTest, FailedEncryptionLeavesTheOldTargetAndNothingElse)
{
    // One full body piece and 1000 bytes more, so that a failure can be placed in the first piece,
    // at its end or in the remainder.
    const std::string content(kBodyPieceSize + 1000, 'c');
    const fs::path plain = makeFile("data.bin", content);
    const fs::path target = makeFile("data.bin.zxp", "an older file the user keeps");
    // The budgets move the failure through the file: nothing written, 100 bytes, inside the first
    // piece, right after it, and one byte short of the complete size, where only the last byte is
    // missing.
    for (std::size_t budget : {std::size_t{0}, std::size_t{100}, kBodyOffset + 65535, kBodyOffset + kBodyPieceSize,
                               content.size() + kBodyOffset - 1}) {
        FileOperation o = op(plain);
        // The worker calls this with the descriptor of its output. Each round captures its own
        // budget by value, and each call wraps the descriptor in a new file, so no round inherits
        // a used-up budget.
        o.wrapOutput = [budget](int fd) { return std::make_unique<FailingFdFile>(fd, budget); };
        EXPECT_EQ(EncryptFileWorker(o, key()), code::WriteFailed) << budget;
        // The old bytes survive only if the output is built elsewhere and takes the target's name
        // after the last write has succeeded.
        EXPECT_EQ(readAll(target), "an older file the user keeps") << budget;
        EXPECT_EQ(names(), (std::set<std::string>{"data.bin", "data.bin.zxp"})) << budget;
    }
    // Here the cipher fails and not the disk. Its own code must come through unchanged, and the
    // cleanup must be the same.
    crypto.failTransformAt(1);
    EXPECT_EQ(encrypt(plain), FakeCrypto::kCipherFailed);
    EXPECT_EQ(readAll(target), "an older file the user keeps");
    EXPECT_EQ(names(), (std::set<std::string>{"data.bin", "data.bin.zxp"}));
}

TEST_F(FileApiTest, FailedDecryptionLeavesTheOldTargetAndNoPlaintext)
{
    const std::string content(kBodyPieceSize + 1000, 'd');
    ASSERT_EQ(encrypt(makeFile("d.bin", content)), 0u);
    // The decrypted text would be all d, so different content here shows at once if a failed run
    // touches the target.
    writeAll(dir() / "d.bin", "the user's newer version");
    // The last budget lets the whole first piece of plaintext out and fails in the remaining 1000
    // bytes, when there is the most plaintext to clean up.
    for (std::size_t budget : {std::size_t{0}, std::size_t{5000}, kBodyPieceSize}) {
        FileOperation o = op(dir() / "d.bin.zxp");
        o.wrapOutput = [budget](int fd) { return std::make_unique<FailingFdFile>(fd, budget); };
        EXPECT_EQ(DecryptFileWorker(o, nullptr), code::WriteFailed) << budget;
        EXPECT_EQ(readAll(dir() / "d.bin"), "the user's newer version");
        EXPECT_EQ(names(), (std::set<std::string>{"d.bin", "d.bin.zxp"}));
    }
}

TEST_F(FileApiTest, SourceChangedWhileReadIsAFailure)
{
    const fs::path plain = makeFile("moving.txt", std::string(5000, 'm'));
    FileOperation o = op(plain);
    // The hook serves as a moment within the operation: by returning a normal file it disturbs
    // nothing on the output side, while the source grows from 5000 to 5004 bytes. The appending
    // stream closes before the hook returns, so the worker can see the change.
    o.wrapOutput = [&plain](int fd) {
        // Someone writes to the source while it is encrypted.
        std::ofstream(plain, std::ios::binary | std::ios::app) << "more";
        return std::make_unique<FdFile>(fd);
    };
    EXPECT_EQ(EncryptFileWorker(o, key()), code::ReadFailed);
    EXPECT_EQ(names(), (std::set<std::string>{"moving.txt"}));
}

TEST_F(FileApiTest, SourcesThatCannotBeEncrypted)
{
    makeFile("empty", "");
    fs::create_directory(dir() / "folder");
    // Opening a pipe for reading normally blocks until someone writes to it. A worker that opened
    // this one like an ordinary file would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
    struct Case
    {
        fs::path source;
        std::uint32_t expected;
    };
    // Encryption reports these four alike, even the missing file, whereas GetFileInfo answers
    // SourceOpen for a missing one.
    const Case cases[] = {
        {dir() / "missing", code::SourceEmpty},
        {dir() / "empty", code::SourceEmpty},
        {dir() / "folder", code::SourceEmpty},
        {dir() / "pipe", code::SourceEmpty},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encrypt(c.source), c.expected) << c.source;
    EXPECT_EQ(EncryptFileWorker(FileOperation{}, key()), code::MissingArgument);
    EXPECT_EQ(DecryptFileWorker(FileOperation{}, nullptr), code::MissingArgument);

    // A target name too long for the system is refused, never cut to another name.
    const fs::path plain = makeFile("p", "x");
    // 300 characters exceed the usual limit of 255 for one name. The second path also breaks the
    // limit for a whole path: 200 + 1 + 200 + 1 + 4000 is 4402, above 4096, even before the folder
    // is added.
    EXPECT_EQ(encrypt(plain, dir() / std::string(300, 'n')), code::TargetCreate);
    EXPECT_EQ(
        encrypt(plain, dir() / (std::string(200, 'n') + "/" + std::string(200, 'n') + "/" + std::string(4000, 'n'))),
        code::TargetCreate);
    // A shortened name would appear here as an extra entry.
    EXPECT_EQ(names(), (std::set<std::string>{"empty", "folder", "pipe", "p"}));
}

TEST_F(FileApiTest, PolicyDecidesBeforeAnythingIsRead)
{
    const fs::path plain = makeFile("p.txt", "policy");
    struct Case
    {
        bool readable;
        std::uint32_t flags;
        std::uint32_t expected;
    };
    // The mask 0x1020 joins two bits, and encryption is forbidden only when both are set: 0x1000
    // or 0x0020 alone lets it through. A policy that cannot be read forbids too, even though the
    // flags are 0.
    const Case cases[] = {
        {true, 0x1020, code::PolicyForbids},
        {true, 0xFFFFFFFF, code::PolicyForbids},
        {false, 0, code::PolicyForbids},
        {true, 0x1000, 0},
        {true, 0x0020, 0},
    };
    for (const Case& c : cases) {
        frontEnd.policyReadable = c.readable;
        frontEnd.policyFlags = c.flags;
        // The last two cases both write p.txt.zxp; Silent lets the second replace the first
        // without a question.
        EXPECT_EQ(encrypt(plain, std::nullopt, fileFlag::Silent), c.expected) << std::hex << c.flags;
    }
    EXPECT_EQ(frontEnd.policyMasks.back(), 0x1020u);
}

TEST_F(FileApiTest, PassphraseFilesAskOnlyWhenAllowed)
{
    const fs::path plain = makeFile("pp.txt", "passphrase protected");
    ASSERT_EQ(EncryptFileWorker(op(plain), passphrase()), 0u);
    fs::remove(plain);
    const fs::path file = dir() / "pp.txt.zxp";

    // Silent alone forbids the prompt, so the worker has to give up with a code of its own; the
    // prompt count proves that it did not ask.
    EXPECT_EQ(decrypt(file), code::PassphraseNeeded);
    EXPECT_EQ(frontEnd.passwordPrompts, 0);
    // MayPrompt allows the password prompt even in a silent operation. The fake has no password
    // yet, so its cancel code must reach the caller unchanged.
    const std::uint32_t cancelled = decrypt(file, std::nullopt, fileFlag::Silent | fileFlag::MayPrompt);
    EXPECT_EQ(cancelled, frontEnd.passwordCancel);
    ASSERT_EQ(frontEnd.prompts.size(), 1u);
    EXPECT_EQ(frontEnd.prompts[0], u"Please enter the decryption password");

    // Differs from the digest used for encryption, 0x78 against 0x77. It must be recognised as
    // wrong and not yield garbage as plaintext.
    Digest wrong{};
    wrong.fill(0x78);
    EXPECT_EQ(decrypt(file, std::nullopt, fileFlag::Silent, wrong.data()), code::WrongPassphrase);
    frontEnd.password = passphrase().digest;
    ASSERT_EQ(decrypt(file, std::nullopt, fileFlag::Silent | fileFlag::MayPrompt), 0u);
    EXPECT_EQ(readAll(plain), "passphrase protected");
    EXPECT_EQ(names(), (std::set<std::string>{"pp.txt", "pp.txt.zxp"}));
}

TEST_F(FileApiTest, NoLoggedInTokenNoDecryption)
{
    ASSERT_EQ(encrypt(makeFile("t.txt", "t")), 0u);
    frontEnd.loggedIn = false;
    EXPECT_EQ(decrypt(dir() / "t.txt.zxp", dir() / "out"), code::NotLoggedIn);
    // The token is still logged out here, but the error of the query itself comes first and is
    // passed on as it is.
    frontEnd.tokenStatus = 0xC01C0002;
    EXPECT_EQ(decrypt(dir() / "t.txt.zxp", dir() / "out"), 0xC01C0002u);
    EXPECT_FALSE(fs::exists(dir() / "out"));
}

TEST_F(FileApiTest, FileInformationWithoutDecrypting)
{
    ASSERT_EQ(encrypt(makeFile("k.txt", "twelve bytes")), 0u);
    // All three encrypted files are made from k.txt, so each must report the 12 bytes of its text
    // as the plain size.
    ASSERT_EQ(EncryptFileWorker(op(dir() / "k.txt", dir() / "p.zxp"), passphrase()), 0u);
    // A second key on the same token whose algorithm the front end has no name for, to reach the
    // fallback name.
    crypto.addKey(frontEnd.serial, kKeyId + 1, 0, {7, 64, 1});
    KeyChoice odd = key();
    odd.keyId = kKeyId + 1;
    odd.keySubId = 0;
    ASSERT_EQ(EncryptFileWorker(op(dir() / "k.txt", dir() / "odd.zxp"), odd), 0u);

    struct Case
    {
        std::string file;
        std::u16string name;
        bool passphrase;
        std::uint32_t keyId;
    };
    // The names come from three sources: the front end's table for the ordinary key, a fixed word
    // for a passphrase file, which has key id 0, and the fallback for the odd key.
    const Case cases[] = {
        {"k.txt.zxp", u"AES", false, kKeyId},
        {"p.zxp", u"Password", true, 0},
        {"odd.zxp", u"Unknown", false, kKeyId + 1},
    };
    for (const Case& c : cases) {
        FileInfo info;
        ASSERT_EQ(GetFileInfo(u16(dir() / c.file), info, &crypto), 0u) << c.file;
        EXPECT_EQ(info.algorithmName, c.name);
        EXPECT_EQ(info.passphrase, c.passphrase);
        EXPECT_EQ(info.keyId, c.keyId);
        EXPECT_EQ(info.plainSize, 12u);
    }
    FileInfo info;
    EXPECT_EQ(GetFileInfo(u16(dir() / "k.txt"), info, &crypto), code::NotEncryptedFile);
    EXPECT_EQ(GetFileInfo(u16(dir() / "missing"), info, &crypto), code::SourceOpen);
}

// ---- questions ----

class FileApiQuestions : public FileApiTest
{
protected:
    // Answers are used up by the questions a call asks, so a test queues them before that call.
    // clear() between steps lets shown() count from zero again.
    zxp::ui::ScriptedPrompts prompts;
};

TEST_F(FileApiQuestions, ExistingTargetAsksBeforeItIsReplaced)
{
    const fs::path plain = makeFile("q.txt", "question");
    const fs::path target = makeFile("q.txt.zxp", "old");
    const fs::path elsewhere = dir() / "elsewhere";

    // Flags of 0 mean neither silent nor told to overwrite, the combination in which an existing
    // target leads to a question.
    prompts.answer(zxp::ui::IDCANCEL);
    EXPECT_EQ(encrypt(plain, std::nullopt, 0), code::Cancelled);
    EXPECT_EQ(readAll(target), "old");
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, "A file of the same name already exists.\nDo you wish to overwrite it?");
    EXPECT_EQ(prompts.shown()[0].caption, "Zentrox+");
    EXPECT_EQ(prompts.shown()[0].style, zxp::ui::MB_YESNOCANCEL | zxp::ui::MB_ICONQUESTION);

    // No: the user picks another place; the name gets the extension.
    prompts.clear();
    prompts.answer(zxp::ui::IDNO);
    // The path is given without an extension, so finding elsewhere.zxp below shows that the worker
    // added it.
    prompts.answerPath(zxp::ui::qs(u16(elsewhere)));
    ASSERT_EQ(encrypt(plain, std::nullopt, 0), 0u);
    EXPECT_EQ(readAll(target), "old");
    EXPECT_TRUE(fs::exists(dir() / "elsewhere.zxp"));
    ASSERT_EQ(prompts.shown(zxp::ui::PromptKind::SaveFile).size(), 1u);
    EXPECT_EQ(prompts.shown(zxp::ui::PromptKind::SaveFile)[0].caption, "Choose New File Location");

    prompts.clear();
    // Giving up in the file dialog counts as cancelling the whole operation, just like Cancel in
    // the first question.
    prompts.answer(zxp::ui::IDNO);
    prompts.answerCancel();
    EXPECT_EQ(encrypt(plain, std::nullopt, 0), code::Cancelled);

    prompts.clear();
    prompts.answer(zxp::ui::IDYES);
    ASSERT_EQ(encrypt(plain, std::nullopt, 0), 0u);
    // The test can only require that the bytes changed, since it does not know what the encrypted
    // file looks like.
    EXPECT_NE(readAll(target), "old");
    EXPECT_TRUE(prompts.allAnswered());

    // Told to overwrite, or silent: no question.
    prompts.clear();
    ASSERT_EQ(encrypt(plain, std::nullopt, fileFlag::Overwrite), 0u);
    ASSERT_EQ(encrypt(plain, std::nullopt, fileFlag::Silent), 0u);
    EXPECT_TRUE(prompts.shown().empty());
}

TEST_F(FileApiQuestions, ReadOnlyFolderOffersAnotherPlace)
{
    const fs::path plain = makeFile("r.txt", "read only");
    fs::create_directory(dir() / "locked");
    const fs::path target = dir() / "locked" / "r.zxp";
    // Root writes into read-only folders: the encryptions run as an ordinary user who owns the files.
    zxp::testing::grantUnprivilegedAccess(m_env.root());
    // Without write permission the folder can still be listed and entered, but no file can be
    // created in it.
    fs::permissions(dir() / "locked", fs::perms::owner_read | fs::perms::owner_exec);

    prompts.answerPath(zxp::ui::qs(u16(dir() / "instead.ZXP")));
    // The child reports each failed check as one bit of its exit status.
    const int failed = zxp::testing::runUnprivileged([&] {
        int bits = 0;
        if (encrypt(plain, target, 0) != 0)
            bits |= 1;
        // Taken before the next encryption, which adds a dialog of its own and would spoil the
        // count of one.
        const auto dialogs = prompts.shown(zxp::ui::PromptKind::SaveFile);
        if (dialogs.size() != 1 || dialogs[0].caption != "Target Location Is Read Only" || dialogs[0].text != "r.zxp")
            bits |= 2;
        // The queued path was used by the first call, so the second dialog needs an answer of its
        // own.
        prompts.answerCancel();
        if (encrypt(plain, target, 0) != code::Cancelled)
            bits |= 4;
        if (encrypt(plain, target, fileFlag::Silent) != code::TargetCreate) // silent: no way out
            bits |= 8;
        return bits;
    });
    // A sum names all failed checks at once: 10 would be 2 and 8.
    EXPECT_EQ(failed, 0) << "1: not written elsewhere, 2: no read-only question, 4: cancel, 8: silent";
    EXPECT_TRUE(fs::exists(dir() / "instead.ZXP")) << "an extension in any case is kept";
    EXPECT_FALSE(fs::exists(target));
    // Gives the owner write access again, so that the test tree can be removed.
    fs::permissions(dir() / "locked", fs::perms::owner_all);
}

// The working dialog shows around the work, owns the questions and always goes away again.
QWidget* g_dialogWindow = nullptr;
// The hook lambdas capture nothing and reach the test's state through these globals. They outlive
// a test, so a test that reads them has to reset them first.
std::vector<std::u16string> g_dialogTexts;
int g_dialogKills = 0;

TEST_F(FileApiQuestions, WorkingDialogAroundEveryOperation)
{
    QWidget window;
    g_dialogWindow = &window;
    g_dialogTexts.clear();
    g_dialogKills = 0;
    const WorkingDialogHooks previous = setWorkingDialogHooks({[](WindowHandle, const char16_t* text) {
                                                                   g_dialogTexts.emplace_back(text);
                                                                   return zxp::ui::toHandle(g_dialogWindow);
                                                               },
                                                               [] { ++g_dialogKills; }});

    const fs::path plain = makeFile("w.txt", "working");
    makeFile("w.txt.zxp", "old");
    prompts.answer(zxp::ui::IDCANCEL);
    EXPECT_EQ(encrypt(plain, std::nullopt, 0), code::Cancelled);
    ASSERT_EQ(g_dialogTexts.size(), 1u);
    EXPECT_EQ(g_dialogTexts[0], u"Encrypting " + u16(dir() / "w.txt.zxp"));
    EXPECT_EQ(g_dialogKills, 1);
    ASSERT_EQ(prompts.shown().size(), 1u);
    // The question belongs to the dialog's window, not to the operation's owner, so it appears in
    // front of the dialog.
    EXPECT_EQ(prompts.shown()[0].owner.data(), &window);

    // The file still holds the three bytes of old, so reading it fails. The dialog must be taken
    // down on this path too.
    EXPECT_EQ(decrypt(dir() / "w.txt.zxp", dir() / "w2.txt", 0), code::ReadFailed);
    EXPECT_EQ(g_dialogTexts.back(), u"Decrypting " + u16(dir() / "w.txt.zxp"));
    EXPECT_EQ(g_dialogKills, 2);

    ASSERT_EQ(encrypt(plain, std::nullopt, fileFlag::Silent), 0u);
    EXPECT_EQ(g_dialogTexts.size(), 2u) << "silent: no dialog";
    setWorkingDialogHooks(previous);
}

// A password asked for in the middle of a decryption steps the working dialog aside: hidden while
// the question is up, owned by the caller's window rather than the hidden dialog, shown again after.
TEST_F(FileApiTest, APasswordQuestionStepsTheWorkingDialogAside)
{
    QWidget window;
    QWidget caller;
    g_dialogWindow = &window;
    // Static, so that the lambdas can use it without capturing it.
    static std::vector<std::string> events;
    events.clear();
    const WorkingDialogHooks previous = setWorkingDialogHooks(
        {[](WindowHandle, const char16_t*) { return zxp::ui::toHandle(g_dialogWindow); },
         [] { events.push_back("kill"); }, [](bool shown) { events.push_back(shown ? "show" : "hide"); }});
    frontEnd.onPrompt = [] { events.push_back("prompt"); };

    const fs::path plain = makeFile("pw.txt", "asked for");
    ASSERT_EQ(EncryptFileWorker(op(plain), passphrase()), 0u);
    fs::remove(plain);
    // MayPrompt without Silent: the working dialog is up, and the password question may interrupt
    // it.
    FileOperation o = op(dir() / "pw.txt.zxp", std::nullopt, fileFlag::MayPrompt);
    o.owner = zxp::ui::toHandle(&caller);
    // The cancelled case must come first: it leaves no pw.txt, so the answered case finds no
    // existing target to ask about.
    const struct
    {
        const char* what;
        std::optional<Digest> answer;
        std::uint32_t result;
    } cases[] = {
        {"cancelled", std::nullopt, frontEnd.passwordCancel},
        {"answered", passphrase().digest, 0u},
    };
    for (const auto& c : cases) {
        events.clear();
        frontEnd.promptOwners.clear();
        frontEnd.password = c.answer;
        EXPECT_EQ(DecryptFileWorker(o, nullptr), c.result) << c.what;
        // A cancelled prompt must also bring the dialog back before it is removed, so both cases
        // expect the same four events.
        EXPECT_EQ(events, (std::vector<std::string>{"hide", "prompt", "show", "kill"})) << c.what;
        ASSERT_EQ(frontEnd.promptOwners.size(), 1u) << c.what;
        EXPECT_EQ(frontEnd.promptOwners[0], zxp::ui::toHandle(&caller)) << c.what;
    }
    EXPECT_EQ(readAll(plain), "asked for");
    setWorkingDialogHooks(previous);
}

} // namespace
