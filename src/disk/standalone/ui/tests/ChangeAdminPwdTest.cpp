// The administrator password change: a generated password whose record must be saved to a medium
// that can leave the machine before it can be confirmed, its printing through the print system, and
// the change asked of the service from the user management.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QTreeWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ByteOrder.h"
#include "disk/standalone/ui/ChangeAdminPwd.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::sde {
namespace {

namespace fs = std::filesystem;
using platform::FolderMedium;

// Uses the buffer's length, as the bytes need not end with a zero.
std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Stands in for the service with a single user, "admin". It accepts a password change only when
// the old password is "current" and keeps a record of each request.
class Calls final : public SdeCalls
{
public:
    std::uint32_t userLimit(std::uint32_t& l) override
    {
        l = 8;
        return 0;
    }
    // Fills in one entry and the limit of 8 that `userLimit` gives as well. The caller's buffer
    // must already have room for the entry.
    std::uint32_t userList(std::vector<std::uint8_t>& buffer) override
    {
        storeLe32(buffer.data(), kUserListTag);
        storeLe32(buffer.data() + 8, 8);
        storeLe32(buffer.data() + kUserListHead, 1);
        std::memcpy(buffer.data() + kUserListHead + 4, "admin", 5);
        return 0;
    }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>& record) override
    {
        record[0] = 0x02;
        return 0;
    }
    std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) override
    {
        // With all bytes equal, the identifier reads the same in any byte order, so the saved
        // record can be searched for one fixed text.
        guid.fill(0x5A);
        return 0;
    }
    std::uint32_t addUser(const std::string&, const SecureBuffer&, const std::string&, const SecureBuffer&) override
    {
        return 0;
    }
    std::uint32_t removeUser(const std::string&, const std::string&, const SecureBuffer&) override { return 0; }
    // Notes the request before judging it, so refused changes are recorded as well. An entry is
    // the name, the old and the new password with blanks between, for example "admin wrong"
    // followed by the generated password.
    std::uint32_t changePassword(const std::string& name, const SecureBuffer& oldPassword,
                                 const SecureBuffer& newPassword) override
    {
        changes.push_back(name + " " + text(oldPassword) + " " + text(newPassword));
        return text(oldPassword) == "current" ? 0 : 0xC0010008;
    }
    std::vector<std::string> changes;
};

// A folder of the test's own, named after the process so that test programs running side by side
// do not share it. What an earlier run left under that name is removed first, and the destructor
// also cleans up when an assertion ends the test early.
struct Scratch
{
    Scratch()
    {
        folder = fs::temp_directory_path() / ("zxpsde-change-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    ~Scratch() { fs::remove_all(folder); }
    fs::path folder;
};

// Removable for the scratch folder's "usb" part, an internal disk everywhere else.
RecordOutput fixtureOutput(const fs::path& usb)
{
    RecordOutput output;
    // Compares the whole path: only `usb` itself is removable, and a folder below it counts as
    // internal. The path is captured by value because the function outlives the argument.
    output.mediumOf = [usb](const fs::path& folder) {
        return folder == usb ? FolderMedium::Removable : FolderMedium::LocalDisk;
    };
    output.printers = [] { return PrinterState{true, true, 1}; };
    output.print = [](QWidget*, const QString&) { return 0; };
    return output;
}

// Fills in an edit as a user would, though `setText` also works on a disabled edit. A missing
// control is a fatal failure that ends this helper only; the calling test runs on with the failure
// recorded.
void type(QWidget* root, int id, const QString& value)
{
    auto* edit = dynamic_cast<QLineEdit*>(ui::findControl(root, id));
    ASSERT_NE(edit, nullptr) << id;
    edit->setText(value);
}

// A file that cannot be opened reads as empty text, so the content checks fail instead of the
// helper.
std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Walks one dialog through refusal, saving and confirmation. Its state carries over from step to
// step, so the order of the blocks matters.
TEST(ChangeAdminPassword, ConfirmsOnlyAfterTheRecordWasSavedWhereItCanLeave)
{
    Scratch scratch;
    const fs::path usb = scratch.folder / "usb";
    const fs::path internal = scratch.folder / "internal";
    fs::create_directories(usb);
    fs::create_directories(internal);
    // Occupies a name on the removable folder, to show later that saving does not overwrite an
    // existing file.
    std::ofstream(usb / "taken.htm") << "older record";

    Calls calls;
    ui::ScriptedPrompts prompts;
    CChangeAdminPwd dlg(calls, fixtureOutput(usb));
    ASSERT_TRUE(dlg.Create());
    const QString generated = dlg.itemText(CChangeAdminPwd::kNewPassword);
    ASSERT_EQ(generated.size(), 16);
    EXPECT_FALSE(dlg.itemText(CChangeAdminPwd::kPhonetics).isEmpty());
    EXPECT_FALSE(dlg.isItemEnabled(CChangeAdminPwd::kConfirm));

    // Typing the matching confirmation is not enough while no record exists.
    type(&dlg, CChangeAdminPwd::kCurrent, "current");
    // Opens the confirmation by force. OK must stay off even with matching text, which shows that
    // it depends on the saved record and not just on the closed edit.
    dlg.enableItem(CChangeAdminPwd::kConfirm, true);
    type(&dlg, CChangeAdminPwd::kConfirm, generated);
    EXPECT_FALSE(dlg.isItemEnabled(ui::IDOK));

    // An internal disk, then an existing file, then a cancelled dialog: nothing saved.
    prompts.answerPath(QString::fromStdString((internal / "adminpassword.htm").string()));
    // This answer closes the box that refuses the path before it, after which Save asks for a path
    // again. One click thus uses up all the queued answers: internal disk, existing file, cancel.
    prompts.answer(ui::IDOK);
    prompts.answerPath(QString::fromStdString((usb / "taken.htm").string()));
    prompts.answer(ui::IDOK);
    prompts.answerCancel();
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CChangeAdminPwd::kSave));
    const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
    // Two refusals give two boxes, in the order of the paths; the cancelled dialog adds none.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, sdeText(177));
    EXPECT_EQ(boxes[1].text, sdeText(197));
    EXPECT_FALSE(dlg.saved());
    EXPECT_FALSE(fs::exists(internal / "adminpassword.htm"));
    EXPECT_EQ(readAll(usb / "taken.htm"), "older record");
    EXPECT_FALSE(dlg.isItemEnabled(ui::IDOK));

