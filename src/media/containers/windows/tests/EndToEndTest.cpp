// The manager over the real virtual-disk library and mount helper: a password container made in the
// wizard mounts from the main dialog and keeps a file across unmount and mount.
#include <gtest/gtest.h>

#include <QApplication>

#include <fstream>
#include <string>

#include <unistd.h>

#include "frontend-api/TokenCalls.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "media/containers/windows/CreateWizard.h"
#include "media/containers/windows/MainDialog.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::vdman {
namespace {

// Handling one event can post others, so the queue is drained five times; the fixed count also
// means a steady stream of events cannot hang the test.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// Hashes the raw UTF-8 bytes of the password into a 20-byte buffer. The check is an EXPECT because
// a fatal gtest assertion cannot be used in a function that returns a value.
SecureBuffer digestOf(const std::string& password)
{
    SecureBuffer digest(20);
    EXPECT_EQ(
        feapi::passwordDigest(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), digest.data()),
        0u);
    return digest;
}

// Fills the wizard as a user would: a password container of 16 MB in `folder`, mounted at Finish.
bool driveWizard(CreateSheet& sheet, const std::u16string& path, const std::string& password)
{
    const auto next = [&] {
        sheet.PressButton(ui::PSBTN_NEXT);
        settle();
    };
    sheet.filePage.setItemText(wizid::Path, QString::fromStdU16String(path));
    next();
    sheet.sizePage.setItemText(wizid::Size, QStringLiteral("16"));
    next();
    // If an earlier page refused its input, the sheet is not on the key page yet, and filling in
    // the password would be pointless.
    if (sheet.GetActivePage() != &sheet.keyPage)
        return false;
    sheet.keyPage.checkRadioButton(wizid::UseKey, wizid::UsePassword, wizid::UsePassword);
    sheet.keyPage.OnCommand(wizid::UsePassword, ui::Notification::Clicked);
    sheet.keyPage.setItemText(wizid::Password, QString::fromStdString(password));
    sheet.keyPage.setItemText(wizid::Confirm, QString::fromStdString(password));
    settle();
    next(); // options
    next(); // summary
    next(); // creation
    // Events must keep running here for the page to change. The loop sleeps for at most 6000 × 5
    // ms, about 30 seconds, plus the time spent on events.
    for (int i = 0; i < 6000 && sheet.GetActivePage() == &sheet.createPage; ++i) {
        settle();
        ::usleep(5000);
    }
    // Catches both a timeout, where the creation page is still active, and a move to some page
    // other than completion.
    if (sheet.GetActivePage() != &sheet.completePage)
        return false;
    sheet.PressButton(ui::PSBTN_FINISH);
    return sheet.endCode() == ui::ID_WIZFINISH;
}

TEST(ManagerEndToEnd, AContainerMadeInTheWizardMountsAndKeepsAFile)
{
    ZXP_REQUIRE(zxp::testing::Capability::Fuse);
    feapi::testing::FakeTokenCalls token; // password containers need no key-file
    ui::ScriptedPrompts prompts;
    const std::string password = "Ünïcode pass 1";
    const std::u16string path =
        *platform::toUtf16((platform::placePath(platform::Place::UserState) / "Team files.zxpvdisk").string());
    std::filesystem::create_directories(platform::placePath(platform::Place::UserState));

    ManagerCalls calls = realManagerCalls(0);
    std::vector<std::string> errors;
    calls.errorReport = [&](QWidget*, std::uint32_t status, std::uint32_t textId) {
        errors.push_back(std::to_string(status) + " " + std::to_string(textId));
    };
    // Answers the password request with the digest of the same text the wizard was given. The copy
    // writes through the pointer, so the caller's buffer must already hold at least 20 bytes.
    calls.mount.enterPassword = [&](SecureBuffer& digest) {
        const SecureBuffer typed = digestOf(password);
        std::copy(typed.data(), typed.data() + typed.size(), digest.data());
        return 0u;
    };
    calls.acquireLogoutBlock = [] {};
    calls.releaseLogoutBlock = [] {};
    calls.openFolder = [](const std::string&) {};
    bool wizardRan = false;
    // This captures locals by reference, which is sound because they are declared before the
    // dialog and so outlive it.
    calls.runWizard = [&](QWidget* owner, std::uint32_t serial, std::u16string&, CreatedContainer& created,
                          const std::function<void(QWidget*)>&) {
        WizardCalls wizard = realWizardCalls();
        wizard.settleMilliseconds = 0;
        CreateSheet sheet(serial, std::move(wizard), owner);
        if (!sheet.Create())
            return false;
        settle();
        wizardRan = driveWizard(sheet, path, password);
        // The result has to be taken out before the sheet is destroyed on return.
        created = sheet.created();
        return wizardRan;
    };
    MainDialog dialog(ManagerStart{}, std::move(calls));
    ASSERT_TRUE(dialog.Create());
    settle();
    // The wizard runs inside this click, so its result can be checked on the next line.
    ASSERT_TRUE(ui::testing::clickControl(&dialog, mainid::Create));
    ASSERT_TRUE(wizardRan);
    ASSERT_EQ(dialog.rowCount(), 1);
    ListEntry* entry = dialog.entryAt(0);
    ASSERT_EQ(entry->info.mounted, 1) << "mounted at Finish, as the wizard's box said"
                                      << (errors.empty() ? std::string() : "; reported: " + errors.front());
    const std::string folder = platform::toUtf8Lossy(entry->info.mountPoint);
    // The temporary stream closes at the end of the statement, so the text is flushed and no open
    // file holds the mount busy.
    std::ofstream(folder + "/kept.txt") << "across unmount and mount";

    dialog.selectRow(0);
    // The same button works both ways, so mounted goes from 1 to 0, back to 1, and is released by
    // the last click.
    ASSERT_TRUE(ui::testing::clickControl(&dialog, mainid::Mount)); // unmount
    EXPECT_EQ(dialog.entryAt(0)->info.mounted, 0);
    // The file vanishing with the mount shows it was written into the container, not into the
    // plain folder beneath.
    EXPECT_FALSE(std::filesystem::exists(folder + "/kept.txt"));
    ASSERT_TRUE(ui::testing::clickControl(&dialog, mainid::Mount)); // mount again
    ASSERT_EQ(dialog.entryAt(0)->info.mounted, 1);
    // Read afresh, as the second mount need not use the same folder.
    const std::string again = platform::toUtf8Lossy(dialog.entryAt(0)->info.mountPoint);
    std::ifstream in(again + "/kept.txt");
    EXPECT_EQ(zxp::testing::readRest(in), "across unmount and mount");
    // An open file would keep the volume busy during the last unmount.
    in.close();
    ASSERT_TRUE(ui::testing::clickControl(&dialog, mainid::Mount));
    // The message is evaluated only on failure, so front() is never called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(prompts.shown().empty());
}

} // namespace
} // namespace zxp::vdman
