// zxpfldrwzgallery: renders every page of both folder wizards and the protected child folders
// dialog to PNG files, so that a person can look at them. The progress pages come from real runs
// over scratch folders, with the folder layer replaced by one that marks the new folder itself.
//     zxpfldrwzgallery [--out FOLDER] [--list] [NAME...]
#include "clients/folderfilter/FilterProtocol.h"
#include "desktop/folder-wizard/encwz/ProtectedChildDialog.h"
#include "desktop/folder-wizard/encwz/WizardSheet.h"
#include "ui/PropertySheet.h"
#include "ui/Screenshot.h"

#include <QApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <unistd.h>

using namespace zxp::folderwizard;
using zxp::ui::GalleryEntry;

namespace {

// A sheet that shows one page and never starts a run.
class GallerySheet : public FolderWizardSheet
{
public:
    // Both helpers are static because they run for the base's arguments, before this object
    // exists. The base keeps the state by reference, so it has to come from storage that outlives
    // the sheet. No trail log is passed.
    GallerySheet(int mode, int page) : FolderWizardSheet(makeState(mode), nullptr, calls()), m_page(page) {}

    bool OnInitDialog() override
    {
        // The page is switched only after the base has set up its dialog. The index counts from 0
        // within the mode's own sheet.
        const bool ok = FolderWizardSheet::OnInitDialog();
        SetActivePage(m_page);
        return ok;
    }

private:
    static WizardState& makeState(int mode)
    {
        // One state per mode, in static storage and shared by every sheet of that mode. The fields
        // below are set again on each call; whatever else a sheet changed stays. `mode` doubles as
        // the index, so only 0 and 1 are valid.
        static WizardState states[2];
        WizardState& s = states[mode];
        s.mode = mode;
        s.folder = "/home/kim/Documents/Projects/Harbour survey 2026/Reports";
        s.key.keyName = u"Team key";
        s.key.apiAlgorithm = 3;
        s.keySlot = 1;
        return s;
    }
    static SheetCalls calls()
    {
        // `SheetCalls` holds a plain pointer to this object, so it must outlive the sheets.
        // policyKey, folderLayer and showHelp stay empty, and calling an empty std::function
        // throws; a page that starts a run therefore cannot be shown through this sheet.
        static WizardFs files;
        SheetCalls c;
        c.algorithmName = [](std::uint32_t) { return std::u16string(u"AES 256"); };
        c.files = &files;
        return c;
    }
    int m_page;
};

// Page numbers differ between the modes: (0, 1) is the key choice, but (1, 1) is the decryption
// summary, as decryption has no key page. The caller owns the result.
std::unique_ptr<QWidget> sheet(int mode, int page)
{
    auto s = std::make_unique<GallerySheet>(mode, page);
    s->Create();
    return s;
}

// Folders with markers where the picture wants them, in a scratch tree.
class ListingFs : public WizardFs
{
public:
    // A folder not named here leaves `entries` as it was and still returns 0, so it reads as empty
    // and not as an error. The disk is never touched.
    int list(const std::filesystem::path& folder, std::vector<FsEntry>& entries) override
    {
        if (folder == "/home/kim/Documents")
            entries = {{"Accounts", true}, {"Letters", true}, {"Photos", true}};
        else if (folder == "/home/kim/Documents/Photos")
            entries = {{"2025", true}};
        return 0;
    }
};

namespace fs = std::filesystem;

// Stops the copy of "Survey.pdf" at 42 % while `hold` is set, until the picture has been taken.
class HeldFs : public WizardFs
{
public:
    // Set while the run is built, before its worker starts, so a plain bool is enough. The two
    // flags below cross between the worker and the window's thread during the run and are atomic
    // for that reason.
    bool hold = false;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    int copyFile(const fs::path& from, const fs::path& to, const CopyProgress& progress) override
    {
        // Runs on the worker's thread, so waiting here leaves the window free to paint. After the
        // release the real copy follows and the run goes on as usual.
        if (hold && from.filename() == "Survey.pdf") {
            // Progress is reported before `holding` is raised: whoever sees the flag knows that
            // the 42 % has already been sent.
            progress(420, 1000);
            holding = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WizardFs::copyFile(from, to, progress);
    }
};

// The sheet refers to both the state and the file seam, so they are kept together and must outlive
// it.
struct Run
{
    fs::path base;
    WizardState state;
    HeldFs files;
};

// Builds the tree on the first call for a number and hands back the same run afterwards; an empty
// `base` marks a run not built yet.
Run& scratchRun(int which)
{
    static Run runs[2];
    Run& r = runs[which];
    if (r.base.empty()) {
        // Process id and run number keep two galleries, and the two runs of one gallery, out of
        // each other's folders.
        r.base = fs::temp_directory_path() /
                 ("zxp-fldrwz-gallery-" + std::to_string(::getpid()) + "-" + std::to_string(which));
        const fs::path folder = r.base / "Reports";
        fs::create_directories(folder / "Maps");
        std::ofstream(folder / "Survey.pdf") << std::string(300000, 's');
        std::ofstream(folder / "Notes.txt") << "soundings";
        std::ofstream(folder / "Maps" / "harbour.png") << std::string(5000, 'm');
        r.state.folder = folder;
        r.state.key.keyName = u"Team key";
        r.state.key.apiAlgorithm = 3;
        r.state.keySlot = 1;
        // Run 0 stops inside the copy for the mid-run picture; run 1 goes through to the end.
        r.files.hold = which == 0;
    }
    return r;
}

SheetCalls scratchCalls(Run& run)
{
    SheetCalls c;
    c.algorithmName = [](std::uint32_t) { return std::u16string(u"AES 256"); };
    c.files = &run.files;
    // A factory: each call gives a fresh set of stubs. They capture nothing, so the set may
    // outlive this function.
    c.folderLayer = [] {
        WorkerCalls w;
        w.buildMarker = [](const WizardState&, zxp::maf::FolderMarkerRecord& r) {
            zxp::maf::FolderMarkerRecord::Bytes b{};
            b[0] = 1;
            r = zxp::maf::FolderMarkerRecord(b);
            return zxp::maf::MarkerOutcome{};
        };
        // Writes the record as an ordinary file under the marker's name. No overlay is involved,
        // so the copies in the scratch folder stay plain.
        w.protectFolder = [](const fs::path& target, const zxp::maf::FolderMarkerRecord& r) {
            std::ofstream(target / zxp::folderfilter::kFolderMarkerName, std::ios::binary)
                .write(reinterpret_cast<const char*>(r.bytes().data()), static_cast<std::streamsize>(r.bytes().size()));
            return zxp::maf::MarkerOutcome{};
        };
        w.informRemove = [](const fs::path&) { return 0u; };
        w.informProtected = [](const fs::path&) { return 0u; };
        w.deleteFolder = [](const fs::path& p) {
            std::error_code ec;
            fs::remove_all(p, ec);
            return 0u;
        };
        return w;
    };
    return c;
}

// An encryption sheet on its progress page, running over a scratch folder.
class RunSheet : public FolderWizardSheet
{
public:
    explicit RunSheet(Run& run) : FolderWizardSheet(run.state, nullptr, scratchCalls(run)), m_run(run) {}
    // The base's pages are destroyed only after this body. Without the release, a held copy would
    // go on looping and its thread would never end.
    ~RunSheet() override { m_run.files.release = true; } // before the pages wait for the run

