// zxpshellgallery: renders the dialogs of the file-manager handlers to PNG files, so that a person
// can look at them.
//     zxpshellgallery [--out FOLDER] [--list] [NAME...]
#include "desktop/shell/ShellDialogs.h"
#include "ui/Screenshot.h"

#include <QApplication>

using namespace zxp::shell;
using zxp::ui::GalleryEntry;

namespace {

std::unique_ptr<QWidget> deleteOriginals(std::size_t files)
{
    auto d = std::make_unique<DeleteOriginalsDialog>(nullptr, files);
    d->Create();
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("shell-delete-file"), [] { return deleteOriginals(1); }},
        {QStringLiteral("shell-delete-files"), [] { return deleteOriginals(3); }},
        {QStringLiteral("shell-name-conflict"),
         [] {
             auto d = std::make_unique<NameConflictDialog>(nullptr, QStringLiteral("Zentrox+ Decrypt"),
                                                           QStringLiteral("/home/kim/Documents/report.pdf"),
                                                           QStringLiteral("/home/kim/Documents/report (2).pdf"), 0);
             d->Create();
             return std::unique_ptr<QWidget>(d.release());
         }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
