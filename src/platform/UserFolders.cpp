/*
 * Finds a user's named folders and the folder for temporary files. userDirectory tries the XDG
 * variable, then the user-dirs.dirs file in the configuration folder, then the fallback name under
 * HOME, and gives an empty path when none of them serves. temporaryFolder takes TMPDIR or /tmp and
 * accepts it only when it is a folder.
 */
#include "platform/UserFolders.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace zxp::platform {
namespace fs = std::filesystem;

namespace {

const char* envOrNull(const char* name)
{
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

} // namespace

fs::path userDirectory(std::string_view name, std::string_view fallback)
{
    const std::string variable = "XDG_" + std::string(name) + "_DIR";
    // A relative path is passed over, here as in HOME and XDG_CONFIG_HOME.
    if (const char* v = envOrNull(variable.c_str()); v != nullptr && v[0] == '/')
        return fs::path(v);
    const char* homeEnv = envOrNull("HOME");
    const std::string home = homeEnv != nullptr && homeEnv[0] == '/' ? homeEnv : "";
    fs::path config;
    if (const char* c = envOrNull("XDG_CONFIG_HOME"); c != nullptr && c[0] == '/')
        config = c;
    else if (!home.empty())
        config = fs::path(home) / ".config";
    fs::path found;
    if (!config.empty()) {
        std::ifstream dirs(config / "user-dirs.dirs");
        const std::string key = variable + "=\"";
        std::string line;
        while (std::getline(dirs, line)) {
            // The size test keeps a line that stops at the opening quote from using it as the
            // closing one too.
            if (line.rfind(key, 0) != 0 || line.size() <= key.size() || line.back() != '"')
                continue;
            // XDG_MUSIC_DIR="$HOME/Music" has a key of 15 characters and leaves $HOME/Music; with
            // HOME=/home/u that becomes /home/u/Music.
            std::string value = line.substr(key.size(), line.size() - key.size() - 1);
            if (value.rfind("$HOME", 0) == 0)
                value = home.empty() ? std::string() : home + value.substr(5);
            if (!value.empty() && value[0] == '/')
                found = value; // the last line wins, as the desktop's own reader has it
        }
    }
    if (found.empty() && !home.empty())
        found = fs::path(home) / std::string(fallback);
    return found;
}

fs::path temporaryFolder(std::error_code& error)
{
    error.clear();
    const char* named = envOrNull("TMPDIR");
    const fs::path folder = named != nullptr ? fs::path(named) : fs::path("/tmp");
    // Follows symbolic links, so a link to a folder is accepted.
    const fs::file_status status = fs::status(folder, error);
    if (error)
        return {};
    if (!fs::is_directory(status)) {
        error = std::make_error_code(std::errc::not_a_directory);
        return {};
    }
    return folder;
}

} // namespace zxp::platform
