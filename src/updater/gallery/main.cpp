// zxpupdatergallery: renders the updater's windows to PNG files, so that a person can look at them.
//     zxpupdatergallery [--out FOLDER] [--list] [NAME...]
#include "ui/Screenshot.h"
#include "updater/dialogs/UpdaterDialogs.h"

#include <QApplication>

using namespace zxp::updater;
using zxp::ui::GalleryEntry;

namespace {

const UpdaterVersion kOffered{0x00040002, 0, 17};
const UpdaterVersion kInstalled{0x00040001, 3, 0};
// At file scope because DownloadDialog keeps a reference to it: a local in downloading() would be
// gone before the returned window is drawn.
DownloadControl g_control;

// Create() is called on the concrete dialog before the pointer turns into one to QWidget. The
// return moves ownership to the caller, and deleting through the base works because QWidget's
// destructor is virtual.
template <class D> std::unique_ptr<QWidget> created(std::unique_ptr<D> d)
{
    d->Create();
    return d;
}

std::unique_ptr<QWidget> downloading()
{
    auto d = std::make_unique<DownloadDialog>(kOffered, g_control);
    d->Create();
    // The figures are set by hand, as no download runs: 57 of 148 MB is 38.5 percent, given as 38.
    // estimateReady brings the rate and the time into the picture.
    DownloadProgress p;
    p.received = 57 * 1024 * 1024;
    p.total = 148 * 1024 * 1024;
    p.percent = 38;
    p.estimateReady = true;
    p.rateKBps = 4300;
    p.minutes = 21;
    p.seconds = 40;
    d->OnDownloadProgress(p);
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Each entry holds a function, not a window, so a dialog comes into being only when its entry
    // is called. The QApplication above has to exist by then, since widgets cannot be made without
    // one.
    const std::vector<GalleryEntry> entries = {
        {QStringLiteral("updater-checking"), [] { return created(std::make_unique<CheckingDialog>()); }},
        {QStringLiteral("updater-offer"),
         [] {
             return created(std::make_unique<OfferDialog>(
                 kOffered, kInstalled,
                 "Version 4.2.0.17\n- Faster encryption of large folders\n- Fixes for removable drives"));
         }},
        {QStringLiteral("updater-download"), [] { return downloading(); }},
        {QStringLiteral("updater-install-now"),
         [] {
             return created(
                 std::make_unique<InstallNowDialog>(kOffered, std::vector<std::uint32_t>{10, 60, 240}, true));
         }},
        {QStringLiteral("updater-install-now-reached"),
         [] { return created(std::make_unique<InstallNowDialog>(kOffered, std::vector<std::uint32_t>{}, false)); }},
        {QStringLiteral("updater-installing"), [] { return created(std::make_unique<InstallingDialog>(kOffered)); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
