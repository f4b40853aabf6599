// zxptxtenc: the text encryption tool the tray menu starts. It reads no arguments (a restart may
// pass "/elevate", which means nothing here).
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/text-encryption/TextToolProgram.h"
#include "platform/Program.h"
#include "platform/UnknownOption.h"
#include "platform/desktop/PortalShortcuts.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxptxtenc", "usage: zxptxtenc\n  Encrypts and decrypts the text of a window, its selection or the clipboard.\n"};

} // namespace

int main(int argc, char** argv)
{
    using namespace zxp;
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (const auto refused = platform::refuseUnknownOption(argc, argv, kProgram))
        return *refused;
    if (!ui::startWindows())
        return ui::finishProgram(ui::kExitNoDisplay);
    txtenc::ToolOptions options;
    options.calls = &txtenc::libraryTxtEncCalls();
    options.hotKeyCalls = &hotkeys::libraryHotKeyCalls();
    options.desktop = platform::desktop::X11Desktop::instance();
    // A Wayland desktop lets nothing type into other windows; its global-shortcuts portal, where it
    // has one, still binds the clipboard keys.
    std::unique_ptr<platform::desktop::PortalShortcuts> portal;
    if (options.desktop == nullptr && platform::desktop::sessionKind() == platform::desktop::SessionKind::Wayland) {
        portal = platform::desktop::PortalShortcuts::create(QDBusConnection::sessionBus());
        options.desktop = portal.get();
    }
    txtenc::TextToolProgram program(options);
    return ui::finishProgram(program.run());
}
