// The standalone tool end to end: an MBR image set up through the service's first password
// encryption, served by a real driver host and described by a real service, then managed through
// the tool's own dialogs offscreen as an administrator would, or through its commands run without a
// display, with the answers read back from the host through the service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThread>
#include <QTreeWidget>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include <zlib.h>

#include "base/ByteOrder.h"
#include "clients/diskrecord/DiskDescription.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/keyboard/ZxpUkils.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "common/Sha1.h"
#include "common/diskmodel/DiskModel.h"
#include "common/diskmodel/DiskService.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "disk/standalone/ui/ChangeAdminPwd.h"
#include "disk/standalone/ui/EncryptWizard.h"
#include "disk/standalone/ui/LibraryHost.h"
#include "disk/standalone/ui/ManageDlg.h"
#include "disk/standalone/ui/SdeHost.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "formats/disk/HandoverBlock.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "frontend-api/keydialogs/testing/QuietLayouts.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "services/service/UserModify.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"
#include "testing/programs/RunProgram.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::sde {
namespace {

namespace fs = std::filesystem;
using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;

// Counted in 512-byte sectors and equal to the first start value given to sfdisk. As a byte offset
// for mkfs.ext4 and mount it is 2048 * 512 = 1048576.
constexpr std::uint64_t kLoaderPartitionStart = 2048;
// Bit n stands for partition n counted from 0, so 0x1 would be the loader's partition, which these
// tests leave unencrypted.
constexpr std::uint32_t kFirstDataBit = 0x2;  // the second primary partition
constexpr std::uint32_t kSecondDataBit = 0x4; // the third
// The commands that read passwords from standard input are given the same text as a literal
// "Adm1n-first"; the two must stay equal.
constexpr char16_t kFirstAdminPassword[] = u"Adm1n-first";

using feapi::keys::testing::QuietLayouts;

// A failed ASSERT in a helper leaves the helper alone. The calling test goes on with the failure
// recorded and the field unfilled.
void type(QWidget* root, int id, const QString& value)
{
    auto* edit = dynamic_cast<QLineEdit*>(ui::findControl(root, id));
    ASSERT_NE(edit, nullptr) << id;
    edit->setText(value);
}

// Arms the answer for the next modal window, so it must come before the click that opens the
// popup.
void answerAdminPopup(const QString& password)
{
    ui::testing::whenModal([password](QWidget* popup) {
        type(popup, CAdminPasswordPopup::kPassword, password);
        ui::testing::clickControl(popup, ui::IDOK);
    });
}

// The volume's row by its drive letter: an encrypted volume's label cannot be read from the disk.
QTreeWidgetItem* rowOnDrive(QTreeWidget* list, const QString& drive)
{
    // Column 1 holds the drive. Returns null when no row has it, which callers check before they
    // select the row.
    for (int g = 0; g < list->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = list->topLevelItem(g);
        for (int r = 0; r < group->childCount(); ++r)
            if (group->child(r)->text(1) == drive)
                return group->child(r);
    }
    return nullptr;
}

// Every row as "label | drive | state", for a failure's message.
std::string rowsOf(QTreeWidget* list)
{
    std::string out;
    for (int g = 0; g < list->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = list->topLevelItem(g);
        out += group->text(0).toStdString() + "\n";
        for (int r = 0; r < group->childCount(); ++r)
            out += "  " + group->child(r)->text(0).toStdString() + " | " + group->child(r)->text(1).toStdString() +
                   " | " + group->child(r)->text(2).toStdString() + "\n";
    }
    return out;
}

// Names in list order, taken from column 1. The administrator comes first, so the first added user
// is item 1.
QStringList userNames(CUserMgnt& users)
{
    auto* list = users.control<QTreeWidget>(CUserMgnt::kList);
    QStringList names;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        names << list->topLevelItem(i)->text(1);
    return names;
}

// Bits of the encrypted partitions on disk 0. A failed query also gives 0, so a result of 0 alone
// does not tell an unencrypted disk from one that could not be read.
std::uint32_t encryptedBits()
{
    std::uint32_t word = 0;
    return ZXPCOMM_FDE_GetDriveStatusEx(0, 0xFFFFFFFF, &word) == 0 ? word : 0;
}

// State 1 means encrypting, and the tests wait for it to go away. A failed query returns 0, which
// ends such a wait too, so the bits from encryptedBits are the firmer evidence that a partition
// was encrypted.
std::uint8_t conversionState()
{
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint8_t state = 0;
    std::uint8_t second = 0;
    return ZXPCOMM_FDE_QueryProgressEx(0, &done, &total, &state, &second) == 0 ? state : 0;
}

// Builds a fresh disk image for each test and starts the real service and driver host on it. It
// needs root, partitioning tools and loop mounts; where one of these is missing the test is
// skipped, while a failure after that point counts as an error.
class ServedTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zxp-served-sde-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string itself, so the path may be copied only
        // after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        m_log = m_folder / "tools.log";
        m_image = m_folder / "disk.img";
        m_mount = m_folder / "loader";
        fs::create_directories(m_mount);
        // Skipping leaves SetUp before any process is started. TearDown still runs, finds both
        // process pointers empty and removes the folder.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the host's loader volume is the image's own partition, and mounting it needs root";
        if (!run("command -v sfdisk && command -v mkfs.vfat && command -v mkfs.ext4 && command -v unshare"))
            GTEST_SKIP() << "sfdisk, mkfs.vfat, mkfs.ext4 and unshare (fdisk, dosfstools, e2fsprogs, util-linux) "
                            "are needed";
        // The first partition holds the loader file (ext4: the kernel may have no FAT driver); its type
        // byte says NTFS so that the disk stays one the tool offers. Two FAT data partitions follow.
        const std::string image = "'" + m_image.string() + "'";
        // Each partition starts where the one before ends: 2048 + 20480 = 22528, and 22528 + 20480
        // = 43008. 20480 sectors are 10 MiB, the 10240 KiB given to each mkfs. mkfs.ext4 takes its
        // offset in bytes, mkfs.vfat in sectors. The last partition ends at 63488 sectors, 31 MiB,
        // well inside the 64 MiB image.
        ASSERT_TRUE(
            run("truncate -s 64M " + image) &&
            run("printf 'label: dos\\nstart=2048, size=20480, type=7\\nstart=22528, size=20480, type=c\\n"
                "start=43008, size=20480, type=c\\n' | sfdisk --no-reread --no-tell-kernel " +
                image) &&
            run("mkfs.ext4 -q -F -E offset=" + std::to_string(kLoaderPartitionStart * 512) + " " + image + " 10240k") &&
            run("mkfs.vfat -F 16 -n DATA1 --offset 22528 " + image + " 10240") &&
            run("mkfs.vfat -F 16 -n DATA2 --offset 43008 " + image + " 10240"))
            << "see " << m_log;
        // A trial of the mount the host will need, made in a throwaway mount namespace. Without it
        // a system that forbids such mounts would show up later as a host that fails to start,
        // rather than as a skipped test.
        if (!run("unshare -m sh -c 'mount -t ext4 -o loop,offset=" + std::to_string(kLoaderPartitionStart * 512) + " " +
                 image + " " + m_mount.string() + " && umount " + m_mount.string() + "'"))
            GTEST_SKIP() << "the image's partition cannot be mounted here (loop devices, mount namespaces): see "
                         << m_log;