    bool OnInitDialog() override
    {
        const bool ok = FolderWizardSheet::OnInitDialog();
        // 255 - 252 = 3, the index of the fourth page. Only the encryption sheet has one.
        SetActivePage(kProgressPageId - kStartPageId);
        return ok;
    }

private:
    Run& m_run;
};

// 0: mid-run, copying; 1: after a run that succeeded.
std::unique_ptr<QWidget> progress(int which)
{
    Run& run = scratchRun(which);
    auto s = std::make_unique<RunSheet>(run);
    s->Create();
    QElapsedTimer clock;
    clock.start();
    // The held run is ready once its copy waits; the other once Finish is the only wizard button,
    // which the page shows at the end of a run.
    const auto reached = [&] {
        return which == 0 ? run.files.holding.load() : s->wizardButtons() == zxp::ui::PSWIZB_FINISH;
    };
    // Events have to be processed while waiting, since the worker's updates are shown on this
    // thread. After 20 seconds the wait ends and the page is returned as it stands.
    while (!reached() && clock.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Let the queued bar and step updates land.
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return s;
}

std::unique_ptr<QWidget> children()
{
    // Static because the dialog is given this object and lives on after the return.
    static ListingFs files;
    auto d = std::make_unique<ProtectedChildDialog>(
        "/home/kim/Documents", files,
        [](const std::filesystem::path& f) {
            // Accounts, directly below the folder, and 2025, one level deeper inside Photos,
            // answer 0. All others answer with an error status.
            return f.filename() == "Accounts" || f.filename() == "2025" ? 0u : 0xC0230002u;
        },
        [](const std::filesystem::path&) {});
    d->Create();
    d->openRow(1);
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Entries hold functions, not widgets, so a page is built and its run started only when its
    // function is called.
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("fldrwz-encrypt-start"), [] { return sheet(0, 0); }},
        {QStringLiteral("fldrwz-encrypt-key"), [] { return sheet(0, 1); }},
        {QStringLiteral("fldrwz-encrypt-summary"), [] { return sheet(0, 2); }},
        {QStringLiteral("fldrwz-decrypt-start"), [] { return sheet(1, 0); }},
        {QStringLiteral("fldrwz-decrypt-summary"), [] { return sheet(1, 1); }},
        {QStringLiteral("fldrwz-encrypt-progress"), [] { return progress(0); }},
        {QStringLiteral("fldrwz-encrypt-done"), [] { return progress(1); }},
        {QStringLiteral("fldrwz-protected-children"), [] { return children(); }},
    };
    const int code = zxp::ui::runGallery(entries, QApplication::arguments());
    // Done after the gallery has finished with the folders. A run that no picture needed is built
    // here and removed at once. The error code keeps a failed removal from throwing or changing
    // the exit code.
    for (int which : {0, 1}) {
        std::error_code ec;
        fs::remove_all(scratchRun(which).base, ec);
    }
    return code;
}
