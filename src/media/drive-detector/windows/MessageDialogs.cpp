/*
 * Builds the detector's modal messages and runs them on the GUI thread for whichever thread asks.
 * The show functions at the end all go through runDriveDialog(), which creates the dialog,
 * registers it in OpenDialogs under its drive letter, runs it and returns the chosen button, or -1
 * if it could not be shown. The dialog classes pick a template, fill it in OnInitDialog() and turn
 * clicks into results. OpenDialogs, guarded by a mutex, lets other code close or raise an open
 * dialog through the messages that answerOutsideMessages() handles. ProgressWindow stands apart:
 * nothing here registers it or runs it modally.
 */
#include "media/drive-detector/windows/MessageDialogs.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include "frontend-api/ZxpFEApi.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::rdd {

using namespace ui;

namespace {

constexpr int kAttentionIcon = 251;
// Wide enough that the longest bodies wrap into a readable block.
constexpr int kMessageWidth = 440;

constexpr unsigned kWrap = ControlFlag::WordWrap;
// Controls with this flag take part in a message only when its parameters ask for them; the
// dialog's OnInitDialog() then shows them.
constexpr unsigned kHidden = ControlFlag::Hidden;

// The kit lays these out: icon beside the heading, the body under them, the box and the link,
// the buttons in a row at the bottom right.
constexpr Control kInfo[] = {
    {.id = ctl::Icon, .kind = ControlKind::Picture, .rect = {0, 0, 21, 20}},
    {.id = ctl::Heading, .kind = ControlKind::Static, .flags = kWrap | ControlFlag::Bold | ControlFlag::SameRow},
    {.id = ctl::Body, .kind = ControlKind::Static, .flags = kWrap},
    {.id = ctl::Check, .kind = ControlKind::CheckBox, .flags = kHidden},
    {.id = btn::Ok, .kind = ControlKind::DefaultButton, .text = u"&OK"},
};
// Neither button is marked as the default here; MessageParams::defaultButton chooses one for each
// message.
constexpr Control kYesNo[] = {
    {.id = ctl::Icon, .kind = ControlKind::Picture, .rect = {0, 0, 21, 20}},
    {.id = ctl::Heading, .kind = ControlKind::Static, .flags = kWrap | ControlFlag::Bold | ControlFlag::SameRow},
    {.id = ctl::Body, .kind = ControlKind::Static, .flags = kWrap},
    {.id = ctl::Check, .kind = ControlKind::CheckBox, .flags = kHidden},
    {.id = btn::Yes, .kind = ControlKind::Button, .text = u"&Yes"},
    {.id = btn::No, .kind = ControlKind::Button, .text = u"&No"},
};
constexpr Control kYesNoNever[] = {
    {.id = ctl::Icon, .kind = ControlKind::Picture, .rect = {0, 0, 21, 20}},
    {.id = ctl::Heading, .kind = ControlKind::Static, .flags = kWrap | ControlFlag::Bold | ControlFlag::SameRow},
    {.id = ctl::Body, .kind = ControlKind::Static, .flags = kWrap},
    {.id = ctl::Check, .kind = ControlKind::CheckBox, .flags = kHidden},
    {.id = btn::Yes, .kind = ControlKind::Button, .text = u"&Yes"},
    {.id = btn::No, .kind = ControlKind::Button, .text = u"&No"},
    {.id = btn::Never, .kind = ControlKind::Button, .text = u"N&ever"},
};
constexpr Control kLink[] = {
    {.id = ctl::Icon, .kind = ControlKind::Picture, .rect = {0, 0, 21, 20}},
    {.id = ctl::Heading, .kind = ControlKind::Static, .flags = kWrap | ControlFlag::Bold | ControlFlag::SameRow},
    {.id = ctl::Body, .kind = ControlKind::Static, .flags = kWrap},
    {.id = ctl::Link, .kind = ControlKind::Hyperlink, .flags = kHidden},
    {.id = ctl::Check, .kind = ControlKind::CheckBox, .flags = kHidden},
    {.id = btn::Ok, .kind = ControlKind::DefaultButton, .text = u"&OK"},
};
// These buttons use ctl ids rather than btn ids, which is why PauseResumeDialog has its own
// OnCommand() and MessageDialog cannot serve this template.
constexpr Control kPauseResume[] = {
    {.id = ctl::Icon, .kind = ControlKind::Picture, .rect = {0, 0, 21, 20}},
    {.id = ctl::Heading, .kind = ControlKind::Static, .flags = kWrap | ControlFlag::Bold | ControlFlag::SameRow},
    {.id = ctl::Body, .kind = ControlKind::Static, .flags = kWrap},
    {.id = ctl::Resume, .kind = ControlKind::Button, .text = u"&Resume"},
    {.id = ctl::Pause, .kind = ControlKind::DefaultButton, .text = u"&Pause"},
    {.id = ctl::Decrypt, .kind = ControlKind::Button, .text = u"&Decrypt", .flags = kHidden},
};
// Each choice's button stands beside what it means.
constexpr Control kChooseType[] = {
    {.id = ctl::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = ctl::Heading, .kind = ControlKind::Static, .rect = {34, 12, 239, 10}, .flags = ControlFlag::Bold},
    {.id = ctl::FullDisk, .kind = ControlKind::Button, .text = u"Full &Disk", .rect = {7, 36, 56, 14}},
    {.id = ctl::FullDiskText, .kind = ControlKind::Static, .rect = {70, 36, 203, 84}, .flags = kWrap},
    {.id = ctl::File, .kind = ControlKind::Button, .text = u"&File", .rect = {7, 126, 56, 14}},
    {.id = ctl::FileText, .kind = ControlKind::Static, .rect = {70, 126, 203, 116}, .flags = kWrap},
    {.id = btn::Cancel, .kind = ControlKind::Button, .text = u"Cancel", .rect = {223, 248, 50, 14}},
};
constexpr Control kProgress[] = {
    {.id = ctl::ProgressText, .kind = ControlKind::Static, .rect = {7, 7, 186, 10}},
    {.id = ctl::ProgressBar, .kind = ControlKind::Progress, .rect = {7, 21, 186, 10}},
};

const res::ResourceModule* module()
{
    return &detectorResources();
}

// No size is given here: that is what leaves the layout to the kit, and prepare() tests for the
// empty size. The two templates below have a fixed size and place their controls by rect. The
// tables are const and not constexpr because module() is called at run time.
const DialogTemplate kTemplates[] = {
    {.id = dlg::Info, .caption = u"Message", .controls = kInfo, .module = module()},
    {.id = dlg::YesNo, .caption = u"Message", .controls = kYesNo, .module = module()},
    {.id = dlg::YesNoNever, .caption = u"Message", .controls = kYesNoNever, .module = module()},
    {.id = dlg::Link, .caption = u"Message", .controls = kLink, .module = module()},
    {.id = dlg::PauseResume, .caption = u"Message", .controls = kPauseResume, .module = module()},
};
const DialogTemplate kChooseTemplate{
    .id = 148, .caption = u"Message", .size = {280, 269}, .controls = kChooseType, .module = module()};
const DialogTemplate kProgressTemplate{
    .id = 143, .size = {200, 38}, .controls = kProgress, .module = module(), .style = DialogStyle::Popup};

const DialogTemplate& templateFor(std::uint32_t dialog)
{
    // An id that is not in the table gets the first entry, so Info must stay first. The choose and
    // progress templates are not in the table and cannot be reached this way.
    for (const DialogTemplate& t : kTemplates)
        if (t.id == dialog)
            return t;
    return kTemplates[0];
}

QString text(std::uint32_t id)
{
    return qs(detectorText(id));
}

// The common start of every message: caption, icon, heading and body as plain text, a taskbar
// entry of its own when the main window is hidden, and in front of other windows.
void prepare(Dialog& d, const MessageParams& p)
{
    d.setCaption(qs(p.title));
    d.setIcon(ctl::Icon, res::GraphicsAssets::instance().icon(kAttentionIcon), QSize(32, 32));
    d.setItemText(ctl::Heading, qs(p.heading));
    d.setItemText(ctl::Body, qs(p.body));
    // The encryption type dialog also comes through here and has no body control, hence the test.
    if (QWidget* body = d.item(ctl::Body))
        body->setMinimumWidth(kMessageWidth);
    // The picture keeps its size; the heading takes the rest of its row.
    if (QWidget* icon = d.item(ctl::Icon); icon != nullptr && d.dialogTemplate().size.empty())
        icon->setFixedSize(32, 32);
    d.setWindowIcon(res::GraphicsAssets::instance().icon(kAttentionIcon));
    d.raise();
    d.activateWindow();
}

// A hidden main window cannot carry a message: the message then stands on its own, with a
// taskbar entry, as the tray-only detector needs.
QWidget* ownerFor(QWidget* owner)
{
    // Only a visible owner is kept; a null or hidden one gives a message without a parent.
    return owner != nullptr && owner->isVisible() ? owner : nullptr;
}

int failed(const MessageHost& host)
{
    (void)host;
    // Shown without an owner or template of its own, as the dialog that should have appeared could
    // not be run. The returned -1 becomes the result of runDriveDialog().
    PromptService::messageBox(nullptr, text(wintext::DisplayFailed), text(wintext::WindowTitle), MB_ICONERROR);
    return -1;
}

} // namespace

