// The encryption wizard over a fake service and machine: the way through its pages, what each page
// refuses, the start of encryption carried out on the worker, and the Safe Start form.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QThread>
#include <QTreeWidget>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/ByteOrder.h"
#include "disk/standalone/UserList.h"
#include "disk/standalone/ui/EncryptWizard.h"
#include "disk/standalone/ui/Notices.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/tests/SdeFakes.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "frontend-api/keydialogs/InputLayouts.h"
#include "platform/sys/Worker.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

namespace zxp::sde {
namespace {

namespace fs = std::filesystem;

using fakes::Machine;
using fakes::text;
using fakes::Users;

// Selectors count per disk, not across disks: in twoDisks the first drive of either disk has
// selector 1, and the letter index tells them apart.
VolumeSnapshot drive(std::uint32_t letter, std::uint32_t bit, const char* label)
{
    VolumeSnapshot v;
    v.letterIndex = letter;
    v.selector = bit;
    v.hasPartition = true;
    v.encryptable = true;
    v.label = label;
    v.length = 8 << 20;
    return v;
}

// Gives five rows on the disk page: two for the whole disks and three for the drives with letter
// indexes 2, 3 and 4, which are C:, D: and E:.
std::vector<DiskSnapshot> twoDisks()
{
    DiskSnapshot mbr;
    mbr.number = 0;
    mbr.style = 0;
    mbr.supported = true;
    mbr.partitionEntries = 2;
    mbr.displayName = "QEMU HARDDISK";
    mbr.volumes = {drive(2, 1, "System"), drive(3, 2, "")};
    DiskSnapshot gpt;
    gpt.number = 1;
    gpt.style = 1;
    gpt.supported = true;
    gpt.partitionEntries = 1;
    gpt.displayName = "NVMe Disk";
    gpt.volumes = {drive(4, 1, "Data")};
    return {mbr, gpt};
}

// The desktop's layouts: US, which the pre-boot side has, and non-Latin ones it lacks.
class Layouts final : public feapi::keys::InputLayouts
{
public:
    // In decimal this is 1033, the form in which it shows up in the machine's log.
    static constexpr std::uint32_t kUs = 0x0409;
    std::uint32_t now = kUs;
    std::vector<std::uint32_t> activated;

    // Registers itself as the layout source and keeps the one it replaced for the destructor. Two
    // of these must therefore end in the reverse order of their making: a second one made while
    // the first is alive would later put back a pointer to an object that is gone.
    Layouts() : m_previous(feapi::keys::setInputLayouts(this)) {}
    ~Layouts() override { feapi::keys::setInputLayouts(m_previous); }
    // Carries the layout number in the pointer's own bits. Such a handle is compared and turned
    // back by klidOf, and must not be dereferenced.
    static feapi::keys::LayoutHandle handle(std::uint32_t klid)
    {
        return reinterpret_cast<feapi::keys::LayoutHandle>(std::uintptr_t(klid));
    }
    bool isAvailable(feapi::keys::LayoutHandle h) override { return h == handle(kUs); }
    std::uint32_t klidOf(feapi::keys::LayoutHandle h) override
    {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h));
    }
    feapi::keys::LayoutHandle fromKlid(std::uint32_t klid) override { return handle(klid); }
    std::uint32_t loaderDefaultKlid() override { return kUs; }
    feapi::keys::LayoutHandle usKeyboard() override { return handle(kUs); }
    feapi::keys::LayoutHandle current() override { return handle(now); }
    // Changes what current() reports afterwards, so a page that switches the layout sees its own
    // switch and the test can read the result from now.
    bool activate(feapi::keys::LayoutHandle h) override
    {
        now = klidOf(h);
        activated.push_back(now);
        return true;
    }

private:
    feapi::keys::InputLayouts* m_previous;
};

// Delivers what is queued and returns; it does not wait for work on another thread. Tests that
// need the worker's result call it in a loop.
void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Sets the text directly, which bypasses a validator on the edit but still signals the change to
// the page. If the control is missing, the assertion leaves this helper alone and the calling test
// goes on.
void type(QWidget* root, int id, const QString& value)
{
    auto* edit = dynamic_cast<QLineEdit*>(ui::findControl(root, id));
    ASSERT_NE(edit, nullptr) << id;
    edit->setText(value);
}

// Finds a row by what it stands for, so the tests do not depend on the order of the list. The
// letter is ignored for a whole-disk row. A miss records a failure and returns 0, so the caller
// goes on with the first row.
std::size_t rowOf(const CDiskPickPage& page, std::uint32_t disk, bool whole, std::uint32_t letter = 0)
{
    const auto& rows = page.pickList().rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].disk == disk && rows[i].wholeDisk == whole && (whole || rows[i].letterIndex == letter))
            return i;
    }
    ADD_FAILURE() << "no such row";
    return 0;
}