        placeLoaderImage();
        // The pre-boot manager's hand-over after the administrator's own login, which is when the tool
        // offers the administrator password change.
        ASSERT_TRUE(boot::testing::WriteHandoverMemory(m_folder / "low.img", disk::handover::kFlagAlwaysSet,
                                                       disk::handover::kLoginAdministrator));
        // A BIOS machine: no firmware variables.
        m_service = std::make_unique<ServiceProcess>(
            "zxpsrv", service::serviceSocketPath(),
            std::vector<std::string>{"--firmware-dir", (m_folder / "no-firmware").string()});
        ASSERT_TRUE(m_service->running());
        // This goes through the service, so the service must already be running; it is done before
        // the host starts.
        ASSERT_EQ(
            ZXPCOMM_CORE_MakeAdjustments(u"Software\\Zentrox\\Client\\Client", u"ImageDiskBusType", 4, 11, nullptr, 0),
            0u);
        // The host runs in a mount namespace of its own, where the loader partition is mounted.
        const std::string mountThenHost =
            "mount -t ext4 -o loop,offset=" + std::to_string(kLoaderPartitionStart * 512) +
            " \"$1\" \"$2\" && shift 2 && exec \"$@\"";
        // In the inner shell "sh" is $0, the image $1 and the mount point $2. After shift 2 the
        // remaining words are the host's program and options, which exec runs in place of the
        // shell, so the process held here becomes the host itself. Private propagation keeps the
        // mount out of the test's own namespace, and it goes away with the host.
        m_host = std::make_unique<ServiceProcess>(
            "/usr/bin/unshare", devicelink::devicePath(fde::kPublicDeviceName),
            std::vector<std::string>{
                "-m", "--propagation", "private", "sh", "-c", mountThenHost, "sh", m_image.string(), m_mount.string(),
                (zxp::testing::testExecutableDir() / "zxpfde").string(), "--disk", m_image.string(), "--low-memory",
                (m_folder / "low.img").string(), "--loader-volume", m_mount.string(), "--loader-partition",
                std::to_string(kLoaderPartitionStart)});
        ASSERT_TRUE(m_host->running()) << "see " << m_log;
        std::vector<std::uint8_t> record(diskmodel::kDiskDescriptionSize);
        diskmodel::DiskDescription d;
        // A running host process is not yet one the service can describe. The tests start from the
        // disk list, so this waits until disk 0 answers with this image's path.
        ASSERT_TRUE(eventually([&] {
            return ZXPCOMM_FDE_GetDiskDescription(0, record.data()) == 0 && diskmodel::readDiskDescription(record, d) &&
                   d.path == m_image.string();
        }));
    }
    void TearDown() override
    {
        // Ends the host before the service, the reverse of the start, and removes the folder last
        // because the host uses the image and files in it.
        m_host.reset();
        m_service.reset();
        fs::remove_all(m_folder);
    }

    bool run(const std::string& command)
    {
        // The parentheses put the output of every command in the line into the log, not just that
        // of the last one. The sbin folders are added because the partitioning tools may live
        // there, outside an ordinary PATH. Anything but a clean exit gives false.
        const std::string line = "export PATH=/usr/sbin:/sbin:$PATH; (" + command + ") >>'" + m_log.string() + "' 2>&1";
        return std::system(line.c_str()) == 0;
    }

    // The code-free loader image the build writes, where the service takes it from: a folder and a
    // file only their owner may write.
    void placeLoaderImage()
    {
        const fs::path built = zxp::testing::testExecutableDir().parent_path() / "share" / "zentrox" / "zxpldr.bin";
        const fs::path folder = platform::placePath(platform::Place::MachineState) / "zxpcore";
        fs::create_directories(folder);
        // The modes are set explicitly since the ones given at creation depend on the process's
        // umask.
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        // Overwriting is needed because the folder belongs to the machine state, not to the test's
        // own folder, so an earlier test's copy may still be there.
        fs::copy_file(built, folder / "zxpldr.bin", fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chmod((folder / "zxpldr.bin").c_str(), 0644), 0);
    }

    // A stand-in progress indicator in an install folder of the test's own: it notes where it
    // started and with what.
    fs::path fakeProgressIndicator()
    {
        const fs::path install = m_folder / "install";
        fs::create_directories(install);
        const fs::path note = m_folder / "progress-started";
        // The script writes its working folder and its arguments to the note. The stream is a
        // temporary, closed at the end of this statement, so the script is complete before it is
        // made executable and run. The environment variable set below outlives this function, and
        // each caller has to unset it.
        std::ofstream(install / "zxpepic") << "#!/bin/sh\necho \"$(pwd) $*\" > '" << note.string() << "'\n";
        ::chmod((install / "zxpepic").c_str(), 0755);
        ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);
        return note;
    }

    // zxpsde as an administrator runs it at a shell without a display, `lines` its standard input.
    zxp::testing::ProgramRun sde(const std::vector<std::string>& args, const std::string& lines = {})
    {
        // Rewritten for every run, so lines an earlier command left unread cannot reach the next
        // one.
        const fs::path input = m_folder / "stdin";
        std::ofstream(input, std::ios::trunc) << lines;
        zxp::testing::ProgramOptions options;
        options.input = input;
        options.limit = std::chrono::minutes(2);
        return zxp::testing::runProgram("zxpsde", args, options);
    }

    // What the driver host records when the pre-boot manager's Safe Start start went well: no test
    // boots through the manager, so the record is written as the host writes it.
    static void recordSafeStartPassed()
    {
        // Stands in for a restart through the manager. The last check reads the value back the way
        // the tool does, which confirms that both look at the same key. 2 means passed; arming
        // alone leaves 1.
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters"),
                  win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeDword(u"SafeStart", 2), win::ERROR_SUCCESS);
        ASSERT_EQ(libraryHost().safeStartValue(), 2u);
    }

    fs::path m_folder;
    fs::path m_log;
    fs::path m_image;
    // The loader partition is mounted here in the host's own namespace, so the folder looks empty
    // from the test.
    fs::path m_mount;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<ServiceProcess> m_host;
};

