#pragma once
// The creation wizard: where the container goes and how big it is, a key of the key-file or a
// password, the mount options, a summary, then the creation on a worker thread with its progress
// and the way out (complete, or cancelled with a way back to the summary). The file system, the
// policy and the library are seams, so that tests drive every check and threshold.
#include "media/containers/windows/ManagerCalls.h"
#include "platform/SecureBuffer.h"
#include "ui/PropertySheet.h"
#include "ui/resources/Format.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zxp::feapi::keys {
class KeySlotList;
}
class QTextEdit;

namespace zxp::vdman {

inline constexpr std::uint64_t kMinimumFreeBytes = 0xA04000; // 10 MB + 16 KB
inline constexpr std::uint64_t kFatMaximumMegabytes = 4095;
inline constexpr std::uint32_t kCreationCancelled = 0xC024000F;

struct WizardCalls
{
    // The file system, by UTF-8 path. `exists` does not follow a link.
    std::function<bool(const std::string& path)> exists;
    std::function<bool(const std::string& path)> isDirectory;
    std::function<bool(const std::string& folder)> compressed;
    std::function<bool(const std::string& folder)> fatVolume;
    std::function<std::optional<std::uint64_t>(const std::string& folder)> freeBytes;
    // The size of an existing file that could be opened for writing; nothing when it cannot.
    std::function<std::optional<std::uint64_t>(const std::string& path)> openExisting;
    std::function<bool(const std::string& folder)> folderWritable;
    // Holds a new file's name (created, never replacing anything): true when made.
    std::function<bool(const std::string& path)> reserve;
    std::function<void(const std::string& path)> removeReservation;
    std::function<bool(const std::string& path)> sparseVolume;

    std::function<std::u16string()> lastPath;
    std::function<void(std::u16string_view path)> saveLastPath;
    // The key that policy chooses when the key-file must use its single key: slot, name, ids.
    std::function<bool(std::uint32_t serial, std::uint8_t& slot, std::u16string& name, std::uint32_t& keyId,
                       std::uint16_t& keySubId)>
        policyKey;
    std::function<bool(std::uint32_t serial, std::uint32_t mask)> policyFlag;
    // The passphrase policy's target score (0: none) with its flags and strength, and a password's
    // score with the requirements it meets.
    std::function<std::uint32_t(std::uint32_t serial, std::uint32_t& flags, std::uint32_t& strength)> targetScore;
    std::function<std::uint32_t(const std::u16string& password, std::uint32_t flags, std::uint32_t strength,
                                std::uint32_t& met)>
        score;
    // The quality bar's caption, and the hint of what the policy still misses (its tooltip).
    std::function<std::u16string(std::uint32_t flags, std::uint32_t strength)> scoreText;
    std::function<std::u16string(std::uint32_t met, std::uint32_t flags, std::uint32_t strength)> policyHint;
    // The 20-byte digest of the password's UTF-8 bytes.
    std::function<std::uint32_t(const SecureBuffer& utf8, std::uint8_t digest[20])> hash;
    std::function<DriveMask()> lettersInUse;
    // The library's creation; `progress(done, total)` runs on the calling thread and answers 0 or
    // kCreationCancelled.
    std::function<std::uint32_t(std::uint32_t keyId, std::uint16_t keySubId, const std::u16string& path,
                                const std::u16string& preferredDrive, std::uint32_t formatCode, std::uint64_t size,
                                std::uint32_t protection, const std::uint8_t* digest,
                                const std::function<std::uint32_t(std::uint64_t, std::uint64_t)>& progress)>
        create;
    std::function<void(const std::u16string& path)> dismount;
    std::function<void(QWidget* owner, std::uint32_t status, std::uint32_t textId)> errorReport;
    std::function<std::u16string(std::uint32_t status)> errorText;
    // Token events for the key list (as ManagerCalls::tokenEvents); null: none.
    std::function<std::shared_ptr<void>(std::function<void(std::uint32_t, std::uint32_t)> onEvent)> tokenEvents;
    // Pause after a creation, so that the full bar is seen.
    int settleMilliseconds = 1000;
};

WizardCalls realWizardCalls();

// What the pages share.
struct CreateParams
{
    std::uint32_t serial = 0;
    std::uint64_t freeSpace = 0;
    std::uint64_t size = 0;
    std::uint8_t keySlot = 0;
    std::u16string keyName;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    bool keyByPolicy = false;
    bool automount = false;
    bool autoUnmount = false;
    bool forceUnmount = false;
    bool mountAfter = true;
    bool passwordMode = false;
    SecureBuffer digest{20};
    bool fatTarget = false;
    bool targetExisted = false;
    bool reserved = false;
    int type = 0; // 0 compatible (.mnt), 1 enhanced (.zxpvdisk)
    std::u16string preferredDrive;
    std::u16string path;
    std::uint32_t failure = 0;
};

namespace wizid {
inline constexpr int Bitmap = 1035;
inline constexpr int Path = 1015;
inline constexpr int Browse = 1016;
inline constexpr int Compatible = 1023;
inline constexpr int Enhanced = 1024;
inline constexpr int Explanation = 1025;
inline constexpr int Size = 1019;
inline constexpr int SizeSpin = 1028;
inline constexpr int FreeSpace = 1023;
inline constexpr int FatNotice = 1068;
inline constexpr int UseKey = 1062;
inline constexpr int UsePassword = 1063;
inline constexpr int KeyList = 1029;
inline constexpr int KeyCaption = 1082;
inline constexpr int PasswordLabel = 1081;
inline constexpr int Password = 1064;
inline constexpr int ConfirmLabel = 1016;
inline constexpr int Confirm = 1066;
inline constexpr int ShowTyping = 1065;
inline constexpr int Quality = 1079;
inline constexpr int QualityCaption = 1080;
inline constexpr int PasswordNotice = 1017;
inline constexpr int DriveList = 1027;
inline constexpr int Automount = 1036;
inline constexpr int AutoUnmount = 1070;
inline constexpr int TryUnmount = 1041;
inline constexpr int ForceUnmount = 1043;
inline constexpr int Summary = 1018;
inline constexpr int Progress = 1011;
inline constexpr int Creating = 1012;
inline constexpr int Written = 1014;
inline constexpr int CancelCreation = 1001;
inline constexpr int MountNow = 1013;
inline constexpr int Result = 1085;
inline constexpr int Retry = 1038;
} // namespace wizid

class CreateSheet;

// The pages' common part: the sheet's picture at the left and the wizard's title.
class WizardPage : public ui::PropertyPage
{
public:
    WizardPage(const ui::DialogTemplate& t, CreateSheet& sheet);

protected:
    bool OnInitDialog() override;
    void activated(std::uint32_t buttons);
    CreateSheet& m_sheet;
    CreateParams& m_params;
    const WizardCalls& m_calls;
};

class FilePage : public WizardPage
{
public:
    explicit FilePage(CreateSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnDestroy() override;
    // The proposed path in `folder` for the type's extension: the first free of "New Virtual Disk",
    // "New Virtual Disk (1)", ...
    std::u16string proposedPath() const;

private:
    bool checkTarget(const std::u16string& path);
    std::u16string m_defaultPath;
};

class SizePage : public WizardPage
{
public:
    explicit SizePage(CreateSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    void OnCommand(int id, ui::Notification code) override;
    std::uint64_t maximumMegabytes() const { return m_maximum; }

private:
    // The spin's arrows: the size typed, up or down by one (the edit then holds it to the maximum).
    void step(int delta);

    std::uint64_t m_megabytes = 0;
    std::uint64_t m_maximum = 0;
    std::uint64_t m_seenFree = 0;
    bool m_adjusting = false;
};

class KeyPage : public WizardPage
{
public:
    explicit KeyPage(CreateSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    ui::LRESULT OnWizardBack() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnDestroy() override;
    feapi::keys::KeySlotList* keyList() const { return m_keys; }

private:
    void showMode();
    void checkKey();
    void checkPassword();
    feapi::keys::KeySlotList* m_keys = nullptr;
    bool m_passwordsAllowed = true;
    std::uint32_t m_target = 0, m_flags = 0, m_strength = 0, m_met = 0;
    bool m_hinted = false; // the tooltip has been given its first text
    std::shared_ptr<void> m_tokenEvents;
};

class OptionsPage : public WizardPage
{
public:
    explicit OptionsPage(CreateSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    ui::LRESULT OnWizardBack() override;
    void OnCommand(int id, ui::Notification code) override;
};

class SummaryPage : public WizardPage
{
public:
    explicit SummaryPage(CreateSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    // Appends `format` with its arguments; "{b+}", "{b-}", "{i+}" and "{i-}" in the format switch
    // bold and italic, while the arguments are inserted as they are.
    void appendMarkup(std::u16string_view format, const std::vector<ui::res::FormatArg>& arguments = {});
    QTextEdit* text() const { return m_text; }

private:
    QTextEdit* m_text = nullptr;
};

class CreatePage : public WizardPage
{
public:
    explicit CreatePage(CreateSheet& sheet);
    ~CreatePage() override;
    bool OnSetActive() override;
    bool OnQueryCancel() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnDestroy() override;
    // The percent a progress report shows.
    static int percentOf(std::uint64_t done, std::uint64_t total);
    bool running() const { return m_running.load(); }

private:
    void work(const CreateParams& params);
    std::uint32_t progress(std::uint64_t done, std::uint64_t total);
    void stopAndJoin();

