/*
 * Generates a random administrator password, shows it with its phonetic spelling, and enables OK
 * only after the password has been saved to a file, the current password entered and the new one
 * typed again. The free functions build the record and bring it to a file or a printer;
 * RecordOutput supplies the template and the medium check and can replace the printer query and
 * the printing. The dialog creates password, spelling and record fields once in OnInitDialog and
 * uses them for each save and print. OK does not set the password itself: it leaves both passwords
 * in currentPassword and newPassword.
 */
#include "disk/standalone/ui/ChangeAdminPwd.h"

#include <QFile>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextDocument>

#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "platform/sys/ErrnoStatus.h"
#include "ui/Prompts.h"

namespace zxp::sde {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::Notification;
namespace Flag = ui::ControlFlag;

constexpr int kPasswordLimit = 127;
constexpr int kRandomFailed = 300;

// Confirm and OK start disabled: a successful save opens Confirm, and updateOk decides about OK.
constexpr Control kControls[] = {
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"New Admin password:", .rect = {7, 9, 90, 8}},
    {.id = CChangeAdminPwd::kNewPassword, .kind = ControlKind::Static, .rect = {100, 9, 180, 8}, .flags = Flag::Bold},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Phonetic spelling:", .rect = {7, 21, 90, 8}},
    {.id = CChangeAdminPwd::kPhonetics,
     .kind = ControlKind::Static,
     .rect = {100, 21, 180, 26},
     .flags = Flag::WordWrap},
    {.id = CChangeAdminPwd::kSave, .kind = ControlKind::Button, .text = u"&Save to File", .rect = {100, 50, 70, 14}},
    {.id = CChangeAdminPwd::kPrint, .kind = ControlKind::Button, .text = u"P&rint", .rect = {174, 50, 70, 14}},
    {.id = CChangeAdminPwd::kNote,
     .kind = ControlKind::Static,
     .text = u"The password file should be kept on non-encrypted media.",
     .rect = {7, 70, 273, 8}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Current Admin password:", .rect = {7, 88, 90, 8}},
    {.id = CChangeAdminPwd::kCurrent,
     .kind = ControlKind::PasswordEdit,
     .rect = {100, 86, 144, 12},
     .limit = kPasswordLimit},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"C&onfirm new password:", .rect = {7, 106, 90, 8}},
    {.id = CChangeAdminPwd::kConfirm,
     .kind = ControlKind::Edit,
     .rect = {100, 104, 144, 12},
     .flags = Flag::Disabled,
     .limit = static_cast<int>(kAdminPasswordLength)},
    {.id = ui::IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"OK",
     .rect = {176, 126, 50, 14},
     .flags = Flag::Disabled},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {230, 126, 50, 14}},
};
constexpr ui::DialogTemplate kTemplate{
    .id = 142, .caption = u"Set New Admin Password", .size = {287, 147}, .controls = kControls};

// Latin-1 turns each byte into exactly one character, so comparing against this text in updateOk
// compares the password byte for byte.
QString latin(const SecureBuffer& b)
{
    return QString::fromLatin1(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

int say(QWidget* owner, const QString& text, std::uint32_t style)
{
    return ui::PromptService::messageBox(owner, text, productName(), style);
}

// Used for saving and printing alike, so file and paper carry the same page. False means the page
// could not be built, as with an empty template.
bool buildRecord(const RecordOutput& output, const SecureBuffer& password, const SecureBuffer& phonetics,
                 const RecordFields& fields, SecureBuffer& record)
{
    return buildAdminPasswordHtml(output.recordTemplate, fields, {password.data(), password.size()},
                                  {phonetics.data(), phonetics.size()}, record);
}

} // namespace

// Asks the CUPS server for its printers, waiting up to 5000 ms for the connection. No connection
// is taken as a scheduler that is not running, and the destination count then keeps its initial
// value.
PrinterState cupsPrinterState()
{
    PrinterState state;
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
    state.schedulerKnown = true;
    state.schedulerRunning = http != nullptr;
    if (http == nullptr)
        return state;
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(http, &dests);
    // A count of 0 can mean no printers or a failed query. The last CUPS status tells them apart,
    // and after a failure destinations keeps its initial value.
    if (count > 0 || cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE)
        state.destinations = count;
    cupsFreeDests(count, dests);
    httpClose(http);
    return state;
}

// Returns 0 when printed, kPrintCancelled when the dialog was not accepted, and otherwise the
// error code that printFailure finds.
int printHtml(QWidget* owner, const QString& html)
{
    QPrinter printer;
    QPrintDialog dialog(&printer, owner);
    if (dialog.exec() != QDialog::Accepted)
        return kPrintCancelled;
    QTextDocument page;
    page.setHtml(html);
    page.print(&printer);
    page.clear();
    return printer.printerState() == QPrinter::Error ? static_cast<int>(printFailure(printer.outputFileName())) : 0;
}

std::uint32_t printFailure(const QString& outputFile)
{
    // The print system says no more than that it could not start; a file the print was to go to
    // can say why.
    constexpr std::uint32_t kDeviceNotReady = 21;
    if (outputFile.isEmpty())
        return kDeviceNotReady;
    const QByteArray path = QFile::encodeName(outputFile);
    // O_EXCL makes success mean that the probe itself created the file, so the unlink below cannot
    // remove one that was there before.
    int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // It can be made now: whatever stood in the way has gone. Nothing is left behind.
        ::close(fd);
        ::unlink(path.constData());
        return kDeviceNotReady;
    }
    // An existing file is opened without O_TRUNC, so the probe leaves its content alone. If this
    // open fails too, its errno is the one translated below: a folder gives EEXIST first and
    // EISDIR here.
    if (errno == EEXIST)
        fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return kDeviceNotReady;
    }
    // A folder in the file's place, as for any file opened for writing, is access denied.
    return platform::win32ErrorFromErrno(errno, win::ERROR_ACCESS_DENIED);
}