TEST_F(ServedTool, AnImageIsSetUpEncryptedAndItsUsersManagedThroughTheTool)
{
    // The machine's first encryption sets up the pre-boot side with "admin" in slot 0.
    ASSERT_EQ(ZXPCOMM_FDE_Encrypt(0, 0, kFirstDataBit, 1, nullptr, kFirstAdminPassword, 1, 0xFF, 0x40), 0u)
        << "see " << m_log;
    // The disk must be idle before the dialog is built, because the snapshots it is given are
    // taken once and would otherwise show a running conversion.
    ASSERT_TRUE(eventually([] { return conversionState() != 1; })) << "the first conversion did not end";
    EXPECT_EQ(encryptedBits() & kFirstDataBit, kFirstDataBit);

    QuietLayouts layouts;
    ui::ScriptedPrompts prompts;
    feapi::dialogs::ScriptedReports reports; // the front end's error reports

    // Disk management lists the image under its group and encrypts the second data partition.
    {
        diskmodel::CDiskModel model(diskmodel::serviceClient());
        ASSERT_EQ(model.Refresh(), 0u);
        // The install folder has to be in place before the Encrypt click, since the launch of the
        // indicator follows from it.
        const fs::path progressNote = fakeProgressIndicator();
        const std::unique_ptr<ManageCalls> calls = serviceManageCalls([] { return libraryHost().launchProgressApp(); });
        CManageDlg dlg(serviceCalls(), *calls, diskSnapshots(model), false, false);
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.adminName(), "admin");
        auto* list = dlg.control<QTreeWidget>(CManageDlg::kList);
        ASSERT_EQ(list->topLevelItemCount(), 1);
        EXPECT_TRUE(list->topLevelItem(0)->text(0).startsWith("Disk 0 (MBR)"))
            << list->topLevelItem(0)->text(0).toStdString();
        // C: is the loader's volume, D: the one the set-up encrypted.
        QTreeWidgetItem* first = rowOnDrive(list, "D:");
        QTreeWidgetItem* second = rowOnDrive(list, "E:");
        ASSERT_NE(first, nullptr) << rowsOf(list);
        ASSERT_NE(second, nullptr) << rowsOf(list);
        // The label of D: is not compared, because an encrypted file system no longer yields one;
        // E: is still plain and shows "DATA2".
        EXPECT_EQ(first->text(2), "Encrypted") << rowsOf(list);
        EXPECT_EQ(second->text(0), "DATA2");
        EXPECT_EQ(second->text(2), "Not Encrypted");

        // A wrong administrator password: the service's refusal, and nothing converts.
        list->setCurrentItem(second);
        answerAdminPopup("not the password");
        ASSERT_TRUE(dlg.isItemEnabled(CManageDlg::kEncrypt));
        ASSERT_TRUE(ui::testing::clickControl(&dlg, CManageDlg::kEncrypt));
        // The refusal must come as an error report; a message box would turn up here.
        EXPECT_TRUE(prompts.shown().empty());
        ASSERT_EQ(reports.shown().size(), 1u) << "ended " << dlg.endCode() << " bits " << encryptedBits();
        const feapi::dialogs::ReportContent& report = reports.shown()[0];
        EXPECT_TRUE(report.message.startsWith(sdeText(239) + "\n\n")) << report.message.toStdString();
        // Checks the leading 0xC alone, as the code comes from the real service and its exact
        // value is not what this test is about.
        EXPECT_TRUE(report.details.contains("(Error 0xC")) << report.details.toStdString();
        EXPECT_EQ(dlg.endCode(), -1);
        EXPECT_EQ(encryptedBits() & kSecondDataBit, 0u);

        // The retry uses the same dialog with the row still selected: a refusal must leave it
        // usable.
        answerAdminPopup(QString::fromStdU16String(kFirstAdminPassword));
        ASSERT_TRUE(ui::testing::clickControl(&dlg, CManageDlg::kEncrypt));
        EXPECT_EQ(dlg.endCode(), ui::IDOK);
        // 10 MiB may be converted before this line is reached, so either a running conversion or a
        // finished one is accepted. The wait that follows settles it.
        const std::uint8_t state = conversionState();
        EXPECT_TRUE(state == 1 || (encryptedBits() & kSecondDataBit) != 0) << "state " << int(state);
        EXPECT_TRUE(eventually([] { return (encryptedBits() & kSecondDataBit) != 0; }));
        // The shell creates the note before echo writes to it, so a file that merely exists could
        // still be empty.
        EXPECT_TRUE(eventually([&] { return fs::exists(progressNote) && fs::file_size(progressNote) > 0; }));
        std::ifstream in(progressNote);
        const std::string started = zxp::testing::readRest(in);
        // The first part is the folder the indicator was started in, the second its arguments.
        EXPECT_EQ(started, (m_folder / "install").string() + " /encrypt\n");
        ::unsetenv("ZENTROX_INSTALL_DIR");
        dlg.DestroyWindow();
    }

    // User management: "Bob" joins as "bob" and leaves again, each time by the administrator.
    prompts.clear();
    const fs::path usb = m_folder / "usb";
    fs::create_directories(usb);
    RecordOutput output;
    // Makes an ordinary folder count as a removable medium, so the record can be saved there
    // without a real device.
    output.mediumOf = [usb](const fs::path& folder) {
        return folder == usb ? platform::FolderMedium::Removable : platform::FolderMedium::LocalDisk;
    };
    CUserMgnt users(serviceCalls(), nullptr, output);
    ASSERT_TRUE(users.Create());
    EXPECT_EQ(userNames(users), QStringList{"admin"});
    ASSERT_TRUE(users.isItemShown(CUserMgnt::kChangeAdmin)) << "after the administrator's own login";
    // The handler fills in the dialog that the click on Add opens below, so it has to be armed
    // first. The last password is the administrator's, who must approve the new user.
    ui::testing::whenModal([](QWidget* add) {
        type(add, CNewUserDlg::kUserName, "Bob");
        type(add, CNewUserDlg::kPassword, "b0bs-secret");
        type(add, CNewUserDlg::kConfirm, "b0bs-secret");
        type(add, CNewUserDlg::kAdminPassword, QString::fromStdU16String(kFirstAdminPassword));
        ui::testing::clickControl(add, ui::IDOK);
    });
    ASSERT_TRUE(ui::testing::clickControl(&users, CUserMgnt::kAdd));
    // Typed as "Bob" and listed as "bob": the name is stored in lower case.
    EXPECT_EQ(userNames(users), (QStringList{"admin", "bob"}));

    auto* list = users.control<QTreeWidget>(CUserMgnt::kList);
    list->setCurrentItem(list->topLevelItem(1));
    prompts.clear();
    answerAdminPopup("not the password");
    ASSERT_TRUE(ui::testing::clickControl(&users, CUserMgnt::kRemove));
    EXPECT_TRUE(prompts.shown().empty());
    // Two, because prompts.clear() does not touch the reports and the refused encryption from the
    // first part is still counted.
    ASSERT_EQ(reports.shown().size(), 2u);
    EXPECT_TRUE(reports.shown()[1].message.startsWith(sdeText(230).arg("bob") + "\n\n"))
        << reports.shown()[1].message.toStdString();
    EXPECT_EQ(userNames(users), (QStringList{"admin", "bob"}));
    list->setCurrentItem(list->topLevelItem(1));
    answerAdminPopup(QString::fromStdU16String(kFirstAdminPassword));
    ASSERT_TRUE(ui::testing::clickControl(&users, CUserMgnt::kRemove));
    EXPECT_EQ(userNames(users), QStringList{"admin"});

    // A new generated administrator password, its record saved to the removable medium: it opens
    // slot 0 from now on, and the first one no longer does.
    prompts.clear();
    // Both answers are queued before the dialog opens: the path for the save prompt and OK for a
    // message box.
    prompts.answerPath(QString::fromStdString((usb / "admin.htm").string()));
    prompts.answer(ui::IDOK);
    QString generated;
    // The order inside matters: the record is saved first, then the generated password is read
    // from its field and typed again as the confirmation. generated is captured by reference,
    // which is fine because the handler runs during the click below, while the variable is alive.
    ui::testing::whenModal([&](QWidget* change) {
        ui::testing::clickControl(change, CChangeAdminPwd::kSave);
        generated = dynamic_cast<ui::Dialog*>(change)->itemText(CChangeAdminPwd::kNewPassword);
        type(change, CChangeAdminPwd::kCurrent, QString::fromStdU16String(kFirstAdminPassword));
        type(change, CChangeAdminPwd::kConfirm, generated);
        ui::testing::clickControl(change, ui::IDOK);
    });
    ASSERT_TRUE(ui::testing::clickControl(&users, CUserMgnt::kChangeAdmin));
    const std::vector<ui::Prompt> boxes = prompts.shown(ui::PromptKind::MessageBox);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, sdeText(248));
    ASSERT_EQ(generated.size(), 16);
    // The old password is tried first. Its refusal leaves the name carol free, so the same call
    // can succeed with the new one right after.
    EXPECT_NE(
        ZXPCOMM_FDE_AddUser(u"carol", u"c4rols-secret", u"admin", kFirstAdminPassword, 1, 0xFF, 0x1003, 0xFF, 0xFF),
        0u);
    EXPECT_EQ(ZXPCOMM_FDE_AddUser(u"carol", u"c4rols-secret", u"admin", generated.toStdU16String().c_str(), 1, 0xFF,
                                  0x1003, 0xFF, 0xFF),
              0u);
    // carol was added through the service and not through this dialog, so its list has to be read
    // again.
    users.FillUserList();
    EXPECT_EQ(userNames(users), (QStringList{"admin", "carol"}));
    users.DestroyWindow();
}

