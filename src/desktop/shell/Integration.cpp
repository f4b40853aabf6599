#include "desktop/shell/Integration.h"
#include "desktop/shell/NautilusEmblems.h"

#include "desktop/shell/ShellTexts.h"
#include "desktop/shredder/ShredTexts.h"
#include "platform/file/AtomicFile.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::shell {

namespace {

constexpr const char* kMimePackage = "zentrox-zxp.xml";
constexpr const char* kIconName = "application-x-zxp";
constexpr const char* kAppIconName = "zentrox";
constexpr const char* kThunarIdPrefix = "zentrox-";

// What an action is offered for.
enum class Offer
{
    Files,     // any file, no folder
    Encrypted, // .zxp files only
    Anything,  // files and folders
    Folders,   // one folder
    Archives,  // .zpk archives only
    Selection, // files and folders, under the product's submenu
};

// The verbs that the file managers call, of the host program or of the Shredder's host beside it.
struct Action
{
    const char* id;   // file-name and action stem
    const char* verb; // program verb
    std::uint32_t label;
    Offer offer;
    bool manyFiles; // the verb takes several paths
    bool shredder;  // run zxpshred (label from the Shredder's texts) instead of the host
};
constexpr Action kActions[] = {
    {"process", "process", txt::EncryptOrDecrypt, Offer::Files, true, false},
    {"decrypt-to", "decrypt-to", txt::DecryptToFolderVerb, Offer::Encrypted, true, false},
    {"decrypt", "decrypt", txt::DecryptFileHelp, Offer::Encrypted, false, false},
    {"info", "info", txt::ShowInfo, Offer::Encrypted, false, false},
    {"properties", "properties", txt::PropertiesVerb, Offer::Encrypted, true, false},
    // "Send to Zentrox+ Shredder": the access check runs when it is chosen, since a menu entry
    // cannot be hidden per user or policy.
    {"shred", "send", shredder::shredtxt::SendTo, Offer::Anything, true, true},
    // The folder wizard and the deletion of an encrypted folder; each checks when chosen whether
    // it applies to the folder.
    {"folder", "folder", txt::FolderWizardVerb, Offer::Folders, false, false},
    {"delete-folder", "delete-folder", txt::DeleteFolderVerb, Offer::Folders, false, false},
    // Copy, move and rename with the rules for encrypted folders, which a file manager's own
    // commands do not ask about.
    {"copy-folder", "copy-folder", txt::CopyFolderVerb, Offer::Folders, false, false},
    {"move-folder", "move-folder", txt::MoveFolderVerb, Offer::Folders, false, false},
    {"rename-folder", "rename-folder", txt::RenameFolderVerb, Offer::Folders, false, false},
    // The encryption page of one encrypted folder (its Nautilus script is the files' one).
    {"folder-properties", "properties", txt::PropertiesVerb, Offer::Folders, false, false},
    // The archive application's extractions, in place of dragging archives onto a folder.
    {"extract-here", "extract-here", txt::ExtractHere, Offer::Archives, true, false},
    {"extract-by-name", "extract-by-name", txt::ExtractByName, Offer::Archives, true, false},
    // The archive application's additions and "Encrypt and Send"; each checks when chosen whether the
    // selection's menu would offer it.
    {"add", "add", txt::AddToNewArchive, Offer::Selection, true, false},
    {"add-named", "add-named", txt::AddToSameName, Offer::Selection, true, false},
    {"add-to", "add-to", txt::AddToOther, Offer::Selection, true, false},
    {"encrypt-send", "send", txt::EncryptAndSend, Offer::Selection, true, false},
};
constexpr Offer kOffers[] = {Offer::Files,   Offer::Encrypted, Offer::Anything,
                             Offer::Folders, Offer::Archives,  Offer::Selection};

std::string utf8(const std::u16string& s)
{
    return platform::toUtf8Lossy(s);
}

std::string label(const Action& a)
{
    return utf8(a.shredder ? shredder::shredText(a.label) : text(a.label));
}

fs::path program(const fs::path& host, const Action& a)
{
    return a.shredder ? host.parent_path() / "zxpshred" : host;
}

std::string xmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A value of a desktop-entry key: backslashes and line breaks escaped.
std::string keyFileValue(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

int writeFileAtomically(const fs::path& target, const std::string& content, mode_t mode)
{
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (!ec)
        ec = replaceFileAtomically(target, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, {},
                                   mode);
    return ec.value();
}

std::optional<std::string> readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a desktop database tool when it is installed; its absence or failure changes nothing we
// wrote (the files are read directly by the file managers; the caches only speed things up).
void runTool(const char* program, const fs::path& folder)
{
    const std::string args[] = {folder.string()};
    (void)platform::runSystemTool(program, args);
}

fs::path mimeFolder(const IntegrationPlaces& p)
{
    return p.dataHome / "mime";
}
fs::path mimePackage(const IntegrationPlaces& p)
{
    return mimeFolder(p) / "packages" / kMimePackage;
}
fs::path mimeIcon(const IntegrationPlaces& p)
{
    return p.dataHome / "icons/hicolor/scalable/mimetypes" / (std::string(kIconName) + ".svg");
}
fs::path appIcon(const IntegrationPlaces& p)
{
    return p.dataHome / "icons/hicolor/scalable/apps" / (std::string(kAppIconName) + ".svg");
}
fs::path openDesktopEntry(const IntegrationPlaces& p)
{
    return p.dataHome / "applications" / kOpenDesktopId;
}

// The key-transfer files: each type opens with its own verb of the host.
struct TransferType
{
    const char* mimeType;
    const char* glob;
    const char* desktopId;
    const char* verb;
    std::uint32_t typeText;
    std::uint32_t verbText;
};
constexpr TransferType kTransferTypes[] = {
    {kKeyRequestMimeType, "*.zxr", kKeyRequestDesktopId, "issue", txt::KeyRequestType, txt::IssueVerb},
    {kKeyUpdateMimeType, "*.zxu", kKeyUpdateDesktopId, "update", txt::KeyUpdateType, txt::UpdateVerb},
};
fs::path transferDesktopEntry(const IntegrationPlaces& p, const TransferType& t)
{
    return p.dataHome / "applications" / t.desktopId;
}
fs::path bundleDesktopEntry(const IntegrationPlaces& p)
{
    return p.dataHome / "applications" / kBundleDesktopId;
}
fs::path containerDesktopEntry(const IntegrationPlaces& p)
{
    return p.dataHome / "applications" / kContainerDesktopId;
}
// The tray program's start at each login of this user.
fs::path trayAutostart(const IntegrationPlaces& p)
{
    return p.configHome / "autostart" / kTrayAutostartId;
}
fs::path folderAutostart(const IntegrationPlaces& p)
{
    return p.configHome / "autostart" / kFolderAutostartId;
}
fs::path mimeAppsList(const IntegrationPlaces& p)
{
    return p.configHome / "mimeapps.list";
}
fs::path nautilusFolder(const IntegrationPlaces& p)
{
    return p.dataHome / "nautilus/scripts/Zentrox+";
}
fs::path dolphinMenu(const IntegrationPlaces& p, Offer offer)
{
    const char* name = offer == Offer::Encrypted   ? "zentrox-encrypted.desktop"
                       : offer == Offer::Files     ? "zentrox-files.desktop"
                       : offer == Offer::Folders   ? "zentrox-folder-commands.desktop"
                       : offer == Offer::Archives  ? "zentrox-archives.desktop"
                       : offer == Offer::Selection ? "zentrox-send.desktop"
                                                   : "zentrox-shred.desktop";
    return p.dataHome / "kio/servicemenus" / name;
}
fs::path thunarActions(const IntegrationPlaces& p)
{
    return p.configHome / "Thunar/uca.xml";
}
fs::path nemoAction(const IntegrationPlaces& p, const Action& a)
{
    return p.dataHome / "nemo/actions" / ("zentrox-" + std::string(a.id) + ".nemo_action");
}

std::string otherMimeTypes()
{
    // The archive application's archives, by name and by their signature "ZX" 3 4.
    std::string xml = "  <mime-type type=\"application/x-zpk\">\n    <comment>" +
                      xmlEscape(utf8(text(txt::ArchiveType))) + "</comment>\n    <icon name=\"" + kIconName +
                      "\"/>\n    <magic priority=\"50\">\n      <match type=\"string\" offset=\"0\" "
                      "value=\"ZX\\x03\\x04\"/>\n    </magic>\n    <glob pattern=\"*.zpk\"/>\n  </mime-type>\n";
    for (const TransferType& t : kTransferTypes)
        xml += std::string("  <mime-type type=\"") + t.mimeType + "\">\n    <comment>" +
               xmlEscape(utf8(text(t.typeText))) + "</comment>\n    <icon name=\"" + kIconName +
               "\"/>\n    <glob pattern=\"" + t.glob + "\"/>\n  </mime-type>\n";
    // Attachment bundles, by name in any case and by their header.
    xml += std::string("  <mime-type type=\"") + kBundleMimeType +
           "\">\n    <comment>Zentrox+ Encrypted Attachments</comment>\n    <icon name=\"" + kIconName +
           "\"/>\n    <magic priority=\"50\">\n      <match type=\"string\" offset=\"0\" value=\"ZXPBUNDL\"/>\n"
           "    </magic>\n    <glob pattern=\"*.zentrox\" case-sensitive=\"false\"/>\n  </mime-type>\n";
    // Virtual-disk containers: the manager's two extensions, or the header's "DVC2" with the
    // manager's own section "ZXVD" at 1024, which a container of another name still carries.
    xml += std::string("  <mime-type type=\"") + kContainerMimeType + "\">\n    <comment>" +
           xmlEscape(utf8(text(txt::ContainerType))) + "</comment>\n    <icon name=\"" + kIconName +
           "\"/>\n    <magic priority=\"50\">\n      <match type=\"string\" offset=\"0\" value=\"DVC2\">\n"
           "        <match type=\"string\" offset=\"1024\" value=\"ZXVD\"/>\n      </match>\n    </magic>\n"
           "    <glob pattern=\"*.zxpvdisk\" case-sensitive=\"false\"/>\n"
           "    <glob pattern=\"*.mnt\" case-sensitive=\"false\"/>\n  </mime-type>\n";
    return xml;
}

std::string mimeXml()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
           "  <mime-type type=\"application/x-zxp\">\n"
           "    <comment>" +
           xmlEscape(utf8(text(txt::TypeName))) +
           "</comment>\n"
           "    <icon name=\"application-x-zxp\"/>\n"
           "    <magic priority=\"60\">\n"
           "      <match type=\"string\" offset=\"0\" value=\"\\x42\\x96ZXPENC\\xf0\\xe7\"/>\n"
           "    </magic>\n"
           "    <glob pattern=\"*.zxp\"/>\n"
           "  </mime-type>\n" +
           otherMimeTypes() + "</mime-info>\n";
}

// A padlock over a document, the mark of encrypted files.
std::string iconSvg(bool document)
{
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">\n";
    if (document)
        svg += "  <path d=\"M14 4h26l12 12v44H14z\" fill=\"#f4f6f8\" stroke=\"#5b6770\" stroke-width=\"2\"/>\n"
               "  <path d=\"M40 4v12h12\" fill=\"#dfe4e8\" stroke=\"#5b6770\" stroke-width=\"2\"/>\n";
    svg += "  <path d=\"M24 34v-6a8 8 0 0 1 16 0v6\" fill=\"none\" stroke=\"#1f4e79\" stroke-width=\"4\"/>\n"
           "  <rect x=\"20\" y=\"34\" width=\"24\" height=\"18\" rx=\"3\" fill=\"#1f4e79\"/>\n"
           "  <circle cx=\"32\" cy=\"42\" r=\"3\" fill=\"#f4f6f8\"/>\n"
           "</svg>\n";
    return svg;
}

std::string execLine(const fs::path& host, const char* verb, const char* field)
{
    return desktopExecArgument(host.string()) + " " + verb + " -- " + field;
}

std::string openDesktopText(const fs::path& host)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           keyFileValue(utf8(text(txt::Product))) + "\nComment=" + keyFileValue(utf8(text(txt::OpenVerb))) +
           "\nIcon=" + kAppIconName + "\nExec=" + keyFileValue(execLine(host, "open", "%f")) +
           "\nMimeType=application/x-zxp;\nNoDisplay=true\nTerminal=false\n";
}

