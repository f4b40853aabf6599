// zxploygallery: renders the enterprise client's main window to PNG files, folded and unfolded,
// with lines in its activity list.
//     zxploygallery [--out FOLDER] [--list] [NAME...]
#include "enterprise/client/app/DeployDialog.h"
#include "ui/Screenshot.h"

#include <QApplication>
#include <QDir>

namespace {

using namespace zxp;
using namespace zxp::enterprise;

class NoChecks final : public app::CheckRunner
{
public:
    void HandleCheckTimeout(std::uint32_t) override {}
    void StopAndJoin() override {}
};

// The state and the check runner live as long as the window that refers to them.
struct Owned
{
    ClientState state;
    NoChecks checks;
};

struct GalleryWindow : Owned, app::CDeployDlg
{
    explicit GalleryWindow(app::DeployDialogCalls calls) : Owned(), app::CDeployDlg(state, checks, std::move(calls)) {}
};

std::unique_ptr<QWidget> mainWindow(bool expanded)
{
    app::DeployDialogCalls calls;
    const std::filesystem::path store = QDir::tempPath().toStdString() + "/zxploygallery-store.xml";
    calls.makeProxyManager = [store] { return std::make_unique<CZXPEnterpriseProxyManager>(store); };
    auto d = std::make_unique<GalleryWindow>(std::move(calls));
    ClientState& s = d->state;
    s.settings.server = u"es.example.lan";
    s.settings.serverPath = u"zentrox/";
    s.settings.checkPeriodMins = 60;
    s.identity.idText = u"3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    s.identity.name = u"ws-finance-07";
    d->Create(false);
    d->KillTimer(app::kCountdownTimerId);
    d->setProgressPos(app::DeployId::Progress, 1260);
    d->AddLogItem(1, 6, u"Contacting the Enterprise Server...", 0, false);
    d->AddLogItem(2, 3, u"Workstation update received: Ping", 0, false);
    d->AddLogItem(3, 4, u"Update marked complete", 0, false);
    d->AddLogItem(4, 0, u"System checked", 0, false);
    d->ToggleWindowToTray();
    if (expanded)
        d->OnCommand(app::DeployId::More, ui::Notification::Clicked);
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const std::vector<ui::GalleryEntry> entries = {
        {QStringLiteral("loy-main-folded"), [] { return mainWindow(false); }},
        {QStringLiteral("loy-main-unfolded"), [] { return mainWindow(true); }},
    };
    return ui::runGallery(entries, QApplication::arguments());
}
