/*
 * Shows message boxes, file and folder dialogs and balloons with Qt widgets while callers keep
 * using Win32 style flags and button IDs. PromptService passes each request to the current
 * backend, which is the installed one or, when none is installed, a shared object that shows real
 * windows. The style helpers work out buttons, default and Escape answer from the flags alone, so
 * a scripted backend can judge answers by the same rules. Each button of a real box carries its ID
 * as a property, and that property is how a click becomes a return value.
 */
#include "ui/Prompts.h"

#include "platform/registry/RegistryKey.h"
#include "ui/resources/GraphicsAssets.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QToolTip>

#include <algorithm>

namespace zxp::ui {

// The order matters, because messageBoxDefault uses the position in this list. An unknown type
// gives an empty list, which callers have to handle.
std::vector<int> messageBoxButtons(std::uint32_t style)
{
    switch (style & MB_TYPEMASK) {
    case MB_OK:
        return {IDOK};
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE:
        return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default:
        return {};
    }
}

int messageBoxDefault(std::uint32_t style)
{
    auto buttons = messageBoxButtons(style);
    if (buttons.empty())
        return 0;
    // The default button is a number in its own bit field, shifted down to an index.
    // MB_YESNOCANCEL with MB_DEFBUTTON2 gives 0x100 >> 8 = 1, so IDNO. MB_OK with MB_DEFBUTTON3
    // gives 2, beyond its single button, and falls back to the first.
    std::size_t index = (style & MB_DEFMASK) >> 8;
    return buttons[index < buttons.size() ? index : 0];
}

// IDCANCEL wins wherever the box has it, and a lone button is its own Escape answer. MB_YESNO and
// MB_ABORTRETRYIGNORE have neither, so they give 0.
int messageBoxEscape(std::uint32_t style)
{
    auto buttons = messageBoxButtons(style);
    if (std::find(buttons.begin(), buttons.end(), IDCANCEL) != buttons.end())
        return IDCANCEL;
    if (buttons.size() == 1)
        return buttons.front();
    return 0;
}

std::unique_ptr<QMessageBox> makeMessageBox(QWidget* owner, const QString& text, const QString& caption,
                                            std::uint32_t style)
{
    // The owner becomes the Qt parent, but the returned pointer still owns the box; destroying the
    // box takes it off the parent's list.
    auto box = std::make_unique<QMessageBox>(owner);
    box->setWindowTitle(caption);
    // Message texts carry names and error texts from outside: plain text only.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    // The icon is one value in a field and not a set of flags: MB_ICONEXCLAMATION (0x30) contains
    // the bits of both MB_ICONHAND (0x10) and MB_ICONQUESTION (0x20), so testing single bits would
    // pick the wrong one.
    switch (style & MB_ICONMASK) {
    case MB_ICONHAND:
        box->setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box->setIcon(QMessageBox::Question);
        break;
    case MB_ICONEXCLAMATION:
        box->setIcon(QMessageBox::Warning);
        break;
    case MB_ICONASTERISK:
        box->setIcon(QMessageBox::Information);
        break;
    default:
        box->setIcon(QMessageBox::NoIcon);
        break;
    }
    const int def = messageBoxDefault(style);
    const int esc = messageBoxEscape(style);
    std::vector<int> ids = messageBoxButtons(style);
    // An unknown type still gets a button to press. Default and Escape are both 0 in that case, so
    // neither is set below.
    if (ids.empty())
        ids = {IDOK};
    for (int id : ids) {
        QAbstractButton* b = nullptr;
        switch (id) {
        case IDOK:
            b = box->addButton(QMessageBox::Ok);
            break;
        case IDCANCEL:
            b = box->addButton(QMessageBox::Cancel);
            break;
        case IDABORT:
            b = box->addButton(QMessageBox::Abort);
            break;
        case IDRETRY:
            b = box->addButton(QMessageBox::Retry);
            break;
        case IDIGNORE:
            b = box->addButton(QMessageBox::Ignore);
            break;
        case IDYES:
            b = box->addButton(QMessageBox::Yes);
            break;
        case IDNO:
            b = box->addButton(QMessageBox::No);
            break;
        case IDTRYAGAIN:
            // Qt has no standard button for this ID or for IDCONTINUE, so both are added by text
            // and role.
            b = box->addButton(QStringLiteral("&Try Again"), QMessageBox::AcceptRole);
            break;
        case IDCONTINUE:
            b = box->addButton(QStringLiteral("&Continue"), QMessageBox::AcceptRole);
            break;
        default:
            continue;
        }
        // runMessageBox reads the answer from this property, and the labelled and help variants
        // find their buttons by it. A new button without it could be clicked but not reported.
        b->setProperty("zxpControlId", id);
        if (id == def)
            box->setDefaultButton(qobject_cast<QPushButton*>(b));
        if (id == esc)
            box->setEscapeButton(b);
    }
    // Added after the loop because IDHELP is not among the answers messageBoxButtons lists, and so
    // can be neither the default nor the Escape button.
    if (style & MB_HELP) {
        QAbstractButton* help = box->addButton(QStringLiteral("&Help"), QMessageBox::HelpRole);
        help->setProperty("zxpControlId", IDHELP);
        // Help is no answer: the button box never hears of its click, so the box stays open.
        QObject::disconnect(help, &QAbstractButton::clicked, nullptr, nullptr);
    }
    // Any one of the three flags is enough. The window flag is set here, before the box is shown,
    // because changing it on a visible widget hides that widget.
    if (style & (MB_TOPMOST | MB_SYSTEMMODAL | MB_SETFOREGROUND))
        box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return box;
}

namespace {

// Builds Qt's filter string: a description "Text" with the patterns "*.txt;*.log" becomes "Text
// (*.txt *.log)", and the filters are joined by ";;".
QString qtFilter(const std::vector<FileFilter>& filters)
{
    QStringList parts;
    for (const FileFilter& f : filters) {
        QStringList patterns;
        for (QString p : f.patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            p = p.trimmed();
            // "*.*" stands for every file in Win32 filters, but as a plain wildcard it would leave
            // out names without a dot.
            patterns << (p == QLatin1String("*.*") ? QStringLiteral("*") : p);
        }
        parts << QStringLiteral("%1 (%2)").arg(f.description, patterns.join(QLatin1Char(' ')));
    }
    return parts.join(QStringLiteral(";;"));
}

// Shows the box and returns the ID of the answer pressed, or what Escape answers.
int runMessageBox(QMessageBox& box, std::uint32_t style)
{
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked && clicked->property("zxpControlId").isValid())
        return clicked->property("zxpControlId").toInt();
    // Reached when no button with an ID was clicked. MB_OK then answers IDOK, while a style
    // without an Escape answer, such as MB_YESNO, gives IDCANCEL although it has no such button.
    int esc = messageBoxEscape(style);
    return esc != 0 ? esc : IDCANCEL;
}

// The backend that shows windows. The message box variants build the same box, change one thing on
// it and then run it, so a change in makeMessageBox reaches them all.
class RealPrompts : public PromptBackend
{
public:
    int messageBox(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style) override
    {
        auto box = makeMessageBox(owner, text, caption, style);
        return runMessageBox(*box, style);
    }