std::string transferDesktopText(const fs::path& host, const TransferType& t)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           keyFileValue(utf8(text(t.verbText))) + "\nComment=" + keyFileValue(utf8(text(t.typeText))) +
           "\nIcon=" + kAppIconName + "\nExec=" + keyFileValue(execLine(host, t.verb, "%f")) +
           "\nMimeType=" + t.mimeType + ";\nNoDisplay=true\nTerminal=false\n";
}

// The Debundler is installed beside this host program; it takes the path as its one argument.
std::string bundleDesktopText(const fs::path& host)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zentrox+ Encrypted Attachments\n"
           "Icon=" +
           std::string(kAppIconName) +
           "\nExec=" + keyFileValue(desktopExecArgument((host.parent_path() / "Debundler").string()) + " %f") +
           "\nMimeType=" + kBundleMimeType + ";\nNoDisplay=true\nTerminal=false\n";
}

// The container manager is installed beside this host program; "/add" takes the container into its
// list, or hands it to the manager already running.
std::string containerDesktopText(const fs::path& host)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           keyFileValue(utf8(text(txt::ContainerManager))) +
           "\nComment=" + keyFileValue(utf8(text(txt::ContainerOpenVerb))) + "\nIcon=" + kAppIconName +
           "\nExec=" + keyFileValue(desktopExecArgument((host.parent_path() / "ZxpVDMan").string()) + " /add %f") +
           "\nMimeType=" + kContainerMimeType + ";\nNoDisplay=true\nTerminal=false\n";
}