// Runs the call on the GUI thread and returns only after it has finished. The result is false when
// the call could not be made, for instance when the process has only a QCoreApplication and so can
// show no widgets.
bool runOnWindowThread(const std::function<void()>& call)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (qobject_cast<QApplication*>(app) == nullptr)
        return false;
    // On the GUI thread the call has to be direct: a blocking queued call to one's own thread
    // would wait for itself forever.
    if (QThread::currentThread() == app->thread()) {
        call();
        return true;
    }
    // The caller is blocked until the lambda has run, so capturing the call by reference is valid.
    return QMetaObject::invokeMethod(
        app, [&call] { call(); }, Qt::BlockingQueuedConnection);
}

void answerOutsideMessages(Dialog& d)
{
    // The handlers hold the dialog by reference, so they must not outlive it. A close from outside
    // gives the same result as the user's Cancel, so a flow needs no separate case for it.
    d.onMessage(RDD_MSG_CLOSE_DIALOG, [&d](WPARAM, LPARAM) {
        d.EndDialog(btn::Cancel);
        return 0;
    });
    d.onMessage(RDD_MSG_SHOW, [&d](WPARAM, LPARAM) {
        d.show();
        d.raise();
        d.activateWindow();
        return 0;
    });
}

int runDriveDialog(const MessageHost& host, char letter,
                   const std::function<std::unique_ptr<ui::Dialog>(QWidget* owner)>& make)
{
    // A caller on another thread waits here until the user has answered. The result stays -1 if
    // the call never runs.
    int result = -1;
    const bool ran = runOnWindowThread([&] {
        auto dialog = make(ownerFor(host.owner));
        // Letter 0 means that the message belongs to no drive; it is not registered, so close()
        // and raiseAny() cannot find it.
        if (host.open != nullptr && letter != 0)
            host.open->opened(letter, dialog.get());
        result = dialog->DoModal();
        // Taken out of the registry while the dialog still exists; it is destroyed at the end of
        // this block.
        if (host.open != nullptr && letter != 0)
            host.open->closed(letter, dialog.get());
        // Said on the window's thread too: a worker never shows anything itself.
        if (result < 0)
            result = failed(host);
    });
    // If the GUI thread could not be reached, nothing was shown, not even the error box, and the
    // caller just gets -1.
    return ran ? result : -1;
}