struct Scratch
{
    // The process number in the name keeps test programs that run at the same time apart. Removing
    // the folder first clears what an earlier process with the same number may have left.
    Scratch()
    {
        folder = fs::temp_directory_path() / ("zxpsde-wizard-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder / "usb");
    }
    ~Scratch() { fs::remove_all(folder); }
    fs::path folder;
};

// Lets the wizard run without real drives or printers. Of all folders, the usb one inside the
// scratch folder alone counts as removable; the scratch folder itself counts as a local disk,
// which is what the refused save relies on.
WizardOptions optionsFor(const Scratch& scratch, std::vector<DiskSnapshot> disks)
{
    WizardOptions options;
    options.disks = std::move(disks);
    const fs::path usb = scratch.folder / "usb";
    // The path is captured by value because the function is called long after this one has
    // returned.
    options.output.mediumOf = [usb](const fs::path& folder) {
        return folder == usb ? platform::FolderMedium::Removable : platform::FolderMedium::LocalDisk;
    };
    options.output.printers = [] { return PrinterState{true, true, 1}; };
    options.output.print = [](QWidget*, const QString&) { return 0; };
    // Temporary files land in the scratch folder, where a test can look for leftovers and the
    // destructor removes them.
    options.tempFolder = scratch.folder;
    options.isActive = [] { return true; };
    return options;
}

// Drives the wizard as a user would, through its buttons and edits, and reads the outcome from the
// sheet's data and the fakes. The helpers go one stage each: open, then throughAdministrator, then
// addUser, and a later one expects the page that the earlier one reached.
class EncryptWizard : public ::testing::Test
{
protected:
    bool next() const { return (sheet->wizardButtons() & ui::PSWIZB_NEXT) != 0; }
    // The event queue is emptied after the press, so that effects which were posted and not
    // carried out at once are visible to the next check.
    void press(int button)
    {
        sheet->PressButton(button);
        settle();
    }
    // With full the sheet has the wizard's pages, without it the single Safe Start page. On a
    // second call the new sheet is built before the old one is released, so the tests that open in
    // a loop close or reset the old one themselves.
    void open(bool full, std::vector<DiskSnapshot> disks = twoDisks())
    {
        sheet = std::make_unique<CEncryptWizSheet>(full, users, machine, optionsFor(scratch, std::move(disks)));
        ASSERT_TRUE(sheet->Create());
        settle();
    }
    // Disk page to the user page with the whole of disk 0 chosen and the record saved.
    QString throughAdministrator()
    {
        CDiskPickPage& disks = sheet->diskPage;
        disks.setTicked(rowOf(disks, 0, true), true);
        settle();
        press(ui::PSBTN_NEXT);
        // The backup page does not offer Next until this box is ticked.
        ui::testing::clickControl(&sheet->backupPage, CBackupPage::kConfirm);
        settle();
        press(ui::PSBTN_NEXT);
        CAdminSetupPage& admin = sheet->adminPage;
        // The page makes up the password itself. It is read here because the confirmation below
        // has to repeat it exactly.
        const QString generated = admin.itemText(CAdminSetupPage::kPassword);
        // The answers are queued before the click, since the questions come up while the click is
        // being handled.
        prompts.answerPath(QString::fromStdString((scratch.folder / "usb" / "adminpassword.htm").string()));
        prompts.answer(ui::IDOK);
        ui::testing::clickControl(&admin, CAdminSetupPage::kSave);
        settle();
        // The confirmation comes after the save because its edit is disabled until the record has
        // been written.
        type(&admin, CAdminSetupPage::kConfirm, generated);
        settle();
        press(ui::PSBTN_NEXT);
        return generated;
    }
    // Fills in the page and clicks Add without checking the result, as several tests expect a
    // refusal. Callers look at the sheet's users or at the prompts shown.
    void addUser(const QString& name, const QString& password)
    {
        CUserSetupPage& page = sheet->userPage;
        type(&page, CUserSetupPage::kName, name);
        type(&page, CUserSetupPage::kPassword, password);
        type(&page, CUserSetupPage::kConfirm, password);
        ui::testing::clickControl(&page, CUserSetupPage::kAdd);
        settle();
    }