// The tray program is installed beside this host program.
std::string trayAutostartText(const fs::path& host)
{
    const fs::path tray = host.parent_path() / "ZxpFE";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           keyFileValue(utf8(text(txt::Product))) + "\nIcon=" + kAppIconName +
           "\nExec=" + keyFileValue(desktopExecArgument(tray.string())) +
           "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

// The overlay daemon is installed beside this host program; it goes to the background itself.
std::string folderAutostartText(const fs::path& host)
{
    const fs::path daemon = host.parent_path() / "zxpfolderd";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           keyFileValue(utf8(text(txt::Product))) + "\nIcon=" + kAppIconName +
           "\nExec=" + keyFileValue(desktopExecArgument(daemon.string())) +
           "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

std::string nautilusScript(const fs::path& host, const Action& a)
{
    // Nautilus passes the selected local files as arguments, unchanged.
    return "#!/bin/sh\nexec " + shellWord(program(host, a).string()) + " " + a.verb + " -- \"$@\"\n";
}

std::string dolphinMenuText(const fs::path& host, Offer offer)
{
    std::string ids;
    for (const Action& a : kActions) {
        if (a.offer == offer)
            ids += std::string(a.id) + ";";
    }
    const char* types = offer == Offer::Encrypted  ? "application/x-zxp;"
                        : offer == Offer::Files    ? "all/allfiles;"
                        : offer == Offer::Folders  ? "inode/directory;"
                        : offer == Offer::Archives ? "application/x-zpk;"
                                                   : "all/all;"; // the Shredder's and the send entries
    std::string s =
        "[Desktop Entry]\nType=Service\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nMimeType=" + std::string(types) +
        "\nActions=" + ids + "\n";
    // The Shredder's item stands on its own, as "Send to" items do.
    if (offer != Offer::Anything)
        s +=
            "X-KDE-Submenu=" + keyFileValue(utf8(text(offer == Offer::Archives ? txt::Archiver : txt::Product))) + "\n";
    for (const Action& a : kActions) {
        if (a.offer != offer)
            continue;
        s += "\n[Desktop Action " + std::string(a.id) + "]\nName=" + keyFileValue(label(a)) + "\nIcon=" + kAppIconName +
             "\nExec=" + keyFileValue(execLine(program(host, a), a.verb, a.manyFiles ? "%F" : "%f")) + "\n";
    }
    return s;
}

std::string nemoActionText(const fs::path& host, const Action& a)
{
    const char* offered = a.offer == Offer::Encrypted  ? "Mimetypes=application/x-zxp;\n"
                          : a.offer == Offer::Files    ? "Extensions=nodirs;\n"
                          : a.offer == Offer::Folders  ? "Extensions=dir;\n"
                          : a.offer == Offer::Archives ? "Mimetypes=application/x-zpk;\n"
                                                       : "Extensions=any;\n"; // the Shredder's and the send entries
    return "[Nemo Action]\nName=" + keyFileValue(label(a)) + "\nComment=" + keyFileValue(label(a)) +
           "\nExec=" + keyFileValue(shellWord(program(host, a).string()) + " " + a.verb + " -- " + "%F") +
           "\nIcon-Name=" + kAppIconName + "\nSelection=" + (a.manyFiles ? "notnone" : "s") + "\n" + offered;
}

std::string thunarAction(const fs::path& host, const Action& a)
{
    std::string types = "\t<audio-files/>\n\t<image-files/>\n\t<other-files/>\n\t<text-files/>\n"
                        "\t<video-files/>\n";
    if (a.offer == Offer::Anything || a.offer == Offer::Selection)
        types = "\t<directories/>\n" + types;
    else if (a.offer == Offer::Folders)
        types = "\t<directories/>\n";
    return "<action>\n\t<icon>" + std::string(kAppIconName) + "</icon>\n\t<name>" + xmlEscape(label(a)) +
           "</name>\n\t<unique-id>" + kThunarIdPrefix + a.id + "</unique-id>\n\t<command>" +
           xmlEscape(shellWord(program(host, a).string()) + " " + a.verb + " -- " + (a.manyFiles ? "%F" : "%f")) +
           "</command>\n\t<description>" + xmlEscape(label(a)) + "</description>\n\t<patterns>" +
           (a.offer == Offer::Encrypted  ? "*.zxp;*.ZXP"
            : a.offer == Offer::Archives ? "*.zpk;*.ZPK"
                                         : "*") +
           "</patterns>\n" + types + "</action>\n";
}

std::vector<std::string> splitLines(const std::string& s)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        const auto end = s.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        lines.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

bool isSectionHeader(const std::string& line)
{
    return !line.empty() && line.front() == '[';
}

std::vector<std::string> splitList(const std::string& value)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(value);
    while (std::getline(in, item, ';')) {
        if (!item.empty())
            out.push_back(item);
    }
    return out;
}

// Edits the `mimeType` line of the named sections; `edit` gets the list and returns the new one.
std::string editMimeLine(const std::string& list, const std::vector<std::string>& sections, const std::string& mimeType,
                         bool addSectionIfMissing,
                         const std::function<std::vector<std::string>(std::vector<std::string>)>& edit)
{
    std::vector<std::string> lines = splitLines(list);
    const std::string key = mimeType + "=";
    for (const std::string& section : sections) {
        const std::string header = "[" + section + "]";
        std::size_t i = 0;
        while (i < lines.size() && lines[i] != header)
            ++i;
        if (i == lines.size()) {
            if (!addSectionIfMissing)
                continue;
            const auto ids = edit({});
            if (ids.empty())
                continue;
            if (!lines.empty() && !lines.back().empty())
                lines.push_back("");
            lines.push_back(header);
            std::string value;
            for (const auto& id : ids)
                value += id + ";";
            lines.push_back(key + value);
            continue;
        }
        std::size_t j = i + 1;
        bool found = false;
        for (; j < lines.size() && !isSectionHeader(lines[j]); ++j) {
            if (lines[j].rfind(key, 0) != 0)
                continue;
            found = true;
            const auto ids = edit(splitList(lines[j].substr(key.size())));
            if (ids.empty()) {
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(j));
            } else {
                std::string value;
                for (const auto& id : ids)
                    value += id + ";";
                lines[j] = key + value;
            }
            break;
        }
        if (!found) {
            const auto ids = edit({});
            if (!ids.empty()) {
                std::string value;
                for (const auto& id : ids)
                    value += id + ";";
                // After the section's last key line, before any blank lines that end it.
                std::size_t at = j;
                while (at > i + 1 && lines[at - 1].empty())
                    --at;
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), key + value);
            }
        }
    }
    return joinLines(lines);
}

} // namespace

