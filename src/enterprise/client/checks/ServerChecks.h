#pragma once
// The enterprise client's conversation with its server: update checks (one at a time, each on a
// thread of its own), the callback every server answer comes through, the processing of
// workstation and user updates, the command dispatch and the contact time-out. Nothing here
// touches a widget: what the user sees goes through CheckUi, whose calls the program carries to
// the window's thread and waits for; what the service and token library do goes through CheckCalls.
#include "enterprise/client/checks/CommandTable.h"
#include "enterprise/client/core/HelperOps.h"
#include "enterprise/client/core/Startup.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "platform/SecureBuffer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace zxp::enterprise {

// Check flags.
inline constexpr std::uint64_t kCheckWorkstation = 0x01;
inline constexpr std::uint64_t kCheckUser = 0x02;
inline constexpr std::uint64_t kCheckPopup = 0x04;
inline constexpr std::uint64_t kCheckLogin = 0x08;
inline constexpr std::uint64_t kCheckSilent = 0x20;
inline constexpr std::uint64_t kCheckPopupObeysSetting = 0x40;

inline constexpr std::uint32_t kCheckBlocked = 0xC00B001D;
inline constexpr std::uint32_t kPostponed = 0x800B0006;
inline constexpr std::uint32_t kDeliberatelyIgnored = 0xC00B003A;
inline constexpr std::uint32_t kNotEsCommand = 0xC00B0002;
inline constexpr std::uint32_t kBadLength = 0xC00B000C;
inline constexpr std::uint32_t kForeignMessageId = 0xC00B0003;
inline constexpr std::uint32_t kKeyFileNotDecrypted = 0xC00B0004;
inline constexpr std::uint32_t kNotSupportedHere = 0xC00B0005;
inline constexpr std::uint32_t kNoToken = 0x400B0017;
inline constexpr std::uint32_t kVersionTooOld = 0xC00B002D;
inline constexpr std::uint32_t kCompanyDisabled = 0xC010101A;
inline constexpr std::uint64_t kFileTimeDay = 864000000000ULL;

// Button ids of the task dialogs.
inline constexpr int kButtonRestart = 1000;
inline constexpr int kButtonLater = 1001;
inline constexpr int kButtonUpdateKeyFile = 145;
inline constexpr int kButtonPostpone = 541;

// What the user sees. Every call blocks until the user answered.
class CheckUi
{
public:
    virtual ~CheckUi() = default;
    virtual void AddLogItem(std::uint64_t itemId, std::uint32_t kind, const std::u16string& text,
                            std::uint32_t value) = 0;
    virtual void SetStatusText(std::uint32_t stringId) = 0;
    virtual void EnableSync(bool enable) = 0;
    virtual void SetProgressPos(int seconds) = 0;
    // The count-down's progress range and its timer (every two seconds, first after 100 ms).
    virtual void StartCountdown(int periodSeconds) = 0;
    // The user's "Hide activity popup".
    virtual bool PopupHiddenBySetting() = 0;
    // The activity pop-up: shown with the title and a second line; that line changed; the end of
    // the check (progress bar hidden, auto-hide, the line's colour and text).
    virtual void ShowActivityPopup(std::uint32_t stringId) = 0;
    virtual void SetPopupLine(std::uint32_t stringId) = 0;
    virtual void FinishPopup(std::uint32_t colour, std::uint32_t stringId) = 0;
    virtual void HidePopupNow() = 0;
    // The server's message, shown as plain text.
    virtual void MessageBox(const std::u16string& text) = 0;
    virtual void ErrorBox(std::uint32_t stringId) = 0;
    // The log-off task dialog (buttons 1000, 1001; -1 when it could not be shown) and the key-file
    // update task dialog (145 or 541, 0 when closed without a button, -1 when not shown).
    virtual int LogoffTaskDialog() = 0;
    virtual int KeyFileUpdateTaskDialog() = 0;
    // The contact time-out's warning (with the deadline as a UTC file time) and its final dialog.
    virtual void CommsWarning(std::uint64_t deadline) = 0;
    virtual void CommsDone() = 0;
    // The enrolment's two password dialogs: the key-file password (its SHA-1 digest back; the
    // auto-login credential stored when the user ticked it) and the new pre-boot user's password
    // (UTF-8 back). The dialog's result, 1 for OK.
    struct PasswordPolicy
    {
        bool inForce = false;
        std::uint32_t flags = 0;
        std::uint32_t minimumLength = 0;
    };
    virtual int KeyFilePasswordDialog(std::uint32_t serial, bool offerAutoLogin, const PasswordPolicy& policy,
                                      SecureBuffer& digest) = 0;
    virtual int PreBootPasswordDialog(const std::u16string& userName, const PasswordPolicy& policy,
                                      SecureBuffer& password) = 0;
};

