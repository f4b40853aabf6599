#pragma once
// A new, generated administrator password: its record saved to a removable medium or a share, or
// printed, and "Set New Admin Password", which takes the current password and lets the new one be
// confirmed only once its record was saved. The passwords live in wiped buffers; the printed page
// goes through the desktop's print dialog.
#include <filesystem>
#include <functional>

#include "disk/standalone/AdminPassword.h"
#include "disk/standalone/PasswordRecord.h"
#include "disk/standalone/ui/SdeCalls.h"
#include "ui/Dialog.h"

namespace zxp::sde {

struct PrinterState
{
    bool schedulerKnown = false;   // the print scheduler was asked
    bool schedulerRunning = false; // ... and answered
    int destinations = -1;         // printers it offers; -1 when they could not be counted
};

// The print system as the record's printing needs it: tests replace each part.
struct RecordOutput
{
    RandomSource random = systemRandom();
    MediumOf mediumOf = platform::folderMedium;
    std::function<PrinterState()> printers;
    // Shows the print dialog and prints the page: 0, 1 when the user cancelled, else an error.
    std::function<int(QWidget* owner, const QString& html)> print;
    // The page the record is made from; an empty one cannot make a record.
    std::string_view recordTemplate = kAdminPasswordTemplate;
};

// The libcups answer: whether the scheduler answers and how many destinations it has.
PrinterState cupsPrinterState();
// What a print answers when the user cancelled its dialog.
inline constexpr int kPrintCancelled = 1;
// The record printed through the desktop's print dialog: 0, kPrintCancelled, else the Windows error
// that kept it from printing.
int printHtml(QWidget* owner, const QString& html);
// The Windows error of a print that could not start: the error of the file it was to go to, else
// the device not being ready.
std::uint32_t printFailure(const QString& outputFile);

// The record's placeholders for this machine.
RecordFields recordFields(SdeCalls& calls);

// Asks where to save until the place is a removable medium or a share and the name is new, then
// writes the record there. True, and the file in `saved`, when it was written; every failure is
// reported to the user.
bool saveAdminPasswordFile(QWidget* owner, const SecureBuffer& password, const SecureBuffer& phonetics,
                           const RecordFields& fields, const RecordOutput& output, std::filesystem::path& saved);

// True when a printer can be used; says why not otherwise.
bool checkPrinterAvailable(QWidget* owner, const RecordOutput& output);
void printAdminPassword(QWidget* owner, const SecureBuffer& password, const SecureBuffer& phonetics,
                        const RecordFields& fields, const RecordOutput& output);

class CChangeAdminPwd final : public ui::Dialog
{
public:
    static constexpr int kNewPassword = 1020;
    static constexpr int kPhonetics = 1021;
    static constexpr int kConfirm = 1009;
    static constexpr int kCurrent = 1066;
    static constexpr int kSave = 1011;
    static constexpr int kPrint = 1010;
    static constexpr int kNote = 1073;

    CChangeAdminPwd(SdeCalls& calls, RecordOutput output, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnDestroy() override;

    // After OK: what the user typed as the current password, and the new one.
    SecureBuffer currentPassword;
    SecureBuffer newPassword;
    bool saved() const { return m_saved; }

private:
    void updateOk();
    SdeCalls& m_calls;
    RecordOutput m_output;
    RecordFields m_fields;
    SecureBuffer m_password;
    SecureBuffer m_phonetics;
    bool m_saved = false;
};

} // namespace zxp::sde
