#pragma once
// The dialogs around a login session: the notice after an inactivity logout, the ten-second
// count-down before the program exits, and the plain password prompt that hands back a digest.
#include "platform/SecureBuffer.h"
#include "ui/Dialog.h"

#include <QImage>

#include <cstdint>

namespace zxp::feapi::dialogs {

namespace SessionId {
inline constexpr int InactivityIcon = 1139;
inline constexpr int InactivityText = 1138;
inline constexpr int InactivityLogin = 1012;
inline constexpr int DontShowAgain = 1140;
inline constexpr int Question = 3160;
inline constexpr int Countdown = 1137;
inline constexpr int CountdownSpare = 1136;
inline constexpr int Prompt = 2082;
inline constexpr int Password = 2077;
inline constexpr int Picture = 1000;
} // namespace SessionId

// InactivityTime of the settings (machine-wide on a managed client), 30 minutes when unreadable.
std::uint32_t inactivityMinutes();

class InactivityDialog : public ui::Dialog
{
public:
    explicit InactivityDialog(QWidget* owner = nullptr);
    std::uint32_t minutes() const { return m_minutes; }
    bool OnInitDialog() override;
    void OnOK() override;

private:
    std::uint32_t m_minutes;
};

class ExitCountdownDialog : public ui::Dialog
{
public:
    static constexpr int kTimer = 1;
    static constexpr int kSeconds = 10;
    ExitCountdownDialog();
    int ticks() const { return m_ticks; }
    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnDestroy() override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    int m_ticks = 0;
    QImage m_picture;
};

// The typed password never stays in the dialog: OK takes it out of the edit into a wiped buffer,
// Cancel wipes the edit.
class EnterPasswordDialog : public ui::Dialog
{
public:
    EnterPasswordDialog(QWidget* owner, const QString& prompt);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnCancel() override;
    // The password as UTF-8, after OK; the caller wipes it by letting it go.
    SecureBuffer takePassword() { return std::move(m_password); }

private:
    bool passwordTyped() const;
    QString m_prompt;
    SecureBuffer m_password;
};

} // namespace zxp::feapi::dialogs