// The administrator's user change of the enterprise dialogs, through the service to the real host:
// the user's confirmed password opens their block, the digest in force comes back, and the host
// itself refuses a wrong administrator or a wrong user password.
TEST_F(ServedTool, AnAdministratorsUserChangeReachesTheHost)
{
    namespace um = service::usermodify;
    ASSERT_EQ(ZXPCOMM_FDE_Encrypt(0, 0, kFirstDataBit, 1, nullptr, kFirstAdminPassword, 1, 0xFF, 0x40), 0u)
        << "see " << m_log;
    ASSERT_TRUE(eventually([] { return conversionState() != 1; })) << "the first conversion did not end";
    ASSERT_EQ(ZXPCOMM_FDE_AddUser(u"jo", u"jo-secret", u"admin", kFirstAdminPassword, 1, 0xFF, 0x1003, 5, 0xFF), 0u);

    // Requests carry the 20-byte SHA-1 of a password instead of its text.
    const auto digestOf = [](std::string_view text) {
        std::array<std::uint8_t, 20> d{};
        CSHA1::Digest(text.data(), text.size(), d.data());
        return d;
    };
    // Fills a zeroed request at the offsets of usermodify. An empty typed or fresh text leaves its
    // digest field untouched, instead of storing the digest of no characters. The rights, retries
    // and uses are filled in each time; the flags say which of them are to be set.
    const auto request = [&](std::uint32_t flags, std::string_view typed, std::string_view fresh,
                             std::string_view admin) {
        std::vector<std::uint8_t> r(service::kUserModifyRequestSize, 0);
        storeLe32(r.data() + um::kFlags, flags);
        std::copy_n("jo", 2, r.begin() + um::kName);
        std::copy_n("jo", 2, r.begin() + um::kNewName);
        if (!typed.empty())
            std::ranges::copy(digestOf(typed), r.begin() + um::kTypedDigest);
        if (!fresh.empty())
            std::ranges::copy(digestOf(fresh), r.begin() + um::kNewDigest);
        storeLe32(r.data() + um::kRights, 0x1003);
        storeLe32(r.data() + um::kRetries, 7);
        storeLe32(r.data() + um::kUses, 9);
        std::copy_n("admin", 5, r.begin() + um::kAdminName);
        std::ranges::copy(digestOf(admin), r.begin() + um::kAdminDigest);
        return r;
    };
    // The digest is taken over UTF-8 bytes, so the UTF-16 constant is converted first. The
    // password is plain ASCII and loses nothing.
    const std::string admin = platform::toUtf8Lossy(kFirstAdminPassword);
    constexpr std::uint32_t kConfirm = 0x66;

    // The buffer is input and output at once: the service writes its answer into it. Each call
    // therefore gets a request of its own.
    auto confirm = request(kConfirm, "jo-secret", "", admin);
    ASSERT_EQ(ZXPCOMM_FDE_AdminModifyUserDirect(confirm.data()), 0u) << "see " << m_log;
    const auto joDigest = digestOf("jo-secret");
    EXPECT_TRUE(std::equal(joDigest.begin(), joDigest.end(), confirm.begin() + um::kNewDigest))
        << "the digest in force comes back at 44";

    // This request and the next each change one value of the accepted one, so a refusal can be put
    // down to that value.
    auto wrongAdmin = request(kConfirm, "jo-secret", "", "not the administrator");
    EXPECT_NE(ZXPCOMM_FDE_AdminModifyUserDirect(wrongAdmin.data()), 0u);
    auto wrongUser = request(kConfirm, "not jo's", "", admin);
    EXPECT_NE(ZXPCOMM_FDE_AdminModifyUserDirect(wrongUser.data()), 0u) << "the host opens the block with it";

    // A new password with every value named: afterwards only the new one confirms.
    auto reset =
        request(um::kNewPassword | um::kSetRights | um::kSetRetries | um::kSetUses, "jo-secret", "jo-new", admin);
    ASSERT_EQ(ZXPCOMM_FDE_AdminModifyUserDirect(reset.data()), 0u);
    // Both directions are needed: a reset that did nothing would still accept the old password,
    // and one that damaged the user's block would refuse the new one as well.
    auto oldAgain = request(kConfirm, "jo-secret", "", admin);
    EXPECT_NE(ZXPCOMM_FDE_AdminModifyUserDirect(oldAgain.data()), 0u);
    auto newOne = request(kConfirm, "jo-new", "", admin);
    EXPECT_EQ(ZXPCOMM_FDE_AdminModifyUserDirect(newOne.data()), 0u);

    // The security block the report carries: sealed under the workstation key, which root may read.
    std::vector<std::uint8_t> sealed(8192);
    std::array<std::uint8_t, 32> random{};
    // The capacity goes in and the real size comes out. The buffer is cut to that size before
    // decryption, so the bytes behind the block are not decrypted or passed to uncompress.
    auto size = static_cast<std::uint32_t>(sealed.size());
    ASSERT_EQ(ZXPCOMM_FDE_GetSealedSecurityBlock(sealed.data(), &size, random.data()), 0u);
    sealed.resize(size);
    std::array<std::uint8_t, 40> key{};
    std::uint32_t keySize = key.size();
    ASSERT_EQ(ZXPCOMM_FDE_GetWorkstationKey(key.data(), &keySize), 0u);
    // Of the 40 key bytes the first 32 are the AES key, and the first 16 random bytes start the
    // counter. Counter mode does not notice a wrong key by itself; the zlib stream with its
    // checksum does, so the uncompress below is the real proof.
    ASSERT_EQ(enterprise::DecryptAesCtr(std::span<const std::uint8_t, 32>(key.data(), 32),
                                        std::span<const std::uint8_t, 16>(random.data(), 16), sealed),
              0u);
    std::vector<std::uint8_t> plain(1u << 16);
    // Holds the room available before the call and the unpacked size after it. A block larger than
    // 64 KiB would not give Z_OK.
    uLongf length = plain.size();
    ASSERT_EQ(::uncompress(plain.data(), &length, sealed.data(), sealed.size()), Z_OK);
    EXPECT_GE(length, 512u);
}