    // Members are destroyed in reverse order, so the sheet, declared last, goes first, while the
    // users, the machine, the prompts and the folder it was built with still exist.
    Scratch scratch;
    Users users;
    Machine machine;
    ui::ScriptedPrompts prompts;
    feapi::dialogs::ScriptedReports reports; // the front end's error reports
    std::unique_ptr<Layouts> layouts;        // outlives the sheet, whose pages hold it
    std::unique_ptr<CEncryptWizSheet> sheet;
};

// Goes through the rules for ticking first, then presses Next repeatedly on the same page while
// the machine's answers change, from a product that is in the way to a clean result.
TEST_F(EncryptWizard, TheDiskPageKeepsOneDiskAndOneForm)
{
    open(true);
    CDiskPickPage& page = sheet->diskPage;
    // Two whole-disk rows and three drives. The assertion stops the test here if the list is
    // short, before rows are looked up in it.
    ASSERT_EQ(page.pickList().rows.size(), 5u);
    EXPECT_FALSE(next()) << "nothing ticked";
    const std::size_t c = rowOf(page, 0, false, 2);
    const std::size_t d = rowOf(page, 0, false, 3);
    const std::size_t e = rowOf(page, 1, false, 4);
    page.setTicked(c, true);
    // Drives of the same disk may be ticked together, unlike drives of different disks.
    page.setTicked(d, true);
    settle();
    EXPECT_TRUE(next());
    // The newest tick wins: choosing a drive on the other disk clears both ticks on the first one.
    page.setTicked(e, true);
    settle();
    std::vector<bool> ticks = page.ticked();
    EXPECT_FALSE(ticks[c]);
    EXPECT_FALSE(ticks[d]);
    EXPECT_TRUE(ticks[e]);
    page.setTicked(rowOf(page, 1, true), true);
    settle();
    EXPECT_FALSE(page.ticked()[e]) << "the whole disk unticks its drives";
    // Unticking the whole disk does not bring back the drive it had cleared, so nothing is chosen
    // and Next goes off again.
    page.setTicked(rowOf(page, 1, true), false);
    settle();
    EXPECT_FALSE(next());

    // Drives C: and D:, and a general check that finds a boot loader it cannot live with.
    page.setTicked(c, true);
    page.setTicked(d, true);
    settle();
    machine.generalFlags = 1;
    press(ui::PSBTN_NEXT);
    EXPECT_EQ(sheet->GetActivePage(), &page);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_NE(prompts.shown()[0].text.indexOf(QStringLiteral("GNU Grub Boot Loader")), -1);
    EXPECT_FALSE(machine.logged("precheck")) << "the disk check waits for the general one";

    prompts.clear();
    // The value 1 was answered with a product's name; 9 has none, so the box must show the number
    // itself, padded to eight digits.
    machine.generalFlags = 9;
    press(ui::PSBTN_NEXT);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_NE(prompts.shown()[0].text.indexOf(QStringLiteral("(0x00000009)")), -1) << "an unknown product";

    prompts.clear();
    machine.generalFlags = 0;
    // A verdict on the disk is shown through the front end's error report, with the code in its
    // details, and not through a message box like the product notices above.
    machine.verdict = 0xC0010040;
    press(ui::PSBTN_NEXT);
    EXPECT_EQ(sheet->GetActivePage(), &page);
    EXPECT_TRUE(prompts.shown().empty());
    ASSERT_EQ(reports.shown().size(), 1u);
    EXPECT_TRUE(reports.shown()[0].message.startsWith(sdeText(156) + "\n\n"));
    EXPECT_TRUE(reports.shown()[0].details.contains("0xC0010040"));

    machine.verdict = 0;
    press(ui::PSBTN_NEXT);
    EXPECT_EQ(sheet->GetActivePage(), &sheet->backupPage);
    // The mask joins the selectors of the two drives, 1 and 2, into 3. The last number is 0 for
    // chosen drives, where a whole disk has 1.
    EXPECT_TRUE(machine.logged("precheck 0 00000003 0"));
    const DiskSelection& s = sheet->data().selection;
    EXPECT_EQ(s.mask, 0x3u);
    // Built from letter indexes and not from selectors: indexes 2 and 3 give 4 + 8 = 12, while the
    // selector mask of the same two drives is 3.
    EXPECT_EQ(s.letterMask, (1u << 2) | (1u << 3));
}

// A check that cannot be made, and a disk the check finds behind a RAID controller, keep the wizard on
// the disk page: the failures with their code, the RAID verdict with its notice and article.
TEST_F(EncryptWizard, FailedChecksAndTheRaidVerdictKeepTheDiskPage)
{
    constexpr std::uint32_t kRaid = 0xC0010029;
    const struct
    {
        const char* name;
        std::uint32_t generalResult, preCheckResult, verdict;
        int text; // the box's text; 0: the RAID notice and no box
        bool preChecked;
    } cases[] = {
        {"the general check fails", 0xC0390001u, 0, 0, 160, false},
        {"the disk check fails", 0, 0xC0010009u, 0, 159, true},
        {"a RAID array", 0, 0, kRaid, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(true);
        prompts.clear();
        // Made anew in each pass, so the count of reports starts at zero for every case.
        feapi::dialogs::ScriptedReports caseReports;
        // Without this, a pre-check logged by the previous case would count for the current one.
        machine.log.clear();
        machine.generalResult = c.generalResult;
        machine.preCheckResult = c.preCheckResult;
        machine.verdict = c.verdict;
        CDiskPickPage& page = sheet->diskPage;
        page.setTicked(rowOf(page, 0, true), true);
        settle();
        QString raidTitle;
        // The notice is modal, so the press below does not return while it is open. The handler is
        // therefore set up beforehand: it notes the title, follows the link and closes the notice
        // with OK.
        if (c.text == 0)
            ui::testing::whenModal([&raidTitle](QWidget* notice) {
                raidTitle = notice->windowTitle();
                emit dynamic_cast<QLabel*>(ui::findControl(notice, CRaidMsg::kLink))->linkActivated("#");
                ui::testing::clickControl(notice, ui::IDOK);
            });
        press(ui::PSBTN_NEXT);
        EXPECT_EQ(sheet->GetActivePage(), &page);
        // The general check comes first, and when it cannot be made the disk is not checked.
        EXPECT_EQ(machine.logged("precheck"), c.preChecked);
        const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
        if (c.text == 0) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_TRUE(caseReports.shown().empty());
            EXPECT_EQ(raidTitle, "Zentrox+");
            // Following the link asks the machine to open the address that text 238 holds.
            EXPECT_TRUE(machine.logged("open " + sdeText(238).toStdString()));
        } else {
            // The front end's report: the text, then the code's own text, and the code in the details.
            EXPECT_TRUE(boxes.empty());
            ASSERT_EQ(caseReports.shown().size(), 1u);
            const feapi::dialogs::ReportContent& report = caseReports.shown()[0];
            EXPECT_TRUE(report.message.startsWith(sdeText(c.text) + "\n\n")) << report.message.toStdString();
            // Each case that gets here has exactly one failing call, so the code that is not 0 is
            // the one to be reported.
            const std::uint32_t code = c.generalResult != 0 ? c.generalResult : c.preCheckResult;
            // The conversion gives bare lower-case digits, so they are put into upper case and
            // padded to eight to match the report's form.
            const QString shown = QStringLiteral("0x") + QString::number(code, 16).toUpper().rightJustified(8, u'0');
            EXPECT_TRUE(report.details.contains(shown)) << report.details.toStdString();
            EXPECT_EQ(report.icon, ui::IDI_ERROR);
        }
        // Closes the window before the next pass replaces the sheet.
        sheet->DestroyWindow();
    }
}

// On a machine with touch input the disk page warns, once its list is filled, that the pre-boot
// login needs a keyboard.
TEST_F(EncryptWizard, ATouchMachineIsWarnedOnTheDiskPage)
{
    for (const bool touch : {false, true}) {
        SCOPED_TRACE(touch ? "touch" : "no touch");
        // Set before the sheet opens, because the warning appears while the disk page is being set
        // up.
        machine.touch = touch;
        prompts.clear();
        open(true);
        const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
        // The assertion also guards the access to the first box below, which would otherwise read
        // an empty list.
        ASSERT_EQ(boxes.size(), touch ? 1u : 0u);
        if (touch) {
            EXPECT_EQ(boxes[0].text, sdeText(275));
            EXPECT_EQ(boxes[0].icon(), ui::MB_ICONWARNING);
            EXPECT_EQ(sheet->diskPage.pickList().rows.size(), 5u) << "the list is there behind the warning";
        }
        sheet->DestroyWindow();
    }
}

// One disk has 12 partition entries, another is dynamic. Neither gets a row, and each is named in
// a box of its own, in the order of the disk list.
TEST_F(EncryptWizard, CrowdedAndDynamicDisksAreNamedAndLeftOut)
{
    std::vector<DiskSnapshot> disks = twoDisks();
    disks[1].partitionEntries = 12;
    DiskSnapshot dynamicDisk = disks[0];
    // A copy of disk 0, so apart from the number it differs only in being dynamic. It also keeps
    // the name QEMU HARDDISK, which the second box shows.
    dynamicDisk.number = 2;
    dynamicDisk.dynamic = true;
    disks.push_back(dynamicDisk);
    open(true, disks);
    // The whole-disk row and the two drives of disk 0.
    EXPECT_EQ(sheet->diskPage.pickList().rows.size(), 3u) << "disk 0 only";
    ASSERT_EQ(prompts.shown().size(), 2u);
    EXPECT_EQ(prompts.shown()[0].text, sdeText(260).arg(1).arg("NVMe Disk"));
    EXPECT_EQ(prompts.shown()[1].text, sdeText(262).arg(2).arg("QEMU HARDDISK"));
}

// Follows the password from its making to the sheet's data: first a save that is refused, then one
// that works, then a confirmation with the wrong case and finally the exact one.
TEST_F(EncryptWizard, TheAdministratorPasswordIsConfirmedOnlyAfterItWasSaved)
{
    open(true);
    CDiskPickPage& disks = sheet->diskPage;
    disks.setTicked(rowOf(disks, 0, true), true);
    settle();
    press(ui::PSBTN_NEXT);
    EXPECT_FALSE(next()) << "the backup duty is confirmed first";
    ui::testing::clickControl(&sheet->backupPage, CBackupPage::kConfirm);
    settle();
    EXPECT_TRUE(next());
    press(ui::PSBTN_NEXT);
    CAdminSetupPage& admin = sheet->adminPage;
    const QString generated = admin.itemText(CAdminSetupPage::kPassword);
    ASSERT_EQ(generated.size(), 16);
    // The edit stays off until a record exists, so that the password cannot be confirmed before it
    // has been written down somewhere.
    EXPECT_FALSE(admin.isItemEnabled(CAdminSetupPage::kConfirm));

    // A folder on an internal disk is refused; the stick takes it.
    prompts.answerPath(QString::fromStdString((scratch.folder / "adminpassword.htm").string()));
    // OK answers the box that follows the path, and the cancel ends this attempt, so the page is
    // left without a saved record.
    prompts.answer(ui::IDOK);
    prompts.answerCancel();
    ui::testing::clickControl(&admin, CAdminSetupPage::kSave);
    settle();
    EXPECT_FALSE(admin.saved());
    EXPECT_FALSE(admin.isItemEnabled(CAdminSetupPage::kConfirm));

    prompts.answerPath(QString::fromStdString((scratch.folder / "usb" / "adminpassword.htm").string()));
    prompts.answer(ui::IDOK);
    ui::testing::clickControl(&admin, CAdminSetupPage::kSave);
    settle();
    ASSERT_TRUE(admin.saved());
    EXPECT_TRUE(admin.isItemEnabled(CAdminSetupPage::kConfirm));
    type(&admin, CAdminSetupPage::kConfirm, generated.toLower());
    settle();
    EXPECT_FALSE(next()) << "the confirmation is case-sensitive";
    type(&admin, CAdminSetupPage::kConfirm, generated);
    settle();
    EXPECT_TRUE(next());
    press(ui::PSBTN_NEXT);
    EXPECT_EQ(sheet->GetActivePage(), &sheet->userPage);
    EXPECT_EQ(text(sheet->data().adminPassword), generated.toStdString());
    EXPECT_EQ(sheet->data().savedPath, (scratch.folder / "usb" / "adminpassword.htm").string());

    // Back and forth keeps the password that was saved.
    press(ui::PSBTN_BACK);
    // A newly generated password here would no longer match the record already on the stick.
    EXPECT_EQ(admin.itemText(CAdminSetupPage::kPassword), generated);
    // Next is available at once, without typing the confirmation again.
    EXPECT_TRUE(next());
}

// One pass over the rules of the user list. After each refusal both the box and the list are
// checked, since a message alone would not show that the user was left out.
TEST_F(EncryptWizard, TheUserPageRefusesAdminAndDuplicatesAndKeepsLongPasswordsWhole)
{
    open(true);
    throughAdministrator();
    ASSERT_EQ(sheet->GetActivePage(), &sheet->userPage);
    CUserSetupPage& page = sheet->userPage;
    EXPECT_FALSE(next()) << "no user yet";
    prompts.clear();

    // The mixed case shows that the reserved name is recognised whatever its capitals.
    addUser("AdMiN", "secret");
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, sdeText(291));
    EXPECT_TRUE(sheet->data().users.empty());

