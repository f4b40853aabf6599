// zxpexchgallery: renders the mail extension's message viewer, warning dialogs, about box and
// message properties sheet to PNG files.
//     zxpexchgallery [--out FOLDER] [--list] [NAME...]
#include "mail/exchange/ext/ExtensionDialogs.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"
#include "ui/Screenshot.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>

using namespace zxp::exch;

namespace {

// Returns a factory, so a dialog is built when its picture is asked for and not when the table is
// made. The lambda captures `info` by value because the default argument is gone once this call
// returns.
std::function<std::unique_ptr<QWidget>()> picture(std::uint32_t which, const MessagePropertiesInfo& info = {})
{
    return [which, info] {
        std::u16string text = u"Meet at the harbour at midnight.\r\nBring the map.\r\n\r\nGreetings,\r\nAnn";
        return CreateExtensionDialogForPicture(which, text, info);
    };
}

// Sample data for the properties sheet of a message whose key is not on the token: kSlotKeyAbsent
// stands where a slot number would be.
MessagePropertiesInfo keyAbsent()
{
    MessagePropertiesInfo info;
    const std::u16string serial = u"1A2B3C4D0001";
    // Copies exactly the 12 characters of the serial, without a terminator.
    std::copy(serial.begin(), serial.end(), info.serial.begin());
    info.algorithm = 5;
    info.slot = kSlotKeyAbsent;
    info.sender = u"ann@example.org";
    info.subject = u"Quarterly report";
    return info;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr zxp::platform::ProgramText kProgram{
        "zxpexchgallery", "usage: zxpexchgallery [--out FOLDER] [--list] [NAME...]\n"
                          "  Renders the mail extension's dialogs to PNG files in FOLDER (default: screenshots),\n"
                          "  on Qt's offscreen platform when there is no display; --list names them.\n"};
    // Answered before any window system is started, so the help text also works where there is no
    // display.
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (!zxp::ui::startWindows(argc, argv, zxp::ui::Headless::Offscreen))
        return zxp::ui::finishProgram(zxp::ui::kExitNoDisplay);
    (void)zxp::ui::res::GraphicsAssets::instance().ensureLoaded();
    // The names here are what --list prints and what NAME arguments are matched against.
    const std::vector<zxp::ui::GalleryEntry> entries = {
        {QStringLiteral("exch-viewer"), picture(kShowViewer)},
        {QStringLiteral("exch-warning-formatted"), picture(kWarnFormatted)},
        {QStringLiteral("exch-warning-not-running"), picture(kWarnNotRunning)},
        {QStringLiteral("exch-warning-viewer-forced"), picture(kWarnViewerForced)},
        {QStringLiteral("exch-about"), picture(kAboutDialogId)},
        {QStringLiteral("exch-properties"), picture(kPropertiesPageId, keyAbsent())},
    };
    // Qt's own argument list is passed on, so options that QApplication has consumed are no longer
    // in it.
    return zxp::ui::finishProgram(zxp::ui::runGallery(entries, QApplication::arguments()));
}