// Collects the values for the record. A workstation id or host name that cannot be read does not
// stop it; that field just stays as it was constructed.
RecordFields recordFields(SdeCalls& calls)
{
    RecordFields fields;
    fields.date = recordDateNow();
    std::array<std::uint8_t, 16> guid{};
    if (calls.workstationId(guid) == 0)
        fields.workstationId = workstationIdText(guid);
    char host[256] = {};
    // One byte less than the array is offered, so the last zero still ends a name that was cut
    // off.
    if (::gethostname(host, sizeof host - 1) == 0)
        fields.pcName = host;
    return fields;
}

// Sets saved and returns true only after the file has been written. Cancelling returns false
// without a message, an unsuitable place brings the file dialog back, and a later failure is
// reported and ends the attempt.
bool saveAdminPasswordFile(QWidget* owner, const SecureBuffer& password, const SecureBuffer& phonetics,
                           const RecordFields& fields, const RecordOutput& output, std::filesystem::path& saved)
{
    ui::FileDialogRequest request;
    request.owner = owner;
    request.fileName = sdeText(171) + QStringLiteral(".htm");
    request.filters = {{sdeText(261), QStringLiteral("*.htm")}};
    request.defaultExtension = QStringLiteral("htm");
    std::filesystem::path file;
    // The dialog is asked again until the name passes: the record must leave with the medium.
    for (;;) {
        const std::optional<QString> chosen = ui::PromptService::saveFile(request);
        if (!chosen)
            return false;
        file = std::filesystem::path(chosen->toStdString());
        // Saved means here only that the place is acceptable; nothing has been written yet.
        const SaveOutcome place = checkSaveLocation(file, output.mediumOf);
        if (place == SaveOutcome::Saved)
            break;
        say(owner, sdeText(place == SaveOutcome::Exists ? 197 : 177), ui::MB_OK | ui::MB_ICONERROR);
        request.fileName = *chosen;
    }
    // Built before the file exists, so a failure leaves nothing behind.
    SecureBuffer record;
    if (!buildRecord(output, password, phonetics, fields, record)) {
        say(owner, sdeText(170), ui::MB_OK | ui::MB_ICONERROR);
        return false;
    }
    int error = 0;
    // A file can appear between the check above and this call. It is then reported as Exists, and
    // the attempt ends instead of asking for another name.
    const SaveOutcome written = writeRecordFile(file, {record.data(), record.size()}, error);
    if (written == SaveOutcome::Exists) {
        say(owner, sdeText(197), ui::MB_OK | ui::MB_ICONERROR);
        return false;
    }
    if (written != SaveOutcome::Saved) {
        // The error number is shown in upper-case hexadecimal, so EFBIG, 27 on Linux, reads 1B.
        say(owner, sdeText(172).arg(QString::number(error, 16).toUpper()), ui::MB_OK | ui::MB_ICONERROR);
        return false;
    }
    say(owner, sdeText(176) + QString::fromStdString(file.string()), ui::MB_OK | ui::MB_ICONINFORMATION);
    saved = file;
    return true;
}

// Tells the user why printing is impossible and returns false, or returns true without a message.
// The scheduler comes first because a printer count means nothing while it is down. After that, 0
// destinations means there is no printer and a negative number that the count could not be had.
bool checkPrinterAvailable(QWidget* owner, const RecordOutput& output)
{
    const PrinterState state = output.printers ? output.printers() : cupsPrinterState();
    if (state.schedulerKnown && !state.schedulerRunning) {
        say(owner, sdeText(296), ui::MB_OK | ui::MB_ICONERROR);
        return false;
    }
    if (state.destinations == 0) {
        QString text = sdeText(292);
        if (!state.schedulerKnown)
            text += QStringLiteral("\n\n") + sdeText(295);
        say(owner, text, ui::MB_OK);
        return false;
    }
    if (state.destinations < 0) {
        say(owner, sdeText(293), ui::MB_OK);
        return false;
    }
    return true;
}

