#pragma once
// The portable-reader password dialogs on the dialog kit: asking for a drive's password (155),
// choosing a new one at set-up (150 with the passphrase quality bar, 156 without) and configuring
// it later (154 with the bar, 152 without: enable, change or remove). The typed text goes from the
// edits straight into wiped buffers; only its digest leaves a dialog.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media/drive-detector/core/RoamPasswords.h"
#include "media/drive-detector/windows/MessageDialogs.h"
#include "platform/SecureBuffer.h"

namespace zxp::rdd {

namespace pwid {
inline constexpr int Entry = 1050;
inline constexpr int Confirm = 1051;
inline constexpr int ShowTyping = 1052;
inline constexpr int EntryLabel = 1053;
inline constexpr int ConfirmLabel = 1054;
inline constexpr int Remove = 1059;
inline constexpr int GroupTitle = 1060;
inline constexpr int GroupText = 1061;
inline constexpr int Heading = 1066;
inline constexpr int LimitCheck = 1067;
inline constexpr int Quality = 1073;
inline constexpr int QualityCaption = 1074;
inline constexpr int LimitValue = 1078;
inline constexpr int LimitStatic = 1079;
inline constexpr int Attempts = 1080;
inline constexpr int Info = 1081;
inline constexpr int Prompt = 1082;
} // namespace pwid

// The 20-byte digest of a typed password's UTF-8 bytes; empty: the crypto core's.
using PasswordHasher = std::function<std::uint32_t(std::string_view utf8, SecureBuffer& digest20)>;

// Asking for a drive's password: what the dialog asks of the filter (or the container library).
struct AskPasswordCalls
{
    PasswordHasher hash;
    bool container = false;
    // The drive's configured limit and attempts left (containers: not asked).
    std::function<std::uint32_t(std::uint8_t& limit, std::uint8_t& left)> query;
    // Tries the digest: 0 opens the drive; the filter's (or library's) answer otherwise.
    std::function<std::uint32_t(const SecureBuffer& digest20)> check;
    // The drive's state the dialog's findings call for (disabled, data not valid).
    std::function<void(std::uint32_t state)> driveState;
};

class AskPasswordDialog : public ui::Dialog
{
public:
    AskPasswordDialog(std::u16string caption, std::u16string prompt, AskPasswordCalls calls, std::uint32_t& wrongCount,
                      QWidget* owner);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnTimer(int id) override;
    // The shake still running (tests).
    bool shaking() const { return m_shakeSteps > 0; }

private:
    void information(bool firstTime);
    void lock(std::uint32_t text, std::optional<std::int64_t> number = std::nullopt);

    std::u16string m_caption, m_prompt;
    AskPasswordCalls m_calls;
    std::uint32_t& m_wrong;
    int m_shakeSteps = 0;
    int m_shakeOffset = 0;
};

// The passphrase policy of the logged-in token and its scoring.
struct PassphrasePolicy
{
    std::uint32_t flags = 0;    // required qualities; 0: no policy (dialogs 156 and 152)
    std::uint32_t strength = 0; // the score to reach
    std::function<std::uint32_t(const std::u16string& password, std::uint32_t& met)> score;
    std::function<std::u16string()> scoreText;
    std::function<std::u16string(std::uint32_t met)> hint;
};

struct ChoosePasswordParams
{
    std::u16string caption;
    bool configure = false;
    // The drive's heading; configure: whether it has a password and whether that is disabled.
    std::u16string heading;
    bool hasPassword = false;
    bool passwordDisabled = false;
    std::uint8_t policyMaximum = 0;
    std::uint8_t limit = 0;
    int maximumCharacters = 64;
    PassphrasePolicy policy;
    PasswordHasher hash;
};

class ChoosePasswordDialog : public ui::Dialog
{
public:
    ChoosePasswordDialog(ChoosePasswordParams params, QWidget* owner);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    // After OK: the digest of the password typed and the attempt limit.
    const std::array<std::uint8_t, 20>& digest() const { return m_digest; }
    std::uint8_t limit() const { return m_limit; }
    std::uint32_t digestStatus() const { return m_digestStatus; }
    // Runs on OK while the digest is still held.
    std::function<void()> accepted;
    ~ChoosePasswordDialog() override;

private:
    void validate();
    void limitControls();

    ChoosePasswordParams m_params;
    AttemptLimitControl m_control;
    std::array<std::uint8_t, 20> m_digest{};
    std::uint8_t m_limit = 0;
    std::uint32_t m_digestStatus = 0;
};

// 1 (OK: the drive opened), 2 (Cancel or closed from outside) or -1.
int askDrivePassword(const MessageHost& host, char letter, std::u16string caption, std::u16string prompt,
                     AskPasswordCalls calls, std::uint32_t& wrongCount);
// 1 with the digest and limit, 2, kConfigureRemove (configure only) or -1; the digest is wiped on
// every other answer.
int chooseRoamPassword(const MessageHost& host, char letter, const ChoosePasswordParams& params,
                       std::array<std::uint8_t, 20>& digest, std::uint8_t& limit);

} // namespace zxp::rdd