    // A name put into the edit past its filter is still refused: the pre-boot side could not type it.
    prompts.clear();
    addUser(QStringLiteral("j\u00F6rg"), "secret");
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, sdeText(201));
    EXPECT_TRUE(sheet->data().users.empty());

    // Forty characters, to show that neither the edit nor the stored copy cuts the password short.
    const QString forty(40, QLatin1Char('x'));
    addUser("alice", forty);
    ASSERT_EQ(sheet->data().users.size(), 1u);
    EXPECT_EQ(text(sheet->data().users[0].password), forty.toStdString()) << "all 40 characters";
    EXPECT_TRUE(next());
    // A successful Add empties the name, so the next user can be typed straight away.
    EXPECT_TRUE(page.itemText(CUserSetupPage::kName).isEmpty());

    prompts.clear();
    // Names are compared without regard to case: ALICE is the alice already in the list, and the
    // list stays at one user.
    addUser("ALICE", "other");
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, sdeText(167));
    EXPECT_EQ(sheet->data().users.size(), 1u);

    // Typed without clicking, because Add must be disabled here. The addUser call after it
    // overwrites these values with a matching pair.
    type(&page, CUserSetupPage::kName, "bob");
    type(&page, CUserSetupPage::kPassword, "one");
    type(&page, CUserSetupPage::kConfirm, "two");
    EXPECT_FALSE(page.isItemEnabled(CUserSetupPage::kAdd)) << "the confirmation differs";
    addUser("bob", "pw");
    ASSERT_EQ(sheet->data().users.size(), 2u);

    // Removing the first renumbers the rest.
    auto* list = page.control<QTreeWidget>(CUserSetupPage::kList);
    // Row 0 is alice, so bob moves from number 2 to number 1, both in the sheet's data and in the
    // first column.
    list->topLevelItem(0)->setSelected(true);
    ui::testing::clickControl(&page, CUserSetupPage::kRemove);
    settle();
    ASSERT_EQ(sheet->data().users.size(), 1u);
    EXPECT_EQ(sheet->data().users[0].name, "bob");
    EXPECT_EQ(list->topLevelItem(0)->text(0), "1");
    EXPECT_NE(list->topLevelItem(0)->text(2), "pw") << "masked";

    // The summary and back: the users and the password stay as they were.
    press(ui::PSBTN_NEXT);
    ASSERT_EQ(sheet->GetActivePage(), &sheet->summaryPage);
    press(ui::PSBTN_BACK);
    EXPECT_EQ(sheet->data().users.size(), 1u);
}