std::optional<IntegrationPlaces> integrationPlaces()
{
    auto absolute = [](const char* v) -> std::optional<fs::path> {
        if (v != nullptr && v[0] == '/')
            return fs::path(v);
        return std::nullopt;
    };
    const auto home = absolute(std::getenv("HOME"));
    auto data = absolute(std::getenv("XDG_DATA_HOME"));
    auto config = absolute(std::getenv("XDG_CONFIG_HOME"));
    if (!data && home)
        data = *home / ".local/share";
    if (!config && home)
        config = *home / ".config";
    if (!data || !config)
        return std::nullopt;
    return IntegrationPlaces{*data, *config};
}

std::string desktopExecArgument(const std::string& arg)
{
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    out += '"';
    return out;
}

std::string shellWord(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string withDefaultApplication(const std::string& list, const std::string& mimeType, const std::string& desktopId)
{
    return editMimeLine(list, {"Default Applications"}, mimeType, true, [&](std::vector<std::string> ids) {
        std::erase(ids, desktopId);
        ids.insert(ids.begin(), desktopId);
        return ids;
    });
}

std::string withoutDefaultApplication(const std::string& list, const std::string& mimeType,
                                      const std::string& desktopId)
{
    return editMimeLine(list, {"Default Applications", "Added Associations"}, mimeType, false,
                        [&](std::vector<std::string> ids) {
                            std::erase(ids, desktopId);
                            return ids;
                        });
}

std::string withoutThunarActions(const std::string& xml)
{
    std::string out = xml;
    const std::string marker = std::string("<unique-id>") + kThunarIdPrefix;
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker)) {
        const auto begin = out.rfind("<action>", at);
        const auto end = out.find("</action>", at);
        if (begin == std::string::npos || end == std::string::npos)
            break;
        std::size_t stop = end + std::strlen("</action>");
        if (stop < out.size() && out[stop] == '\n')
            ++stop;
        out.erase(begin, stop - begin);
    }
    return out;
}

