// zxpshredgallery: renders the Shredder's windows to PNG files, so that a person can look at them.
//     zxpshredgallery [--out FOLDER] [--list] [NAME...]
// The shredding window is shown mid-run over a slow stand-in of the engine and a few files of its
// own in a temporary folder; nothing of the user's is touched.
#include "desktop/shredder/grind/GrindDialog.h"
#include "desktop/shredder/grind/RecycleRun.h"
#include "desktop/shredder/host/ShredDialogs.h"
#include "ui/Screenshot.h"

#include <QApplication>
#include <QThread>

#include <fstream>

#include <unistd.h>

using namespace zxp::shredder;
using zxp::ui::GalleryEntry;

namespace {

// Shreds nothing: each file takes a while and is only removed.
class SlowBackend : public ShredBackend
{
public:
    bool isEncryptedFolder(const fs::path&) override { return false; }
    std::uint32_t shredFile(int, const fs::path& file) override
    {
        QThread::msleep(40);
        return ::unlink(file.c_str()) == 0 ? 0 : 2;
    }
    fs::path randomRename(const fs::path& folder) override { return folder; }
    void resetTimes(int) override {}
};

template <class D> std::unique_ptr<QWidget> created(std::unique_ptr<D> d)
{
    d->Create();
    return d;
}

std::unique_ptr<QWidget> grindMidRun(const fs::path& folder, ShredBackend& backend)
{
    const fs::path tree = folder / "Quarterly reports 2026";
    fs::create_directories(tree);
    for (int i = 0; i < 60; ++i)
        std::ofstream(tree / ("Regional summary " + std::to_string(i) + ".ods")) << i;
    auto d = created(std::make_unique<GrindDialog>(std::vector<fs::path>{tree}, 4, backend));
    // Long enough for the worker to have listed the files and shredded a few.
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(20);
    }
    QApplication::processEvents();
    return d;
}

ShredRun failedRun()
{
    ShredRun run;
    auto add = [&](ShredEntry::Kind kind, std::uint32_t result, const char* path, bool encrypted = false) {
        ShredEntry e;
        e.kind = kind;
        e.result = result;
        e.path = path;
        e.encryptedRoot = encrypted;
        run.entries.push_back(e);
        ++run.failures;
    };
    add(ShredEntry::Kind::File, wincode::SharingViolation, "/home/kim/Documents/budget 2026.ods");
    add(ShredEntry::Kind::Folder, kNotProcessed, "/home/kim/Documents/Private", true);
    add(ShredEntry::Kind::Folder, wincode::DirNotEmpty, "/home/kim/Documents");
    return run;
}

std::unique_ptr<QWidget> report()
{
    static const ShredRun run = failedRun();
    auto d = std::make_unique<ShredReportDialog>(run);
    d->Create();
    d->setCurSel(kReportList, 0);
    d->OnCommand(kReportList, zxp::ui::Notification::SelectionChanged);
    return std::unique_ptr<QWidget>(d.release());
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const fs::path scratch = fs::temp_directory_path() / ("zxpshredgallery-" + std::to_string(::getpid()));
    SlowBackend backend;
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("shred-about"), [] { return created(std::make_unique<ShredAboutDialog>()); }},
        {QStringLiteral("shred-options"), [] { return created(std::make_unique<ShredOptionsDialog>()); }},
        {QStringLiteral("shred-progress"), [&] { return grindMidRun(scratch, backend); }},
        {QStringLiteral("shred-report"), [] { return report(); }},
        {QStringLiteral("shred-recycle-progress"), [] { return created(std::make_unique<RecycleProgressDialog>()); }},
    };
    const int code = zxp::ui::runGallery(entries, QApplication::arguments());
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return code;
}