// The service, the token library and the clock.
struct CheckCalls
{
    // The workstation update's region opened by whoever holds the workstation key.
    std::function<std::uint32_t(std::string_view messageId, std::span<std::uint8_t> region)> decryptWorkstationUpdate;
    // The server command the handler on this thread carries out ("" when none), named to the
    // service, which takes the full-disk calls without an administrator's digest only for a command
    // it decrypted itself. Optional.
    std::function<std::uint32_t(std::string_view messageId)> setCommandMessageId;
    // The system information report's text.
    std::function<std::uint32_t(std::uint32_t sections, std::uint32_t format, std::string& text)> systemReport;
    std::function<std::uint32_t()> serviceCloudSync;
    std::function<std::uint32_t(std::uint64_t deadline, std::uint64_t warning)> setAdminTimeStamp;
    std::function<std::uint32_t()> resetSafeStart;
    std::function<std::uint32_t(std::uint32_t disk, std::uint32_t mode)> resumeAction;
    std::function<std::uint32_t(std::uint32_t mode)> disableFullDisk;
    std::function<std::uint32_t()> checkUninstallConditions;
    std::function<std::uint32_t(std::uint32_t&)> bootDisk;
    std::function<std::uint32_t(std::uint32_t disk)> preCheck;
    // The machine values of a registry command the service decrypted itself.
    std::function<std::uint32_t(std::string_view messageId)> applyMachineRegistry;
    std::function<std::uint32_t()> clearKeyFile;
    std::function<std::uint32_t()> reboot;
    // The logged-in key-file as the front end reports it, and the client's current key-file
    // token: their serials (0 for none).
    std::function<std::uint32_t()> loggedInSerial;
    std::function<std::uint32_t()> currentSerial;
    // Unwraps a 128-byte key block in place with the key-file's key pair.
    std::function<std::uint32_t(std::uint32_t serial, std::span<std::uint8_t, 128> block)> unwrapKeyBlock;
    std::function<std::uint32_t(std::uint32_t serial)> keyFileChanged;
    std::function<std::uint32_t(std::span<const std::uint8_t> image)> pokeNewContents;
    std::function<std::uint32_t(std::uint32_t serial)> changeKeyFilePassword;
    std::function<std::uint32_t(std::uint32_t serial)> logout;
    std::function<std::uint32_t(FdeUserListBuffer&)> userList;
    // The enrolment: the connectivity probe (0 when the server answered 200; unset, the real probe of
    // the configured server through the client's proxy settings), the key-file token
    // attached and detached, its state, the new key-file installed under the second digest (the
    // first opens what the server sent), the auto-login credential, the recovery data file, the
    // fixed login's conversion, and the names.
    std::function<std::uint32_t()> probe;
    std::function<std::uint32_t()> attachKeyFile;
    std::function<std::uint32_t()> detachKeyFile;
    std::function<bool(std::uint32_t serial)> tokenSetUp;
    std::function<bool(std::uint32_t serial)> tokenLoggedIn;
    std::function<std::uint32_t(std::span<const std::uint8_t, 20> current, std::span<const std::uint8_t, 20> next,
                                std::span<std::uint8_t> image)>
        pokeInitialKeyFile;
    std::function<std::uint32_t(std::uint32_t serial, const std::uint8_t* credential)> updateAutoLogin;
    std::function<bool(bool enable)> enableAutoLogin;
    std::function<bool(std::u16string_view workstationId, std::string_view password)> writeRecoveryData;
    std::function<std::uint32_t(std::span<std::uint8_t, 216> request)> convertAuto;
    std::function<std::optional<std::string>()> userName;
    std::function<std::string()> computerName;
    // UTC file time, monotonic milliseconds, and the seconds the schedule counts in.
    std::function<std::uint64_t()> fileTimeNow;
    std::function<std::uint64_t()> tickMs;
    std::function<std::int64_t()> seconds;
};
// The real service, token library and clocks.
CheckCalls SystemCheckCalls(ClientState& app);

// The eight bytes of an enrolment code that open the initial key-file the server sends for it (its
// SHA-1 is the key-file's first password digest): the code's first eight letters and digits, upper
// case, zero-padded.
std::array<std::uint8_t, 8> InitialKeyFileSecret(std::string_view enrolmentCode);

// The user's enrolment as the deployment left it under HKCU Software\Zentrox\Client\CentralCtrl:
// EnrolmentCode (text), EnterpriseUserId and EnrolmentIndex (numbers). The checks get the user id in
// any case, and a pending enrolment while the code is there; the code is removed once it went through.
void LoadUserEnrolment(ServerChecks& checks);

// The 85-byte status reply header: message id, category, command, status.
void FillReplyHeader(std::array<std::uint8_t, 85>& header, std::string_view messageId, std::uint32_t category,
                     std::uint32_t command, std::uint32_t status);

class ServerChecks
{
public:
    ServerChecks(ClientState& app, CheckUi& ui, CheckCalls calls, CommandTable commands = CommandTable::Defaults());
    ~ServerChecks();
    ServerChecks(const ServerChecks&) = delete;
    ServerChecks& operator=(const ServerChecks&) = delete;

