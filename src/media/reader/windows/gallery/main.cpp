// zxproamgallery: renders the reader program's windows to PNG files.
//     zxproamgallery [--out FOLDER] [--list] [NAME...]
#include <QApplication>

#include "media/reader/app/ClientSettings.h"
#include "media/reader/app/ReaderStartup.h"
#include "media/reader/controls/StaticFader.h"
#include "media/reader/windows/AboutDialog.h"
#include "media/reader/windows/ClientWarnings.h"
#include "media/reader/windows/MainWindow.h"
#include "media/reader/windows/MessageDialog.h"
#include "media/reader/windows/NotificationPopup.h"
#include "media/reader/windows/PasswordDialog.h"
#include "media/reader/windows/ReaderTexts.h"
#include "media/reader/windows/TransferPopup.h"
#include "ui/Screenshot.h"

using namespace zxp::roam;
using zxp::ui::GalleryEntry;

namespace {

// Builds a message window for one text id. Create is used instead of a modal run, so the call
// returns with the window ready to be drawn.
std::unique_ptr<QWidget> message(std::uint32_t textId, std::uint32_t flags)
{
    auto dialog = std::make_unique<MessageDialog>();
    dialog->Prepare({}, ReaderString(textId), flags | msg::kBrandCaption);
    dialog->Create();
    return dialog;
}

// Builds the password window for a given state of the counters: known, limit, attempts left. The
// unlock function stays empty, so this window is only for drawing and its OK must not be used.
std::unique_ptr<QWidget> password(AttemptCounters counters)
{
    PasswordChecks checks;
    checks.counters = [counters] { return counters; };
    auto dialog = std::make_unique<PasswordDialog>(checks);
    dialog->Create();
    // The status line as it stands once its fade has run.
    dialog->Status()->SetClock([] { return std::chrono::milliseconds(0); });
    // Runs the queued start-up steps while the fader's clock stands at 0, so a fade begun there
    // has a known start.
    QApplication::processEvents();
    // Jumping to 5000 ms lets a single Tick draw the end of the fade without any waiting.
    dialog->Status()->SetClock([] { return std::chrono::milliseconds(5000); });
    dialog->Status()->Tick();
    return dialog;
}

// A client with a 50 MB limit and proxy detection on, so the warnings have something to say.
struct LimitedClient final : WebDavClientSettings
{
    // 50,000,000 bytes is 47.7 MB when divided by 1,048,576, which is how the reader's texts show
    // it.
    std::uint32_t FileSizeLimit() const override { return 50'000'000; }
    bool ProxyDetectionOn() const override { return true; }
    bool SetProxyDetection(bool) override { return true; }
    bool CanChangeFileSizeLimit() const override { return true; }
    bool StartSizeChange(bool) override { return true; }
};

// Creates a window that needs no further preparation and hands it over as a plain QWidget, the
// type the gallery entries return.
template <typename T> std::unique_ptr<QWidget> created(std::unique_ptr<T> dialog)
{
    dialog->Create();
    return dialog;
}

// Kept at namespace scope so that both clients outlive the windows built on them inside the
// entries' lambdas.
LimitedClient g_limited;
LinuxClientSettings g_linux;

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const std::vector<GalleryEntry> entries = {
        {QStringLiteral("roam_password"),
         [] {
             // A limit of 0 stands for a drive that does not count wrong passwords.
             return password({true, 0, 0});
         }},
        {QStringLiteral("roam_password_attempts"),
         [] {
             // Three of five attempts are left, so the status line has a number to show.
             return password({true, 5, 3});
         }},
        {QStringLiteral("roam_password_disabled"),
         [] {
             // A limit with nothing left gives the state in which the drive refuses further
             // passwords.
             return password({true, 5, 0});
         }},
        {QStringLiteral("roam_message_error"), [] { return message(130, msg::kError); }},
        {QStringLiteral("roam_message_question"),
         [] {
             auto dialog = std::make_unique<MessageDialog>();
             // The question is built by the same function the program uses, with a made-up log
             // path, so the picture shows a path of realistic length.
             dialog->Prepare({}, QString::fromStdString(LoggingQuestion(false, true, "/media/ann/STICK/zxproam.log")),
                             msg::kQuestion | msg::kBrandCaption);
             dialog->Create();
             return std::unique_ptr<QWidget>(std::move(dialog));
         }},
        {QStringLiteral("roam_message_link"),
         [] {
             auto dialog = std::make_unique<MessageDialog>(true);
             dialog->Prepare({}, ReaderString(131), msg::kError | msg::kBrandCaption);
             // The link is given before Create, with the bare host as its visible text and the
             // full address as its target.
             dialog->SetLink(QString::fromUtf16(brand::kWebHost), QString::fromUtf16(brand::kWebAddress));
             dialog->Create();
             return std::unique_ptr<QWidget>(std::move(dialog));
         }},
        {QStringLiteral("roam_progress"),
         [] {
             auto dialog = std::make_unique<ProgressMessage>();
             dialog->Show(ReaderString(120));
             return std::unique_ptr<QWidget>(std::move(dialog));
         }},
        {QStringLiteral("roam_notification"),
         [] {
             auto popup = std::make_unique<NotificationPopup>(nullptr);
             // The address fills the %s of text 102. The popup has no command handler, and command
             // 0 asks for none.
             popup->ShowNotification(ReaderString(160), ReaderFormat(102, {u"dav://127.0.0.1:40123/zxpenc/"}), 0);
             return std::unique_ptr<QWidget>(std::move(popup));
         }},
        {QStringLiteral("roam_about"),
         [] {
             auto about = std::make_unique<AboutDialog>(g_linux, ReaderVersionText(true, 0, 1, 0, 0));
             about->Create();
             // The timers are fired by hand in the order they would run, so the picture shows the
             // final state at once. In between, the fader gets the same jump from 0 to 5000 ms as
             // in the password window.
             about->fireTimer(kAboutFadeTimer);
             about->VersionFader()->SetClock([] { return std::chrono::milliseconds(0); });
             about->VersionFader()->Fade(true, 100);
             about->VersionFader()->SetClock([] { return std::chrono::milliseconds(5000); });
             about->VersionFader()->Tick();
             about->fireTimer(kAboutLinkTimer);
             about->fireTimer(kAboutHostTimer);
             return std::unique_ptr<QWidget>(std::move(about));
         }},
        {QStringLiteral("roam_about_limited"),
         [] { return created(std::make_unique<AboutDialog>(g_limited, ReaderVersionText(true, 0, 1, 0, 0))); }},
        {QStringLiteral("roam_size_warning"),
         [] {
             // Built on the limited client, because the warning quotes a file size limit and the
             // Linux client has none to quote.
             return created(std::make_unique<ClientWarningDialog>(ClientWarningDialog::Kind::SizeLimit, g_limited, true,
                                                                  false, false));
         }},
        {QStringLiteral("roam_proxy_warning"),
         [] {
             return created(std::make_unique<ClientWarningDialog>(ClientWarningDialog::Kind::Proxy, g_limited, false,
                                                                  false, false));
         }},
        {QStringLiteral("roam_transfer"),
         [] {
             // The clock stands still at 0, so no time ever passes for the rule that decides
             // whether the popup appears.
             auto popup = std::make_unique<TransferPopup>(129, QStringLiteral("Quarterly report (final).pdf"),
                                                          [] { return std::uint32_t{0}; });
             popup->Create(false);
             popup->Progress(0);
             // Shown directly, past the rule. The next Progress then finds the popup visible and
             // only moves the bar.
             popup->show();
             // At 62 percent the filled part reaches beyond the gradient's middle stop at 40, so
             // both colour zones are in the picture.
             popup->Progress(62);
             return std::unique_ptr<QWidget>(std::move(popup));
         }},
    };
    // app.arguments() is read after QApplication has taken out the options it handles itself, such
    // as -platform, so the gallery sees only its own.
    return zxp::ui::runGallery(entries, app.arguments());
}