// A desktop whose active layout the pre-boot side cannot type: the page forces US, the passwords are
// typed on it, and US is what the summary names and the start maps, so encryption can start. The
// user's own layout comes back when the page is left.
TEST_F(EncryptWizard, UsersTypedWhileANonLatinLayoutWasActiveGetTheUsKeyboard)
{
    const struct
    {
        const char* name;
        std::uint32_t klid;
    } cases[] = {{"Russian", 0x0419}, {"Greek", 0x0408}, {"Japanese", 0x0411}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sheet goes first because its pages hold the layout source. The old source must then
        // be gone before a new one registers, or the new one would remember it as the source to
        // put back.
        sheet.reset();
        layouts.reset(); // puts the source back before the next takes its place
        layouts = std::make_unique<Layouts>();
        // Set before the sheet opens, so the user's own layout is active from the first page on.
        layouts->now = c.klid;
        machine.log.clear();
        // Marks the user's layout as one that cannot be mapped, so a start that used it in place
        // of US would not get through.
        machine.unmappedLayout = c.klid;
        prompts.clear();
        // Removes the record of the previous pass, so the save goes to a new file each time and
        // the same scripted answers fit.
        fs::remove(scratch.folder / "usb" / "adminpassword.htm");
        open(true);
        const QString generated = throughAdministrator();
        ASSERT_EQ(sheet->GetActivePage(), &sheet->userPage);
        const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
        ASSERT_FALSE(boxes.empty());
        // The last box is the one that belongs to arriving on the user page; earlier ones may stem
        // from saving the password.
        EXPECT_EQ(boxes.back().text, sdeText(285));
        ASSERT_EQ(layouts->now, Layouts::kUs);
        CUserSetupPage& page = sheet->userPage;
        // Calls the timer's handler directly, so the test does not have to wait for a real tick.
        page.OnTimer(CUserSetupPage::kKeyboardTimer); // the first tick sees the forced US layout
        settle();
        addUser("alice", "pw");
        ASSERT_EQ(sheet->data().users.size(), 1u);
        press(ui::PSBTN_NEXT);
        ASSERT_EQ(sheet->GetActivePage(), &sheet->summaryPage);
        EXPECT_EQ(layouts->now, c.klid) << "the user's own layout is given back";
        // Checked after the layout was switched back: what goes into the data is the layout the
        // passwords were typed on, not the one active now.
        EXPECT_EQ(sheet->data().keyboardId, kUsKeyboard);
        const QString us = ui::qs(feapi::keys::keyboardLayoutDisplayName(kUsKeyboard).value_or(u"?"));
        EXPECT_EQ(ui::qs(sheet->data().keyboardName), us);
        EXPECT_NE(sheet->summaryPage.html().indexOf(us), -1);

        ui::testing::clickControl(&sheet->summaryPage, CSummaryPage::kConfirm);
        settle();
        press(ui::PSBTN_NEXT);
        QElapsedTimer clock;
        clock.start();
        // The end code stays at -1 while the sheet is open. The loop keeps handling events so that
        // the worker's outcome reaches the sheet, and the limit of 20 seconds turns a hang into a
        // failed check below.
        while (sheet->endCode() == -1 && clock.elapsed() < 20000) {
            settle();
            QThread::msleep(5);
        }
        EXPECT_EQ(sheet->endCode(), ui::ID_WIZFINISH);
        // 1033 is 0x0409, the US layout. For the Russian case the next check looks for 1049, which
        // is 0x0419.
        EXPECT_TRUE(machine.logged("map 1033/1"));
        EXPECT_FALSE(machine.logged("map " + std::to_string(c.klid)));
        EXPECT_TRUE(machine.logged("encrypt 0 FFFFFFFF 0 " + generated.toStdString()));
        EXPECT_TRUE(machine.logged("add alice pw "));
    }
}