std::string withThunarActions(const std::string& xml, const fs::path& hostProgram)
{
    std::string base = xml.empty() ? std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n")
                                   : withoutThunarActions(xml);
    const auto close = base.rfind("</actions>");
    if (close == std::string::npos)
        return {};
    std::string ours;
    for (const Action& a : kActions)
        ours += thunarAction(hostProgram, a);
    base.insert(close, ours);
    return base;
}

std::vector<fs::path> integrationFiles(const IntegrationPlaces& places)
{
    std::vector<fs::path> files = {mimePackage(places),
                                   mimeIcon(places),
                                   appIcon(places),
                                   openDesktopEntry(places),
                                   bundleDesktopEntry(places),
                                   containerDesktopEntry(places),
                                   trayAutostart(places),
                                   folderAutostart(places),
                                   nautilusExtensionFile(places.dataHome),
                                   emblemIconFile(places.dataHome, false),
                                   emblemIconFile(places.dataHome, true)};
    for (const TransferType& t : kTransferTypes)
        files.push_back(transferDesktopEntry(places, t));
    for (Offer offer : kOffers)
        files.push_back(dolphinMenu(places, offer));
    for (const Action& a : kActions) {
        files.push_back(nautilusFolder(places) / label(a));
        files.push_back(nemoAction(places, a));
    }
    return files;
}

