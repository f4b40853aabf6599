#pragma once
// The file-manager integration of the current user, without root: the MIME type of encrypted files
// (application/x-zxp, "*.zxp" and the file signature) with its icon, the desktop entry that opens
// them through the open handler and its default-application line, the same for the key-transfer
// files (key requests and key updates), attachment bundles and virtual-disk containers, and the
// actions of the common file managers (Nautilus scripts, Dolphin service menus, Thunar custom
// actions, Nemo actions).
// Every action runs the host program with a verb and the selected paths as separate arguments;
// "Send to Zentrox+ Shredder" (files and folders) runs zxpshred beside it with `send`.
//
// Installing writes only files of our own names (each replaced atomically) and our own entries in
// the two shared files (mimeapps.list, Thunar's uca.xml); removing takes exactly those away and
// leaves everything else of the user's as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::shell {

namespace fs = std::filesystem;

struct IntegrationPlaces
{
    fs::path dataHome;   // $XDG_DATA_HOME, else ~/.local/share
    fs::path configHome; // $XDG_CONFIG_HOME, else ~/.config
};

// From the environment; nullopt when neither the XDG variables nor HOME give absolute folders.
std::optional<IntegrationPlaces> integrationPlaces();

inline constexpr const char* kMimeType = "application/x-zxp";
inline constexpr const char* kOpenDesktopId = "zentrox-open.desktop";
// Key requests ("*.zxr") open with `issue`, key updates ("*.zxu") with `update`.
inline constexpr const char* kKeyRequestMimeType = "application/x-zxp-keyrequest";
inline constexpr const char* kKeyRequestDesktopId = "zentrox-keyrequest.desktop";
inline constexpr const char* kKeyUpdateMimeType = "application/x-zxp-keyupdate";
inline constexpr const char* kKeyUpdateDesktopId = "zentrox-keyupdate.desktop";
// Attachment bundles ("*.zentrox") open in the Debundler, which is installed beside the host.
inline constexpr const char* kBundleMimeType = "application/x-zentrox-bundle";
inline constexpr const char* kBundleDesktopId = "Debundler.desktop";
// Virtual-disk containers ("*.zxpvdisk", "*.mnt", or by their header) open in the container
// manager, installed beside the host, which adds them to its list or hands them to the one running.
inline constexpr const char* kContainerMimeType = "application/x-zentrox-vdisk";
inline constexpr const char* kContainerDesktopId = "zentrox-vdisk.desktop";
// Under $XDG_CONFIG_HOME/autostart: starts the tray program at each login.
inline constexpr const char* kTrayAutostartId = "zentrox-tray.desktop";
// Under $XDG_CONFIG_HOME/autostart: starts the encrypted-folder overlay at each login, so the
// user's protected folders are served before any program opens them.
inline constexpr const char* kFolderAutostartId = "zentrox-folders.desktop";

// The files the integration owns, below the two places.
std::vector<fs::path> integrationFiles(const IntegrationPlaces& places);

// 0 on success, else a system error (errno) and a text saying which file failed.
int installIntegration(const fs::path& hostProgram, const IntegrationPlaces& places, std::string* error = nullptr);
int removeIntegration(const IntegrationPlaces& places, std::string* error = nullptr);

// The association of key-file install files (`*.keyfile`, application/x-zentrox-keyfile) with the
// key-file introducer, per user: the MIME type with its icon and `zentrox-keyfile.desktop`
// (`Exec=<introducer> /open: %f`) as its default application. Removing takes only these away.
inline constexpr const char* kKeyFileMimeType = "application/x-zentrox-keyfile";
inline constexpr const char* kKeyFileDesktopId = "zentrox-keyfile.desktop";
std::vector<fs::path> keyFileAssociationFiles(const IntegrationPlaces& places);
int installKeyFileAssociation(const fs::path& introducer, const IntegrationPlaces& places,
                              std::string* error = nullptr);
int removeKeyFileAssociation(const IntegrationPlaces& places, std::string* error = nullptr);

// An argument of a desktop entry's Exec line, quoted and escaped for the key file.
std::string desktopExecArgument(const std::string& arg);
// A word for a POSIX shell or a GLib command line: single-quoted.
std::string shellWord(const std::string& arg);

// Adds or removes `desktopId` as the default of `mimeType` in a mimeapps.list text.
std::string withDefaultApplication(const std::string& list, const std::string& mimeType, const std::string& desktopId);
std::string withoutDefaultApplication(const std::string& list, const std::string& mimeType,
                                      const std::string& desktopId);
// Adds our actions to (or removes them from) a Thunar uca.xml text.
std::string withThunarActions(const std::string& xml, const fs::path& hostProgram);
std::string withoutThunarActions(const std::string& xml);

} // namespace zxp::shell