TEST_F(EncryptWizard, TheUserListStopsAtItsLimit)
{
    open(true);
    throughAdministrator();
    CUserSetupPage& page = sheet->userPage;
    // Fills the list directly up to one below the limit and leaves the last user to the page, so
    // that the page itself takes the step that reaches the limit. With a limit of 10 the loop
    // would add nine users and addUser the tenth.
    for (std::size_t i = sheet->data().users.size(); i + 1 < kWizardUserLimit; ++i)
        sheet->data().users.push_back({"user" + std::to_string(i), SecureBuffer("pw", 2)});
    addUser("last", "pw");
    ASSERT_EQ(sheet->data().users.size(), kWizardUserLimit);
    EXPECT_FALSE(page.isItemEnabled(CUserSetupPage::kName));
    EXPECT_FALSE(page.isItemEnabled(CUserSetupPage::kPassword));
    auto* list = page.control<QTreeWidget>(CUserSetupPage::kList);
    list->topLevelItem(0)->setSelected(true);
    // Taking one user away makes room again, so the edits must come back on.
    ui::testing::clickControl(&page, CUserSetupPage::kRemove);
    settle();
    EXPECT_TRUE(page.isItemEnabled(CUserSetupPage::kName));
}

// All the way: the summary's bold runs and escaped values, the battery question, and the start of
// encryption on the worker with a refused user reported at the end.
TEST_F(EncryptWizard, TheSummaryLeadsToTheStartOfEncryption)
{
    open(true);
    const QString generated = throughAdministrator();
    addUser("ann", "one");
    // The angle brackets would be read as markup if the name went into the summary unescaped.
    addUser("b<en>", "two");
    addUser("cat", "three");
    press(ui::PSBTN_NEXT);
    ASSERT_EQ(sheet->GetActivePage(), &sheet->summaryPage);
    const QString html = sheet->summaryPage.html();
    EXPECT_NE(html.indexOf(generated), -1);
    EXPECT_NE(html.indexOf(QStringLiteral("b&lt;en&gt;")), -1) << "values are escaped";
    EXPECT_NE(html.indexOf(QStringLiteral("font-weight")), -1) << "bold runs";
    EXPECT_FALSE(next());
    ui::testing::clickControl(&sheet->summaryPage, CSummaryPage::kConfirm);
    settle();
    EXPECT_TRUE(next());

    machine.power = platform::PowerSource::Battery;
    prompts.clear();
    // Answering No leaves the wizard on the summary with its box still ticked, so the start can be
    // tried again without confirming anew.
    prompts.answer(ui::IDNO);
    press(ui::PSBTN_NEXT);
    EXPECT_EQ(sheet->GetActivePage(), &sheet->summaryPage);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, sdeText(249));
    EXPECT_TRUE(sheet->summaryPage.isChecked(CSummaryPage::kConfirm));

    // The refused user is the second of three, so the later entry for cat shows that the run goes
    // on after a failure.
    machine.refuseUser = "b<en>";
    prompts.clear();
    prompts.answer(ui::IDYES); // the battery question
    prompts.answer(ui::IDYES); // the details of what failed
    press(ui::PSBTN_NEXT);
    ASSERT_EQ(sheet->GetActivePage(), &sheet->workPage);
    EXPECT_FALSE(sheet->isItemEnabled(ui::IDCANCEL));
    QElapsedTimer clock;
    clock.start();
    // Waits for the worker to end and also for the progress call, which shows that the run got
    // past adding the users.
    while ((sheet->workPage.running() || !machine.logged("progress")) && clock.elapsed() < 20000) {
        settle();
        QThread::msleep(5);
    }
    settle();
    ASSERT_FALSE(sheet->workPage.running());
    EXPECT_TRUE(machine.logged("encrypt 0 FFFFFFFF 0 " + generated.toStdString()));
    EXPECT_TRUE(machine.logged("add ann one " + generated.toStdString()));
    EXPECT_TRUE(machine.logged("add cat three "));
    // After a failure Finish is offered, but the sheet has not ended by itself.
    EXPECT_TRUE((sheet->wizardButtons() & ui::PSWIZB_FINISH) != 0);
    EXPECT_EQ(sheet->endCode(), -1) << "a failed run stays for the user to read";
    const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
    // The battery question and the offer to show the details; the failure itself is shown as a
    // report and not as a third box.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, sdeText(252));
    // The front end's report with the user's name in its context sentence.
    ASSERT_EQ(reports.shown().size(), 1u);
    // Text 175 with the name filled in is the middle part of the sentence; the report puts its own
    // words before it and a blank line after it.
    EXPECT_TRUE(reports.shown()[0].message.startsWith("An error occurred " + sdeText(175).arg("b<en>") + ".\n\n"))
        << reports.shown()[0].message.toStdString();
    // The temporary folder is the scratch folder, and no file whose name begins with zxpkbd may
    // remain there after the run. The search from position 0 finds the prefix only at the very
    // start of a name.
    for (const auto& entry : fs::directory_iterator(scratch.folder))
        EXPECT_EQ(entry.path().filename().string().rfind("zxpkbd", 0), std::string::npos);
    press(ui::PSBTN_FINISH);
    EXPECT_EQ(sheet->endCode(), ui::ID_WIZFINISH);
}

