// zxpesgallery: renders the enterprise client's windows to PNG files, so that a person can look at
// them.
//     zxpesgallery [--out FOLDER] [--list] [NAME...]
#include "enterprise/dialogs/AlertPopup.h"
#include "enterprise/dialogs/ConfirmFdeStart.h"
#include "enterprise/dialogs/EsResources.h"
#include "enterprise/dialogs/ImageStatic.h"
#include "enterprise/dialogs/ManagedDialogs.h"
#include "enterprise/dialogs/PasswordDialog.h"
#include "enterprise/dialogs/ProxyLogin.h"
#include "enterprise/dialogs/SettingsSheet.h"
#include "enterprise/dialogs/SsoDialogs.h"
#include "enterprise/dialogs/tests/FakeKeyboardLayouts.h"
#include "ui/Screenshot.h"

#include <QApplication>
#include <QKeyEvent>

#include <string_view>

using namespace zxp::enterprise;
using namespace zxp::enterprise::dialogs;
using zxp::ui::GalleryEntry;

namespace {

// The pop-up as it stands once faded in, its bar lit part-way along.
std::unique_ptr<QWidget> popup(const QString& status, const QColor& colour, bool bar)
{
    // The pop-up refers to its look by pointer, so both are kept in one object that can be
    // returned from this function.
    struct Popup : CZXPAlert
    {
        CAlertStyleWinamp look;
    };
    auto p = std::make_unique<Popup>();
    p->style = &p->look;
    p->Create(false);
    p->look.PrepareWindow(p.get());
    p->OnStyleSet();
    p->setItemText(CZXPAlert::Title, esString(kAppTitle));
    p->setItemText(CZXPAlert::Status, status);
    p->SetLabelColour(CZXPAlert::Status, colour);
    p->showItem(CZXPAlert::Bar, bar);
    for (int i = 0; i < 7; ++i)
        p->bar()->Step();
    p->ShowAlert(500, 0, 206, true);
    // Fires the fade-in by hand instead of waiting for its interval; fireTimer returns false once
    // the fade has stopped its timer. In steps of 5 the alpha reaches 205 after 41 ticks and the
    // target of 206 at the 42nd.
    while (p->fireTimer(AlertFade::kFadeInTimer)) {
    }
    return p;
}

// The banner as the main window shows it: control 1013 at 40,8, 264 x 21 units.
std::unique_ptr<QWidget> banner()
{
    // Static, because a constexpr template can refer only to controls with static storage, and
    // because the dialog outlives this call.
    static constexpr zxp::ui::Control kControls[] = {
        {.id = 1013, .kind = zxp::ui::ControlKind::Placeholder, .rect = {40, 8, 264, 21}},
    };
    static constexpr zxp::ui::DialogTemplate kTemplate{
        .id = 102, .caption = u"Zentrox+ Enterprise Deployment Client", .size = {344, 37}, .controls = kControls};
    auto d = std::make_unique<zxp::ui::Dialog>(kTemplate);
    d->Create();
    auto* image = new CGDIPlusStatic();
    // The template supplies just a placeholder under this id; the picture control takes its place
    // once Create has run.
    d->replaceControl(1013, image);
    image->InitGraphics();
    image->LoadPngResource(zxp::ui::res::AssetLibrary::Enterprise, u"PNG", kBannerPng);
    return d;
}

// The key-file password at enrolment: a policy, something typed, the auto-login box offered.
std::unique_ptr<QWidget> keyFilePassword()
{
    auto d = std::make_unique<CGenericPasswordDlg>();
    d->offerAutoLogin = true;
    d->cancelAllowed = false;
    // 0x15 is 1 + 4 + 16: three separate bits, one for each rule named here.
    d->policyFlags = 0x15; // length, upper case, digits
    d->policyStrength = 8;
    d->targetScore = 16;
    d->policyOptions = kPolicyOfferAutoLogin | kPolicyAutoLoginTicked;
    d->Create();
    QCoreApplication::processEvents();
    for (const char c : std::string_view("Secret1")) {
        // The character travels as the event's text, so the key code can stay unknown. sendEvent
        // delivers at once, which lets the event live on the stack and has all seven characters
        // handled before the dialog is returned.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(c)));
        QCoreApplication::sendEvent(d->passwordEdit(), &key);
    }
    return d;
}

// The full-disk start to confirm, two postponements left, on a session typing US English.
std::unique_ptr<QWidget> confirmFdeStart()
{
    // The dialog receives a pointer to the layouts and is used after this function returns, so
    // they have to be static.
    static testing::FakeLayouts layouts;
    auto d = std::make_unique<CConfirmFDEStart>(nullptr, &layouts);
    d->userName = QStringLiteral("jdoe");
    d->postponementsLeft = 2;
    d->cancelCaption = esString(14);
    d->Create();
    QCoreApplication::processEvents();
    return d;
}

// Uses the fake layouts as well, so that the keyboards installed on the machine do not decide what
// the picture shows.
std::unique_ptr<QWidget> addFdeUser()
{
    static testing::FakeLayouts layouts;
    auto d = std::make_unique<CAddFDEUserDlg>(nullptr, &layouts);
    d->userName = QStringLiteral("jdoe");
    d->Create();
    QCoreApplication::processEvents();
    return d;
}

// 158, or 159 with the pre-boot password row,, for the account kim in CORP.EXAMPLE.
std::unique_ptr<QWidget> ssoDialog(bool withPreBootPassword)
{
    static testing::FakeLayouts layouts;
    // Stands in for the account check of both dialogs and answers false for every account and
    // password, without contacting anything.
    const auto never = [](const NetworkAccount&, const zxp::SecureBuffer&) { return false; };
    // Held by the common base, so that the account fields below are filled in once for either
    // dialog.
    std::unique_ptr<SsoAccountDialog> d;
    if (withPreBootPassword)
        d = std::make_unique<CSetSSOWithFDEPassword>(never, ModifyUser{}, SetSsoParams{}, nullptr, &layouts);
    else
        d = std::make_unique<CSSOSetupUserDlg>(never, nullptr, &layouts);
    d->preBootUserName = QStringLiteral("kim");
    d->account = {u"kim", u"CORP.EXAMPLE"};
    d->Create();
    QCoreApplication::processEvents();
    return d;
}

std::unique_ptr<QWidget> settingsChanged()
{
    auto d = std::make_unique<CFDESettingsUpdate>();
    d->userName = QStringLiteral("jdoe");
    d->Create();
    return d;
}

// Serves two gallery entries, with and without a possible restart. The countdown timer is fired
// once by hand, so the window is pictured after a tick without waiting for one; the result of
// fireTimer is not needed.
std::unique_ptr<QWidget> safeStart(bool possible)
{
    auto d = std::make_unique<CSafeStartWarning>();
    d->restartPossible = possible;
    d->Create();
    d->fireTimer(CSafeStartWarning::kCountdownTimer);
    return d;
}

// The warning five hours before the deadline, and the notice once it passed.
std::unique_ptr<QWidget> commsWarning()
{
    constexpr std::uint64_t kNow = 133'000'000'000'000'000ull;
    auto d = std::make_unique<CMDKWarnDlg>();
    // The clock and the deadline are both fixed, 300 minutes apart, so the time left does not
    // depend on when the gallery runs. The lambdas can use kNow without capturing it because it is
    // a constexpr constant.
    d->now = [] { return kNow; };
    d->readDeadline = [] { return kNow + 300 * CMDKWarnDlg::kFileTimePerMinute; };
    d->setTimeStamp = nullptr;
    // SYSTEMTIME puts the day of the week third, before the day of the month: the 2 is Tuesday and
    // the 15 is the day. This value is set by itself and does not follow from kNow.
    d->expiry = zxp::win::SYSTEMTIME{2026, 12, 2, 15, 14, 30, 0, 0};
    d->Create();
    return d;
}

// Needs no input, unlike the warning that precedes it: Create alone gives the finished notice.
std::unique_ptr<QWidget> commsDone()
{
    auto d = std::make_unique<CMDKDoneDlg>();
    d->Create();
    return d;
}

// Only the proxy and the user name are filled in; no password is handed to the dialog.
std::unique_ptr<QWidget> proxyLogin()
{
    auto d = std::make_unique<CProxyLoginDlg>();
    d->proxy = QStringLiteral("proxy.example.lan:3128");
    d->userName = QStringLiteral("deploy");
    d->Create();
    return d;
}

// The record lives in main, beyond every window of the gallery.
std::unique_ptr<QWidget> settings(const ClientProxySettings& proxy)
{
    auto s = std::make_unique<CZXPLoySettingsSheet>(proxy);
    s->Create();
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    // Qt needs the application object before the first widget, so it is created ahead of
    // everything else here.
    QApplication app(argc, argv);
    ClientProxySettings viaProxy;
    viaProxy.flags = ClientProxySettings::kProxyInUse;
    viaProxy.address = u"proxy.example.lan";
    viaProxy.port = 3128;
    viaProxy.user = u"deploy";
    // The length 6 leaves out the terminating zero of the literal.
    viaProxy.password = zxp::SecureBuffer("secret", 6);
    ClientProxySettings system;
    system.flags = ClientProxySettings::kUseSystem;

    // The entries hold functions, not windows, so a window is built only when its function is
    // called. The two settings entries capture their records by reference, so both records have to
    // be declared in main and stay alive until runGallery returns.
    const std::vector<GalleryEntry> entries = {
        {QStringLiteral("es-alert-working"),
         [] { return popup(QStringLiteral("Checking for updates..."), CZXPAlert::kWhite, true); }},
        {QStringLiteral("es-alert-succeeded"),
         [] { return popup(QStringLiteral("Workstation is up to date."), CZXPAlert::kSucceeded, false); }},
        {QStringLiteral("es-alert-failed"),
         [] { return popup(QStringLiteral("Unable to contact the server."), CZXPAlert::kFailed, false); }},
        {QStringLiteral("es-banner"), [] { return banner(); }},
        {QStringLiteral("es-keyfile-password"), [] { return keyFilePassword(); }},
        {QStringLiteral("es-confirm-fde-start"), [] { return confirmFdeStart(); }},
        {QStringLiteral("es-add-fde-user"), [] { return addFdeUser(); }},
        {QStringLiteral("es-sso-setup-user"), [] { return ssoDialog(false); }},
        {QStringLiteral("es-sso-with-fde-password"), [] { return ssoDialog(true); }},
        {QStringLiteral("es-fde-settings-changed"), [] { return settingsChanged(); }},
        {QStringLiteral("es-safe-start-restart"), [] { return safeStart(true); }},
        {QStringLiteral("es-safe-start-no-restart"), [] { return safeStart(false); }},
        {QStringLiteral("es-comms-timeout-warning"), [] { return commsWarning(); }},
        {QStringLiteral("es-comms-timeout-done"), [] { return commsDone(); }},
        {QStringLiteral("es-settings-proxy"), [&] { return settings(viaProxy); }},
        {QStringLiteral("es-settings-system"), [&] { return settings(system); }},
        {QStringLiteral("es-proxy-login"), [] { return proxyLogin(); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
