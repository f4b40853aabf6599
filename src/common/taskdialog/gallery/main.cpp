// zxptaskdialoggallery: renders task dialogs to PNG files, so that a person can look at them.
//     zxptaskdialoggallery [--out FOLDER] [--list] [NAME...]
#include "common/taskdialog/TaskDialog.h"
#include "ui/Screenshot.h"

#include <QApplication>

using namespace zxp::taskdialog;
using zxp::ui::GalleryEntry;

namespace {

// In a command link the text up to the line break is the heading and the rest is the explanatory
// note. The array is static because the configuration stores just a pointer to it.
const TASKDIALOG_BUTTON kResetLinks[] = {
    {145, u"Reset the connection\nThe workstation forgets its enterprise server and asks for a new one."},
    {541, u"Cancel\nKeep the connection as it is."},
};

TASKDIALOGCONFIG resetWarning()
{
    TASKDIALOGCONFIG c;
    c.dwFlags = TDF_CAN_BE_MINIMIZED | TDF_POSITION_RELATIVE_TO_WINDOW | TDF_USE_COMMAND_LINKS | TDF_ENABLE_HYPERLINKS;
    c.pszWindowTitle = u"Zentrox+ Enterprise Client";
    c.pszMainInstruction = u"Important Information";
    c.pszContent = u"Resetting the connection removes this workstation's link to its enterprise server. "
                   u"Policies and key-file updates stop until it is enrolled again. "
                   u"<A HREF=\"https://support.zentrox.example/reset\">Read more about resetting</A>";
    // 204 is an ordinary resource id, not a predefined icon value. hInstance stays null, so
    // taskDialogIcon looks among the emulation's own icons.
    c.pszMainIcon = MAKEINTRESOURCEW(204);
    c.cButtons = 2;
    c.pButtons = kResetLinks;
    return c;
}

// The Cancel button alone makes this dialog cancellable. No callback is set, so OnTimer ignores
// the ticks that the timer flag starts.
TASKDIALOGCONFIG progress()
{
    TASKDIALOGCONFIG c;
    c.dwFlags = TDF_SHOW_PROGRESS_BAR | TDF_CALLBACK_TIMER;
    c.dwCommonButtons = TDCBF_CANCEL_BUTTON;
    c.pszWindowTitle = u"Zentrox+";
    c.pszMainInstruction = u"Updating the key-file";
    c.pszContent = u"The new key-file is being written to the token.";
    c.pszMainIcon = MAKEINTRESOURCEW(TD_INFORMATION_ICON);
    return c;
}

const TASKDIALOG_BUTTON kRadios[] = {{200, u"Log off now"}, {201, u"Log off in 10 minutes"}};

// Without TDF_EXPAND_FOOTER_AREA the information opens in the main area, above the radio buttons.
// nDefaultRadioButton stays 0, so the first one, 200, is checked.
TASKDIALOGCONFIG expanded()
{
    TASKDIALOGCONFIG c;
    c.dwFlags = TDF_EXPANDED_BY_DEFAULT | TDF_ALLOW_DIALOG_CANCELLATION;
    c.dwCommonButtons = TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON;
    c.pszWindowTitle = u"Zentrox+";
    c.pszMainInstruction = u"The system was updated";
    c.pszContent = u"Log off to finish the update.";
    c.cRadioButtons = 2;
    c.pRadioButtons = kRadios;
    c.pszExpandedInformation = u"Version 5.3.1 replaces the pre-boot loader and the file encryption driver.";
    c.pszVerificationText = u"&Do not ask again";
    c.pszFooter = u"Open documents are kept.";
    c.pszFooterIcon = MAKEINTRESOURCEW(TD_INFORMATION_ICON);
    c.pszMainIcon = MAKEINTRESOURCEW(TD_WARNING_ICON);
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Declared before the dialogs and so destroyed after them; TaskDialogWindow refers to its
    // configuration instead of copying it. The entries capture both arrays by reference, so these
    // must also last until runGallery returns.
    const TASKDIALOGCONFIG configs[] = {resetWarning(), progress(), expanded()};
    CXTaskDialog dialogs[3];
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("taskdialog-reset-warning"), [&] { return dialogs[0].CreateForPicture(configs[0]); }},
        {QStringLiteral("taskdialog-progress"),
         [&] {
             // The bar exists only once the dialog has been created, so the position is sent
             // afterwards. In the default range of 0 to 100, 40 fills two fifths of it.
             auto w = dialogs[1].CreateForPicture(configs[1]);
             (void)dialogs[1].SendMessage(TDM_SET_PROGRESS_BAR_POS, 40, 0);
             return w;
         }},
        {QStringLiteral("taskdialog-expanded"), [&] { return dialogs[2].CreateForPicture(configs[2]); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
