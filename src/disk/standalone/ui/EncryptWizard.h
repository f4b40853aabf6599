#pragma once
// The encryption wizard: the disk or drives to encrypt, the backup duty, the pre-boot
// administrator's generated password (saved to a removable medium before it can be confirmed), the
// pre-boot users on a keyboard the pre-boot side knows, a summary, and the start of encryption on a
// worker. While Safe Start has not passed, the same sheet shows only the page that activates it.
// What the pages ask of the machine and the service goes through `WizardCalls`.
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "disk/standalone/DiskChoice.h"
#include "disk/standalone/WizardData.h"
#include "disk/standalone/ui/ChangeAdminPwd.h"
#include "disk/standalone/ui/SdeCalls.h"
#include "disk/standalone/ui/WizardStart.h"
#include "platform/sys/PowerSupply.h"
#include "ui/PropertySheet.h"

namespace zxp::commonui {
class PreBootKeyboardCheck;
}

namespace zxp::sde {

class WizardCalls : public WizardStartCalls
{
public:
    // 0 and the incompatible product found (0: none).
    virtual std::uint32_t generalCompatibility(std::uint32_t& flags) = 0;
    // 0 when the check ran; `verdict` 0 when the selection may be encrypted.
    virtual std::uint32_t preCheck(std::uint32_t disk, std::uint32_t mask, bool wholeDisk, std::uint32_t& verdict) = 0;
    // 0 when Safe Start runs at the next start of the machine.
    virtual std::uint32_t enableSafeStart() = 0;
    virtual platform::PowerSource powerSource() = 0;
    // A touch screen is attached: the pre-boot prompt will need a real keyboard.
    virtual bool touchInput() = 0;
    virtual void openAddress(const QString& address) = 0;
};

struct WizardOptions
{
    std::vector<DiskSnapshot> disks; // the model's candidate disks
    bool canRestart = false;         // the tool may restart the machine itself
    RecordOutput output;
    std::filesystem::path tempFolder; // for the keyboard file; unset, the system's
    // Whether the sheet is the active window; unset, Qt's answer (tests stand in for it).
    std::function<bool()> isActive;
};

class CEncryptWizSheet;

class CWizardPage : public ui::PropertyPage
{
public:
    CWizardPage(const ui::DialogTemplate& t, CEncryptWizSheet& sheet, int picture);
    bool OnInitDialog() override;

protected:
    CEncryptWizSheet& wizard() const { return m_wizard; }
    // Buttons are asked for by a posted message, as the sheet may be busy changing pages.
    void requestButtons(std::uint32_t flags);

private:
    CEncryptWizSheet& m_wizard;
    int m_picture;
};

class CDiskPickPage final : public CWizardPage
{
public:
    static constexpr int kList = 1018;
    static constexpr int kPicture = 1014;
    explicit CDiskPickPage(CEncryptWizSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;

    void FillList();
    const PickList& pickList() const { return m_list; }
    // The row's tick as the user sets it (the exclusion rules follow).
    void setTicked(std::size_t row, bool ticked);
    std::vector<bool> ticked() const;

private:
    void onItemChanged(int row);
    bool checksPass(const DiskSelection& selection);
    PickList m_list;
    bool m_filling = false;
};

// Why a check before the start stands in the way: its text, and the result of the call that failed
// (0 when the call answered and its answer is the refusal).
struct CheckRefusal
{
    QString text;
    std::uint32_t code = 0;
    bool raid = false; // the disk is a RAID array: its notice says more
};

// A refusal as the pages show it: a failed call through the error report, an answer in a box.
void showRefusal(QWidget* owner, const CheckRefusal& refusal);

// The general compatibility check, without a window: nothing when nothing stands in the way.
std::optional<CheckRefusal> generalCheckRefusal(WizardCalls& calls);
// The same and then the service's pre-check of `selection`, as the disk page makes them.
std::optional<CheckRefusal> diskCheckRefusal(WizardCalls& calls, const DiskSelection& selection);

// What finishing the Safe Start page does: the general check, Safe Start for the next start, and
// the pre-boot language; nothing when Safe Start is on.
std::optional<CheckRefusal> activateSafeStart(WizardCalls& calls);

// The general compatibility check shared with the Safe Start page: true when nothing stands in the
// way; otherwise the user was told why.
bool generalCheckPasses(QWidget* owner, WizardCalls& calls);

class CBackupPage final : public CWizardPage
{
public:
    static constexpr int kConfirm = 1061;
    static constexpr int kHeadline = 1065;
    static constexpr int kPicture = 1060;
    explicit CBackupPage(CEncryptWizSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnCommand(int id, ui::Notification code) override;
};

class CAdminSetupPage final : public CWizardPage
{
public:
    static constexpr int kConfirm = 1009;
    static constexpr int kPrint = 1010;
    static constexpr int kSave = 1011;
    static constexpr int kPicture = 1015;
    static constexpr int kPassword = 1020;
    static constexpr int kSpelling = 1021;
    static constexpr int kNote = 1073;
    explicit CAdminSetupPage(CEncryptWizSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnDestroy() override;
    bool saved() const { return m_saved; }

private:
    bool confirmed() const;
    SecureBuffer m_password;
    SecureBuffer m_spelling;
    std::filesystem::path m_file;
    bool m_saved = false;
};

class CUserSetupPage final : public CWizardPage
{
public:
    static constexpr int kPassword = 1009;
    static constexpr int kConfirm = 1010;
    static constexpr int kPicture = 1013;
    static constexpr int kList = 1024;
    static constexpr int kAdd = 1025;
    static constexpr int kRemove = 1026;
    static constexpr int kName = 1027;
    static constexpr int kShowPasswords = 1028;
    static constexpr int kKeyboardName = 1083;
    static constexpr int kKeyboardTimer = 0x55534552;
    explicit CUserSetupPage(CEncryptWizSheet& sheet);
    ~CUserSetupPage() override;
    bool OnInitDialog() override;
    bool OnSetActive() override;
    bool OnKillActive() override;
    ui::LRESULT OnWizardNext() override;
    ui::LRESULT OnWizardBack() override;
    void OnTimer(int id) override;
    void OnCommand(int id, ui::Notification code) override;
    void OnDestroy() override;

private:
    void updateAdd();
    void onAdd();
    void onRemove();
    void fillList();
    void enableEdits(bool enable);
    std::unique_ptr<commonui::PreBootKeyboardCheck> m_keyboard;
    std::uint32_t m_policyTarget = 0;
    std::uint32_t m_policyFlags = 0;
    std::uint32_t m_policyStrength = 0;
};

class CSummaryPage final : public CWizardPage
{
public:
    static constexpr int kText = 1017;
    static constexpr int kPicture = 1012;
    static constexpr int kConfirm = 1035;
    explicit CSummaryPage(CEncryptWizSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnDestroy() override;
    QString html() const;
};

// The summary's HTML for the wizard's data (every value escaped).
QString summaryHtmlFor(const WizardData& data);

class CWorkPage final : public CWizardPage
{
public:
    static constexpr int kPicture = 1012;
    static constexpr int kProgress = 1036;
    static constexpr int kLines = 1038;
    explicit CWorkPage(CEncryptWizSheet& sheet);
    ~CWorkPage() override;
    bool OnInitDialog() override;
    bool OnSetActive() override;
    bool OnWizardFinish() override;
    bool OnQueryCancel() override;
    bool running() const { return m_worker.joinable(); }

private:
    void onEnd(bool failed);
    std::thread m_worker;
    WizardStartOutcome m_outcome;
};

class CSafeStartPage final : public CWizardPage
{
public:
    static constexpr int kPicture = 1074;
    static constexpr int kRestartFinish = 1075;
    static constexpr int kNoRestartFinish = 1076;
    static constexpr int kHeadline2 = 1077;
    static constexpr int kNoRestartNote = 1078;
    static constexpr int kRestartNote = 1079;
    static constexpr int kHeadline1 = 1080;
    static constexpr int kLink = 1060;
    explicit CSafeStartPage(CEncryptWizSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    bool OnWizardFinish() override;
    void OnCommand(int id, ui::Notification code) override;
};

class CEncryptWizSheet final : public ui::PropertySheet
{
public:
    // `full`: the encryption wizard; otherwise the Safe Start form.
    CEncryptWizSheet(bool full, SdeCalls& users, WizardCalls& calls, WizardOptions options, QWidget* owner = nullptr);
    ~CEncryptWizSheet() override;

    WizardData& data() { return m_data; }
    SdeCalls& users() { return m_users; }
    WizardCalls& calls() { return m_calls; }
    const WizardOptions& options() const { return m_options; }
    bool activeNow() const;

    CDiskPickPage diskPage{*this};
    CBackupPage backupPage{*this};
    CAdminSetupPage adminPage{*this};
    CUserSetupPage userPage{*this};
    CSummaryPage summaryPage{*this};
    CWorkPage workPage{*this};
    CSafeStartPage safeStartPage{*this};

private:
    SdeCalls& m_users;
    WizardCalls& m_calls;
    WizardOptions m_options;
    WizardData m_data;
};

// The wizard's calls through the service client library, the keyboard library and the machine;
// the progress indicator starts through `launchProgressApp`.
std::unique_ptr<WizardCalls> serviceWizardCalls(std::function<std::uint32_t()> launchProgressApp,
                                                std::function<void(const QString&)> openAddress);

} // namespace zxp::sde