// Safe Start through the one-page form: the service has the host install the loader with its
// Safe Start flag, from the root-owned image.
TEST_F(ServedTool, TheSafeStartFormPreparesTheTrialStart)
{
    ui::ScriptedPrompts prompts;
    feapi::dialogs::ScriptedReports reports;
    const std::unique_ptr<WizardCalls> calls = serviceWizardCalls({}, {});
    WizardOptions options;
    options.isActive = [] { return true; };
    // false selects the one-page form; the wizard test further down passes true and walks through
    // the pages.
    CEncryptWizSheet form(false, serviceCalls(), *calls, std::move(options));
    ASSERT_TRUE(form.Create());
    // Delivers what the form has queued for itself before the button is pressed, and again
    // afterwards so that the result is in place when it is checked.
    QCoreApplication::sendPostedEvents();
    form.PressButton(ui::PSBTN_FINISH);
    QCoreApplication::sendPostedEvents();
    // Collects every message shown, so that a form that did not finish says why in the failure
    // text.
    QStringList shown;
    for (const ui::Prompt& p : prompts.shown())
        shown << p.text;
    for (const feapi::dialogs::ReportContent& r : reports.shown())
        shown << r.message;
    EXPECT_EQ(form.endCode(), ui::ID_WIZFINISH) << shown.join(" | ").toStdString() << " see " << m_log;
    // 1 means armed and waiting for the restart; 2, written by recordSafeStartPassed, means the
    // restart went well.
    EXPECT_EQ(libraryHost().safeStartValue(), 1u);
}