    int messageBoxLabelled(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                           const std::map<int, QString>& labels) override
    {
        auto box = makeMessageBox(owner, text, caption, style);
        for (QAbstractButton* button : box->buttons()) {
            // Only the text changes and the ID stays, so a relabelled button returns the same
            // answer. Labels for IDs the box does not have are ignored.
            const auto label = labels.find(button->property("zxpControlId").toInt());
            if (label != labels.end())
                button->setText(label->second);
        }
        return runMessageBox(*box, style);
    }

    int messageBoxHelp(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                       const std::function<void()>& help) override
    {
        auto box = makeMessageBox(owner, text, caption, style);
        for (QAbstractButton* button : box->buttons()) {
            // Connected after makeMessageBox has cut the Help button's own connections; done
            // earlier, this one would be cut as well. The box as context ends the connection
            // together with it.
            if (button->property("zxpControlId").toInt() == IDHELP && help)
                QObject::connect(button, &QAbstractButton::clicked, box.get(), [help] { help(); });
        }
        return runMessageBox(*box, style);
    }

    int messageBoxPicture(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                          std::uint32_t picture) override
    {
        auto box = makeMessageBox(owner, text, caption, style);
        const QImage image = res::GraphicsAssets::instance().iconImage(picture, QSize(32, 32));
        // Without an image for this ID, the box keeps the icon its style asked for.
        if (!image.isNull())
            box->setIconPixmap(QPixmap::fromImage(image));
        return runMessageBox(*box, style);
    }

