#pragma once
// The desktop's applications and the document types they are registered for, read the way the
// desktop itself reads them: the desktop entries (*.desktop) under the data folders' applications/,
// and the defaults, added and removed associations of the mimeapps.list files. Opening a document
// asks whether its type has a program at all; the Open With chooser lists what may open it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::feapi {

// Where the desktop keeps its applications and associations (the XDG base folders), most
// important first, and the desktop's names (XDG_CURRENT_DESKTOP, lower case).
struct DesktopFolders
{
    std::filesystem::path configHome;
    std::vector<std::filesystem::path> configDirs;
    std::filesystem::path dataHome;
    std::vector<std::filesystem::path> dataDirs;
    std::vector<std::string> desktops;

    static DesktopFolders fromEnvironment();
};

struct DesktopApplication
{
    std::string id; // "org.example.Viewer.desktop"; a sub-folder's name is joined with '-'
    std::string name;
    std::string exec;
    std::string icon;
    std::filesystem::path entry;
    std::vector<std::string> mimeTypes;
    bool noDisplay = false;
    bool terminal = false;
};

// Every application that can be handed a document (its command takes a file or an address), each id
// once: the first folder that has it wins, and an entry marked Hidden hides the id in later folders.
std::vector<DesktopApplication> installedApplications(const DesktopFolders& folders);

// The document's type by name and content, then the types it inherits from (the catch-all of every
// binary file, application/octet-stream, only when it is the document's own type).
std::vector<std::string> documentTypes(const std::filesystem::path& file);

// The applications registered for one of these types, in the desktop's order: for each type the
// defaults, then the added associations, then the entries that name the type; an association the
// lists remove is left out. Empty: the document has no program.
std::vector<DesktopApplication> applicationsFor(const std::vector<std::string>& types, const DesktopFolders& folders);

// The command that opens `file` with the application: its Exec line split as the desktop entry
// rules say, %f/%F the path, %u/%U the file's address, %c the name, %k the entry, %i the icon option,
// %% a percent sign, other field codes dropped. Nullopt for a line that cannot be read or takes no
// document.
std::optional<std::vector<std::string>> commandFor(const DesktopApplication& app, const std::filesystem::path& file);

} // namespace zxp::feapi
