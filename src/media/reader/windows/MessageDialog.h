#pragma once
// Every question, error and notice of the reader in its themed message window, its buttons and
// alignment chosen by a flag word; and the progress message that stays up, without buttons, while
// the drive is being opened or secured.
#include <QString>

#include <cstdint>

#include "media/reader/windows/ThemedDialog.h"

namespace zxp::roam {

namespace msg {
inline constexpr std::uint32_t kTitleCentre = 0x0004;
inline constexpr std::uint32_t kTitleRight = 0x0010;
inline constexpr std::uint32_t kTitleVCentre = 0x0100;
inline constexpr std::uint32_t kTextCentre = 0x0020;
inline constexpr std::uint32_t kTextRight = 0x0080;
inline constexpr std::uint32_t kTextVCentre = 0x0200;
inline constexpr std::uint32_t kBrandCaption = 0x0400;
inline constexpr std::uint32_t kLaterRestart = 0x0800;
inline constexpr std::uint32_t kTopmost = 0x1000;
inline constexpr std::uint32_t kKeepCancel = 0x2000;
inline constexpr std::uint32_t kYesNo = 0x4000;
// The combinations the program shows.
inline constexpr std::uint32_t kError = 0x1103;
inline constexpr std::uint32_t kPlain = 0x103;
inline constexpr std::uint32_t kQuestion = 0x5103;
inline constexpr std::uint32_t kRestart = 0x1903;
inline constexpr std::uint32_t kRestartReminder = 0x903;
} // namespace msg

// The buttons a flag word gives: the OK button's and the Cancel button's text ids (0: the
// template's own text), and whether Cancel shows at all.
struct MessageButtons
{
    std::uint32_t okText = 0;
    std::uint32_t cancelText = 0;
    bool cancelShown = false;
    friend bool operator==(const MessageButtons&, const MessageButtons&) = default;
};
MessageButtons ButtonsFor(std::uint32_t flags);
Qt::Alignment TitleAlignment(std::uint32_t flags);
Qt::Alignment TextAlignment(std::uint32_t flags);

// The message as the log carries it: one line, " : " where the text broke lines.
QString MessageLogLine(const QString& text);

class MessageDialog : public ThemedDialog
{
public:
    // withLink: the form with a link below the message (text 131's web address).
    explicit MessageDialog(bool withLink = false, QWidget* owner = nullptr);

    // Runs modally; IDOK (also for Yes and Restart) or IDCANCEL.
    int Run(const QString& caption, const QString& text, std::uint32_t flags);
    // Sets what Run shows without running it (modeless windows, the gallery).
    void Prepare(const QString& caption, const QString& text, std::uint32_t flags);
    void SetLink(const QString& text, const QString& target)
    {
        m_linkText = text;
        m_linkTarget = target;
    }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    bool m_withLink;
    std::uint32_t m_flags = 0;
    QString m_caption;
    QString m_text;
    QString m_linkText;
    QString m_linkTarget;
};

// ShowMessageEx: logs the text, then runs the message window; the result.
int ShowMessageEx(const QString& caption, const QString& text, std::uint32_t flags, QWidget* owner = nullptr);
// With the brand's title as the caption.
int ShowMessage(const QString& text, std::uint32_t flags, QWidget* owner = nullptr);

class ProgressMessage : public ThemedDialog
{
public:
    explicit ProgressMessage(QWidget* owner = nullptr);
    // Shows the text until Close, fading in.
    void Show(const QString& text);
    void Close();

    bool OnInitDialog() override;

private:
    QString m_text;
};

} // namespace zxp::roam