// With no failure there is nothing to read, so the sheet ends without a press on Finish, yet with
// the same code that Finish gives.
TEST_F(EncryptWizard, ASuccessfulStartClosesTheWizardByItself)
{
    open(true);
    throughAdministrator();
    addUser("alice", "pw");
    press(ui::PSBTN_NEXT);
    ui::testing::clickControl(&sheet->summaryPage, CSummaryPage::kConfirm);
    settle();
    press(ui::PSBTN_NEXT);
    QElapsedTimer clock;
    clock.start();
    // Events are handled while waiting, because the sheet closes in response to the worker and not
    // within the press above.
    while (sheet->endCode() == -1 && clock.elapsed() < 20000) {
        settle();
        QThread::msleep(5);
    }
    EXPECT_EQ(sheet->endCode(), ui::ID_WIZFINISH);
    EXPECT_TRUE(machine.logged("progress"));
}

// With no thread to be had nothing is started on the machine: the page says so and Finish ends it.
TEST_F(EncryptWizard, AStartWithoutAThreadSaysSoAndStartsNothing)
{
    open(true);
    throughAdministrator();
    addUser("alice", "pw");
    press(ui::PSBTN_NEXT);
    ui::testing::clickControl(&sheet->summaryPage, CSummaryPage::kConfirm);
    settle();
    // Worker starts fail for as long as this object lives. It is created on the summary, so the
    // pages before it have run undisturbed and the failure hits the start of encryption.
    platform::FailWorkerStartForTesting noThreads;
    press(ui::PSBTN_NEXT);
    settle();
    ASSERT_EQ(sheet->GetActivePage(), &sheet->workPage);
    EXPECT_FALSE(sheet->workPage.running());
    // The failure appears as the first line of the page's own list, so the user can read it before
    // pressing Finish.
    EXPECT_EQ(sheet->workPage.entryText(CWorkPage::kLines, 0).toStdString(), "Failed to create thread");
    EXPECT_TRUE((sheet->wizardButtons() & ui::PSWIZB_FINISH) != 0);
    EXPECT_EQ(sheet->endCode(), -1);
    EXPECT_FALSE(machine.logged("encrypt"));
    press(ui::PSBTN_FINISH);
    EXPECT_EQ(sheet->endCode(), ui::ID_WIZFINISH);
}

