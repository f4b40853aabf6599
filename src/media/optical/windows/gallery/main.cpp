// zxpzovogallery: renders the optical media wizard's pages to PNG files, so that a person can look
// at them.
//     zxpzovogallery [--out FOLDER] [--list] [NAME...]
#include <QApplication>
#include <QTextEdit>

#include "media/optical/windows/ZovoSheet.h"
#include "media/optical/windows/ZovoTexts.h"
#include "ui/Screenshot.h"

using namespace zxp::optical;
using zxp::ui::GalleryEntry;

namespace {

// The sheet keeps a reference to these flags, so they live at namespace scope and outlast each
// sheet that page() hands out.
ZovoFlags g_flags;

// Two recorders as a machine with a BD writer and an image file would list them.
struct SampleMaster : DiscMaster
{
    struct SampleRecorder : Recorder
    {
        std::vector<int> supportedMediaTypes() override { return {1, 2, 3, 6, 7, 9, 10, 18, 19}; }
        int currentMediaType() override { return 18; }
        bool isBlank() override { return true; }
        // 25 * 1,073,741,824 = 26,843,545,600 bytes. The ull suffix is needed because the result
        // does not fit in 32 bits.
        std::uint64_t freeBytes() override { return 25ull << 30; }
        // Reports failure without touching the image or the error text, so no burn can succeed
        // against the sample recorder.
        bool write(DiscImage&, const std::function<void(const WriteProgress&)>&, std::string&) override
        {
            return false;
        }
        void eject() override {}
    };
    bool available(std::string&) override { return true; }
    std::vector<RecorderInfo> recorders() override
    {
        return {{"/dev/sr0", {"/dev/sr0"}, "BD-RE BH16NS55"},
                {"stdio:/home/alex/disc.iso", {"/home/alex/disc.iso"}, "Image file"}};
    }
    // The id is ignored: both listed recorders open as the same sample, so they offer the same
    // media types.
    std::unique_ptr<Recorder> open(const std::string&, std::string&) override
    {
        return std::make_unique<SampleRecorder>();
    }
};

// ZovoCalls holds only a raw pointer to the master, so it must outlive the sheets too.
SampleMaster g_master;

// The state to put a page in after it is activated; Plain leaves it as activation made it.
enum class Shown
{
    Plain,
    Running,
    Roam,
    Problems,
    Failed,
};

// Builds a whole sheet, activates the page at index and then sets the chosen state by hand. With
// loggedIn false, index 0 is the not-logged-in page instead of the welcome page.
std::unique_ptr<QWidget> page(int index, Shown shown = Shown::Plain, bool loggedIn = true)
{
    // Seams not assigned below stay empty, and calling an empty std::function throws. A page that
    // comes to need another seam while being drawn needs it filled here, unless it tests for it
    // first.
    ZovoCalls calls;
    calls.master = &g_master;
    calls.targetScore = [](std::uint32_t, std::uint32_t& flags, std::uint32_t& strength) {
        flags = 0x3;
        strength = 2;
        return 60u;
    };
    // For "Winter" this gives 6 * 5 = 30 against the target of 60, and met is 0x1 of the flags 0x3
    // because 6 is not above 8. The password page therefore has a half-reached score and an unmet
    // policy flag to show.
    calls.score = [](const std::u16string& p, std::uint32_t, std::uint32_t, std::uint32_t& met) {
        met = p.size() > 8 ? 0x3 : 0x1;
        return static_cast<std::uint32_t>(p.size() * 5);
    };
    auto sheet = std::make_unique<ZovoSheet>(loggedIn, 0, calls, g_flags);
    sheet->source = "/home/alex/Documents/Projects";
    sheet->Create();
    sheet->SetActivePage(index);
    if (index == 1)
        sheet->folderPage.setItemText(zovoid::FolderEdit, QString::fromStdString(sheet->source));
    if (shown == Shown::Roam) {
        sheet->roamPage.setCheckState(zovoid::EnableRoam, zxp::ui::BST_CHECKED);
        // The handler is called directly, after the box is ticked, so it finds the new state when
        // it runs. The password is filled in only afterwards.
        sheet->roamPage.OnCommand(zovoid::EnableRoam, zxp::ui::Notification::Clicked);
        sheet->roamPage.setItemText(zovoid::Password, QStringLiteral("Winter"));
    }
    if (shown == Shown::Problems) {
        sheet->burnPage.setItemText(zovoid::Intro, QString::fromStdU16String(zovoText(txt::PathsTooLong)));
        sheet->burnPage.showItem(zovoid::Status, false);
        sheet->burnPage.problems()->append(QStringLiteral("Reports/2024/Quarterly summaries for the board of "
                                                          "directors and the audit committee, final.pdf"));
        sheet->burnPage.problems()->append(QStringLiteral("Photos/Holiday/"));
        sheet->burnPage.problems()->show();
    }
    if (shown == Shown::Failed) {
        sheet->errorText = zovoTextUtf8(txt::NoBlankDisc);
        // SetActivePage ran before errorText was set, so the page is activated again to take the
        // failure into account.
        sheet->completePage.OnSetActive();
    }
    if (shown == Shown::Running) {
        sheet->burnPage.setHeader(txt::Encrypting, txt::EncryptingToStaging);
        sheet->burnPage.setItemText(zovoid::Intro, QString());
        sheet->burnPage.setItemText(zovoid::Status, QStringLiteral("Documents/Projects/plan.odt"));
        sheet->burnPage.showItem(zovoid::Progress, true);
        sheet->burnPage.setProgressPos(zovoid::Progress, 40);
    }
    // Handing the sheet over as a QWidget is sound because QWidget's destructor is virtual.
    return sheet;
}

} // namespace

int main(int argc, char** argv)
{
    // Qt requires the application object before any widget is created.
    QApplication app(argc, argv);
    // Each entry holds a function, so a sheet is built only when its entry is called.
    const std::vector<GalleryEntry> entries = {
        {"zovo-not-logged-in", [] { return page(0, Shown::Plain, false); }},
        {"zovo-welcome", [] { return page(0); }},
        {"zovo-folder", [] { return page(1); }},
        {"zovo-key", [] { return page(2); }},
        {"zovo-roam", [] { return page(3, Shown::Roam); }},
        {"zovo-recorder", [] { return page(4); }},
        {"zovo-burn", [] { return page(5); }},
        {"zovo-burn-running", [] { return page(5, Shown::Running); }},
        {"zovo-burn-problems", [] { return page(5, Shown::Problems); }},
        {"zovo-complete", [] { return page(6); }},
        {"zovo-complete-failed", [] { return page(6, Shown::Failed); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