// Checks for a printer before the record is built, so the password is not put into a page that has
// nowhere to go.
void printAdminPassword(QWidget* owner, const SecureBuffer& password, const SecureBuffer& phonetics,
                        const RecordFields& fields, const RecordOutput& output)
{
    if (!checkPrinterAvailable(owner, output))
        return;
    SecureBuffer record;
    if (!buildRecord(output, password, phonetics, fields, record))
        return;
    QString html =
        QString::fromUtf8(reinterpret_cast<const char*>(record.data()), static_cast<qsizetype>(record.size()));
    const int result = output.print ? output.print(owner, html) : printHtml(owner, html);
    html.fill(QChar(u' '));
    // Cancelling brings no message. Other results appear in decimal in the text and with bit 29
    // set in the code passed along: 21 becomes 0x20000015.
    if (result == 0)
        say(owner, sdeText(294), ui::MB_OK | ui::MB_ICONINFORMATION);
    else if (result != kPrintCancelled)
        reportFailure(owner, sdeText(258).arg(result), 0x20000000u | static_cast<std::uint32_t>(result));
}

// ---- CChangeAdminPwd ----

CChangeAdminPwd::CChangeAdminPwd(SdeCalls& calls, RecordOutput output, QWidget* owner)
    : ui::Dialog(kTemplate, owner), m_calls(calls), m_output(std::move(output))
{}

bool CChangeAdminPwd::OnInitDialog()
{
    // The spelling is derived from the password just generated, so the order of the two calls
    // matters. If either fails, the dialog closes as cancelled.
    if (!generateAdminPassword(m_output.random, m_password) ||
        !spellPhonetically({m_password.data(), m_password.size()}, m_phonetics)) {
        // Without a sound random source there is no password worth setting.
        say(this, sdeText(kRandomFailed), ui::MB_OK | ui::MB_ICONERROR);
        EndDialog(ui::IDCANCEL);
        return false;
    }
    // Read once, so a record carries the time the dialog was opened, not that of the save or
    // print.
    m_fields = recordFields(m_calls);
    setItemText(kNewPassword, latin(m_password));
    setItemText(kPhonetics, latin(m_phonetics));
    setLimit(kConfirm, static_cast<int>(kAdminPasswordLength));
    setLimit(kCurrent, kPasswordLimit);
    QFont bold = item(kNote)->font();
    bold.setBold(true);
    setItemFont(kNote, bold);
    setFocusTo(kCurrent);
    return false;
}

// Must run after each change to m_saved, Current or Confirm, since OK depends on all three. The
// comparison with the generated password is exact, including upper and lower case.
void CChangeAdminPwd::updateOk()
{
    enableItem(ui::IDOK, m_saved && !itemText(kCurrent).isEmpty() && itemText(kConfirm) == latin(m_password));
}

void CChangeAdminPwd::OnCommand(int id, Notification code)
{
    if ((id == kConfirm || id == kCurrent) && code == Notification::Changed) {
        updateOk();
        return;
    }
    if (id == kSave && code == Notification::Clicked) {
        std::filesystem::path file;
        // Holds the result of the latest attempt: cancelling a second save disables OK again until
        // another save succeeds.
        m_saved = saveAdminPasswordFile(this, m_password, m_phonetics, m_fields, m_output, file);
        if (m_saved) {
            enableItem(kConfirm, true);
            // Emptied after each successful save, so the new password has to be typed again before
            // OK is enabled.
            setItemText(kConfirm, {});
        }
        updateOk();
        return;
    }
    if (id == kPrint && code == Notification::Clicked) {
        // The print dialog runs its own event loop. Disabling this window keeps its buttons from
        // starting a second print or closing it meanwhile.
        setEnabled(false);
        printAdminPassword(this, m_password, m_phonetics, m_fields, m_output);
        setEnabled(true);
        return;
    }
    Dialog::OnCommand(id, code);
}

// Hands over the generated password rather than the text in Confirm, which updateOk has already
// found equal to it. The current password must be taken here, before OnDestroy wipes its field.
void CChangeAdminPwd::OnOK()
{
    currentPassword = takeSecretText(kCurrent);
    wipeText(kConfirm);
    newPassword = m_password.clone();
    EndDialog(ui::IDOK);
}

// Clears the two edits and both displays of the new password. After a cancel this is where the
// edits are wiped, as OnOK has not run. The handed-over members stay untouched, so they can still
// be read afterwards.
void CChangeAdminPwd::OnDestroy()
{
    wipeText(kCurrent);
    wipeText(kConfirm);
    setItemText(kNewPassword, {});
    setItemText(kPhonetics, {});
}

} // namespace zxp::sde
