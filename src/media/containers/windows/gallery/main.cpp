// zxpvdmangallery: renders the virtual disk manager's windows to PNG files, so that a person can
// look at them.
//     zxpvdmangallery [--out FOLDER] [--list] [NAME...]
#include "media/containers/windows/OptionsDialog.h"
#include "ui/Screenshot.h"

#include <QApplication>

#include <cstring>

using namespace zxp::vdman;
using zxp::ui::GalleryEntry;

namespace {

// The dialogs edit entries they do not own: these live as long as the program.
ListEntry g_keyEntry;
ListEntry g_passwordEntry;

std::unique_ptr<QWidget> options(ListEntry& entry, DriveMask inUse)
{
    auto d = std::make_unique<OptionsDialog>(entry, inUse);
    d->Create();
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    g_keyEntry.info.protection = 1;
    g_keyEntry.info.keyId = 0x4D2;
    g_keyEntry.info.keySubId = 3;
    std::memcpy(g_keyEntry.info.preferredDrive, u"K:\\", 6);
    g_keyEntry.settings.automount = 1;
    g_keyEntry.settings.autoUnmount = 1;
    g_passwordEntry.info.protection = 2;
    g_passwordEntry.info.mounted = 1;
    const std::vector<GalleryEntry> entries = {
        {"vdman-options-key", [] { return options(g_keyEntry, (1u << 4) | (1u << 7)); }},
        {"vdman-options-password-mounted", [] { return options(g_passwordEntry, 0); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