int installIntegration(const fs::path& hostProgram, const IntegrationPlaces& places, std::string* error)
{
    auto fail = [&](int err, const fs::path& file) {
        if (error != nullptr)
            *error = file.string() + ": " + std::strerror(err);
        return err;
    };
    const std::string host = hostProgram.string();
    if (!hostProgram.is_absolute() || host.find_first_of("\n\r") != std::string::npos)
        return fail(EINVAL, hostProgram);

    struct FileText
    {
        fs::path path;
        std::string text;
        mode_t mode;
    };
    std::vector<FileText> files = {
        {mimePackage(places), mimeXml(), 0644},
        {mimeIcon(places), iconSvg(true), 0644},
        {appIcon(places), iconSvg(false), 0644},
        {openDesktopEntry(places), openDesktopText(hostProgram), 0644},
        {bundleDesktopEntry(places), bundleDesktopText(hostProgram), 0644},
        {containerDesktopEntry(places), containerDesktopText(hostProgram), 0644},
        {trayAutostart(places), trayAutostartText(hostProgram), 0644},
        {folderAutostart(places), folderAutostartText(hostProgram), 0644},
        {nautilusExtensionFile(places.dataHome), nautilusExtensionText(hostProgram), 0644},
        {emblemIconFile(places.dataHome, false), emblemIconSvg(false), 0644},
        {emblemIconFile(places.dataHome, true), emblemIconSvg(true), 0644},
    };
    for (const TransferType& t : kTransferTypes)
        files.push_back({transferDesktopEntry(places, t), transferDesktopText(hostProgram, t), 0644});
    // Newer Dolphin runs service menus only when they are executable.
    for (Offer offer : kOffers)
        files.push_back({dolphinMenu(places, offer), dolphinMenuText(hostProgram, offer), 0755});
    for (const Action& a : kActions) {
        files.push_back({nautilusFolder(places) / label(a), nautilusScript(hostProgram, a), 0755});
        files.push_back({nemoAction(places, a), nemoActionText(hostProgram, a), 0644});
    }
    for (const FileText& f : files) {
        if (int err = writeFileAtomically(f.path, f.text, f.mode); err != 0)
            return fail(err, f.path);
    }

    const fs::path list = mimeAppsList(places);
    std::string updated = withDefaultApplication(readFile(list).value_or(std::string()), kMimeType, kOpenDesktopId);
    for (const TransferType& t : kTransferTypes)
        updated = withDefaultApplication(updated, t.mimeType, t.desktopId);
    updated = withDefaultApplication(updated, kBundleMimeType, kBundleDesktopId);
    updated = withDefaultApplication(updated, kContainerMimeType, kContainerDesktopId);
    if (int err = writeFileAtomically(list, updated, 0644); err != 0)
        return fail(err, list);

    const fs::path uca = thunarActions(places);
    const std::string actions = withThunarActions(readFile(uca).value_or(std::string()), hostProgram);
    if (actions.empty())
        return fail(EINVAL, uca); // not a file of actions we understand: left as it is
    if (int err = writeFileAtomically(uca, actions, 0644); err != 0)
        return fail(err, uca);

    runTool("update-mime-database", mimeFolder(places));
    runTool("update-desktop-database", places.dataHome / "applications");
    return 0;
}

