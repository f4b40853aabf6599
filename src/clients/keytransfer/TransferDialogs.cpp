/*
 * Puts the transfer operations in front of a user, through dialogs when windows can be shown and
 * through standard error and environment variables when not. The interface object makes that
 * choice anew for each question, and both ways show the same question text. The wizard sits on
 * top: it picks a task, asks for file paths, runs the matching operation from Transfer.cpp and
 * reports the outcome. That operation calls back into the interface object here to choose a key or
 * confirm an import, so one wizard run can pass through this code twice.
 */
#include "clients/keytransfer/TransferDialogs.h"

#include "clients/keytransfer/ZxpKtw.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zxp::ktw {

namespace {

using ui::ControlKind;
using ui::DialogTemplate;

// The first control has no text here; OnInitDialog fills it with the question, which depends on
// the request.
constexpr ui::Control kPickControls[] = {
    {.id = dlg::Requester, .kind = ControlKind::Static, .rect = {7, 7, 250, 40}, .flags = ui::ControlFlag::WordWrap},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Key to send:", .rect = {7, 52, 250, 8}},
    {.id = dlg::Keys, .kind = ControlKind::ListBox, .rect = {7, 62, 250, 70}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"&Send Key", .rect = {153, 140, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {207, 140, 50, 14}},
};
constexpr DialogTemplate kPickTemplate{
    .id = dlg::PickKey, .caption = u"Zentrox+ Key Request", .size = {264, 161}, .controls = kPickControls};

constexpr ui::Control kWizardControls[] = {
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Encryption keys pass between key-files only sealed for the key-file that asked for them. "
             u"What do you want to do?",
     .rect = {7, 7, 250, 20},
     .flags = ui::ControlFlag::WordWrap},
    {.id = dlg::SaveRequest,
     .kind = ControlKind::Radio,
     .text = u"&Request a key: save a key request file (.zxr) to send",
     .rect = {12, 32, 245, 10},
     .flags = ui::ControlFlag::Group},
    {.id = dlg::AnswerRequest,
     .kind = ControlKind::Radio,
     .text = u"&Answer a key request file with a key update file (.zxu)",
     .rect = {12, 46, 245, 10}},
    {.id = dlg::ImportUpdate,
     .kind = ControlKind::Radio,
     .text = u"&Import the key of a key update file",
     .rect = {12, 60, 245, 10}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"&Next", .rect = {153, 80, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {207, 80, 50, 14}},
};
// The three radio ids come back from chosen(), and runWizard switches on them, so a new choice
// needs a control here, a place in OnOK's list and a case there.
constexpr DialogTemplate kWizardTemplate{
    .id = dlg::Wizard, .caption = u"Zentrox+ Key Transfer", .size = {264, 101}, .controls = kWizardControls};

const QString kCaption = QStringLiteral("Zentrox+ Key Transfer");

QString hex8(std::uint32_t v)
{
    // Pads to eight digits in base 16, so 0x1A2B is shown as 00001A2B.
    return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}

QString q(const std::u16string& s)
{
    return ui::qs(s);
}

// A name out of a record proposed as a file name: no folder parts, no control characters.
QString fileNameFrom(const std::string& name, const QString& extension)
{
    QString base = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    // For example, "A/B" with the extension ".zxr" becomes "A_B.zxr".
    for (QChar& c : base)
        if (c == u'/' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u'_';
    // An empty name would leave only the extension, and the dot names mean folders, so these
    // become "key", as in "key.zxr".
    if (base.isEmpty() || base == QStringLiteral(".") || base == QStringLiteral(".."))
        base = QStringLiteral("key");
    return base + extension;
}

// Windows can only be shown on the GUI thread of a running application.
bool canShowWindows()
{
    // The null test has to come first, because without an application there is no thread to
    // compare with.
    return qApp != nullptr && QThread::currentThread() == qApp->thread();
}

void toStandardError(const QString& text)
{
    // The temporary byte array lives until the end of this statement, so the pointer stays valid
    // for the whole call.
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

QString keyRow(const KeyChoice& k)
{
    // Both values go into one arg call, which substitutes in a single pass. A key named "%2" is
    // shown as "%2 (AES)"; chained calls would replace the marker inside the name as well and give
    // "AES (AES)".
    QString row = QStringLiteral("%1 (%2)").arg(q(k.name), q(algorithmName(k.algorithm)));
    if (k.isDefault)
        row += QStringLiteral(" - default");
    return row;
}

// Without windows the command line that started this process answers: the question is written out
// as the dialog would show it, so whoever answers sees who asks and who sent it.
std::optional<unsigned> pickKeyHeadless(const RequestView& request, const std::vector<KeyChoice>& keys)
{
    toStandardError(pickQuestion(request));
    const char* named = std::getenv(ZXPKTW_PICK_KEY_VARIABLE);
    // An unset variable and an empty one are treated alike: no key was named.
    const QString wanted = named != nullptr ? QString::fromUtf8(named) : QString();
    for (const KeyChoice& k : keys) {
        // The match is exact, and the first one wins, so of two keys with the same name the one
        // listed first is sent. The empty test keeps a key without a name from being picked when
        // no name was given.
        if (!wanted.isEmpty() && q(k.name) == wanted) {
            toStandardError(QStringLiteral("Key sent: %1").arg(keyRow(k)));
            return k.slot;
        }
    }
    toStandardError(wanted.isEmpty()
                        ? QStringLiteral("No key was named; nothing was sent. Your keys:")
                        : QStringLiteral("No key is named \"%1\"; nothing was sent. Your keys:").arg(wanted));
    for (const KeyChoice& k : keys)
        toStandardError(QStringLiteral("  ") + keyRow(k));
    // answerRequest turns this into Cancelled before anything is sealed.
    return std::nullopt;
}

bool confirmImportHeadless(const UpdateView& update)
{
    toStandardError(importQuestion(update));
    const char* answer = std::getenv(ZXPKTW_IMPORT_VARIABLE);
    // Only the exact text "yes" agrees. "Yes", "y" or an unset variable all decline.
    const bool yes = answer != nullptr && std::string_view(answer) == "yes";
    toStandardError(yes ? QStringLiteral("Answered: yes") : QStringLiteral("Not answered yes; nothing was imported."));
    return yes;
}

class QtTransferUi final : public TransferUi
{
public:
    std::optional<unsigned> pickKey(WindowHandle owner, const RequestView& request,
                                    const std::vector<KeyChoice>& keys) override
    {
        if (!canShowWindows())
            return pickKeyHeadless(request, keys);
        PickKeyDialog dialog(request, keys, ui::widgetFromHandle(owner));
        // The chosen slot is read only after OK, so closing the dialog any other way counts as a
        // cancel.
        return dialog.DoModal() == ui::IDOK ? dialog.chosenSlot() : std::nullopt;
    }

    bool confirmImport(WindowHandle owner, const UpdateView& update) override
    {
        if (!canShowWindows())
            return confirmImportHeadless(update);
        // The second button, No, is the default, so pressing Enter without reading does not import
        // a key. Any result other than IDYES declines.
        return ui::PromptService::messageBox(ui::widgetFromHandle(owner), importQuestion(update), kCaption,
                                             ui::MB_YESNO | ui::MB_ICONQUESTION | ui::MB_DEFBUTTON2) == ui::IDYES;
    }
};

std::vector<ui::FileFilter> filterFor(bool request)
{
    if (request)
        return {{QStringLiteral("Zentrox+ Request Files"), QStringLiteral("*.zxr")}};
    return {{QStringLiteral("Zentrox+ Update Files"), QStringLiteral("*.zxu")}};
}

// Two independent switches: save picks the dialog and whether it warns about overwriting or
// insists on an existing file, and request picks the filter and extension. No value means the user
// cancelled.
std::optional<std::filesystem::path> askPath(QWidget* owner, bool save, bool request, const QString& title,
                                             const QString& proposed = {})
{
    ui::FileDialogRequest r;
    r.owner = owner;
    r.title = title;
    r.fileName = proposed;
    r.filters = filterFor(request);
    r.defaultExtension = request ? QStringLiteral("zxr") : QStringLiteral("zxu");
    r.flags = save ? ui::OFN_OVERWRITEPROMPT : ui::OFN_FILEMUSTEXIST;
    const std::optional<QString> path = save ? ui::PromptService::saveFile(r) : ui::PromptService::openFile(r);
    if (!path)
        return std::nullopt;
    return std::filesystem::path(path->toStdString());
}

void tell(QWidget* owner, const QString& text, std::uint32_t icon)
{
    ui::PromptService::messageBox(owner, text, kCaption, ui::MB_OK | icon);
}

// Wizard steps that ask the user filter out Cancelled before calling this. A status without its
// own text is shown as a number, so NoMemory reads "0xC01C0008".
QString failureText(std::uint32_t result)
{
    switch (result) {
    case status::Refused:
        return QStringLiteral("The key update is not for your key-file, or your key-file holds a different key "
                              "under the same identity. Nothing was changed.");
    case status::IntegrityFailed:
        return QStringLiteral("The file is damaged or was altered on its way. Nothing was changed.");
    case status::NotValid:
        return QStringLiteral("The file is not a key transfer, or your key-file holds no key for it.");
    default:
        return QStringLiteral("The key transfer failed (0x%1).").arg(hex8(result));
    }
}

bool writeRecord(QWidget* owner, const std::filesystem::path& path, const Record& record)
{
    // A result that tests true is the failure here, hence the negation before returning success.
    if (!saveTransferFile(path, record))
        return true;
    tell(owner, QStringLiteral("The file could not be written."), ui::MB_ICONERROR);
    return false;
}

std::uint32_t wizardRequest(std::uint32_t serial, QWidget* owner)
{
    Record record{};
    // The request is made before a path is asked for, so a failure is reported without the user
    // having chosen a file for nothing.
    if (const std::uint32_t s = makeRequest(serial, record); s != status::Ok) {
        tell(owner, failureText(s), ui::MB_ICONERROR);
        return s;
    }
    // The name is read back from the finished record, so the proposed file name matches what the
    // record carries. The result is ignored because the record was built just above and the name
    // only serves as a suggestion.
    Request q;
    (void)readRequest(record, q);
    const auto path = askPath(owner, true, true, QStringLiteral("Save Key Request"),
                              fileNameFrom(q.requesterName, QStringLiteral(".zxr")));
    if (!path)
        return status::Cancelled;
    if (!writeRecord(owner, *path, record))
        return status::GeneralFailure;
    tell(owner,
         QStringLiteral("The key request was saved. Send it to the person who holds the key; their answer "
                        "can only be opened with your key-file."),
         ui::MB_ICONINFORMATION);
    return status::Ok;
}

std::uint32_t wizardAnswer(std::uint32_t serial, WindowHandle ownerHandle, QWidget* owner)
{
    const auto in = askPath(owner, false, true, QStringLiteral("Open Key Request"));
    if (!in)
        return status::Cancelled;
    const auto bytes = readTransferFile(*in);
    // A file that can't be opened or read gets its own message here; one that was read but isn't a
    // request is reported through answerRequest's status.
    if (!bytes) {
        tell(owner, QStringLiteral("Unable to read file"), ui::MB_ICONERROR);
        return status::NotValid;
    }
    Record update{};
    // A file carries no sender address, so an empty one is passed and the question leaves out its
    // "Sent by" line.
    const std::uint32_t s = answerRequest(serial, ownerHandle, *bytes, {}, update);
    // The user already knows about their own cancel, so no message follows.
    if (s == status::Cancelled)
        return s;
    if (s != status::Ok) {
        tell(owner, failureText(s), ui::MB_ICONERROR);
        return s;
    }
    Update u;
    (void)readUpdate(update, u);
    const auto out = askPath(owner, true, false, QStringLiteral("Save Key Update"),
                             fileNameFrom(u.targetName, QStringLiteral(".zxu")));
    // The key has been sealed by now, but the update exists only in memory; cancelling here
    // discards it and writes no file.
    if (!out)
        return status::Cancelled;
    if (!writeRecord(owner, *out, update))
        return status::GeneralFailure;
    tell(owner,
         QStringLiteral("The key update was saved. Send it to %1.")
             .arg(QString::fromUtf8(u.targetName.data(), static_cast<qsizetype>(u.targetName.size()))),
         ui::MB_ICONINFORMATION);
    return status::Ok;
}

std::uint32_t wizardImport(std::uint32_t serial, WindowHandle ownerHandle, QWidget* owner)
{
    const auto in = askPath(owner, false, false, QStringLiteral("Open Key Update"));
    if (!in)
        return status::Cancelled;
    const auto bytes = readTransferFile(*in);
    if (!bytes) {
        tell(owner, QStringLiteral("Unable to read file"), ui::MB_ICONERROR);
        return status::NotValid;
    }
    // importUpdate asks for confirmation itself, so the wizard must not ask a second time.
    const std::uint32_t s = importUpdate(serial, ownerHandle, *bytes, {});
    if (s == status::Ok)
        tell(owner, QStringLiteral("The key was added to your key-file."), ui::MB_ICONINFORMATION);
    else if (s != status::Cancelled)
        tell(owner, failureText(s), ui::MB_ICONERROR);
    return s;
}

} // namespace

TransferUi& qtTransferUi()
{
    // Built on first use and shared by all later calls. It holds no data of its own, so nothing
    // carries over from one question to the next.
    static QtTransferUi ui;
    return ui;
}

PickKeyDialog::PickKeyDialog(const RequestView& request, std::vector<KeyChoice> keys, QWidget* owner)
    : Dialog(kPickTemplate, owner), m_request(request), m_keys(std::move(keys))
{}

bool PickKeyDialog::OnInitDialog()
{
    setItemText(dlg::Requester, pickQuestion(m_request));
    // With no keys, the value stays -1, which leaves the list without a selection and the send
    // button disabled.
    int preselect = m_keys.empty() ? -1 : 0;
    for (const KeyChoice& k : m_keys) {
        // The slot travels with the row as item data, because rows and slots differ: keys in slots
        // 1 and 3 may sit in rows 0 and 1. OnOK reads the slot back from there.
        const int index = addString(dlg::Keys, keyRow(k), k.slot);
        if (k.isDefault)
            preselect = index;
    }
    // The default key is the likely answer; the user still has to press the button.
    if (preselect >= 0)
        setCurSel(dlg::Keys, preselect);
    enableItem(ui::IDOK, preselect >= 0);
    setFocusTo(dlg::Keys);
    return true;
}

void PickKeyDialog::OnCommand(int id, ui::Notification code)
{
    // Keeps the send button in step with the list, so it is enabled only while a row is selected.
    if (id == dlg::Keys && code == ui::Notification::SelectionChanged)
        enableItem(ui::IDOK, curSel(dlg::Keys) >= 0);
    // The base class still has to see each command, the list's notifications included.
    Dialog::OnCommand(id, code);
}

void PickKeyDialog::OnOK()
{
    const int row = curSel(dlg::Keys);
    // Without a selection the dialog simply stays open, whichever way OK was reached.
    if (row < 0)
        return;
    // Stored before the dialog ends, because the caller asks for the slot as soon as DoModal
    // returns.
    m_chosen = static_cast<unsigned>(itemData(dlg::Keys, row));
    EndDialog(ui::IDOK);
}

WizardDialog::WizardDialog(QWidget* owner) : Dialog(kWizardTemplate, owner) {}

bool WizardDialog::OnInitDialog()
{
    // The first two arguments give the range of the radio group and the third the one to check, so
    // the wizard opens with the request task selected.
    checkRadioButton(dlg::SaveRequest, dlg::ImportUpdate, dlg::SaveRequest);
    return true;
}

void WizardDialog::OnOK()
{
    // If no button is checked, m_chosen keeps its earlier value; runWizard treats a value it
    // doesn't know as a cancel.
    for (int id : {dlg::SaveRequest, dlg::AnswerRequest, dlg::ImportUpdate})
        if (isChecked(id))
            m_chosen = id;
    EndDialog(ui::IDOK);
}

QString pickQuestion(const RequestView& request)
{
    QString text = QStringLiteral("%1 (key-file %2) asks for an encryption key.")
                       .arg(q(request.requesterName), hex8(request.requesterSerial));
    // Each optional part is formatted separately and then appended, so a requester name that
    // contains "%1" can't swallow the group code or the sender address.
    if (request.hasGroupCode)
        text += QStringLiteral(" Group code: %1.").arg(hex8(request.groupCode));
    if (!request.senderAddress.empty())
        text += QStringLiteral("\nSent by: %1").arg(q(request.senderAddress));
    text += QStringLiteral("\nOnly send a key to someone you know should have it.");
    return text;
}

QString importQuestion(const UpdateView& u)
{
    // One arg call fills all four places in a single pass, so percent signs in the key or issuer
    // name are shown as they are.
    QString text = QStringLiteral("Add the %1 key \"%2\" to your key-file?\n\nIt was issued by %3 (key-file %4).")
                       .arg(q(algorithmName(u.algorithm)), q(u.keyName), q(u.issuerName), hex8(u.issuerSerial));
    if (!u.senderAddress.empty())
        text += QStringLiteral("\nSent by: %1").arg(q(u.senderAddress));
    text += QStringLiteral("\n\nOnly add keys from people you expected one from.");
    return text;
}

std::optional<std::vector<std::uint8_t>> readTransferFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The extra byte exposes files that are too long: they come back as kRecordSize + 1 bytes and
    // not cut down to look like a whole record. It also bounds the memory used, however large the
    // file is.
    std::vector<std::uint8_t> bytes(kRecordSize + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Reaching the end early sets the stream's fail and end flags but not bad, so a short file is
    // not an error here. A 10-byte file gives 10 bytes and an empty one an empty vector, left for
    // the record checks to judge.
    if (in.bad())
        return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::uint32_t runWizard(std::uint32_t serial, WindowHandle ownerHandle)
{
    // The wizard has no console counterpart, so without windows it ends as a cancel and shows
    // nothing.
    if (!canShowWindows())
        return status::Cancelled;
    QWidget* owner = ui::widgetFromHandle(ownerHandle);
    // Checked up front so the user doesn't go through the wizard and file dialogs only to be
    // turned away. The operations check the login again themselves.
    if (Zxp_IsTokenLoggedIn(serial) != 0) {
        tell(owner, QStringLiteral("Log in to your key-file first."), ui::MB_ICONINFORMATION);
        return status::Cancelled;
    }
    WizardDialog wizard(owner);
    if (wizard.DoModal() != ui::IDOK)
        return status::Cancelled;
    switch (wizard.chosen()) {
    case dlg::SaveRequest:
        return wizardRequest(serial, owner);
    case dlg::AnswerRequest:
        return wizardAnswer(serial, ownerHandle, owner);
    case dlg::ImportUpdate:
        return wizardImport(serial, ownerHandle, owner);
    default:
        return status::Cancelled;
    }
}

} // namespace zxp::ktw