    void SetProxyManager(CZXPEnterpriseProxyManager* epm) { m_epm = epm; }
    CZXPEnterpriseProxyManager* ProxyManager() const { return m_epm; }
    CommandTable& Commands() { return m_commands; }

    // The schedule.
    std::uint32_t HandleCheckTimeout(std::uint64_t flags, void* parameter = nullptr);
    // The count-down's tick; the window calls it every two seconds and moves its progress bar.
    void OnTimer();
    void StartCheckCountdown();
    // Waits for the running check; `pump` runs while waiting (the window's thread keeps serving the
    // check thread's dialogs).
    void StopAndJoin(const std::function<void()>& pump = {});
    bool CheckRunning() const { return m_running.load() != 0; }
    void SuppressPopup(std::uint32_t seconds);
    bool RestartChosen() const { return m_restartChosen; }
    // The log-off task dialog; Restart and "later" both block every further check.
    int PopLogoffTaskDialog();
    // No further check until logoff or restart (the workstation's system data is gone).
    void BlockFurtherChecks() { m_globalBlock = true; }
    // The user's enterprise user id, for the user's updates.
    void SetEnterpriseUserId(std::uint32_t id) { m_userId = id; }

    // The server's answers.
    static std::uint32_t EPMCallback(CEnterpriseProxyCallbackItem& item);
    std::uint32_t ProcessWorkstationUpdate(CEnterpriseProxyCallbackItem& item);
    std::uint32_t ProcessUserUpdate(CEnterpriseProxyCallbackItem& item);
    std::uint32_t CompleteRegistration(CEnterpriseProxyCallbackItem& item);
    // The enrolment: the probe, then the initial key-file request for the user's enrolment code
    // (its answer comes back as kind 1 on this thread). 0 when the key-file was installed and the
    // reply sent.
    std::uint32_t StartEnrolment(std::string_view enrolmentCode, std::uint32_t userId, std::uint32_t enrolmentIndex);
    std::uint32_t ProcessEnrolmentUpdate(CEnterpriseProxyCallbackItem& item);
    // An enrolment the next check runs first (the user's code from the deployment), once it went
    // through the value is removed.
    void SetPendingEnrolment(std::string code, std::uint32_t userId, std::uint32_t enrolmentIndex,
                             std::function<void()> onEnrolled = {});
    bool ConversionRequired() const { return m_conversionRequired; }

    std::uint32_t CheckCommsTimeout();
    std::uint32_t RefreshFDEUserList();
    std::optional<FdeListedUser> FindFDEUserByName(std::string_view name) const;
    std::optional<FdeListedUser> FindFDEUserByNameCrc(std::uint32_t crc) const;

    // Key-file commands (user updates 19 and 21).
    std::uint32_t CommandUpdateKeyFile(std::span<std::uint8_t> payload);
    std::uint32_t CommandForceKeyFilePasswordChange();

    ClientState& App() { return m_app; }
    CheckUi& Ui() { return m_ui; }
    const CheckCalls& Calls() const { return m_calls; }
    std::uint32_t UpdatesProcessed() const { return m_updatesProcessed; }

    // The check's context, handed to the proxy manager with every request.
    struct Context
    {
        std::uint64_t flags = 0;
        void* parameter = nullptr;
        ServerChecks* checks = nullptr;
    };

private:
    std::uint32_t CheckForUpdates(std::uint64_t flags, void* parameter);
    void ShowServerError(std::uint32_t status);
    std::uint32_t SendReply(CEnterpriseProxyCallbackItem& item, std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t> data, std::uint32_t replyState, bool done);

    ClientState& m_app;
    CheckUi& m_ui;
    CheckCalls m_calls;
    CommandTable m_commands;
    CZXPEnterpriseProxyManager* m_epm = nullptr;

    std::atomic<std::uint32_t> m_running{0};
    std::atomic<bool> m_threadActive{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::mutex m_threadLock;
    std::int64_t m_lastCheck = 0;
    std::int64_t m_period = 3600;
    bool m_queued = false;
    std::uint64_t m_queuedFlags = 0;
    std::uint32_t m_suppressSeconds = 0;
    std::uint64_t m_suppressStart = 0;
    std::atomic<std::uint32_t> m_updatesProcessed{0};
    bool m_commsError = false;
    std::atomic<bool> m_globalBlock{false};
    std::atomic<bool> m_restartChosen{false};
    std::uint32_t m_userId = 0;
    bool m_conversionRequired = false;
    struct PendingEnrolment
    {
        std::string code;
        std::uint32_t userId = 0;
        std::uint32_t index = 0;
        std::function<void()> onEnrolled;
    };
    std::optional<PendingEnrolment> m_pendingEnrolment;
    std::uint32_t m_enrolmentResult = 0;
    Context m_context;
    mutable std::mutex m_listLock;
    FdeUserListBuffer m_userList;
};

} // namespace zxp::enterprise