    int messageBoxCheck(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                        bool& dontShowAgain) override
    {
        auto box = makeMessageBox(owner, text, caption, style);
        auto* check = new QCheckBox(QStringLiteral("Don't show this message again"));
        // The box takes ownership of the check box, so its state has to be read before the box
        // goes out of scope.
        box->setCheckBox(check);
        const int answer = runMessageBox(*box, style);
        dontShowAgain = check->isChecked();
        return answer;
    }

    std::optional<QStringList> fileDialog(PromptKind kind, const FileDialogRequest& r) override
    {
        QFileDialog dlg(r.owner, r.title, r.folder, qtFilter(r.filters));
        if (kind == PromptKind::SaveFile) {
            dlg.setAcceptMode(QFileDialog::AcceptSave);
            dlg.setFileMode(QFileDialog::AnyFile);
            // The Qt option is the negative of the flag: without OFN_OVERWRITEPROMPT the dialog
            // does not ask before an existing file is chosen.
            dlg.setOption(QFileDialog::DontConfirmOverwrite, !(r.flags & OFN_OVERWRITEPROMPT));
        } else {
            dlg.setAcceptMode(QFileDialog::AcceptOpen);
            // Multiple selection is tested first and takes existing files whether or not
            // OFN_FILEMUSTEXIST is set. With neither flag, a name that does not exist can be
            // entered.
            dlg.setFileMode((r.flags & OFN_ALLOWMULTISELECT) ? QFileDialog::ExistingFiles
                            : (r.flags & OFN_FILEMUSTEXIST)  ? QFileDialog::ExistingFile
                                                             : QFileDialog::AnyFile);
        }
        // Stays null when no choice was asked for or the dialog's layout is not a grid; the
        // caller's value is then left as it was.
        QCheckBox* readOnly = nullptr;
        if (kind == PromptKind::OpenFile && r.readOnly != nullptr) {
            // The desktop's own dialog takes no control of ours: the read-only choice needs Qt's.
            dlg.setOption(QFileDialog::DontUseNativeDialog, true);
            if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout())) {
                readOnly = new QCheckBox(QStringLiteral("Open as &read-only"), &dlg);
                readOnly->setChecked(*r.readOnly);
                // Goes into a new row below the existing ones, across all columns.
                grid->addWidget(readOnly, grid->rowCount(), 0, 1, grid->columnCount());
            }
        }
        if (!r.defaultExtension.isEmpty())
            dlg.setDefaultSuffix(r.defaultExtension);
        if (!r.fileName.isEmpty())
            dlg.selectFile(r.fileName);
        QStringList names = dlg.nameFilters();
        // The index counts from 0: with two filters, 1 selects the second, while 2 or a negative
        // value leaves the dialog's own selection.
        if (r.filterIndex >= 0 && r.filterIndex < names.size())
            dlg.selectNameFilter(names[r.filterIndex]);
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
            return std::nullopt;
        // Written back only after the dialog was accepted, so cancelling leaves the caller's
        // choice unchanged.
        if (readOnly != nullptr)
            *r.readOnly = readOnly->isChecked();
        return dlg.selectedFiles();
    }

    std::optional<QString> folderDialog(const FolderRequest& r) override
    {
        QString chosen = QFileDialog::getExistingDirectory(r.owner, r.title, r.folder);
        // Qt reports a cancelled folder dialog as an empty string, which becomes nullopt here.
        if (chosen.isEmpty())
            return std::nullopt;
        return chosen;
    }

    void balloon(const BalloonRequest& r) override
    {
        // A tray icon takes precedence over an anchor widget; a request with neither shows
        // nothing.
        if (r.tray) {
            QSystemTrayIcon::MessageIcon icon = r.icon == NIIF_INFO      ? QSystemTrayIcon::Information
                                                : r.icon == NIIF_WARNING ? QSystemTrayIcon::Warning
                                                : r.icon == NIIF_ERROR   ? QSystemTrayIcon::Critical
                                                                         : QSystemTrayIcon::NoIcon;
            r.tray->showMessage(r.title, r.text, icon, r.timeoutMs);
            return;
        }
        if (!r.anchor)
            return;
        QString html;
        if (!r.title.isEmpty())
            html = QStringLiteral("<b>%1</b><br>").arg(r.title.toHtmlEscaped());
        // Escaping comes first and line breaks second; the other way round, the break tags would
        // be escaped too and appear as text.
        html += r.text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        // Points at the middle of the anchor's bottom edge: for a widget 80 wide and 24 high that
        // is (40, 24), mapped to the screen.
        QToolTip::showText(r.anchor->mapToGlobal(QPoint(r.anchor->width() / 2, r.anchor->height())), html, r.anchor,
                           QRect(), r.timeoutMs);
    }
};