int removeIntegration(const IntegrationPlaces& places, std::string* error)
{
    int first = 0;
    auto note = [&](int err, const fs::path& file) {
        if (first == 0) {
            first = err;
            if (error != nullptr)
                *error = file.string() + ": " + std::strerror(err);
        }
    };
    for (const fs::path& f : integrationFiles(places)) {
        if (::unlink(f.c_str()) != 0 && errno != ENOENT)
            note(errno, f);
    }
    (void)::rmdir(nautilusFolder(places).c_str());

    const fs::path list = mimeAppsList(places);
    if (const auto text = readFile(list)) {
        std::string updated = withoutDefaultApplication(*text, kMimeType, kOpenDesktopId);
        for (const TransferType& t : kTransferTypes)
            updated = withoutDefaultApplication(updated, t.mimeType, t.desktopId);
        updated = withoutDefaultApplication(updated, kBundleMimeType, kBundleDesktopId);
        updated = withoutDefaultApplication(updated, kContainerMimeType, kContainerDesktopId);
        if (updated != *text) {
            if (int err = writeFileAtomically(list, updated, 0644); err != 0)
                note(err, list);
        }
    }
    const fs::path uca = thunarActions(places);
    if (const auto text = readFile(uca)) {
        const std::string updated = withoutThunarActions(*text);
        if (updated != *text) {
            if (int err = writeFileAtomically(uca, updated, 0644); err != 0)
                note(err, uca);
        }
    }
    runTool("update-mime-database", mimeFolder(places));
    runTool("update-desktop-database", places.dataHome / "applications");
    return first;
}

