#pragma once
// The archive window's small dialogs: the add dialog (a file chooser with "Add With &Wildcards"),
// the folder name, the replace question, the member search and the about box.
#include "archive/engine/ArchiveEngine.h"
#include "ui/Dialog.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QFileDialog;

namespace zxp::archive::dialogs {

inline constexpr int kAddDialogId = 106, kFolderNameDialogId = 151, kReplaceDialogId = 165, kFindDialogId = 149,
                     kAboutDialogId = 100;
inline constexpr int kAddChooser = 1119, kAddWildcards = 1018, kAddSubfolders = 201;
inline constexpr int kFolderPath = 1040, kFolderName = 1041;
inline constexpr int kReplaceIcon = 1124, kReplaceText = 1118, kReplaceYes = 1119, kReplaceNo = 1120,
                     kReplaceYesToAll = 1121, kReplaceNoToAll = 1122;
inline constexpr int kFindEdit = 1024, kFindList = 1023, kFindButton = 1025, kFindClose = 1026;
inline constexpr int kAboutLink = 1128, kAboutNotice = 1005, kAboutVersion = 1103, kAboutIcon = 1136;

// False for a name no member or folder may take: empty, " " or ".", beginning or ending with a
// dot or a space, only dots and spaces, or holding one of \ / : * ? " < > |. `forbidden` is set
// for the last kind, the only one that has its own message (forbiddenCharactersText).
bool isValidName(const QString& name, bool* forbidden = nullptr);
QString forbiddenCharactersText();

// The search text as a pattern of the engine's wildcards: the user's own wildcards and the
// characters no name holds are removed, backslashes doubled, and the text is searched for as a part
// of the name. Empty for an empty text.
std::string findPattern(const QString& text);

// The add dialog. OK ("&Add") gives the files chosen; "Add With &Wildcards" ends with IDCANCEL
// in wildcard mode with the folder shown, the typed pattern ("*.*" when nothing was typed) and the
// subfolder box.
class AddFilesDialog : public ui::Dialog
{
public:
    explicit AddFilesDialog(const QString& startFolder = {}, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;

    const QStringList& files() const { return m_files; }
    bool wildcardMode() const { return m_wildcard; }
    const QString& folder() const { return m_folder; }
    const QString& pattern() const { return m_pattern; }
    bool includeSubfolders() const { return m_subfolders; }
    QFileDialog* chooser() const { return m_chooser; }

private:
    QString m_start;
    QFileDialog* m_chooser = nullptr;
    QStringList m_files;
    bool m_wildcard = false;
    QString m_folder;
    QString m_pattern = QStringLiteral("*.*");
    bool m_subfolders = false;
};

// The name of a folder to create or rename inside `parent` (archive form). A parent too long for
// any name says so and cancels.
class FolderNameDialog : public ui::Dialog
{
public:
    FolderNameDialog(const QString& parent, const QString& proposed, bool create, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnOK() override;
    const QString& name() const { return m_name; }
    int longestName() const { return m_longest; }

private:
    QString m_parent;
    QString m_name;
    bool m_create;
    int m_longest = 0;
};

// "File %s already exists in the archive": IDYES (6) for "Yes" and "Yes To All", IDNO (7) for
// "No" and "No To All", IDCANCEL when closed; toAll() tells the to-all answers.
class ReplaceFileDialog : public ui::Dialog
{
public:
    explicit ReplaceFileDialog(const QString& path, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    bool toAll() const { return m_toAll; }

private:
    QString m_path;
    bool m_toAll = false;
};

// Searches the member names of the open archive; a double click hands back the hit.
class FindFilesDialog : public ui::Dialog
{
public:
    explicit FindFilesDialog(const ArchiveEngine& engine, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    // Runs the search for the edit's text; the rows shown.
    void find();
    // The row's name and folder become the result and the dialog ends.
    void choose(int row);
    const QString& chosenName() const { return m_name; }
    const QString& chosenFolder() const { return m_folder; }

private:
    const ArchiveEngine& m_engine;
    QString m_name, m_folder;
};

class ArchiveAboutDialog : public ui::Dialog
{
public:
    explicit ArchiveAboutDialog(QWidget* owner = nullptr);
    bool OnInitDialog() override;
    // The link opens the maker's address with the desktop's handler.
    void OnCommand(int id, ui::Notification code) override;

    // Opens an address; tests replace it.
    std::function<void(const std::string& address)> openLink;
};

} // namespace zxp::archive::dialogs
