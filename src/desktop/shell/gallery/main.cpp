// zxpshellgallery: renders the dialogs of the file-manager handlers to PNG files, so that a person
// can look at them.
//     zxpshellgallery [--out FOLDER] [--list] [NAME...]
#include "desktop/shell/PropertiesPage.h"
#include "desktop/shell/ShellDialogs.h"
#include "ui/Screenshot.h"

#include <QApplication>

using namespace zxp::shell;
using zxp::ui::GalleryEntry;

namespace {

// The count goes straight to the dialog; main() asks for 1 and for 3 to get the singular and the
// plural form. Create() runs before the dialog is handed over, as in the other makers here.
std::unique_ptr<QWidget> deleteOriginals(std::size_t files)
{
    auto d = std::make_unique<DeleteOriginalsDialog>(nullptr, files);
    d->Create();
    return d;
}

// The encryption page of two key-encrypted files and a plain one, or of password-encrypted files.
std::unique_ptr<QWidget> encryptionPage(bool passwords)
{
    // The fields of SYSTEMTIME are year, month, day of week, day, hour, minute, second and
    // millisecond: this is Tuesday (2), 3 March 2026, 9:41:07.
    const zxp::win::SYSTEMTIME first{2026, 3, 2, 3, 9, 41, 7, 0};
    const zxp::win::SYSTEMTIME last{2026, 11, 5, 27, 16, 2, 55, 0};
    // The two headers share key and algorithm and differ in date and last number, so the summary
    // has both equal and differing values to combine.
    std::vector<HeaderRead> headers = {{0, 0x1A2B3C4D, 3, u"AES", passwords, first, 734003},
                                       {0, 0x1A2B3C4D, 3, u"AES", passwords, last, 2211840}};
    // The second argument is the number of plain files: 1 beside key-encrypted files, 0 beside
    // password ones. The lookup ignores its arguments and answers with a fixed name, so no
    // key-file is needed.
    const EncryptionPageRecord record = summarizeFiles(headers, passwords ? 0 : 1, [](std::uint32_t, std::uint16_t) {
        return std::optional<std::u16string>(u"Team key");
    });
    auto sheet = std::make_unique<EncryptionPropertySheet>(record);
    sheet->Create();
    return sheet;
}

// The folder page of a hidden folder whose key the logged-in key-file lacks.
std::unique_ptr<QWidget> folderPage()
{
    const FolderRead read{0x1A2B3C4D, 3, u"AES", {2026, 3, 2, 3, 9, 41, 7, 0}, true};
    // The lookup returns an empty optional here, which stands for a key that was not found.
    auto sheet = std::make_unique<EncryptionPropertySheet>(
        summarizeFolder("/home/kim/Accounts", read, true,
                        [](std::uint32_t, std::uint16_t) { return std::optional<std::u16string>(); }));
    sheet->Create();
    return sheet;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The entries hold functions, not dialogs: filling the list builds no window, and a dialog is
    // made when its entry is called. The QApplication above must exist before that, since Qt
    // allows no widget without it.
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("shell-delete-file"), [] { return deleteOriginals(1); }},
        {QStringLiteral("shell-delete-files"), [] { return deleteOriginals(3); }},
        {QStringLiteral("shell-encryption-page"), [] { return encryptionPage(false); }},
        {QStringLiteral("shell-encryption-page-passwords"), [] { return encryptionPage(true); }},
        {QStringLiteral("shell-encryption-page-folder"), [] { return folderPage(); }},
        {QStringLiteral("shell-name-conflict"),
         [] {
             auto d = std::make_unique<NameConflictDialog>(nullptr, QStringLiteral("Zentrox+ Decrypt"),
                                                           QStringLiteral("/home/kim/Documents/report.pdf"),
                                                           QStringLiteral("/home/kim/Documents/report (2).pdf"), 0);
             d->Create();
             // Ownership passes to a pointer of the base type that the entry returns; deleting
             // through it works because QWidget's destructor is virtual.
             return std::unique_ptr<QWidget>(d.release());
         }},
        {QStringLiteral("shell-send-options"),
         [] {
             auto d = std::make_unique<SendOptionDialog>(nullptr);
             d->Create();
             return std::unique_ptr<QWidget>(d.release());
         }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
