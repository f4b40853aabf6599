// Opening key-transfer files: what reaches the key-transfer library, what is saved and offered,
// and which failures are reported, against a double of the library and the front end.
#include "desktop/shell/KeyTransfer.h"
#include "FakeShellCalls.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/ShellTexts.h"
#include "testing/ReadRest.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace zxp::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeShellCalls;

// Drives runKeyTransfer, issueKeyUpdate and updateFileName with a scripted library whose callbacks
// record their input and return preset statuses. Process and open hand out pointers into the
// double itself, and a pair of counters shows whether each hand-out was matched by a free. The
// fixture adds recorded front-end errors and scripted prompts, whose answers have to be queued
// before the call that shows the dialog. Each test then compares exit code, reported errors,
// prompts and the files left in the folder.
struct FakeLibrary
{
    std::vector<std::uint8_t> update{'Z', 'X', 'U', 0, 1, 2, 3};
    std::uint32_t processStatus = 0;
    std::uint32_t openStatus = 0;
    std::uint32_t nameStatus = 0;
    std::u16string name = u"Kim";
    std::vector<std::vector<std::uint8_t>> inputs;
    std::vector<bool> askedForOutput;
    int handedOut = 0;
    int freed = 0;
    int record = 0; // stands for a parsed record

    // The callbacks capture this, so the FakeLibrary must stay in place and outlive the returned
    // calls.
    KeyTransferCalls calls()
    {
        KeyTransferCalls c;
        c.process = [this](std::uint32_t, WindowHandle, std::span<const std::uint8_t> in, void** out,
                           std::uint32_t* length) {
            // Input is recorded before the status is looked at, so a refused call still counts as
            // one that reached the library.
            inputs.emplace_back(in.begin(), in.end());
            // A null out is how an import differs from issuing: no update is wanted back.
            askedForOutput.push_back(out != nullptr);
            if (processStatus != 0)
                return processStatus;
            if (out != nullptr) {
                *out = update.data();
                *length = static_cast<std::uint32_t>(update.size());
                ++handedOut;
            }
            return 0u;
        };
        c.open = [this](void** r, std::span<const std::uint8_t> blob) {
            // What is parsed must be exactly the bytes that process handed out.
            EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.end()), update);
            if (openStatus != 0)
                return openStatus;
            *r = &record;
            ++handedOut;
            return 0u;
        };
        // Nothing here is heap memory, so freeing only counts; tests compare this count with
        // handedOut.
        c.free = [this](void*) { ++freed; };
        c.recordName = [this](const void* r, char16_t* out, std::uint32_t capacity) {
            EXPECT_EQ(r, &record);
            // Leaves room for the terminator, so capacity must be at least 1; with capacity 3,
            // "Kim" becomes "Ki" and a null.
            const std::size_t n = std::min<std::size_t>(name.size(), capacity - 1);
            std::copy_n(name.begin(), n, out);
            out[n] = 0;
            // The name is written even when the status is an error, so a caller that ignores the
            // status would wrongly offer it.
            return nameStatus;
        };
        return c;
    }
};

class KeyTransfer : public ::testing::Test
{
public:
    void SetUp() override
    {
        // ZENTROX_USER_DIR must be set, as the result goes straight into a path. The folder is
        // emptied for each test, so a leftover update can't satisfy or spoil a check.
        dir = fs::path(std::getenv("ZENTROX_USER_DIR")) / "transfer";
        fs::remove_all(dir);
        fs::create_directories(dir);
        request = dir / "from \"Kim\"\n-x.zxr"; // quotes, a line break and a dash stay in the name
        std::ofstream(request, std::ios::binary) << "request bytes";
    }
    static std::string readAll(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return zxp::testing::readRest(in);
    }

    fs::path dir, request;
    FakeShellCalls front;
    // Declared after front because it holds on to it: members are built in this order and
    // destroyed in reverse.
    ScopedShellCalls scoped{front};
    FakeLibrary library;
    ui::ScriptedPrompts prompts;
};

