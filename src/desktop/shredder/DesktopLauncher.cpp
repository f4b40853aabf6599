/*
 * Puts a launcher for the shredder on the user's desktop, or takes it away again, together with
 * its icon in the user's icon theme folder. InstallDesktopShredder is the way in: it finds the
 * folders with launcherPlaces, then either removes both files or builds the entry with
 * launcherText and writes it. Errors travel as errno values with 0 for success, and a launcher
 * that was written counts as success even if its icon or trusted mark is missing.
 */
#include "desktop/shredder/DesktopLauncher.h"

#include "desktop/shredder/ShredSettings.h"
#include "desktop/shredder/ShredTexts.h"
#include "platform/Environment.h"
#include "platform/file/AtomicFile.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "ui/resources/GraphicsAssets.h"

#include <QBuffer>
#include <QImage>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace zxp::shredder {

namespace {

// A value of a desktop entry: no line breaks, backslashes doubled.
std::string entryValue(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c != '\r')
            out += c;
    }
    return out;
}

// An argument of an Exec line: quoted, with the characters the key-file format reserves escaped.
std::string execArgument(const std::string& arg)
{
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    // Readers undo two layers of escaping, the entry value first and the quoted argument second,
    // so the quoting has to be done first here: a$b becomes "a\$b" and then "a\\$b".
    return entryValue(out);
}

// Menu texts mark their shortcut letter with an ampersand, which a desktop entry would show as it
// stands. Every ampersand is dropped, so "&About" gives "About".
std::string withoutMnemonic(std::u16string text)
{
    std::string out;
    for (char c : platform::toUtf8Lossy(text)) {
        if (c != '&')
            out += c;
    }
    return out;
}

// Only a leading $HOME is replaced, the form user-dirs.dirs uses: with home /home/u,
// "$HOME/Desktop" becomes "/home/u/Desktop".
std::string expandHome(std::string value, const std::string& home)
{
    if (value.rfind("$HOME", 0) == 0)
        value = home + value.substr(5);
    return value;
}

int writeFile(const fs::path& target, const std::string& content, mode_t mode)
{
    std::error_code ec;
    // A folder that already exists is no error here; a failure skips the write and is what the
    // caller gets back.
    fs::create_directories(target.parent_path(), ec);
    if (!ec)
        ec = replaceFileAtomically(target, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, {},
                                   mode);
    return ec.value();
}

fs::path iconPath(const LauncherPlaces& places)
{
    return places.dataHome / "icons/hicolor/48x48/apps" / (std::string(kLauncherIcon) + ".png");
}

} // namespace

std::optional<LauncherPlaces> launcherPlaces()
{
    const char* homeEnv = std::getenv("HOME");
    const std::string home = homeEnv != nullptr ? homeEnv : "";
    LauncherPlaces places;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        places.dataHome = data;
    else if (!home.empty() && home[0] == '/')
        places.dataHome = fs::path(home) / ".local/share";

    if (const char* desk = std::getenv("XDG_DESKTOP_DIR"); desk != nullptr && desk[0] == '/') {
        places.desktop = desk;
    } else {
        fs::path config;
        if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && c[0] == '/')
            config = c;
        else if (!home.empty() && home[0] == '/')
            config = fs::path(home) / ".config";
        std::ifstream dirs(config / "user-dirs.dirs");
        std::string line;
        while (std::getline(dirs, line)) {
            const std::string key = "XDG_DESKTOP_DIR=\"";
            // Lines in another form are passed over, comments included. A later match overwrites
            // an earlier one, so the last absolute value counts.
            if (line.rfind(key, 0) != 0 || line.back() != '"')
                continue;
            const std::string value = expandHome(line.substr(key.size(), line.size() - key.size() - 1), home);
            if (!value.empty() && value[0] == '/')
                places.desktop = value;
        }
        if (places.desktop.empty() && !home.empty() && home[0] == '/')
            places.desktop = fs::path(home) / "Desktop";
    }
    // One missing folder is enough to give up: install and removal join names to both paths
    // without testing them, and an empty one would give a path relative to the working directory.
    if (places.desktop.empty() || places.dataHome.empty())
        return std::nullopt;
    return places;
}

std::string launcherText(const fs::path& host)
{
    const std::string program = execArgument(host.string());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           entryValue(platform::toUtf8Lossy(shredText(shredtxt::Title))) + "\nIcon=" + kLauncherIcon +
           "\nExec=" + program + " drop %F\nTerminal=false\nActions=about;settings;\n\n[Desktop Action about]\nName=" +
           entryValue(withoutMnemonic(shredText(shredtxt::About))) + "\nExec=" + program +
           " about\n\n[Desktop Action settings]\nName=" + entryValue(withoutMnemonic(shredText(shredtxt::Settings))) +
           "\nExec=" + program + " settings\n";
}

int installDesktopLauncher(const fs::path& host, const LauncherPlaces& places, std::string* note)
{
    const fs::path launcher = places.desktop / kLauncherFile;
    if (!host.is_absolute())
        return EINVAL;
    if (int err = writeFile(launcher, launcherText(host), 0755); err != 0) {
        if (note != nullptr)
            *note = launcher.string() + ": " + std::strerror(err);
        return err;
    }
    // The shell icon library's first icon; without the asset bundle the desktop shows its own.
    const QImage icon =
        ui::res::GraphicsAssets::instance().iconImage(1, QSize(48, 48), ui::res::AssetLibrary::ShellIcons);
    if (!icon.isNull()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // The icon is optional: a failed encoding or write is dropped, and the launcher stays
        // installed.
        if (icon.save(&buffer, "PNG"))
            (void)writeFile(iconPath(places), png.toStdString(), 0644);
    }
    // This comes last because the mark belongs to a file that must already be in place. A failure
    // changes the note but not the result.
    const std::string args[] = {"set", launcher.string(), "metadata::trusted", "true"};
    if (platform::runSystemTool("gio", args) != 0 && note != nullptr)
        *note = launcher.string() + ": could not be marked trusted (gio set failed); the desktop may ask before "
                                    "it runs it";
    return 0;
}

int removeDesktopLauncher(const LauncherPlaces& places)
{
    int first = 0;
    // Both files are tried even if the first fails. A file already gone counts as removed, so a
    // repeated call gives 0; otherwise the first errno is kept.
    for (const fs::path& p : {places.desktop / kLauncherFile, iconPath(places)}) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT && first == 0)
            first = errno;
    }
    return first;
}

bool desktopShredderDisabled()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kShredderKey) != win::ERROR_SUCCESS)
        return false;
    return key.readDword(u"DisableDesktopShredder").value_or(0) != 0;
}

int InstallDesktopShredder(bool install)
{
    const auto places = launcherPlaces();
    if (!places)
        return ENOENT;
    // A machine that disables the shredder turns an install into a removal, so a launcher from
    // before that setting disappears on the next call.
    if (!install || desktopShredderDisabled())
        return removeDesktopLauncher(*places);
    std::string note;
    const int result =
        installDesktopLauncher(platform::placePath(platform::Place::InstallDir) / "zxpshred", *places, &note);
    // A note can come with result 0, so it is printed whatever the result.
    if (!note.empty())
        std::fprintf(stderr, "zxpshred: %s\n", note.c_str());
    return result;
}

} // namespace zxp::shredder
