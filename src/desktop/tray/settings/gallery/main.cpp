// zxpcplgallery: renders the settings program's sheets, full-disk pages and inactivity dialog to
// PNG files, so that a person can look at them.
//     zxpcplgallery [--out FOLDER] [--list] [NAME...]
#include "desktop/tray/settings/CplProgram.h"
#include "desktop/tray/settings/tests/FakeCplCalls.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"
#include "ui/Screenshot.h"

#include <QApplication>

using namespace zxp::cpl;
using zxp::ui::GalleryEntry;

namespace {

// Builds one sheet the way the program does, through chooseSheet, but with the double's answers in
// place of a real machine. It is created without being run modally, so the caller gets a live
// widget to draw.
std::unique_ptr<QWidget> sheet(bool managed, bool fdePage, bool hideStatus = false)
{
    // Static because the pages keep a reference to the calls and the returned sheet outlives this
    // function.
    static testing::FakeCplCalls calls;
    // The object is shared by all entries, so it is reset first; otherwise the HideFDEStatusMenu
    // of one sheet would carry over to the next.
    calls = testing::FakeCplCalls{};
    calls.enterprise = managed;
    calls.hkcu[u"InactivityDetect"] = 1;
    calls.hkcu[u"DetectionMethod"] = 1;
    if (hideStatus)
        calls.machine[u"HideFDEStatusMenu"] = 1;
    // With this name held, the disk page takes the keyboard program to be running and greys its
    // button.
    calls.mutexes.insert(kKeyboardManagerMutex);
    auto s = std::make_unique<CplSheet>(calls, chooseSheet(calls).value_or(SheetChoice{}));
    s->Create();
    // Index 0 is the general page. Index 1 exists because the double reports a local, logged-in
    // user with disk encryption in use.
    if (fdePage)
        s->SetActivePage(1);
    return s;
}

std::unique_ptr<QWidget> timeoutDialog()
{
    // Static for the same reason as in sheet(): TimeoutDialog holds a reference to these values,
    // not a copy.
    static Inactivity values;
    values.mode = inactivity::UserInput;
    values.minutes = 15;
    auto d = std::make_unique<TimeoutDialog>(values, true);
    d->Create();
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr zxp::platform::ProgramText kProgram{
        "zxpcplgallery", "usage: zxpcplgallery [--out FOLDER] [--list] [NAME...]\n"
                         "  Renders the settings program's windows to PNG files in FOLDER (default: screenshots),\n"
                         "  on Qt's offscreen platform when there is no display; --list names them.\n"};
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    // The windows are only drawn into files: no display is needed.
    if (!zxp::ui::startWindows(argc, argv, zxp::ui::Headless::Offscreen))
        return zxp::ui::finishProgram(zxp::ui::kExitNoDisplay);
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("cpl-full-sheet"), [] { return sheet(false, false); }},
        {QStringLiteral("cpl-managed-sheet"), [] { return sheet(true, false); }},
        {QStringLiteral("cpl-full-disk-page"), [] { return sheet(false, true); }},
        {QStringLiteral("cpl-managed-full-disk-page"), [] { return sheet(true, true, true); }},
        {QStringLiteral("cpl-inactivity"), [] { return timeoutDialog(); }},
    };
    return zxp::ui::finishProgram(zxp::ui::runGallery(entries, QApplication::arguments()));
}