// ---- OpenDialogs ----

void OpenDialogs::opened(char letter, Dialog* dialog)
{
    std::lock_guard guard(m_lock);
    // A letter has one entry, so a second dialog for the same drive replaces the first.
    m_open[letter] = dialog;
}

void OpenDialogs::closed(char letter, Dialog* dialog)
{
    std::lock_guard guard(m_lock);
    // The entry goes only if it still names this dialog. If A and then B were opened for drive E,
    // closing A finds B stored and leaves it, so B can still be reached from outside.
    if (const auto found = m_open.find(letter); found != m_open.end() && found->second == dialog)
        m_open.erase(found);
}

void OpenDialogs::close(char letter)
{
    std::lock_guard guard(m_lock);
    const auto found = m_open.find(letter);
    if (found == m_open.end() || found->second.isNull())
        return;
    // The close is queued to the dialog's thread, so this returns before the dialog has ended and
    // can be called from any thread. The copied guarded pointer is tested again there, because the
    // user may have closed the dialog meanwhile.
    QPointer<Dialog> dialog = found->second;
    QMetaObject::invokeMethod(
        dialog.data(),
        [dialog] {
            if (!dialog.isNull())
                dialog->postMessage(RDD_MSG_CLOSE_DIALOG);
        },
        Qt::QueuedConnection);
}

bool OpenDialogs::raiseAny()
{
    std::lock_guard guard(m_lock);
    for (auto& [letter, dialog] : m_open) {
        // Entries whose dialog has been destroyed are passed over. The first live one is raised
        // and the search ends, so at most one dialog comes to the front.
        if (dialog.isNull())
            continue;
        dialog->sendMessage(RDD_MSG_SHOW);
        return true;
    }
    return false;
}