RealPrompts& realPrompts()
{
    static RealPrompts real;
    return real;
}

// Null means the real prompts. The pointer does not own its target, so an installed backend has to
// be replaced before it is destroyed.
PromptBackend* g_backend = nullptr;

} // namespace

// Returns the earlier backend, possibly null, so that the caller can hand it back later; passing
// null brings back the real prompts.
PromptBackend* PromptService::setBackend(PromptBackend* backend)
{
    PromptBackend* previous = g_backend;
    g_backend = backend;
    return previous;
}

PromptBackend& PromptService::backend()
{
    // Looked up for each prompt, so a change of backend takes effect from the next one on.
    return g_backend ? *g_backend : realPrompts();
}

int PromptService::messageBox(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style)
{
    return backend().messageBox(owner, text, caption, style);
}

int PromptService::messageBox(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                              const std::map<int, QString>& labels)
{
    return backend().messageBoxLabelled(owner, text, caption, style, labels);
}

int PromptService::messageBoxWithHelp(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                      const std::function<void()>& help)
{
    // Adds the flag itself, since makeMessageBox creates the Help button only when MB_HELP is set.
    return backend().messageBoxHelp(owner, text, caption, style | MB_HELP, help);
}

int PromptService::messageBoxWithPicture(QWidget* owner, const QString& text, const QString& caption,
                                         std::uint32_t style, std::uint32_t picture)
{
    return backend().messageBoxPicture(owner, text, caption, style, picture);
}

int PromptService::messageBoxCheck(QWidget* owner, const QString& text, const QString& caption, std::uint32_t style,
                                   const std::u16string& valueName)
{
    constexpr char16_t kDontShowAgain[] = u"Software\\Zentrox\\Client\\DontShowAgain";
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kDontShowAgain) == win::ERROR_SUCCESS) {
        // A kept answer is returned without asking the backend, so no box appears and a scripted
        // backend records nothing.
        if (const auto kept = key.readDword(valueName))
            return static_cast<int>(*kept);
    }
    bool dontShowAgain = false;
    const int answer = backend().messageBoxCheck(owner, text, caption, style, dontShowAgain);
    // The key is created only once the box was ticked. Yes with the tick stores 6 (IDYES), and the
    // next call with this value name returns 6 at once. A failed write is ignored: the answer
    // still counts, and the box comes up again next time.
    if (dontShowAgain && key.create(win::HKEY_CURRENT_USER, kDontShowAgain) == win::ERROR_SUCCESS)
        (void)key.writeDword(valueName, static_cast<std::uint32_t>(answer));
    return answer;
}

std::optional<QString> PromptService::openFile(const FileDialogRequest& request)
{
    // Works on a copy because the caller's request is const. The copied readOnly pointer still
    // refers to the caller's variable, so that choice gets back to it.
    FileDialogRequest single = request;
    single.flags &= ~OFN_ALLOWMULTISELECT;
    auto paths = backend().fileDialog(PromptKind::OpenFile, single);
    if (!paths || paths->isEmpty())
        return std::nullopt;
    return paths->front();
}

std::optional<QStringList> PromptService::openFiles(const FileDialogRequest& request)
{
    FileDialogRequest multi = request;
    multi.flags |= OFN_ALLOWMULTISELECT;
    auto paths = backend().fileDialog(PromptKind::OpenFile, multi);
    // An empty list counts as cancelled, so a caller that gets a list has at least one path.
    if (!paths || paths->isEmpty())
        return std::nullopt;
    return paths;
}

std::optional<QString> PromptService::saveFile(const FileDialogRequest& request)
{
    // The flags go through unchanged: neither backend here looks at OFN_ALLOWMULTISELECT when
    // saving.
    auto paths = backend().fileDialog(PromptKind::SaveFile, request);
    if (!paths || paths->isEmpty())
        return std::nullopt;
    return paths->front();
}

std::optional<QString> PromptService::browseForFolder(const FolderRequest& request)
{
    return backend().folderDialog(request);
}

void PromptService::balloon(const BalloonRequest& request)
{
    backend().balloon(request);
}

} // namespace zxp::ui
