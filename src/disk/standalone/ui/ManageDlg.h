#pragma once
// "Disk Management": the candidate disks grouped by disk, each with its volumes (or one whole-disk
// row) and their encryption state, and Encrypt or Decrypt for the selected row through the
// administrator's password. On a managed workstation it only shows the state.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/standalone/DiskChoice.h"
#include "disk/standalone/ui/SdeCalls.h"
#include "ui/Dialog.h"

namespace zxp::sde {

// The conversion calls of the service.
class ManageCalls
{
public:
    virtual ~ManageCalls() = default;
    virtual std::uint32_t driveStatus(std::uint32_t disk, std::uint32_t& word) = 0;
    virtual std::uint32_t driveScheme(std::uint32_t disk, std::uint32_t& scheme) = 0;
    virtual std::uint32_t conversionState(std::uint32_t disk, std::uint8_t& state) = 0;
    virtual std::uint32_t volumeStatus(std::uint32_t disk, std::uint32_t selector, std::uint32_t& a,
                                       std::uint32_t& b) = 0;
    virtual std::uint32_t encrypt(std::uint32_t disk, std::uint32_t selector, std::uint32_t mode,
                                  const std::string& adminName, const SecureBuffer& adminPassword) = 0;
    virtual std::uint32_t decrypt(std::uint32_t disk, std::uint32_t selector, std::uint32_t mode,
                                  const std::string& adminName, const SecureBuffer& adminPassword) = 0;
    // Starts the progress indicator; 0 or the error.
    virtual std::uint32_t launchProgressApp() = 0;
};

// The service client library's calls; the progress indicator starts through `launchProgressApp`.
std::unique_ptr<ManageCalls> serviceManageCalls(std::function<std::uint32_t()> launchProgressApp);

struct ManageRow
{
    QString label;
    QString drive;
    QString information;
    std::uint32_t driveIndex = 0;
    std::uint32_t disk = 0;
    std::uint32_t style = 0;
    bool wholeDisk = false;
    std::uint32_t selector = 0;
    bool encrypted = false;
};

struct ManageGroup
{
    std::uint32_t disk = 0;
    QString header; // "Disk 0 (MBR) - name"
    std::vector<ManageRow> rows;
};

// "Encrypting" … "Paused"; empty for any other state.
QString conversionStateText(std::uint32_t state);
// The rows of each disk, whole-disk rows first.
std::vector<ManageGroup> buildDiskRows(const std::vector<DiskSnapshot>& disks, ManageCalls& calls);
// The administrator's name: entry 0 of the user list, "admin" without one.
std::string adminUserName(SdeCalls& calls);

class CManageDlg final : public ui::Dialog
{
public:
    static constexpr int kList = 1039;
    static constexpr int kPicture = 1041;
    static constexpr int kHeading = 1084;
    static constexpr int kEncrypt = 1004;
    static constexpr int kDecrypt = 1005;

    CManageDlg(SdeCalls& users, ManageCalls& calls, std::vector<DiskSnapshot> disks, bool converting, bool managed,
               QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

    void FillDiskList();
    const std::string& adminName() const { return m_adminName; }

private:
    const ManageRow* selectedRow() const;
    void OnItemChanged();
    void OnEncrypt();
    void OnDecrypt();
    SdeCalls& m_users;
    ManageCalls& m_calls;
    std::vector<DiskSnapshot> m_disks;
    bool m_converting;
    bool m_managed;
    std::string m_adminName = "admin";
    std::vector<ManageGroup> m_groups;
};

} // namespace zxp::sde
