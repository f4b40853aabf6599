#pragma once
// The one way the programs prompt the user: message boxes (caption, text, MB_ button set and icon,
// answered with ID codes), file open and save dialogs, the folder chooser, and balloons on a
// control or on the tray icon. Everything goes through a replaceable backend, so that a test
// answers prompts from a script (ScriptedPrompts) and no real modal window ever blocks it.
#include "ui/UiConstants.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMessageBox;
class QSystemTrayIcon;

namespace zxp::ui {

struct FileFilter
{
    QString description; // "Key-files"
    QString patterns;    // "*.dat;*.bak" (system style, ';'-separated)
};

struct FileDialogRequest
{
    QWidget* owner = nullptr;
    QString title;
    QString folder;   // where it opens
    QString fileName; // the proposed name
    std::vector<FileFilter> filters;
    int filterIndex = 0;      // the filter shown first
    QString defaultExtension; // added to a typed name without one (no dot)
    std::uint32_t flags = 0;  // OFN_ values
    // Open dialogs: when set, an "Open as read-only" check box is offered, ticked as this holds, and
    // its state is written back here when a file is chosen.
    bool* readOnly = nullptr;
};

struct FolderRequest
{
    QWidget* owner = nullptr;
    QString title;
    QString folder; // where it opens
};

struct BalloonRequest
{
    QWidget* anchor = nullptr;       // a control (edit balloon) ...
    QSystemTrayIcon* tray = nullptr; // ... or the tray icon
    QString title;
    QString text;
    std::uint32_t icon = NIIF_NONE; // NIIF_ values
    int timeoutMs = 10000;
};

enum class PromptKind
{
    MessageBox,
    OpenFile,
    SaveFile,
    Folder,
    Balloon,
};

// A prompt as it was shown, and how it was answered.
struct Prompt
{
    PromptKind kind = PromptKind::MessageBox;
    QPointer<QWidget> owner;
    QString caption;                     // message-box caption, dialog title, balloon title
    QString text;                        // message-box or balloon text; proposed file name
    std::uint32_t style = 0;             // MB_ style, OFN_ flags or NIIF_ icon
    int result = 0;                      // message box: the ID returned
    QStringList paths;                   // file and folder dialogs: the chosen paths, empty when cancelled
    bool answered = true;                // false: a script had no answer ready and the default was taken
    bool answerValid = true;             // false: a script gave an answer this prompt cannot give
    bool checkBox = false;               // a message box with a "do not show again" choice
    std::map<int, QString> buttonLabels; // buttons shown with texts of the caller's own, by ID
    std::function<void()> help;          // a box with a Help button: what pressing it does (the box stays)
    std::uint32_t picture = 0;           // a message box's icon of the graphics-asset bundle; 0: its sign

    std::uint32_t icon() const { return style & MB_ICONMASK; }
    std::uint32_t buttons() const { return style & MB_TYPEMASK; }
    bool helpButton() const { return kind == PromptKind::MessageBox && (style & MB_HELP) != 0; }
};

// The buttons of an MB_ style in screen order (empty for an unknown set).
std::vector<int> messageBoxButtons(std::uint32_t style);
// The button Enter presses on such a box.
int messageBoxDefault(std::uint32_t style);
// What Escape or the close box answers, or 0 when the box cannot be dismissed that way.
int messageBoxEscape(std::uint32_t style);

class PromptBackend
{
public:
    virtual ~PromptBackend() = default;
    virtual int messageBox(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style) = 0;
    // A message box with a "do not show this again" check box; `dontShowAgain` says whether it was ticked.
    virtual int messageBoxCheck(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                bool& dontShowAgain)
    {
        dontShowAgain = false;
        return messageBox(owner, text, caption, style);
    }
    // A message box whose buttons (by ID) carry texts of the caller's own; the answer is still the ID.
    virtual int messageBoxLabelled(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                   const std::map<int, QString>& labels)
    {
        (void)labels;
        return messageBox(owner, text, caption, style);
    }
    // A message box with a Help button (MB_HELP in `style`): pressing it calls `help` and leaves the
    // box open for its answer.
    virtual int messageBoxHelp(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                               const std::function<void()>& help)
    {
        (void)help;
        return messageBox(owner, text, caption, style);
    }
    // A message box showing icon `picture` of the graphics-asset bundle in place of its sign.
    virtual int messageBoxPicture(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                  std::uint32_t picture)
    {
        (void)picture;
        return messageBox(owner, text, caption, style);
    }
    // nullopt when cancelled.
    virtual std::optional<QStringList> fileDialog(PromptKind kind, const FileDialogRequest& request) = 0;
    virtual std::optional<QString> folderDialog(const FolderRequest& request) = 0;
    virtual void balloon(const BalloonRequest& request) = 0;
};

class PromptService
{
public:
    // MessageBox: returns the ID of the button pressed (IDOK, IDYES, ...).
    static int messageBox(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style);
    // The same with the buttons of `labels` (by ID) showing those texts: "Delete" for IDYES.
    static int messageBox(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                          const std::map<int, QString>& labels);
    // The same with a Help button beside the answers: pressing it calls `help` (the program opens
    // its help there) and the box stays open until one of the answers is pressed.
    static int messageBoxWithHelp(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                  const std::function<void()>& help);
    // The same showing icon `picture` of the graphics-asset bundle in place of the sign; the sign
    // of `style` stays the box's kind and shows where the bundle lacks the icon.
    static int messageBoxWithPicture(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                     std::uint32_t picture);
    // A message box the user may switch off: once dismissed with the check box ticked, its answer is
    // kept under `valueName` in HKCU Software\Zentrox\Client\DontShowAgain and returned without
    // showing it again.
    static int messageBoxCheck(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                               const std::u16string& valueName);
    // A single file; with OFN_ALLOWMULTISELECT use openFiles.
    static std::optional<QString> openFile(const FileDialogRequest& request);
    static std::optional<QStringList> openFiles(const FileDialogRequest& request);
    static std::optional<QString> saveFile(const FileDialogRequest& request);
    static std::optional<QString> browseForFolder(const FolderRequest& request);
    static void balloon(const BalloonRequest& request);

    // Replaces the backend (null: the real one); returns the one that was in use.
    static PromptBackend* setBackend(PromptBackend* backend);
    static PromptBackend& backend();
};

// The real message box for a request, not yet shown (the screenshot tools show it themselves).
// Its buttons carry their ID in the property "zxpControlId"; with MB_HELP it also has a Help
// button (IDHELP) that never closes the box.
std::unique_ptr<QMessageBox> makeMessageBox(QWidget* owner, const QString& text, const QString& caption,
                                            std::uint32_t style);

} // namespace zxp::ui