// Safe Start without a display: the same arming as the form's, then a command that says what comes
// next; until the machine restarted through the manager, neither an encryption nor a second Safe
// Start is started.
TEST_F(ServedTool, TheSafeStartCommandArmsTheTrialStartWithoutADisplay)
{
    // Taken before arming and compared at the end, to show that neither refused command started a
    // conversion.
    const std::uint8_t plain = conversionState();
    const zxp::testing::ProgramRun armed = sde({"--safe-start"});
    ASSERT_EQ(armed.exitCode, 0) << zxp::testing::describe(armed) << " see " << m_log;
    EXPECT_NE(armed.out.find("Safe Start is active. Restart the machine"), std::string::npos) << armed.out;
    EXPECT_EQ(libraryHost().safeStartValue(), 1u);

    const std::string pending = sdeText(195).toStdString();
    // The arguments and password lines are complete, so the refusal comes from the pending Safe
    // Start and not from the input. That gives exit code 1 with the text shared by both refusals;
    // faulty input ends with 2.
    const zxp::testing::ProgramRun encrypt =
        sde({"--encrypt", "0", "--partitions", "0x2", "--user", "alice"}, "Adm1n-first\nalice-secret\n");
    EXPECT_EQ(encrypt.exitCode, 1) << zxp::testing::describe(encrypt);
    EXPECT_NE(encrypt.err.find(pending), std::string::npos) << encrypt.err;
    const zxp::testing::ProgramRun again = sde({"--safe-start"});
    EXPECT_EQ(again.exitCode, 1) << zxp::testing::describe(again);
    EXPECT_NE(again.err.find(pending), std::string::npos) << again.err;
    EXPECT_EQ(encryptedBits(), 0u);
    EXPECT_EQ(conversionState(), plain);
}

// The first encryption without a display, once Safe Start passed: the administrator password and
// the user's password from standard input reach the pre-boot side whole, and the indicator that
// needs a display is not started.
TEST_F(ServedTool, TheEncryptCommandStartsTheFirstEncryptionWithItsUsers)
{
    recordSafeStartPassed();
    const fs::path progressNote = fakeProgressIndicator();
    const std::string admin = platform::toUtf8Lossy(kFirstAdminPassword);
    const std::string forty = "alice-has-a-passphrase-of-40-characters!";
    // The administrator's line ends with CR LF and the user's with LF alone, so both line endings
    // are tried in one run.
    const zxp::testing::ProgramRun run =
        sde({"--encrypt", "0", "--partitions", "0x2", "--user", "alice"}, admin + "\r\n" + forty + "\n");
    ::unsetenv("ZENTROX_INSTALL_DIR");
    // The environment variable is removed before this check because a fatal failure leaves the
    // test at once and would pass it on to later ones.
    ASSERT_EQ(run.exitCode, 0) << zxp::testing::describe(run) << " see " << m_log;
    // The newline is part of the search, so each of these texts has to end its line.
    for (const int line : {215, 216, 218, 222})
        EXPECT_NE(run.out.find(sdeText(line).toStdString() + "\n"), std::string::npos) << line << "\n" << run.out;
    EXPECT_NE(run.out.find(sdeText(217).arg("alice").toStdString()), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("No display: the progress indicator is not started"), std::string::npos) << run.out;
    for (const std::string& secret : {admin, forty})
        EXPECT_EQ((run.out + run.err).find(secret), std::string::npos) << "a password was written out";

    EXPECT_TRUE(eventually([] { return (encryptedBits() & kFirstDataBit) != 0; }));
    // The bit is awaited first: right after the start the state might not be 1 yet, and waiting
    // for the end alone could succeed too early.
    EXPECT_TRUE(eventually([] { return conversionState() != 1; })) << "the conversion did not end";
    EXPECT_EQ(encryptedBits() & kSecondDataBit, 0u) << "only the partition named";
    // Slot 0 opens with the administrator's line (its CR dropped); alice's password counts all 40
    // characters.
    EXPECT_EQ(
        ZXPCOMM_FDE_AddUser(u"carol", u"c4rols-secret", u"admin", kFirstAdminPassword, 1, 0xFF, 0x1003, 0xFF, 0xFF),
        0u);
    const std::u16string alice = platform::toUtf16Lossy(forty);
    // If passwords were cut at 32 characters, this shortened one would be accepted. It is tried
    // before the full one, because a successful call changes the password.
    EXPECT_NE(ZXPCOMM_FDE_ChangePassword(u"alice", alice.substr(0, 32).c_str(), u"changed-once", 1), 0u);
    EXPECT_EQ(ZXPCOMM_FDE_ChangePassword(u"alice", alice.c_str(), u"changed-once", 1), 0u);
    EXPECT_FALSE(fs::exists(progressNote)) << "the indicator started without a display";
}

