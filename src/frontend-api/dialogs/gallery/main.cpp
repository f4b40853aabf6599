// zxpfegallery: renders the front-end library's small dialogs to PNG files, with sample texts, so
// that a person can look at them.
//     zxpfegallery [--out FOLDER] [--list] [NAME...]
#include "frontend-api/dialogs/AboutBox.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "frontend-api/dialogs/QualityBar.h"
#include "frontend-api/dialogs/SessionDialogs.h"
#include "frontend-api/dialogs/SplashScreen.h"
#include "frontend-api/dialogs/TrayDialogs.h"
#include "ui/ProgramStart.h"
#include "ui/Screenshot.h"

#include <QApplication>
#include <QVBoxLayout>

using namespace zxp::feapi::dialogs;
using namespace zxp::ui;

namespace {

// The texts go in through prepare before the window is created; the two gallery entries differ
// only in the expanded argument.
std::unique_ptr<QWidget> errorReport(bool expanded)
{
    auto d = std::make_unique<ErrorReportDialog>();
    d->prepare(u"Zentrox+ Error", u"The key-file could not be opened.\n\nCheck that the drive is present.",
               u"Context: opening the key-file\n\nThe system cannot find the file specified.\n\n(Error 0x00000002)",
               IDI_ERROR, expanded);
    d->Create();
    return d;
}

std::unique_ptr<QWidget> helpDesk()
{
    auto d = std::make_unique<HelpDeskDialog>();
    // Set before Create so that OnInitDialog finds the sample and does not query the configured
    // texts. The doubled backslashes leave literal \n and \t pairs in the string, which shows
    // expandHelpDeskText at work as a line break and an indent.
    d->preset = HelpDeskDialog::Content{QStringLiteral("IT Service Desk"),
                                        QStringLiteral("Call us on 0123 456 789\\n\\tMonday to Friday, 8:00 - 18:00"),
                                        QStringLiteral("https://servicedesk.example.com/")};
    d->Create();
    return d;
}

std::unique_ptr<QWidget> suspendPolicy()
{
    auto d = std::make_unique<SuspendPolicyDialog>(0);
    d->Create();
    // With no licence flags for serial 0 the list comes up empty and the Suspend button disabled,
    // so sample periods are added. Index 1 is the 30 minutes that the dialog itself would prefer,
    // and the button is enabled by hand because the dialog's own update is private.
    if (d->count(TrayId::Periods) == 0) {
        for (auto [text, minutes] : {std::pair{"10 minutes", 10u}, {"30 minutes", 30u}, {"1 hour", 60u}})
            d->addString(TrayId::Periods, QString::fromLatin1(text), minutes);
        d->setCurSel(TrayId::Periods, 1);
        d->enableItem(IDOK, true);
    }
    return d;
}

// The values include both ends of the range. The bars are children of the returned widget and are
// deleted with it.
std::unique_ptr<QWidget> qualityBars()
{
    auto w = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(w.get());
    for (int value : {0, 20, 50, 80, 100}) {
        auto* bar = new QualityBar(w.get());
        bar->setFixedSize(240, 14);
        bar->SetQuality(value);
        layout->addWidget(bar);
    }
    return w;
}

// Serves the dialogs that need nothing but a default constructor and Create; its instances go
// straight into the table in main.
template <typename T> std::unique_ptr<QWidget> created()
{
    auto d = std::make_unique<T>();
    d->Create();
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr zxp::platform::ProgramText kProgram{
        "zxpfegallery", "usage: zxpfegallery [--out FOLDER] [--list] [NAME...]\n"
                        "  Renders the sample windows to PNG files in FOLDER (default: screenshots), on Qt's\n"
                        "  offscreen platform when there is no display; --list names them.\n"};
    // Answered before the windowing system is started, so help and version requests work even
    // where that start would fail.
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    // The windows are only drawn into files: no display is needed.
    if (!zxp::ui::startWindows(argc, argv, zxp::ui::Headless::Offscreen))
        return zxp::ui::finishProgram(zxp::ui::kExitNoDisplay);
    // The table holds functions, not windows, so building it constructs no widget. The names are
    // fixed here and paired with whatever prepares each sample.
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("fe-error-report"), [] { return errorReport(false); }},
        {QStringLiteral("fe-error-report-details"), [] { return errorReport(true); }},
        {QStringLiteral("fe-inactivity"), created<InactivityDialog>},
        {QStringLiteral("fe-exit-countdown"),
         [] {
             auto d = std::make_unique<ExitCountdownDialog>();
             d->Create();
             // Fires the timer once by hand, so the picture shows the dialog after a tick without
             // waiting for one.
             d->fireTimer(ExitCountdownDialog::kTimer);
             return std::unique_ptr<QWidget>(std::move(d));
         }},
        {QStringLiteral("fe-enter-password"),
         [] {
             auto d = std::make_unique<EnterPasswordDialog>(nullptr, QStringLiteral("Enter your Zentrox+ password:"));
             d->Create();
             return std::unique_ptr<QWidget>(std::move(d));
         }},
        {QStringLiteral("fe-help-desk"), helpDesk},
        {QStringLiteral("fe-suspend-policy"), suspendPolicy},
        {QStringLiteral("fe-about"), created<AboutDialog>},
        {QStringLiteral("fe-splash"),
         [] {
             // The splash sizes itself to its picture.
             return std::unique_ptr<QWidget>(std::make_unique<SplashScreen>());
         }},
        {QStringLiteral("fe-quality-bars"), qualityBars},
    };
    // The gallery reads its options from Qt's argument list, and its result passes through
    // finishProgram to become the exit code.
    return zxp::ui::finishProgram(runGallery(entries, QApplication::arguments()));
}