    std::thread m_worker;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_cancelRequested{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_closing{false};
    std::atomic<std::uint64_t> m_done{0};
    std::mutex m_answerLock;
    std::condition_variable m_answered;
    int m_answer = 0; // 0 while the question is open
    QString m_creatingText;
};

class CompletePage : public WizardPage
{
public:
    explicit CompletePage(CreateSheet& sheet);
    bool OnSetActive() override;
    bool OnWizardFinish() override;
};

class CancelledPage : public WizardPage
{
public:
    explicit CancelledPage(CreateSheet& sheet);
    bool OnSetActive() override;
    ui::LRESULT OnWizardBack() override;
};

class CreateSheet : public ui::PropertySheet
{
    // First: the pages keep references to them.
    CreateParams m_params;
    WizardCalls m_calls;
    QImage m_picture;

public:
    CreateSheet(std::uint32_t serial, WizardCalls calls, QWidget* owner = nullptr);
    ~CreateSheet() override;

    CreateParams& params() { return m_params; }
    const WizardCalls& calls() const { return m_calls; }
    const QImage& picture() const { return m_picture; }
    // What the main dialog lists after Finish.
    CreatedContainer created() const;

    FilePage filePage;
    SizePage sizePage;
    KeyPage keyPage;
    OptionsPage optionsPage;
    SummaryPage summaryPage;
    CreatePage createPage;
    CompletePage completePage;
    CancelledPage cancelledPage;
};

// Makes the wizard start from `lastFolder` and keep there, besides storing it, each folder it saves:
// the manager's own last folder, which the next Import opens in.
void shareLastFolder(WizardCalls& calls, std::u16string& lastFolder);

// Runs the wizard over `owner`; true and the new container when it ended with Finish. `lastFolder`
// as for shareLastFolder.
bool runCreateWizard(QWidget* owner, std::uint32_t serial, std::u16string& lastFolder, CreatedContainer& created,
                     const std::function<void(QWidget* window)>& running);

} // namespace zxp::vdman