    // Saved to the stick: a new owner-only file holding the password; the confirmation starts empty.
    prompts.clear();
    // The same file name as on the internal disk before, so the folder alone decides that it is
    // accepted now.
    const fs::path record = usb / "adminpassword.htm";
    prompts.answerPath(QString::fromStdString(record.string()));
    prompts.answer(ui::IDOK);
    ASSERT_TRUE(ui::testing::clickControl(&dlg, CChangeAdminPwd::kSave));
    ASSERT_TRUE(dlg.saved());
    // `struct` is required here: the function `stat` hides the type of the same name.
    struct stat st
    {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0600 means that the owner may
    // read and write and nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readAll(record).find(generated.toStdString()), std::string::npos);
    // The text form of the workstation identifier that `Calls` fills with 0x5A.
    EXPECT_NE(readAll(record).find("5A5A5A5A-5A5A-5A5A-5A5A-5A5A5A5A5A5A"), std::string::npos);
    EXPECT_TRUE(dlg.itemText(CChangeAdminPwd::kConfirm).isEmpty());
    EXPECT_FALSE(dlg.isItemEnabled(ui::IDOK));

    // Counts on the generated password having at least one upper-case letter; otherwise the
    // lowered text would be the password itself.
    type(&dlg, CChangeAdminPwd::kConfirm, generated.toLower());
    EXPECT_FALSE(dlg.isItemEnabled(ui::IDOK)) << "the confirmation is case-sensitive";
    type(&dlg, CChangeAdminPwd::kConfirm, generated);
    EXPECT_TRUE(dlg.isItemEnabled(ui::IDOK));
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    // After OK the passwords are read from the dialog's members, since its edits are already
    // empty.
    EXPECT_EQ(text(dlg.currentPassword), "current");
    EXPECT_EQ(text(dlg.newPassword), generated.toStdString());
    EXPECT_TRUE(dlg.itemText(CChangeAdminPwd::kCurrent).isEmpty()) << "the edits are wiped";
}

// A record that cannot be made, or a file that cannot be made for it, is reported; nothing is left
// at the chosen place and the change cannot be confirmed.
TEST(ChangeAdminPassword, ARecordThatCannotBeMadeOrWrittenIsReported)
{
    Scratch scratch;
    // Each case fails at a different point: an empty record template leaves nothing to write, and
    // a missing folder leaves nowhere to write it. The second box carries the error number, 2 for
    // "not found".
    const struct
    {
        const char* name;
        std::string_view recordTemplate;
        fs::path file;
        QString box;
    } cases[] = {
        {"no record page", std::string_view(), scratch.folder / "adminpassword.htm", sdeText(170)},
        {"a folder that is not there", kAdminPasswordTemplate, scratch.folder / "gone" / "adminpassword.htm",
         sdeText(172).arg(QStringLiteral("2"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        ui::ScriptedPrompts prompts;
        // The target's own folder is declared removable, so the medium check passes and the
        // failure comes from the step under test.
        RecordOutput output = fixtureOutput(c.file.parent_path());
        output.recordTemplate = c.recordTemplate;
        CChangeAdminPwd dlg(calls, output);
        ASSERT_TRUE(dlg.Create());
        prompts.answerPath(QString::fromStdString(c.file.string()));
        prompts.answer(ui::IDOK);
        ASSERT_TRUE(ui::testing::clickControl(&dlg, CChangeAdminPwd::kSave));
        const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.box);
        EXPECT_FALSE(dlg.saved());
        EXPECT_FALSE(fs::exists(c.file));
        // Even the right confirmation does not open OK, since no record was saved.
        type(&dlg, CChangeAdminPwd::kConfirm, dlg.itemText(CChangeAdminPwd::kNewPassword));
        EXPECT_FALSE(dlg.isItemEnabled(ui::IDOK));
    }
}

TEST(ChangeAdminPassword, AFailingRandomSourceRefusesTheChange)
{
    Calls calls;
    ui::ScriptedPrompts prompts;
    RecordOutput output = fixtureOutput("/nowhere");
    // A random source that reports failure: without random bytes no password can be generated.
    output.random = [](std::span<std::uint8_t>) { return false; };
    CChangeAdminPwd dlg(calls, output);
    // Nothing here answers a modal window, so the test depends on `DoModal` returning by itself
    // after the one message.
    EXPECT_EQ(dlg.DoModal(), ui::IDCANCEL);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, sdeText(300));
}

// Runs the Print button against different printer states and print results. The first four cases
// must stop before printing, each with its own text; the last two reach the print function.
TEST(ChangeAdminPassword, PrintsOnlyWhereAPrinterCanBeUsed)
{
    // `printed` says whether a page was handed to the print function, not whether printing worked,
    // so it is true for the failed print as well.
    struct Case
    {
        const char* what;
        PrinterState state;
        int printResult;
        QString shown;
        bool printed;
    };
    // As the cases show, the state holds whether the scheduler's condition is known, whether it
    // runs, and the number of printers, with -1 for a number that could not be found out.
    const Case cases[] = {
        {"scheduler stopped", {true, false, -1}, 0, sdeText(296), false},
        {"no printer", {true, true, 0}, 0, sdeText(292), false},
        {"no printer, scheduler unknown", {false, false, 0}, 0, sdeText(292) + "\n\n" + sdeText(295), false},
        {"printers not counted", {true, true, -1}, 0, sdeText(293), false},
        {"printed", {true, true, 2}, 0, sdeText(294), true},
        {"print failed", {true, true, 1}, 5, sdeText(258).arg(5) + "\n\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Calls calls;
        ui::ScriptedPrompts prompts;
        feapi::dialogs::ScriptedReports reports;
        RecordOutput output = fixtureOutput("/nowhere");
        output.printers = [state = c.state] { return state; };
        QString page;
        // Keeps the page for the checks below and answers with the case's result, so nothing goes
        // to a real printer.
        output.print = [&page, result = c.printResult](QWidget*, const QString& html) {
            page = html;
            return result;
        };
        CChangeAdminPwd dlg(calls, output);
        ASSERT_TRUE(dlg.Create());
        ASSERT_TRUE(ui::testing::clickControl(&dlg, CChangeAdminPwd::kPrint));
        // A result of 0 ends in a message box, any other in the front end's error report. Each
        // branch also checks that the other channel stayed silent.
        if (c.printResult == 0) {
            ASSERT_EQ(prompts.shown().size(), 1u);
            EXPECT_EQ(prompts.shown()[0].text, c.shown);
            EXPECT_TRUE(reports.shown().empty());
        } else {
            // The front end's report of the result marked as a system error: the text, then that error's.
            EXPECT_TRUE(prompts.shown().empty());
            ASSERT_EQ(reports.shown().size(), 1u);
            // Compares only the beginning, because the text of the system error follows it. The
            // code appears in the details as eight hexadecimal digits, so 5 becomes 0x00000005.
            EXPECT_TRUE(reports.shown()[0].message.startsWith(c.shown)) << reports.shown()[0].message.toStdString();
            EXPECT_TRUE(reports.shown()[0].details.contains("(Error 0x00000005)"))
                << reports.shown()[0].details.toStdString();
        }
        // An empty page means that the print function was not called.
        EXPECT_EQ(!page.isEmpty(), c.printed);
        if (c.printed) {
            EXPECT_TRUE(page.contains(dlg.itemText(CChangeAdminPwd::kNewPassword)));
        }
        EXPECT_TRUE(dlg.isEnabled()) << "the dialog comes back after printing";
        dlg.DestroyWindow();
    }
}

// The print dialog's choice of a file: the record is printed into it, and a print that cannot start
// answers with that file's own error.
TEST(ChangeAdminPassword, APrintThatCannotStartAnswersWithItsOwnError)
{
    Scratch scratch;
    // A plain file, so that the last case can use it as if it were a folder.
    std::ofstream(scratch.folder / "plain") << "x";
    const struct
    {
        const char* name;
        fs::path file;
        int result;
    } cases[] = {
        {"a file that can be written", scratch.folder / "record.pdf", 0},
        {"a folder in the file's place", scratch.folder, 5},                 // access denied
        {"a file under a file", scratch.folder / "plain" / "record.pdf", 2}, // not found
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set up before `printHtml`, which does not return while its print dialog is
        // open. The function picks PDF output into the case's file and accepts the dialog in the
        // user's place.
        ui::testing::whenModal([&c](QWidget* modal) {
            auto* dialog = qobject_cast<QPrintDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            dialog->printer()->setOutputFormat(QPrinter::PdfFormat);
            dialog->printer()->setOutputFileName(QString::fromStdString(c.file.string()));
            dialog->done(QDialog::Accepted);
        });
        EXPECT_EQ(printHtml(nullptr, QStringLiteral("<p>Admin password</p>")), c.result);
        if (c.result == 0) {
            EXPECT_GT(fs::file_size(c.file), 0u);
        }
    }
    // Counted after all three cases: `record.pdf` from the first and `plain` from the setup. A
    // leftover of either failed print would raise the number.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()), 2)
        << "the printed record and the plain file: a failed print leaves nothing";
}

// Goes the whole way from the user management through the change dialog to the service, once with
// a wrong current password and once with the right one.
TEST(ChangeAdminPassword, UserManagementAsksTheServiceWithTheCurrentAndNewPassword)
{
    Scratch scratch;
    for (const char* current : {"wrong", "current"}) {
        SCOPED_TRACE(current);
        Calls calls;
        ui::ScriptedPrompts prompts;
        feapi::dialogs::ScriptedReports reports;
        // Each round saves under a name of its own, "wrong.htm" and then "current.htm", since the
        // scratch folder is shared and an existing file would be refused.
        const fs::path record = scratch.folder / (std::string(current) + ".htm");
        prompts.answerPath(QString::fromStdString(record.string()));
        // Closes the box that follows the saved record. Both answers are queued now because they
        // are used inside the modal dialog.
        prompts.answer(ui::IDOK);
        CUserMgnt users(calls, nullptr, fixtureOutput(scratch.folder));
        ASSERT_TRUE(users.Create());
        ASSERT_TRUE(users.isItemShown(CUserMgnt::kChangeAdmin));
        QString generated;
        // Runs while the click on the change button below is still waiting for its dialog. Saving
        // comes first: it empties the confirmation, and OK stays off without a saved record.
        ui::testing::whenModal([&](QWidget* change) {
            ui::testing::clickControl(change, CChangeAdminPwd::kSave);
            generated = dynamic_cast<ui::Dialog*>(change)->itemText(CChangeAdminPwd::kNewPassword);
            type(change, CChangeAdminPwd::kCurrent, current);
            type(change, CChangeAdminPwd::kConfirm, generated);
            ui::testing::clickControl(change, ui::IDOK);
        });
        ASSERT_TRUE(ui::testing::clickControl(&users, CUserMgnt::kChangeAdmin));
        ASSERT_EQ(calls.changes.size(), 1u);
        // The service is asked in both rounds, so the dialog itself does not judge the current
        // password; the refusal comes from the service.
        EXPECT_EQ(calls.changes[0], "admin " + std::string(current) + " " + generated.toStdString());
        const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
        if (std::string(current) == "current") {
            ASSERT_EQ(boxes.size(), 2u); // the saved record, then the outcome
            EXPECT_EQ(boxes[1].text, sdeText(248));
            EXPECT_TRUE(reports.shown().empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u); // the saved record; the refusal is the front end's report
            ASSERT_EQ(reports.shown().size(), 1u);
            EXPECT_TRUE(reports.shown()[0].message.startsWith(sdeText(251) + "\n\n"));
            // The code `Calls::changePassword` gives for a wrong old password must reach the
            // report's details unchanged.
            EXPECT_TRUE(reports.shown()[0].details.contains("0xC0010008"));
        }
        users.DestroyWindow();
    }
}

} // namespace
} // namespace zxp::sde
