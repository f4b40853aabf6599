// zxparchivegallery: renders the archive window's dialogs to PNG files, so that a person can look
// at them.
//     zxparchivegallery [--out FOLDER] [--list] [NAME...]
// The search runs over a small archive of its own in a temporary folder.
#include "archive/dialogs/ArchiveDialogs.h"
#include "ui/Screenshot.h"

#include <QApplication>

#include <unistd.h>

using namespace zxp::archive;
using namespace zxp::archive::dialogs;
using zxp::ui::GalleryEntry;
namespace fs = std::filesystem;

namespace {

// The engine's constructor demands a cipher, but no key is set in this program. The engine's crypt
// step therefore returns before it would call transform, and the members are written as they are.
class PlainCipher : public BufferCipher
{
public:
    std::uint32_t transform(const ZpkKeyContext&, std::uint8_t*, std::uint32_t, std::uint64_t) override { return 0; }
};

// Create builds the window without a modal loop, so the caller gets back a finished widget instead
// of waiting for an answer.
template <class D> std::unique_ptr<QWidget> created(std::unique_ptr<D> d)
{
    d->Create();
    return d;
}

// The dialog keeps a reference to the engine, so the engine must outlive the widget returned here.
std::unique_ptr<QWidget> findWithHits(ArchiveEngine& engine)
{
    auto d = std::make_unique<FindFilesDialog>(engine);
    d->Create();
    d->setItemText(kFindEdit, QStringLiteral("report"));
    d->find();
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const fs::path scratch = fs::temp_directory_path() / ("zxparchivegallery-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    PlainCipher cipher;
    ArchiveEngine engine(cipher);
    engine.open(scratch / "gallery.zpk", OpenMode::Create);
    for (const char* name : {"Finance/", "Finance/report 2026 Q1.ods", "Finance/report 2026 Q2.ods",
                             "Board/annual report.pdf", "notes.txt"}) {
        MemberHeader h;
        h.name = name;
        // No writeMember call follows, so the members stay empty; the search needs nothing but
        // their names.
        engine.beginMember(h, 0);
        engine.endMember(false);
    }
    const QString home = QString::fromStdString(scratch.string());
    // The lambdas hold home and engine by reference and are handed over uncalled, so both must
    // live, with the archive still open, until runGallery returns.
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("archive-add-files"), [&] { return created(std::make_unique<AddFilesDialog>(home)); }},
        {QStringLiteral("archive-folder-name"),
         [] {
             return created(std::make_unique<FolderNameDialog>(QStringLiteral("Finance\\2026"),
                                                               QStringLiteral("New Folder"), true));
         }},
        {QStringLiteral("archive-replace-file"),
         [] { return created(std::make_unique<ReplaceFileDialog>(QStringLiteral("/home/kim/Documents/budget.ods"))); }},
        {QStringLiteral("archive-find-files"), [&] { return findWithHits(engine); }},
        {QStringLiteral("archive-about"), [] { return created(std::make_unique<ArchiveAboutDialog>()); }},
    };
    const int code = zxp::ui::runGallery(entries, QApplication::arguments());
    engine.close(CloseMode::AfterException);
    // With an error code the removal does not throw, so a leftover folder cannot replace the
    // gallery's own exit code.
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return code;
}