bool OpenDialogs::isOpen(char letter)
{
    std::lock_guard guard(m_lock);
    const auto found = m_open.find(letter);
    // An entry left behind by a destroyed dialog counts as not open.
    return found != m_open.end() && !found->second.isNull();
}

namespace {

// Every message ends with Cancel when asked from outside, and comes to the front when asked.
} // namespace

// ---- MessageDialog ----

MessageDialog::MessageDialog(const MessageParams& params, QWidget* owner)
    : Dialog(templateFor(params.dialog), owner), m_params(params)
{
    answerOutsideMessages(*this);
}

bool MessageDialog::OnInitDialog()
{
    prepare(*this, m_params);
    setItemText(btn::Yes, qs(m_params.yes));
    setItemText(btn::No, qs(m_params.no));
    setItemText(btn::Never, qs(m_params.never));
    // The check box stays hidden unless the message brings a text for it, and then it can never be
    // ticked by the user.
    if (!m_params.checkText.empty()) {
        setItemText(ctl::Check, qs(m_params.checkText));
        showItem(ctl::Check);
    }
    // Both parts are needed: a text without an address would lead nowhere, and an address without
    // a text would show nothing to click.
    if (!m_params.linkAddress.empty() && !m_params.linkText.empty()) {
        setItemText(ctl::Link, qs(m_params.linkText));
        showItem(ctl::Link);
    }
    // Zero keeps the default button of the template. Otherwise the focus moves along with the
    // default, so that Enter and Space act on the same button.
    if (m_params.defaultButton != 0) {
        setDefaultId(static_cast<int>(m_params.defaultButton));
        setFocusTo(static_cast<int>(m_params.defaultButton));
    }
    return true;
}

void MessageDialog::OnCommand(int id, Notification code)
{
    if (code != Notification::Clicked)
        return Dialog::OnCommand(id, code);
    // A ticked box is added to the button's id, so Yes with the box ticked ends as btn::Yes +
    // kDontShowAgain. Callers have to take the two apart before comparing with a button id.
    const std::uint32_t extra = isChecked(ctl::Check) ? kDontShowAgain : 0;
    switch (id) {
    case ctl::Check:
        // Some messages do not let one of their answers be combined with the tick: that button is
        // greyed out while the box is ticked and comes back when it is cleared.
        if (m_params.disableButton != 0)
            enableItem(static_cast<int>(m_params.disableButton), !isChecked(ctl::Check));
        return;
    case ctl::Link:
        // Following the link does not end the message; the user still has to answer it.
        if (openLink)
            openLink(m_params.linkAddress);
        return;
    case btn::Never:
    case btn::Ok:
    case btn::Yes:
    case btn::No:
        EndDialog(static_cast<int>(static_cast<std::uint32_t>(id) + extra));
        return;
    default:
        Dialog::OnCommand(id, code);
    }
}

// The result is the plain Cancel id, so a ticked box is not passed on and the message can come
// again.
void MessageDialog::OnCancel()
{
    // Escape and the close box answer as the box's own last button would not: Cancel, which the
    // flows read as "not now".
    EndDialog(btn::Cancel);
}

// ---- PauseResumeDialog ----

PauseResumeDialog::PauseResumeDialog(const MessageParams& params, QWidget* owner)
    : Dialog(templateFor(dlg::PauseResume), owner), m_params(params)
{
    answerOutsideMessages(*this);
}

bool PauseResumeDialog::OnInitDialog()
{
    prepare(*this, m_params);
    // The three captions come from the detector's texts and replace the English ones of the
    // template.
    setItemText(ctl::Decrypt, text(269));
    setItemText(ctl::Pause, text(261));
    setItemText(ctl::Resume, text(267));
    // Decrypt is hidden in the template and offered only when the message asks for it.
    showItem(ctl::Decrypt, m_params.showDecrypt);
    setDefaultId(ctl::Pause);
    return true;
}

void PauseResumeDialog::OnCommand(int id, Notification code)
{
    // The result is the ctl id of the button itself, with no flag added as in MessageDialog. Other
    // commands go to the base class.
    if (code == Notification::Clicked && (id == ctl::Resume || id == ctl::Pause || id == ctl::Decrypt)) {
        EndDialog(id);
        return;
    }
    Dialog::OnCommand(id, code);
}

// ---- EncryptionTypeDialog ----

