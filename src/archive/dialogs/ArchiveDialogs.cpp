/*
 * Builds the archiver's dialogs for adding files, naming a folder, confirming a replacement,
 * searching members and showing the version. Each pairs a constant control table with a class that
 * fills the controls in OnInitDialog, reacts in OnCommand or OnOK, and leaves its answer in
 * members before EndDialog closes it with a result code. Callers therefore read the members after
 * the dialog ends, together with that code. The name and pattern helpers hold the text rules that
 * the folder and search dialogs apply to what is typed.
 */
#include "archive/dialogs/ArchiveDialogs.h"

#include "archive/operations/PackTexts.h"

#include "base/Version.h"
#include "platform/process/Process.h"
#include "ui/Prompts.h"
#include "ui/UiConstants.h"
#include "ui/resources/GraphicsAssets.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMetaObject>
#include <QTreeWidget>

namespace zxp::archive::dialogs {

namespace {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

QString pq(std::uint32_t id)
{
    return QString::fromStdString(packText(id));
}

// Shared by the name check and the message that lists these characters, so the two stay in step.
constexpr char16_t kForbidden[] = u"\\/:*?\"<>|";

constexpr Control kAddControls[] = {
    {.id = kAddChooser, .kind = ControlKind::Placeholder, .rect = {4, 4, 392, 220}},
    {.id = kAddWildcards, .kind = ControlKind::Button, .text = u"Add With &Wildcards", .rect = {4, 230, 90, 14}},
    {.id = kAddSubfolders, .kind = ControlKind::CheckBox, .text = u"&Include subfolders", .rect = {100, 232, 120, 10}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"&Add", .rect = {292, 230, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {346, 230, 50, 14}},
};
constexpr ui::DialogTemplate kAddTemplate{
    .id = kAddDialogId, .caption = u"Add file to archive", .size = {400, 250}, .controls = kAddControls};

constexpr Control kFolderControls[] = {
    {.id = 1042, .kind = ControlKind::Static, .text = u"Path:", .rect = {7, 9, 24, 8}},
    {.id = kFolderPath, .kind = ControlKind::Static, .rect = {34, 9, 170, 8}},
    {.id = 1043, .kind = ControlKind::Static, .text = u"&Name:", .rect = {7, 26, 24, 8}},
    {.id = kFolderName, .kind = ControlKind::Edit, .rect = {34, 24, 170, 12}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {100, 44, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {154, 44, 50, 14}},
};
constexpr ui::DialogTemplate kFolderTemplate{
    .id = kFolderNameDialogId, .caption = u"Create New Folder", .size = {212, 64}, .controls = kFolderControls};

// There is no OK or Cancel here: OnCommand turns the four buttons into IDYES or IDNO plus the
// to-all flag.
constexpr Control kReplaceControls[] = {
    {.id = kReplaceIcon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = kReplaceText, .kind = ControlKind::Static, .rect = {36, 7, 230, 34}, .flags = Flag::WordWrap},
    {.id = kReplaceYes, .kind = ControlKind::DefaultButton, .text = u"&Yes", .rect = {43, 48, 50, 14}},
    {.id = kReplaceYesToAll, .kind = ControlKind::Button, .text = u"Yes To &All", .rect = {97, 48, 50, 14}},
    {.id = kReplaceNo, .kind = ControlKind::Button, .text = u"&No", .rect = {151, 48, 50, 14}},
    {.id = kReplaceNoToAll, .kind = ControlKind::Button, .text = u"No T&o All", .rect = {205, 48, 50, 14}},
};
constexpr ui::DialogTemplate kReplaceTemplate{
    .id = kReplaceDialogId, .caption = u"Replace Existing File", .size = {272, 68}, .controls = kReplaceControls};

constexpr Control kFindControls[] = {
    {.id = 1027, .kind = ControlKind::Static, .text = u"&Search for:", .rect = {7, 9, 44, 8}},
    {.id = kFindEdit, .kind = ControlKind::Edit, .rect = {54, 7, 150, 12}},
    {.id = kFindButton, .kind = ControlKind::DefaultButton, .text = u"&Find...", .rect = {210, 6, 50, 14}},
    {.id = kFindList, .kind = ControlKind::ListView, .rect = {7, 26, 253, 120}},
    {.id = kFindClose, .kind = ControlKind::Button, .text = u"Close", .rect = {210, 152, 50, 14}},
};
constexpr ui::DialogTemplate kFindTemplate{
    .id = kFindDialogId, .caption = u"Find Files", .size = {267, 172}, .controls = kFindControls};

constexpr Control kAboutControls[] = {
    {.id = kAboutIcon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = kAboutVersion, .kind = ControlKind::Static, .rect = {36, 9, 190, 9}, .flags = Flag::Bold},
    {.id = kAboutLink, .kind = ControlKind::Hyperlink, .rect = {36, 21, 190, 9}},
    {.id = 1006, .kind = ControlKind::Separator, .rect = {7, 34, 283, 2}},
    {.id = kAboutNotice, .kind = ControlKind::Static, .rect = {11, 40, 273, 43}, .flags = Flag::WordWrap},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {240, 9, 50, 14}},
};
constexpr ui::DialogTemplate kAboutTemplate{
    .id = kAboutDialogId, .caption = u"About Zentrox+ Archiver", .size = {295, 98}, .controls = kAboutControls};

} // namespace

// Tells two kinds of bad name apart: `forbidden` becomes true only for a forbidden character. The
// edges are checked first, so "a?b" sets it, while ".a?b" fails with it still false. The pointer
// may be null.
bool isValidName(const QString& name, bool* forbidden)
{
    if (forbidden != nullptr)
        *forbidden = false;
    // Must come before the edge test, since front() and back() need at least one character.
    if (name.isEmpty())
        return false;
    const auto edge = [](QChar c) { return c == u'.' || c == u' '; };
    if (edge(name.front()) || edge(name.back()))
        return false; // also " ", "." and names of dots and spaces only
    for (const QChar c : name) {
        if (QStringView(kForbidden).contains(c)) {
            if (forbidden != nullptr)
                *forbidden = true;
            return false;
        }
    }
    return true;
}

QString forbiddenCharactersText()
{
    QString text = pq(txt::BadNameCharacters);
    // The view stops at the terminating null, which a loop over the array itself would add to the
    // text.
    for (const char16_t c : std::u16string_view(kForbidden))
        text += QChar(c) + QStringLiteral(" ");
    return text;
}

// Turns typed text into a "contains" pattern: typed wildcards are dropped and one star is put at
// each end. "*.txt" becomes "*.txt*", and "*.*" becomes "*.*" again by way of ".". A backslash is
// doubled, and "|" is kept although names may not hold it. Text with nothing left, such as "**",
// gives an empty string, which find() takes as no search.
std::string findPattern(const QString& text)
{
    QString cleaned;
    for (const QChar c : text) {
        if (c == u'\\')
            cleaned += QStringLiteral("\\\\");
        else if (!QStringView(u"/:*?\"<>").contains(c))
            cleaned += c;
    }
    if (cleaned.isEmpty())
        return {};
    return ("*" + cleaned + "*").toStdString();
}

// ---- the add dialog ----

AddFilesDialog::AddFilesDialog(const QString& startFolder, QWidget* owner)
    : ui::Dialog(kAddTemplate, owner), m_start(startFolder)
{}

bool AddFilesDialog::OnInitDialog()
{
    // The answers are reset at each start, so nothing from an earlier run can pass for a new one.
    m_files.clear();
    m_wildcard = false;
    m_folder.clear();
    m_pattern = QStringLiteral("*.*");
    m_subfolders = false;
    // The template's texts are the layout's; the shown ones are numbered, so a satellite reaches them.
    setCaption(pq(txt::AddFileToArchive));
    setItemText(ui::IDOK, pq(txt::AddButton));
    // The chooser lives inside this dialog: its own buttons go, ours stand in for them.
    m_chooser = new QFileDialog(nullptr, QString(), m_start, pq(txt::AnyFile) + QStringLiteral(" (*)"));
    // Only Qt's own dialog has child widgets, which the button box search here and the name field
    // search in OnCommand rely on. The Qt::Widget flag below makes it an ordinary child instead of
    // a window of its own.
    m_chooser->setOption(QFileDialog::DontUseNativeDialog, true);
    m_chooser->setFileMode(QFileDialog::ExistingFiles);
    m_chooser->setOption(QFileDialog::ReadOnly, true);
    m_chooser->setWindowFlags(Qt::Widget);
    if (auto* box = m_chooser->findChild<QDialogButtonBox*>())
        box->hide();
    replaceControl(kAddChooser, m_chooser);
    // The files are stored before EndDialog, so they are there when the caller sees IDOK. The
    // chooser is the connection's context, which ends the connection with it.
    QObject::connect(m_chooser, &QFileDialog::filesSelected, m_chooser, [this](const QStringList& chosen) {
        m_files = chosen;
        EndDialog(ui::IDOK);
    });
    // A cancel inside the chooser, by Escape for instance, has to close the surrounding dialog as
    // well.
    QObject::connect(m_chooser, &QFileDialog::rejected, m_chooser, [this] { EndDialog(ui::IDCANCEL); });
    return true;
}

// Does not close the dialog itself: if the chooser refuses the names, filesSelected is not sent
// and the dialog stays open. QFileDialog::accept is protected, hence the call by name.
void AddFilesDialog::OnOK()
{
    // The chooser's own accept checks the names typed and answers through filesSelected.
    QMetaObject::invokeMethod(m_chooser, "accept", Qt::DirectConnection);
}

void AddFilesDialog::OnCommand(int id, ui::Notification code)
{
    // Ends with IDCANCEL although the user did choose something: m_wildcard is what separates this
    // from a real cancel, so a caller has to look at it as well as at the result. The folder,
    // pattern and subfolder choice are taken from the controls before closing; the subfolder box
    // is read only on this path.
    if (id == kAddWildcards && code == ui::Notification::Clicked) {
        QString typed;
        // "fileNameEdit" is the object name Qt gives the name field of its own file dialog. If it
        // is not found, or is empty, the pattern falls back to "*.*".
        if (auto* edit = m_chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            typed = edit->text();
        m_pattern = typed.isEmpty() ? QStringLiteral("*.*") : typed;
        m_subfolders = isChecked(kAddSubfolders);
        m_wildcard = true;
        m_folder = m_chooser->directory().absolutePath();
        EndDialog(ui::IDCANCEL);
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

// ---- the folder name ----

FolderNameDialog::FolderNameDialog(const QString& parent, const QString& proposed, bool create, QWidget* owner)
    : ui::Dialog(kFolderTemplate, owner), m_parent(parent), m_name(proposed), m_create(create)
{}

bool FolderNameDialog::OnInitDialog()
{
    // The parent path and the new name share 254 characters: a parent of 250 leaves 4 for the
    // name, and one of 254 or more leaves 0. The size is made signed before the subtraction, so a
    // longer parent gives a negative number for max to raise to 0.
    m_longest = std::max(0, 254 - static_cast<int>(m_parent.size()));
    setLimit(kFolderName, m_longest);
    setCaption(pq(m_create ? txt::CreateNewFolder : txt::RenameFolder));
    // The path is shortened in the middle to the width of the name field, so both its start and
    // its end stay readable.
    if (QWidget* edit = item(kFolderName)) {
        const QFontMetrics metrics(edit->font());
        setItemText(kFolderPath,
                    metrics.elidedText(QStringLiteral("\\") + m_parent, Qt::ElideMiddle, edit->width() - 5));
    }
    if (m_longest > 0) {
        setItemText(kFolderName, m_name);
        setFocusTo(kFolderName);
        if (auto* edit = control<QLineEdit>(kFolderName))
            edit->selectAll();
        return true;
    }
    // No room for even one character: input and OK are disabled, and the posted step explains why
    // and then cancels the dialog, rather than doing so from within OnInitDialog.
    enableItem(kFolderName, false);
    enableItem(ui::IDOK, false);
    post([this] {
        ui::PromptService::messageBox(this, pq(txt::FolderPathTooLong), windowTitle(), ui::MB_ICONERROR);
        EndDialog(ui::IDCANCEL);
    });
    return true;
}

// m_name changes only when the name is valid. Otherwise a message is shown and the dialog stays
// open with the typed text, so the user can correct it.
void FolderNameDialog::OnOK()
{
    const QString name = itemText(kFolderName);
    bool forbidden = false;
    if (isValidName(name, &forbidden)) {
        m_name = name;
        EndDialog(ui::IDOK);
        return;
    }
    ui::PromptService::messageBox(this, forbidden ? forbiddenCharactersText() : pq(txt::InvalidName), windowTitle(),
                                  forbidden ? ui::MB_ICONERROR : ui::MB_OK);
}

// ---- the replace question ----

ReplaceFileDialog::ReplaceFileDialog(const QString& path, QWidget* owner)
    : ui::Dialog(kReplaceTemplate, owner), m_path(path)
{
    setDefaultId(kReplaceYes);
}

bool ReplaceFileDialog::OnInitDialog()
{
    m_toAll = false;
    setItemText(kReplaceText, QString::fromStdString(packFormat(txt::ReplaceQuestion, {m_path.toStdString()})));
    const QIcon icon = QFileIconProvider().icon(QFileInfo(m_path));
    // A null icon leaves the picture as the template made it.
    if (!icon.isNull())
        setIcon(kReplaceIcon, icon);
    return true;
}

void ReplaceFileDialog::OnCommand(int id, ui::Notification code)
{
    // The to-all buttons set the flag and fall through to the plain ones, so No To All ends with
    // IDNO and m_toAll true, and Yes with IDYES and m_toAll false.
    if (code == ui::Notification::Clicked) {
        switch (id) {
        case kReplaceYesToAll:
        case kReplaceNoToAll:
            m_toAll = true;
            [[fallthrough]];
        case kReplaceYes:
        case kReplaceNo:
            EndDialog(id == kReplaceYes || id == kReplaceYesToAll ? ui::IDYES : ui::IDNO);
            return;
        default:
            break;
        }
    }
    ui::Dialog::OnCommand(id, code);
}

// ---- the member search ----

FindFilesDialog::FindFilesDialog(const ArchiveEngine& engine, QWidget* owner)
    : ui::Dialog(kFindTemplate, owner), m_engine(engine)
{}

bool FindFilesDialog::OnInitDialog()
{
    if (auto* list = control<QTreeWidget>(kFindList)) {
        list->setColumnCount(2);
        list->setHeaderLabels({pq(txt::FilenameColumn), pq(txt::PathColumn)});
        // One third for the name and two for the path: a list 300 wide gives 100 and 195, the 5
        // left over keeping the columns narrower than the list.
        const int w = list->width() / 3;
        list->setColumnWidth(0, w);
        list->setColumnWidth(1, 2 * w - 5);
    }
    setLimit(kFindEdit, 256);
    setItemText(kFindEdit, QStringLiteral("*.*"));
    return true;
}

void FindFilesDialog::find()
{
    auto* list = control<QTreeWidget>(kFindList);
    if (list == nullptr)
        return;
    // Cleared before the pattern is checked, so an empty search leaves an empty list and shows no
    // message.
    list->clear();
    const std::string pattern = findPattern(itemText(kFindEdit));
    if (pattern.empty())
        return;
    std::vector<std::size_t> found;
    m_engine.findMatchingMembers(pattern, found, false);
    const QFileIconProvider icons;
    for (const std::size_t i : found) {
        std::string name = m_engine.memberName(i);
        // The test for an empty name comes first, because front() needs a character.
        if (name.empty() || name.front() == '?' || name.front() == ':')
            continue; // key transfers and deleted members
        // The trailing backslash marks a folder, so it has to be read before the loop strips it.
        const bool folder = name.back() == '\\';
        while (!name.empty() && name.back() == '\\')
            name.pop_back();
        // "docs\a\b.txt" splits into "b.txt" and "docs\a\"; the folder "docs\a\", already
        // stripped, into "a" and "docs\". A name without a backslash gets an empty path.
        const std::size_t cut = name.rfind('\\');
        const QString leaf = QString::fromStdString(cut == std::string::npos ? name : name.substr(cut + 1));
        const QString path = QString::fromStdString(cut == std::string::npos ? std::string() : name.substr(0, cut + 1));
        // Passing the list as parent appends the row and makes the list its owner, so clear()
        // deletes it.
        auto* row = new QTreeWidgetItem(list, {leaf, path});
        row->setIcon(0, folder ? icons.icon(QFileIconProvider::Folder) : icons.icon(QFileInfo(leaf)));
    }
    // Counts the rows and not `found`, since every match may have been skipped above.
    if (list->topLevelItemCount() == 0)
        ui::PromptService::messageBox(this, pq(txt::NothingFound), windowTitle(), ui::MB_OK);
}

// Copies the row's name and path, each cut to 260 characters, and ends with IDOK. The range check
// also covers -1, which a double click without a current item produces.
void FindFilesDialog::choose(int row)
{
    auto* list = control<QTreeWidget>(kFindList);
    if (list == nullptr || row < 0 || row >= list->topLevelItemCount())
        return;
    m_name = list->topLevelItem(row)->text(0).left(260);
    m_folder = list->topLevelItem(row)->text(1).left(260);
    EndDialog(ui::IDOK);
}

void FindFilesDialog::OnCommand(int id, ui::Notification code)
{
    if (id == kFindButton && code == ui::Notification::Clicked) {
        find();
        return;
    }
    // Close does not go through choose(), where the name and folder of a picked row are stored.
    if (id == kFindClose && code == ui::Notification::Clicked) {
        OnOK();
        return;
    }
    if (id == kFindList && code == ui::Notification::DoubleClicked) {
        if (auto* list = control<QTreeWidget>(kFindList))
            choose(list->indexOfTopLevelItem(list->currentItem()));
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

// ---- about ----

ArchiveAboutDialog::ArchiveAboutDialog(QWidget* owner)
    : ui::Dialog(kAboutTemplate, owner),
      openLink([](const std::string& address) { (void)platform::openAddress(address); })
{}

bool ArchiveAboutDialog::OnInitDialog()
{
    setItemText(kAboutNotice, pq(txt::AboutNotice1) + pq(txt::AboutNotice2) + pq(txt::AboutNotice3));
    setItemText(kAboutVersion, QStringLiteral("%1 - Version %2.%3.%4.0")
                                   .arg(pq(txt::ApplicationTitle))
                                   .arg(kVersionMajor)
                                   .arg(kVersionMinor)
                                   .arg(kVersionPatch));
    setItemText(kAboutLink, pq(txt::AboutAddress));
    const QImage icon = ui::res::GraphicsAssets::instance().iconImage(196, QSize(32, 32));
    // Without the image the dialog still opens, only with its picture unset.
    if (!icon.isNull())
        setBitmap(kAboutIcon, icon);
    return true;
}

void ArchiveAboutDialog::OnCommand(int id, ui::Notification code)
{
    if (id == kAboutLink && code == ui::Notification::Clicked) {
        // openLink can be replaced or emptied, and calling an empty std::function would throw. The
        // address comes from the same numbered text as the visible link, so both agree.
        if (openLink)
            openLink(packText(txt::AboutAddress));
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

} // namespace zxp::archive::dialogs