TEST_F(KeyTransfer, IssuingSavesTheLibrarysUpdateWhereTheUserChooses)
{
    const fs::path target = dir / "chosen.zxu";
    prompts.answerPath(QString::fromStdString(target.string()));
    EXPECT_EQ(runKeyTransfer(true, {request}, library.calls()), kExitOk);
    ASSERT_EQ(library.inputs.size(), 1u);
    EXPECT_EQ(std::string(library.inputs[0].begin(), library.inputs[0].end()), "request bytes");
    EXPECT_TRUE(library.askedForOutput[0]);
    ASSERT_EQ(prompts.shown().size(), 1u);
    const ui::Prompt& dialog = prompts.shown()[0];
    EXPECT_EQ(dialog.kind, ui::PromptKind::SaveFile);
    EXPECT_EQ(dialog.caption, QStringLiteral("Choose Location To Save File"));
    // The record's name "Kim" with the extension added is only the suggestion; the file is saved
    // under the path the prompt answers.
    EXPECT_EQ(dialog.text, QStringLiteral("Kim.zxu"));
    EXPECT_EQ(dialog.style, ui::OFN_OVERWRITEPROMPT | ui::OFN_HIDEREADONLY | ui::OFN_PATHMUSTEXIST);
    const std::string saved = readAll(target);
    EXPECT_EQ(std::vector<std::uint8_t>(saved.begin(), saved.end()), library.update);
    struct stat st
    {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a sealed key is the user's alone";
    // Issuing hands out two things, the update buffer and the record, so both counts should be 2.
    EXPECT_EQ(library.freed, library.handedOut) << "the update and the parsed record are freed";
    EXPECT_TRUE(front.errors.empty());
}

TEST_F(KeyTransfer, TheOfferedNameIsAPlainFileName)
{
    const struct
    {
        std::uint32_t status;
        std::u16string name;
        const char* offered;
    } rows[] = {
        {0, u"Kim", "Kim.zxu"},    {0xC0010005, u"Kim", "update.zxu"}, // no name: still offered and saved
        {0, u"", "update.zxu"},    {0, u"../../.bashrc", "update.zxu"},  {0, u"..", "update.zxu"},
        {0, u"a/b", "update.zxu"}, {0, u"Jo Ann (2)", "Jo Ann (2).zxu"},
    };
    // A nonzero status, an empty name, ".." or a name with a slash falls back to "update.zxu",
    // while spaces and brackets are kept.
    for (const auto& r : rows)
        EXPECT_EQ(updateFileName(r.status, r.name), fs::path(r.offered)) << platform::toUtf8Lossy(r.name);

    // The same fallback through the whole issuing path: a missing name must not turn into a
    // failure. The double ignores the 7.
    library.nameStatus = 0xC0010005;
    const fs::path target = dir / "saved anyway.zxu";
    prompts.answerPath(QString::fromStdString(target.string()));
    EXPECT_EQ(issueKeyUpdate(request, 7, nullptr, library.calls()), 0u);
    EXPECT_EQ(prompts.shown().at(0).text, QStringLiteral("update.zxu"));
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(KeyTransfer, FailuresAreReportedAndACancelIsNot)
{
    const fs::path empty = dir / "empty.zxr";
    std::ofstream(empty).flush();
    const fs::path huge = dir / "huge.zxr";
    // One byte over the limit, the smallest size that must be refused.
    std::ofstream(huge, std::ios::binary) << std::string(transfer::kLargestFile + 1, 'h');
    const struct
    {
        const char* name;
        bool issue;
        fs::path file;
        std::uint32_t processStatus, openStatus;
        bool cancel;
        std::uint32_t reported; // 0: nothing reported
        std::size_t libraryCalls;
    } rows[] = {
        {"empty request", true, empty, 0, 0, false, transfer::EmptyFile, 0},
        {"empty update", false, empty, 0, 0, false, transfer::EmptyFile, 0},
        {"a folder", true, dir, 0, 0, false, transfer::CannotRead, 0},
        {"far too large", false, huge, 0, 0, false, transfer::CannotRead, 0},
        {"library refuses", true, request, 0xC01C0009, 0, false, 0xC01C0009, 1},
        {"library cancels", false, request, 0x401C000A, 0, false, 0x401C000A, 1},
        {"not an update", true, request, 0, 0xC01C0003, false, 0xC01C0003, 1},
        {"save cancelled", true, request, 0, 0, true, 0, 1},
    };
    // The first four rows must fail before the library is called. In "not an update" process hands
    // out one buffer and open fails, so exactly one free is due; in "save cancelled" two are due,
    // and the exit code is still success.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeLibrary lib;
        lib.processStatus = r.processStatus;
        lib.openStatus = r.openStatus;
        // The library double is new for each row, but front and prompts belong to the fixture and
        // would carry over earlier rows' results.
        front.errors.clear();
        prompts.clear();
        if (r.cancel)
            prompts.answerCancel();
        const int exit = runKeyTransfer(r.issue, {r.file}, lib.calls());
        EXPECT_EQ(lib.inputs.size(), r.libraryCalls);
        EXPECT_EQ(lib.freed, lib.handedOut);
        if (r.reported == 0) {
            EXPECT_EQ(exit, kExitOk);
            EXPECT_TRUE(front.errors.empty());
        } else {
            EXPECT_EQ(exit, kExitFailed);
            ASSERT_EQ(front.errors.size(), 1u);
            EXPECT_EQ(front.errors[0].status, r.reported);
            EXPECT_EQ(front.errors[0].text, u"processing key request");
        }
        std::vector<fs::path> updates;
        // Looks for the extension rather than one name, so an update saved under an unexpected
        // name is caught too.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".zxu")
                updates.push_back(e.path());
        EXPECT_TRUE(updates.empty()) << "nothing saved";
    }
}

TEST_F(KeyTransfer, AnUpdateIsImportedIntoTheLoggedInKeyFileOnly)
{
    const fs::path update = dir / "for me.zxu";
    // The explicit length keeps the zero byte: three letters, the zero and three more make 7,
    // where a plain literal would stop after 3.
    std::ofstream(update, std::ios::binary) << std::string("upd\0ate", 7);
    EXPECT_EQ(runKeyTransfer(false, {update}, library.calls()), kExitOk);
    ASSERT_EQ(library.inputs.size(), 1u);
    EXPECT_EQ(library.inputs[0].size(), 7u) << "the whole file, zero bytes included";
    EXPECT_FALSE(library.askedForOutput[0]);
    EXPECT_TRUE(prompts.shown().empty());

    front.loggedIn = false;
    EXPECT_EQ(runKeyTransfer(false, {update}, library.calls()), kExitFailed);
    // Still 1 from the import above, so the logged-out run added nothing.
    EXPECT_EQ(library.inputs.size(), 1u) << "the library is not reached";
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, ui::qs(text(txt::NotLoggedIn)));
    EXPECT_EQ(prompts.shown()[0].icon(), ui::MB_ICONERROR);

    // The front end is still logged out here, yet the result is the usage code, so the number of
    // files is judged before the login.
    EXPECT_EQ(runKeyTransfer(false, {update, update}, library.calls()), kExitUsage);
}

} // namespace
} // namespace zxp::shell
