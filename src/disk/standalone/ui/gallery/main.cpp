// zxpsdegallery: renders the standalone tool's windows to PNG files, so that a person can look at them.
//     zxpsdegallery [--out FOLDER] [--list] [NAME...]
// Every window is shown over stand-ins of the machine and the service with a made-up machine of
// three disks; nothing is asked of the real service.
#include <QApplication>
#include <QTreeWidget>

#include <cstring>

#include "common/ByteOrder.h"
#include "disk/standalone/UserList.h"
#include "disk/standalone/ui/ChangeAdminPwd.h"
#include "disk/standalone/ui/MainDialog.h"
#include "disk/standalone/ui/ManageDlg.h"
#include "disk/standalone/ui/Notices.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "ui/Screenshot.h"

using namespace zxp::sde;
using zxp::ui::GalleryEntry;

namespace {

class Users final : public SdeCalls
{
public:
    std::uint32_t userLimit(std::uint32_t& l) override
    {
        l = 16;
        return 0;
    }
    std::uint32_t userList(std::vector<std::uint8_t>& buffer) override
    {
        const char* const names[] = {"admin", "kim", "jordan", "helpdesk"};
        const std::uint32_t kinds[] = {0, 0, 2, 0};
        zxp::storeLe32(buffer.data(), kUserListTag);
        zxp::storeLe32(buffer.data() + 8, 16);
        for (std::size_t i = 0; i < std::size(names); ++i) {
            std::uint8_t* e = buffer.data() + kUserListHead + i * kUserEntrySize;
            zxp::storeLe32(e, 1);
            std::memcpy(e + 4, names[i], std::strlen(names[i]));
            zxp::storeLe32(e + 32, kinds[i]);
            e[52] = 0xFF;
        }
        return 0;
    }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>& record) override
    {
        record[0] = 0x02;
        return 0;
    }
    std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) override
    {
        const std::uint8_t id[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                     0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
        std::memcpy(guid.data(), id, 16);
        return 0;
    }
    std::uint32_t addUser(const std::string&, const zxp::SecureBuffer&, const std::string&,
                          const zxp::SecureBuffer&) override
    {
        return 0;
    }
    std::uint32_t removeUser(const std::string&, const std::string&, const zxp::SecureBuffer&) override { return 0; }
    std::uint32_t changePassword(const std::string&, const zxp::SecureBuffer&, const zxp::SecureBuffer&) override
    {
        return 0;
    }
};

class Service final : public ManageCalls
{
public:
    std::uint32_t driveStatus(std::uint32_t disk, std::uint32_t& word) override
    {
        word = disk == 0 ? 1 : 0;
        return disk == 0 ? 0 : 0xC001001D;
    }
    std::uint32_t driveScheme(std::uint32_t disk, std::uint32_t& scheme) override
    {
        scheme = disk == 0 ? 6 : 7;
        return disk == 2 ? 0xC001001D : 0;
    }
    std::uint32_t conversionState(std::uint32_t, std::uint8_t& state) override
    {
        state = 1;
        return 0;
    }
    std::uint32_t volumeStatus(std::uint32_t, std::uint32_t selector, std::uint32_t& a, std::uint32_t& b) override
    {
        a = selector == 1 ? 4 : 0;
        b = selector == 1 ? 1 : 0;
        return 0;
    }
    std::uint32_t encrypt(std::uint32_t, std::uint32_t, std::uint32_t, const std::string&,
                          const zxp::SecureBuffer&) override
    {
        return 0;
    }
    std::uint32_t decrypt(std::uint32_t, std::uint32_t, std::uint32_t, const std::string&,
                          const zxp::SecureBuffer&) override
    {
        return 0;
    }
    std::uint32_t launchProgressApp() override { return 0; }
};

class Host final : public SdeHost
{
public:
    bool grabInstance() override { return true; }
    bool isEnterpriseClient() override { return false; }
    bool isAdministrator() override { return true; }
    bool isServiceRunning() override { return true; }
    std::uint32_t loggedInToken(std::uint32_t&, bool& in) override
    {
        in = true;
        return 0;
    }
    std::uint32_t checkUninstallConditions() override { return 0xC00C0001; }
    std::uint32_t safeStartValue() override { return 0; }
    bool canRestart() override { return true; }
    void bindService() override {}
    std::uint32_t workstationId(std::array<std::uint8_t, 16>&) override { return 0; }
    std::uint32_t isEfi() override { return 0; }
    std::uint32_t refreshDisks(DiskSummary& summary) override
    {
        summary = {3, {0, 1, 2}};
        return 0;
    }
    std::uint32_t driveScheme(std::uint32_t, std::uint32_t& scheme) override
    {
        scheme = 6;
        return 0;
    }
    std::uint32_t conversionState(std::uint32_t, std::uint8_t& state) override
    {
        state = 3;
        return 0;
    }
    std::uint32_t checkBootDisk() override { return 0; }
    int runDiskManagement(QWidget*, bool) override { return 0; }
    int runWizard(QWidget*, bool) override { return 0; }
    void runUserManagement(QWidget*) override {}
    std::uint32_t restart() override { return 0; }
    std::uint32_t launchProgressApp() override { return 0; }
    void openAddress(const QString&) override {}
};

VolumeSnapshot volume(std::uint32_t letter, const char* label, std::uint32_t selector)
{
    return {letter, label, letter * 1000, true, selector, true};
}

std::vector<DiskSnapshot> machine()
{
    return {
        {0, 1, false, true, 3, "Samsung SSD 980", {volume(2, "System", 1), volume(3, "Data", 2)}},
        {1, 1, false, true, 1, "WDC WD40EFRX", {volume(4, "Archive", 1)}},
        {2, 0, false, true, 2, "ST1000LM035", {volume(5, "Backup", 1), volume(6, "", 2)}},
    };
}

template <class D> std::unique_ptr<QWidget> created(std::unique_ptr<D> d)
{
    d->Create();
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    static Users users;
    static Service service;
    static Host host;
    static StartState state;
    RecordOutput output;
    output.mediumOf = [](const std::filesystem::path&) { return zxp::platform::FolderMedium::Removable; };
    output.printers = [] { return PrinterState{true, true, 1}; };
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("sde-main"), [] { return created(std::make_unique<CFDEMainDlg>(host, state)); }},
        {QStringLiteral("sde-disk-management"),
         [] {
             auto d = std::make_unique<CManageDlg>(users, service, machine(), false, false);
             d->Create();
             auto* list = d->control<QTreeWidget>(CManageDlg::kList);
             list->setCurrentItem(list->topLevelItem(0)->child(1));
             return std::unique_ptr<QWidget>(d.release());
         }},
        {QStringLiteral("sde-user-management"), [] { return created(std::make_unique<CUserMgnt>(users)); }},
        {QStringLiteral("sde-add-user"), [] { return created(std::make_unique<CNewUserDlg>(users, "admin")); }},
        {QStringLiteral("sde-admin-password"), [] { return created(std::make_unique<CAdminPasswordPopup>("admin")); }},
        {QStringLiteral("sde-change-admin-password"),
         [output] { return created(std::make_unique<CChangeAdminPwd>(users, output)); }},
        {QStringLiteral("sde-safe-start-failed"), [] { return created(std::make_unique<CFailStart>(OpenAddress{})); }},
        {QStringLiteral("sde-raid"), [] { return created(std::make_unique<CRaidMsg>(OpenAddress{})); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