// What the encryption command refuses starts nothing: each case ends with its reason on standard
// error, before anything reached the service's start.
TEST_F(ServedTool, TheEncryptCommandStartsNothingOnInputItRefuses)
{
    // Gets the Safe Start condition out of the way, so that each case is refused for its own
    // reason.
    recordSafeStartPassed();
    const std::uint8_t plain = conversionState();
    const std::string lines = "Adm1n-first\nalice-secret\n";
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        // 2 stands for a faulty command line or password input. 1 stands for a well-formed request
        // this machine cannot meet: disk 7 does not exist, and 0x10 names a fifth partition the
        // image does not have.
        int exitCode;
        std::string reason;
    };
    // Several cases sit just past a limit: 128 characters against 127, and a name of 21 against
    // 20. "Admin" and "ALICE" show that names are compared without regard to case. The bytes C3 AF
    // are a UTF-8 letter; the literal is split after them because the following "ce" would be read
    // as further hexadecimal digits.
    const std::vector<Case> cases = {
        {"no password lines",
         {"--encrypt", "0", "--partitions", "0x2", "--user", "alice"},
         "",
         2,
         "standard input ended before the administrator password"},
        {"no user password line",
         {"--encrypt", "0", "--partitions", "0x2", "--user", "alice"},
         "Adm1n-first\n",
         2,
         "standard input ended before the password of alice"},
        {"an empty user password",
         {"--encrypt", "0", "--partitions", "0x2", "--user", "alice"},
         "Adm1n-first\n\n",
         2,
         "the password of alice is empty"},
        {"a password the US map cannot type",
         {"--encrypt", "0", "--partitions", "0x2", "--user", "alice"},
         "Adm1n-first\nal\xC3\xAF"
         "ce\n",
         2,
         "cannot type"},
        {"a password over 127 characters",
         {"--encrypt", "0", "--partitions", "0x2", "--user", "alice"},
         "Adm1n-first\n" + std::string(128, 'p') + "\n",
         2,
         "longer than 127 characters"},
        {"a disk that is not there", {"--encrypt", "7", "--user", "alice"}, lines, 1, "disk 7 has nothing"},
        {"a disk that is no number", {"--encrypt", "zero", "--user", "alice"}, lines, 2, "is not a disk number"},
        {"a mask of no offered drive",
         {"--encrypt", "0", "--partitions", "0x10", "--user", "alice"},
         lines,
         1,
         "0x10 is not a selection disk 0 offers"},
        {"a mask that is no number",
         {"--encrypt", "0", "--partitions", "two", "--user", "alice"},
         lines,
         2,
         "is not a non-zero 32-bit number"},
        {"a name too long",
         {"--encrypt", "0", "--partitions", "0x2", "--user", "a-name-of-21-letters!"},
         lines,
         2,
         "is longer than 20 characters"},
        {"the reserved name",
         {"--encrypt", "0", "--partitions", "0x2", "--user", "Admin"},
         lines,
         2,
         sdeText(291).toStdString()},
        {"a name twice",
         {"--encrypt", "0", "--partitions", "0x2", "--user", "alice", "--user", "ALICE"},
         lines + "alice-secret\n",
         2,
         sdeText(167).toStdString()},
        {"no user", {"--encrypt", "0", "--partitions", "0x2"}, lines, 2, "at least one pre-boot user"},
        {"an unknown option", {"--encrypt", "0", "--force", "--user", "alice"}, lines, 2, "unknown option \"--force\""},
        {"a missing disk", {"--encrypt", "--user", "alice"}, lines, 2, "the disk number is missing"},
        {"a second disk", {"--encrypt", "0", "1", "--user", "alice"}, lines, 2, "one disk at a time"},
    };
    // All cases run on the same disk, so one that did start an encryption would also spoil those
    // after it. Non-fatal checks let the remaining cases run.
    for (const Case& c : cases) {
        const zxp::testing::ProgramRun run = sde(c.args, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << zxp::testing::describe(run);
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.what << ": " << run.err;
        // Text 215 is among the lines a successful start prints, so its absence shows that the
        // command stopped before that.
        EXPECT_EQ(run.out.find(sdeText(215).toStdString()), std::string::npos) << c.what << ": " << run.out;
        EXPECT_EQ(encryptedBits(), 0u) << c.what;
        EXPECT_EQ(conversionState(), plain) << c.what;
    }
}

