#pragma once
// The detector's drive messages on the dialog kit: one message dialog for templates 145, 146, 149
// and 151 filled from the catalogue's parameter block, the pause-or-resume dialog 144, the choice
// of encryption type 148 and the modeless progress window 143. Each drive has at most one message
// open; `OpenDialogs` knows it, so a removal or a logout can end it with Cancel (1030) and a second
// start can bring it to the front (1027), from any thread.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "media/drive-detector/core/MessageCatalogue.h"
#include "ui/Dialog.h"

namespace zxp::rdd {

inline constexpr std::uint32_t RDD_MSG_SHOW = 1027;
inline constexpr std::uint32_t RDD_MSG_CLOSE_DIALOG = 1030;

namespace ctl {
inline constexpr int Icon = 1049;
inline constexpr int Heading = 1010;
inline constexpr int Body = 1011;
inline constexpr int Check = 1015;
inline constexpr int Link = 1055;
inline constexpr int Resume = 1039;
inline constexpr int Pause = 111;
inline constexpr int Decrypt = 1040;
inline constexpr int FullDiskText = 1072;
inline constexpr int FileText = 1068;
inline constexpr int FullDisk = 1012;
inline constexpr int File = 1013;
inline constexpr int ProgressBar = 1005;
inline constexpr int ProgressText = 1006;
} // namespace ctl

// Texts of the program beyond the catalogue's.
namespace wintext {
inline constexpr std::uint32_t DisplayFailed = 158;
inline constexpr std::uint32_t RemovingEncryption = 233;
inline constexpr std::uint32_t ChooseHeading = 287;
inline constexpr std::uint32_t FullDiskNormal = 288;
inline constexpr std::uint32_t FullDiskNoDecrypt = 289;
inline constexpr std::uint32_t FileWithReader = 290;
inline constexpr std::uint32_t FileWithoutReader = 291;
inline constexpr std::uint32_t WindowTitle = 341;
} // namespace wintext

// The open message of each drive.
class OpenDialogs
{
public:
    void opened(char letter, ui::Dialog* dialog);
    void closed(char letter, ui::Dialog* dialog);
    // Posts RDD_MSG_CLOSE_DIALOG to the drive's message; any thread.
    void close(char letter);
    // Brings the first open message to the front; false when none is open. Window thread only.
    bool raiseAny();
    bool isOpen(char letter);

private:
    std::mutex m_lock;
    std::map<char, QPointer<ui::Dialog>> m_open;
};

// The message dialog of templates 145, 146, 149 and 151. The result is the button's number, with
// kDontShowAgain added when the box was ticked; 2 when it was ended from outside.
class MessageDialog : public ui::Dialog
{
public:
    MessageDialog(const MessageParams& params, QWidget* owner);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnCancel() override;
    std::function<void(const std::u16string& address)> openLink;

private:
    MessageParams m_params;
};

class PauseResumeDialog : public ui::Dialog
{
public:
    PauseResumeDialog(const MessageParams& params, QWidget* owner);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    MessageParams m_params;
};

class EncryptionTypeDialog : public ui::Dialog
{
public:
    EncryptionTypeDialog(const DriveEntry& drive, std::uint32_t policyWord, QWidget* owner);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    DriveEntry m_drive;
    std::uint32_t m_policy;
};

class ProgressWindow : public ui::Dialog
{
public:
    // `letter` fills the first text; `text`, when given, replaces it.
    ProgressWindow(char letter, std::u16string text, int range, QWidget* owner);
    bool OnInitDialog() override;
    void setPosition(int position) { setProgressPos(ctl::ProgressBar, position); }

private:
    char m_letter;
    std::u16string m_text;
    int m_range;
};

// Shows a message for a drive (letter 0: none) with `owner` as the main window and returns its
// result; on the window's thread at once, from any other thread through a blocking call to it.
// A message that cannot be shown says "Display Message Failed!" and gives -1.
struct MessageHost
{
    QWidget* owner = nullptr;
    OpenDialogs* open = nullptr;
    // Opens a URL of a message's link.
    std::function<void(const std::u16string& address)> openLink;
};
int showDriveMessage(const MessageHost& host, const MessageParams& params, char letter = 0);
int showPauseResume(const MessageHost& host, const MessageParams& params, char letter);
// 1012 full disk, 1013 file, 2 cancel, -1 when it could not be shown.
int chooseEncryptionType(const MessageHost& host, const DriveEntry& drive, std::uint32_t policyWord);
// The error report: the window title, a heading and the status code's text.
int showErrorMessage(const MessageHost& host, std::u16string_view heading, std::uint32_t status, char letter = 0);

// Runs `call` on the GUI thread and waits for it; false when no GUI thread can run it.
bool runOnWindowThread(const std::function<void()>& call);
// Shows the dialog `make` builds as the drive's open message (see showDriveMessage); its result.
int runDriveDialog(const MessageHost& host, char letter,
                   const std::function<std::unique_ptr<ui::Dialog>(QWidget* owner)>& make);
// Ends the dialog with Cancel on RDD_MSG_CLOSE_DIALOG and brings it forward on RDD_MSG_SHOW.
void answerOutsideMessages(ui::Dialog& dialog);

} // namespace zxp::rdd
