// zxpfldrwzgallery: renders every page of both folder wizards and the protected child folders
// dialog to PNG files, so that a person can look at them.
//     zxpfldrwzgallery [--out FOLDER] [--list] [NAME...]
#include "desktop/folder-wizard/encwz/ProtectedChildDialog.h"
#include "desktop/folder-wizard/encwz/WizardSheet.h"
#include "ui/Screenshot.h"

#include <QApplication>

using namespace zxp::folderwizard;
using zxp::ui::GalleryEntry;

namespace {

// A sheet that shows one page and never starts a run.
class GallerySheet : public FolderWizardSheet
{
public:
    GallerySheet(int mode, int page) : FolderWizardSheet(makeState(mode), nullptr, calls()), m_page(page) {}

    bool OnInitDialog() override
    {
        const bool ok = FolderWizardSheet::OnInitDialog();
        SetActivePage(m_page);
        return ok;
    }

private:
    static WizardState& makeState(int mode)
    {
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
        static WizardFs files;
        SheetCalls c;
        c.algorithmName = [](std::uint32_t) { return std::u16string(u"AES 256"); };
        c.files = &files;
        return c;
    }
    int m_page;
};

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
    int list(const std::filesystem::path& folder, std::vector<FsEntry>& entries) override
    {
        if (folder == "/home/kim/Documents")
            entries = {{"Accounts", true}, {"Letters", true}, {"Photos", true}};
        else if (folder == "/home/kim/Documents/Photos")
            entries = {{"2025", true}};
        return 0;
    }
};

std::unique_ptr<QWidget> children()
{
    static ListingFs files;
    auto d = std::make_unique<ProtectedChildDialog>(
        "/home/kim/Documents", files,
        [](const std::filesystem::path& f) {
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
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("fldrwz-encrypt-start"), [] { return sheet(0, 0); }},
        {QStringLiteral("fldrwz-encrypt-key"), [] { return sheet(0, 1); }},
        {QStringLiteral("fldrwz-encrypt-summary"), [] { return sheet(0, 2); }},
        {QStringLiteral("fldrwz-decrypt-start"), [] { return sheet(1, 0); }},
        {QStringLiteral("fldrwz-decrypt-summary"), [] { return sheet(1, 1); }},
        {QStringLiteral("fldrwz-protected-children"), [] { return children(); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