// The first encryption of the image started from the wizard's pages: the drive chosen, the record
// saved to the removable fixture, a user with a 40-character password, and the work page's start
// carried out by the real service and host.
TEST_F(ServedTool, TheWizardStartsTheFirstEncryption)
{
    QuietLayouts layouts;
    ui::ScriptedPrompts prompts;
    feapi::dialogs::ScriptedReports reports; // a failure is recorded rather than waited on
    // Paired with ZXPUKILS_Uninitialize after the wait loop, which is placed ahead of the final
    // check so that a failure there cannot skip it.
    ZXPUKILS_Initialize();
    diskmodel::CDiskModel model(diskmodel::serviceClient());
    ASSERT_EQ(model.Refresh(), 0u);
    const fs::path progressNote = fakeProgressIndicator();
    const fs::path usb = m_folder / "usb";
    // A temporary folder of the test's own, so that the last check can demand it be empty.
    const fs::path temporary = m_folder / "tmp";
    fs::create_directories(usb);
    fs::create_directories(temporary);
    const std::unique_ptr<WizardCalls> calls = serviceWizardCalls([] { return libraryHost().launchProgressApp(); }, {});
    WizardOptions options;
    options.disks = diskSnapshots(model);
    options.isActive = [] { return true; };
    options.tempFolder = temporary;
    options.output.mediumOf = [usb](const fs::path& folder) {
        return folder == usb ? platform::FolderMedium::Removable : platform::FolderMedium::LocalDisk;
    };
    CEncryptWizSheet sheet(true, serviceCalls(), *calls, std::move(options));
    ASSERT_TRUE(sheet.Create());
    // Pages react to clicks through queued events. Without this between the steps, the next button
    // press could meet a page that has not caught up yet.
    auto settle = [] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };
    // Joins all messages and report details so far, for the failure text of a step that did not
    // reach the expected page.
    auto texts = [&prompts, &reports] {
        std::string all;
        for (const ui::Prompt& p : prompts.shown())
            all += p.text.toStdString() + " | ";
        for (const feapi::dialogs::ReportContent& r : reports.shown())
            all += r.details.toStdString() + " | ";
        return all;
    };
    settle();
    const auto& rows = sheet.diskPage.pickList().rows;
    // rows.size() stands for "not found" and is caught by the check after the loop. Rows for the
    // whole disk are passed over, since the test wants the single partition with bit 0x2.
    std::size_t chosen = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i)
        chosen = !rows[i].wholeDisk && rows[i].bit == kFirstDataBit ? i : chosen;
    ASSERT_LT(chosen, rows.size()) << texts();
    sheet.diskPage.setTicked(chosen, true);
    settle();
    sheet.PressButton(ui::PSBTN_NEXT);
    settle();
    // Each page is checked before its fields are used: a refused Next stays on the old page, and
    // the failure then names the step.
    ASSERT_EQ(sheet.GetActivePage(), &sheet.backupPage) << texts() << " see " << m_log;
    ui::testing::clickControl(&sheet.backupPage, CBackupPage::kConfirm);
    settle();
    sheet.PressButton(ui::PSBTN_NEXT);
    settle();
    const QString generated = sheet.adminPage.itemText(CAdminSetupPage::kPassword);
    // Queued before the click on Save, which asks for the path.
    prompts.answerPath(QString::fromStdString((usb / "adminpassword.htm").string()));
    prompts.answer(ui::IDOK);
    ui::testing::clickControl(&sheet.adminPage, CAdminSetupPage::kSave);
    // The confirmation is the generated password read from the page above; it is typed after the
    // record has been saved.
    type(&sheet.adminPage, CAdminSetupPage::kConfirm, generated);
    settle();
    sheet.PressButton(ui::PSBTN_NEXT);
    settle();
    ASSERT_EQ(sheet.GetActivePage(), &sheet.userPage) << texts();
    const QString forty = QStringLiteral("alice-has-a-passphrase-of-40-characters!");
    ASSERT_EQ(forty.size(), 40);
    type(&sheet.userPage, CUserSetupPage::kName, "alice");
    type(&sheet.userPage, CUserSetupPage::kPassword, forty);
    type(&sheet.userPage, CUserSetupPage::kConfirm, forty);
    // The typed user counts once added to the list, so this click comes before Next.
    ui::testing::clickControl(&sheet.userPage, CUserSetupPage::kAdd);
    settle();
    sheet.PressButton(ui::PSBTN_NEXT);
    settle();
    ui::testing::clickControl(&sheet.summaryPage, CSummaryPage::kConfirm);
    settle();
    sheet.PressButton(ui::PSBTN_NEXT);
    settle();
    QElapsedTimer clock;
    clock.start();
    // The work page ends the sheet by itself, so the test keeps delivering events until that
    // happens. After 120000 ms, two minutes, it gives up; the end code is then still -1 and the
    // check below fails instead of the test hanging.
    while (sheet.endCode() == -1 && clock.elapsed() < 120000) {
        settle();
        QThread::msleep(10);
    }
    ZXPUKILS_Uninitialize();
    ASSERT_EQ(sheet.endCode(), ui::ID_WIZFINISH) << texts() << " see " << m_log;

    EXPECT_TRUE(eventually([] { return (encryptedBits() & kFirstDataBit) != 0; }));
    EXPECT_TRUE(eventually([] { return conversionState() != 1; })) << "the conversion did not end";
    struct stat st
    {};
    ASSERT_EQ(::stat((usb / "adminpassword.htm").c_str(), &st), 0);
    // The saved record contains the administrator password, so only its owner may read or write
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Slot 0 opens with the generated password; alice's password counts all 40 characters.
    EXPECT_EQ(ZXPCOMM_FDE_AddUser(u"carol", u"c4rols-secret", u"admin", generated.toStdU16String().c_str(), 1, 0xFF,
                                  0x1003, 0xFF, 0xFF),
              0u);
    // The first 32 of the 40 characters must not be enough. This has to come before the call with
    // the full password, which replaces it.
    EXPECT_NE(ZXPCOMM_FDE_ChangePassword(u"alice", forty.left(32).toStdU16String().c_str(), u"changed-once", 1), 0u);
    EXPECT_EQ(ZXPCOMM_FDE_ChangePassword(u"alice", forty.toStdU16String().c_str(), u"changed-once", 1), 0u);
    // Waits for content and not just for the file, which the shell creates empty before it writes.
    EXPECT_TRUE(eventually([&] { return fs::exists(progressNote) && fs::file_size(progressNote) > 0; }));
    ::unsetenv("ZENTROX_INSTALL_DIR");
    EXPECT_TRUE(fs::is_empty(temporary)) << "the keyboard file outlived the run";
}

} // namespace
} // namespace zxp::sde
