// zxptxtencgallery: renders the text encryption tool's main dialog (each page, and as it looks
// without an X11 desktop) and its settings dialog to PNG files, so that a person can look at them.
//     zxptxtencgallery [--out FOLDER] [--list] [NAME...]
// The tool's state is kept in a folder of the gallery's own, so rendering touches no user's settings.
#include "desktop/hotkeys/HotKeyRules.h"
#include "desktop/hotkeys/tests/HotKeyFakes.h"
#include "desktop/text-encryption/TextToolDialog.h"
#include "desktop/text-encryption/tests/FakeTxtEncCalls.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"
#include "ui/Screenshot.h"

#include <QApplication>
#include <QTabWidget>
#include <QTemporaryDir>

using namespace zxp;
using ui::GalleryEntry;

namespace {

struct Peers
{
    std::vector<std::string> log;
    hotkeys::fakes::FakeDesktop desktop{log};
    hotkeys::fakes::FakeCalls hotKeyCalls{log};
    txtenc::fakes::FakeTxtEncCalls calls;
};

Peers& peers()
{
    static Peers p;
    return p;
}

std::unique_ptr<QWidget> mainDialog(int page, bool withDesktop)
{
    txtenc::ToolOptions options;
    options.calls = &peers().calls;
    options.hotKeyCalls = &peers().hotKeyCalls;
    options.desktop = withDesktop ? &peers().desktop : nullptr;
    auto d = std::make_unique<txtenc::TextToolDialog>(options);
    d->Create();
    d->tabs()->setCurrentIndex(page);
    return d;
}

std::unique_ptr<QWidget> settingsDialog()
{
    hotkeys::HotKeySettings keys;
    keys.setKey(0, 0x0345); // Ctrl+Alt+E
    keys.setKey(1, 0x0344); // Ctrl+Alt+D
    keys.setKey(6, 0x0543); // Shift+Alt+C
    keys.setEnabled(true);
    (void)hotkeys::WriteHotKeySettings(keys);
    static hotkeys::HotKeySettings copy;
    txtenc::SettingsHost host;
    host.settings = &copy;
    auto d = std::make_unique<txtenc::SettingsDialog>(host);
    d->Create();
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr platform::ProgramText kProgram{
        "zxptxtencgallery",
        "usage: zxptxtencgallery [--out FOLDER] [--list] [NAME...]\n"
        "  Renders the text encryption tool's windows to PNG files in FOLDER (default:\n"
        "  screenshots), on Qt's offscreen platform when there is no display; --list names them.\n"};
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    QTemporaryDir state;
    if (!state.isValid())
        return 1;
    qputenv("ZENTROX_USER_DIR", state.path().toLocal8Bit());
    if (!ui::startWindows(argc, argv, ui::Headless::Offscreen))
        return ui::finishProgram(ui::kExitNoDisplay);
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("txtenc-window-page"), [] { return mainDialog(0, true); }},
        {QStringLiteral("txtenc-selection-page"), [] { return mainDialog(1, true); }},
        {QStringLiteral("txtenc-clipboard-page"), [] { return mainDialog(2, true); }},
        {QStringLiteral("txtenc-window-page-without-x11"), [] { return mainDialog(0, false); }},
        {QStringLiteral("txtenc-settings"), [] { return settingsDialog(); }},
    };
    return ui::finishProgram(ui::runGallery(entries, QApplication::arguments()));
}