EncryptionTypeDialog::EncryptionTypeDialog(const DriveEntry& drive, std::uint32_t policyWord, QWidget* owner)
    : Dialog(kChooseTemplate, owner), m_drive(drive), m_policy(policyWord)
{
    answerOutsideMessages(*this);
}

bool EncryptionTypeDialog::OnInitDialog()
{
    // Only the title and the heading are filled, the latter with the drive's letter and label; the
    // explanations go into their own controls below.
    MessageParams p;
    p.title = detectorText(wintext::WindowTitle);
    p.heading = fillText(detectorText(wintext::ChooseHeading), {std::u16string(1, m_drive.letter), m_drive.label});
    prepare(*this, p);
    // The policy bits change only the explanation beside each button. Both choices stay available
    // here whatever the policy says.
    const bool noDecrypt = (m_policy & policy::NoFullDiskDecrypt) != 0;
    const bool noReader = (m_policy & policy::NoPortableReader) != 0;
    setItemText(ctl::FullDiskText, text(noDecrypt ? wintext::FullDiskNoDecrypt : wintext::FullDiskNormal));
    setItemText(ctl::FileText, text(noReader ? wintext::FileWithoutReader : wintext::FileWithReader));
    return true;
}

void EncryptionTypeDialog::OnCommand(int id, Notification code)
{
    // The id of the chosen button is the result, so a caller compares it with ctl::FullDisk or
    // ctl::File; Cancel is left to the base class.
    if (code == Notification::Clicked && (id == ctl::FullDisk || id == ctl::File)) {
        EndDialog(id);
        return;
    }
    Dialog::OnCommand(id, code);
}

// ---- ProgressWindow ----

ProgressWindow::ProgressWindow(char letter, std::u16string text, int range, QWidget* owner)
    : Dialog(kProgressTemplate, owner), m_letter(letter), m_text(std::move(text)), m_range(range)
{}

bool ProgressWindow::OnInitDialog()
{
    // An empty text selects the standard line about removing encryption, filled with the drive
    // letter. A text from the caller is shown as it stands, and the letter is then not used.
    setItemText(ctl::ProgressText,
                m_text.empty() ? qs(fillText(detectorText(wintext::RemovingEncryption), {std::u16string(1, m_letter)}))
                               : qs(m_text));
    // The bar runs from 0 to the caller's range and starts empty.
    setProgressRange(ctl::ProgressBar, 0, m_range);
    setProgressPos(ctl::ProgressBar, 0);
    return true;
}

// ---- showing ----

int showDriveMessage(const MessageHost& host, const MessageParams& params, char letter)
{
    // Callers need not know which class serves which template: a pause or resume message is passed
    // on to its own dialog here.
    if (params.dialog == dlg::PauseResume)
        return showPauseResume(host, params, letter);
    // Capturing by reference is enough, because runDriveDialog() returns only after the dialog has
    // been made and has ended.
    return runDriveDialog(host, letter, [&](QWidget* owner) {
        auto d = std::make_unique<MessageDialog>(params, owner);
        // Set before the dialog runs; without it a click on the link would do nothing.
        d->openLink = host.openLink;
        return d;
    });
}

int showPauseResume(const MessageHost& host, const MessageParams& params, char letter)
{
    return runDriveDialog(host, letter,
                          [&](QWidget* owner) { return std::make_unique<PauseResumeDialog>(params, owner); });
}

int chooseEncryptionType(const MessageHost& host, const DriveEntry& drive, std::uint32_t policyWord)
{
    // Registered under the drive's letter, so the question can be closed from outside. The result
    // is ctl::FullDisk, ctl::File, btn::Cancel or -1 if it could not be shown.
    return runDriveDialog(host, drive.letter, [&](QWidget* owner) {
        return std::make_unique<EncryptionTypeDialog>(drive, policyWord, owner);
    });
}

int showErrorMessage(const MessageHost& host, std::u16string_view heading, std::uint32_t status, char letter)
{
    // Zeroed, so that a status of 0 leaves an empty body. The size passed on is the number of
    // elements, 512, and not the 1024 bytes they take.
    char16_t buffer[512] = {};
    // A step that failed without a status has nothing to add below the heading.
    if (status != 0)
        (void)ZxpFEApi_ZxpErr_FormatErrorMsg(status, buffer, 512);
    MessageParams p;
    p.dialog = dlg::Info;
    p.title = detectorText(wintext::WindowTitle);
    p.heading = std::u16string(heading);
    p.body = buffer;
    return showDriveMessage(host, p, letter);
}

} // namespace zxp::rdd