namespace {

std::string keyFileMimeXml()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
           "  <mime-type type=\"application/x-zentrox-keyfile\">\n"
           "    <comment>Zentrox+ Key-File</comment>\n"
           "    <icon name=\"application-x-zentrox-keyfile\"/>\n"
           "    <glob pattern=\"*.keyfile\"/>\n"
           "  </mime-type>\n"
           "</mime-info>\n";
}

std::string keyFileDesktopText(const fs::path& introducer)
{
    return "[Desktop Entry]\nType=Application\nName=Zentrox+ Key-File Installer\nIcon=" + std::string(kAppIconName) +
           "\nExec=" + keyFileValue(desktopExecArgument(introducer.string()) + " /open: %f") +
           "\nMimeType=application/x-zentrox-keyfile;\nNoDisplay=true\nTerminal=false\n";
}

} // namespace

std::vector<fs::path> keyFileAssociationFiles(const IntegrationPlaces& places)
{
    return {mimeFolder(places) / "packages/zentrox-keyfile.xml",
            places.dataHome / "icons/hicolor/scalable/mimetypes/application-x-zentrox-keyfile.svg",
            places.dataHome / "applications" / kKeyFileDesktopId};
}

int installKeyFileAssociation(const fs::path& introducer, const IntegrationPlaces& places, std::string* error)
{
    auto fail = [&](int err, const fs::path& file) {
        if (error != nullptr)
            *error = file.string() + ": " + std::strerror(err);
        return err;
    };
    const std::string program = introducer.string();
    if (!introducer.is_absolute() || program.find_first_of("\n\r") != std::string::npos)
        return fail(EINVAL, introducer);
    const std::vector<fs::path> files = keyFileAssociationFiles(places);
    const std::string texts[] = {keyFileMimeXml(), iconSvg(true), keyFileDesktopText(introducer)};
    for (std::size_t i = 0; i < files.size(); ++i)
        if (int err = writeFileAtomically(files[i], texts[i], 0644); err != 0)
            return fail(err, files[i]);
    const fs::path list = mimeAppsList(places);
    const std::string updated =
        withDefaultApplication(readFile(list).value_or(std::string()), kKeyFileMimeType, kKeyFileDesktopId);
    if (int err = writeFileAtomically(list, updated, 0644); err != 0)
        return fail(err, list);
    runTool("update-mime-database", mimeFolder(places));
    runTool("update-desktop-database", places.dataHome / "applications");
    return 0;
}

int removeKeyFileAssociation(const IntegrationPlaces& places, std::string* error)
{
    int first = 0;
    auto note = [&](int err, const fs::path& file) {
        if (first == 0) {
            first = err;
            if (error != nullptr)
                *error = file.string() + ": " + std::strerror(err);
        }
    };
    for (const fs::path& f : keyFileAssociationFiles(places))
        if (::unlink(f.c_str()) != 0 && errno != ENOENT)
            note(errno, f);
    const fs::path list = mimeAppsList(places);
    if (const auto text = readFile(list)) {
        const std::string updated = withoutDefaultApplication(*text, kKeyFileMimeType, kKeyFileDesktopId);
        if (updated != *text)
            if (int err = writeFileAtomically(list, updated, 0644); err != 0)
                note(err, list);
    }
    runTool("update-mime-database", mimeFolder(places));
    runTool("update-desktop-database", places.dataHome / "applications");
    return first;
}

} // namespace zxp::shell
