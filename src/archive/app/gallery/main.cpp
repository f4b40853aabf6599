// zxpackgallery: renders the archive application's main window with an archive open to a PNG
// file, so that a person can look at it.
//     zxpackgallery [--out FOLDER] [--list] [NAME...]
// The archive is a small one of its own in a temporary folder, stored without a cipher.
#include "archive/app/windows/InfoPages.h"
#include "archive/app/windows/MainFrame.h"
#include "archive/app/windows/OptionsPage.h"
#include "archive/app/windows/QtArchivePrompts.h"
#include "archive/app/windows/WorkingDialogs.h"
#include "ui/Screenshot.h"

#include <QApplication>
#include <QTreeWidget>

#include <unistd.h>

using namespace zxp::archive;
using zxp::ui::GalleryEntry;
namespace fs = std::filesystem;

namespace {

class PlainCipher : public BufferCipher
{
public:
    // Answers 0 and leaves the buffer as it is, so what passes through it stays plain.
    std::uint32_t transform(const ZpkKeyContext&, std::uint8_t*, std::uint32_t, std::uint64_t) override { return 0; }
};

} // namespace

// Builds the sample archive directly through the engine, then puts a controller over the engine
// that is already open, so the controller's own opening and login are not used. The entries are
// only factories: a window is built when its factory is called. Those that capture the controller
// need it alive and the archive still open, which is why the archive is closed after runGallery
// and not before.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The process id keeps two galleries running at once out of each other's folder.
    const fs::path scratch = fs::temp_directory_path() / ("zxpackgallery-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    PlainCipher cipher;
    ArchiveEngine engine(cipher);
    engine.open(scratch / "Quarterly reports.zpk", OpenMode::Create);
    for (const char* name : {"Finance/", "Finance/2026/", "Finance/report 2026 Q1.ods", "Finance/report 2026 Q2.ods",
                             "Board/annual report.pdf", "notes.txt", "budget.ods"}) {
        MemberHeader h;
        h.name = name;
        // Packed DOS date: years since 1980 from bit 9, month from bit 5, day below. 14 March 2026
        // is 46 * 512 + 3 * 32 + 14 = 23662.
        h.date = static_cast<std::uint16_t>(((2026 - 1980) << 9) | (3 << 5) | 14);
        // Packed the same way: hour from bit 11, minutes from bit 5, seconds left at 0. 10:24 is
        // 10 * 2048 + 24 * 32 = 21248.
        h.time = static_cast<std::uint16_t>((10 << 11) | (24 << 5));
        engine.beginMember(h, 0);
        // The size follows the length of the name, so the members differ: "notes.txt" has 9
        // characters and gets 6300 bytes, "budget.ods" has 10 and gets 7000.
        const std::string text(std::string(name).size() * 700, 'x');
        if (!h.isFolder())
            engine.writeMember(text.data(), static_cast<std::uint32_t>(text.size()));
        engine.endMember(false);
    }
    engine.flush();
    zxp::archive::app::QtArchivePrompts prompts;
    ops::ArchiveController controller(engine, prompts);
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("archive-main-window"),
         [&]() -> std::unique_ptr<QWidget> {
             auto frame = std::make_unique<zxp::archive::app::MainFrame>(controller);
             // The frame had no part in opening the archive, so it is refreshed before it is
             // handed over.
             frame->refresh();
             return frame;
         }},
        {QStringLiteral("archive-add-progress"),
         []() -> std::unique_ptr<QWidget> {
             auto w =
                 std::make_unique<zxp::archive::app::ProgressWindow>(zxp::archive::app::kAddProgressDialogId, nullptr);
             w->Create();
             w->setItemText(zxp::archive::app::kProgressTitle, QStringLiteral("Adding Files"));
             w->setItemText(zxp::archive::app::kProgressFile, zxp::archive::app::addingLabel("?ZXU0001"));
             w->setCount(3, 7);
             // Fixed figures in step with the count above, as no add is running: 196605 of 458745
             // bytes is three sevenths, like 3 of 7.
             w->setFileBytes(3 * 65535, 7 * 65535);
             w->setAbort([] {});
             return w;
         }},
        {QStringLiteral("archive-options"),
         [&]() -> std::unique_ptr<QWidget> {
             auto sheet = std::make_unique<zxp::ui::PropertySheet>(
                 zxp::ui::DialogTemplate{.id = zxp::archive::app::kOptionsPageId,
                                         .caption = u"Zentrox+ Archiver Options"},
                 zxp::ui::PropertySheet::Mode::Tabbed);
             // Default settings, not the saved ones, so the picture does not depend on who runs
             // the gallery.
             sheet->AddPage(new zxp::archive::app::OptionsPage(ops::ArchiveSettings{}));
             sheet->Create();
             return sheet;
         }},
        {QStringLiteral("archive-properties"),
         [&]() -> std::unique_ptr<QWidget> {
             auto sheet = std::make_unique<zxp::ui::PropertySheet>(
                 zxp::ui::DialogTemplate{.id = zxp::archive::app::kArchiveInfoPageId, .caption = u"Archive Properties"},
                 zxp::ui::PropertySheet::Mode::Tabbed);
             sheet->AddPage(new zxp::archive::app::ArchiveInfoPage(controller, {}));
             sheet->Create();
             return sheet;
         }},
        {QStringLiteral("archive-member-properties"),
         [&]() -> std::unique_ptr<QWidget> {
             auto sheet = std::make_unique<zxp::ui::PropertySheet>(
                 zxp::ui::DialogTemplate{.id = zxp::archive::app::kMemberInfoPageId, .caption = u"File Properties"},
                 zxp::ui::PropertySheet::Mode::Tabbed);
             // When there are no texts for this member the page is still made, with default ones.
             sheet->AddPage(new zxp::archive::app::MemberInfoPage(
                 zxp::archive::app::memberInfoTexts(controller, 2).value_or(zxp::archive::app::MemberInfoTexts{})));
             sheet->Create();
             return sheet;
         }},
        {QStringLiteral("archive-working"),
         []() -> std::unique_ptr<QWidget> {
             auto w = std::make_unique<zxp::archive::app::ProgressWindow>(zxp::archive::app::kWorkingDialogId, nullptr);
             w->Create();
             w->setItemText(zxp::archive::app::kWorkingText, QStringLiteral("Extracting Files"));
             return w;
         }},
    };
    const int code = zxp::ui::runGallery(entries, QApplication::arguments());
    controller.closeArchive();
    // With an error code the removal does not throw, and the gallery's own result is returned even
    // when the folder stays behind.
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return code;
}