// Presses Finish three times on the same form: the general check stops the first, Safe Start
// itself fails in the second, and the third goes through. A failed attempt thus leaves the form
// open and usable.
TEST_F(EncryptWizard, SafeStartActivatesOnlyAfterTheChecksPass)
{
    open(false);
    ASSERT_EQ(sheet->GetPageCount(), 1);
    CSafeStartPage& page = sheet->safeStartPage;
    EXPECT_TRUE((sheet->wizardButtons() & ui::PSWIZB_FINISH) != 0);
    // The options used by open do not set canRestart, so the pair of texts for a manual restart is
    // shown and the other pair stays hidden.
    EXPECT_TRUE(page.isItemShown(CSafeStartPage::kNoRestartNote)) << "this machine cannot restart by itself";
    EXPECT_TRUE(page.isItemShown(CSafeStartPage::kNoRestartFinish));
    EXPECT_FALSE(page.isItemShown(CSafeStartPage::kRestartNote));
    EXPECT_FALSE(page.isItemShown(CSafeStartPage::kRestartFinish));
    EXPECT_EQ(page.control<QLabel>(CSafeStartPage::kLink)->text(),
              "Click the following link to read more <a href=\"#\">KB177</a>")
        << "the article's name is the link, not its marks shown as text";

    machine.generalFlags = 1;
    press(ui::PSBTN_FINISH);
    EXPECT_EQ(sheet->endCode(), -1);
    EXPECT_FALSE(machine.logged("safestart"));

    machine.generalFlags = 0;
    // Now the checks pass and the call itself fails. The code comes as a report, and the language
    // is not sent, since that step follows a successful Safe Start.
    machine.safeStartResult = 0xC001000E;
    prompts.clear();
    press(ui::PSBTN_FINISH);
    EXPECT_EQ(sheet->endCode(), -1);
    EXPECT_TRUE(prompts.shown().empty());
    ASSERT_EQ(reports.shown().size(), 1u);
    EXPECT_TRUE(reports.shown()[0].message.startsWith(sdeText(270) + "\n\n"));
    EXPECT_FALSE(machine.logged("language"));

    machine.safeStartResult = 0;
    press(ui::PSBTN_FINISH);
    EXPECT_EQ(sheet->endCode(), ui::ID_WIZFINISH);
    EXPECT_TRUE(machine.logged("language"));
}

TEST_F(EncryptWizard, TheSafeStartFormOnAMachineThatRestartsItself)
{
    // This form gets an empty disk list, and canRestart is set here because open has no way to
    // pass it on; hence a sheet of its own in place of the fixture's.
    WizardOptions options = optionsFor(scratch, {});
    options.canRestart = true;
    CEncryptWizSheet form(false, users, machine, std::move(options));
    ASSERT_TRUE(form.Create());
    settle();
    EXPECT_TRUE(form.safeStartPage.isItemShown(CSafeStartPage::kRestartNote));
    EXPECT_FALSE(form.safeStartPage.isItemShown(CSafeStartPage::kNoRestartNote));
    // Cancel has to leave an end code different from that of Finish, so that the two ways out of
    // the form can be told apart.
    form.PressButton(ui::PSBTN_CANCEL);
    settle();
    EXPECT_NE(form.endCode(), ui::ID_WIZFINISH);
}

} // namespace
} // namespace zxp::sde
