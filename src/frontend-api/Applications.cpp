/*
 * Finds the desktop applications that can open a document and builds the argument list that starts
 * one of them. The folders come from the XDG variables. documentTypes turns a file into type
 * names, the closest first, and applicationsFor matches those against the installed desktop
 * entries and the users' and system's mimeapps lists. commandFor then fills the chosen entry's
 * Exec line with the file. Folder order is precedence throughout, so the order of these vectors
 * must be kept, and the entries and lists are read afresh on each call.
 */
#include "frontend-api/Applications.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>

namespace zxp::feapi {

namespace fs = std::filesystem;

namespace {

// The type that stands for any bytes at all. It is kept out of a file's ancestors, otherwise
// applications declared for it would be offered for nearly every document.
constexpr std::string_view kCatchAll = "application/octet-stream";

// Splits a colon-separated variable. The fallback applies when the variable is unset or empty, and
// also when none of its parts is an absolute path. "/a::b:/c" gives /a and /c.
std::vector<fs::path> splitFolders(const char* value, std::initializer_list<const char*> fallback)
{
    std::vector<fs::path> out;
    if (value != nullptr && *value != '\0') {
        std::string_view rest(value);
        while (!rest.empty()) {
            // At the last part find returns npos, which substr takes as "up to the end", so that
            // part needs no case of its own.
            const std::size_t colon = rest.find(':');
            const std::string_view part = rest.substr(0, colon);
            // Relative folders are not honoured by the desktop either.
            if (!part.empty() && part.front() == '/')
                out.emplace_back(part);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    if (out.empty())
        for (const char* f : fallback)
            out.emplace_back(f);
    return out;
}

fs::path homeFolder(const char* variable, const char* underHome)
{
    // A relative value is passed over as if the variable were unset. Without HOME the default
    // folder is placed under "/".
    if (const char* v = std::getenv(variable); v != nullptr && *v == '/')
        return v;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / underHome;
}

// Desktop lists usually end in a semicolon, and since empty items are dropped "a;b;" gives two.
// Blanks around an item are kept as they are.
std::vector<std::string> splitList(std::string_view value)
{
    std::vector<std::string> out;
    while (!value.empty()) {
        const std::size_t semi = value.find(';');
        const std::string_view item = value.substr(0, semi);
        if (!item.empty())
            out.emplace_back(item);
        value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    }
    return out;
}

std::string trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The carriage return is cut at the end only, so that files with CR LF line ends read the same
    // as others.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// The key-value pairs of one group of a desktop-style file ("[Desktop Entry]", "[Added Associations]").
std::map<std::string, std::string> readGroup(const fs::path& file, std::string_view group)
{
    // Stays empty when the file cannot be opened, so callers see a missing key rather than an
    // error.
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        const std::string t = trimmed(line);
        if (t.empty() || t.front() == '#')
            continue;
        if (t.front() == '[') {
            // The whole header has to match. Any other header ends the group, and should the same
            // header come again, its keys are added to those already read.
            inside = t == "[" + std::string(group) + "]";
            continue;
        }
        if (!inside)
            continue;
        // Splits at the first "=", so a value may contain more of them. A translated key such as
        // "Name[de]" stays a key of its own, and a lookup of "Name" finds the untranslated text.
        const std::size_t eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        // The first of a repeated key counts, as the desktop reads it.
        out.emplace(trimmed(std::string_view(t).substr(0, eq)), trimmed(std::string_view(t).substr(eq + 1)));
    }
    return out;
}

// A string value with the desktop entry escapes (\s \n \t \r \\) undone.
std::string unescapedValue(std::string_view v)
{
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            out += v[i];
        }
    }
    return out;
}

bool isTrue(const std::map<std::string, std::string>& group, const char* key)
{
    const auto it = group.find(key);
    // Nothing but the exact word "true" counts. A missing key or another spelling is false.
    return it != group.end() && it->second == "true";
}

bool onPath(const std::string& program)
{
    // A name with a slash is a path and is tested as it stands. Other names are looked up in PATH,
    // where splitFolders leaves out relative and empty parts.
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    for (const fs::path& dir : splitFolders(std::getenv("PATH"), {"/usr/local/bin", "/usr/bin", "/bin"}))
        if (::access((dir / program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The Exec line's words: blanks separate, double quotes group, and inside quotes a backslash keeps the
// next of " ` $ \ literally. Nullopt for an unclosed quote.
std::optional<std::vector<std::string>> execWords(std::string_view exec)
{
    std::vector<std::string> words;
    std::string word;
    // inWord is kept apart from whether word has text, so that "" counts as an empty argument
    // instead of disappearing.
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                // Closing the quote does not end the word: a"b c"d is the one word ab cd. A blank
                // or the end of the line ends it.
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() &&
                       std::string_view("\"`$\\").find(exec[i + 1]) != std::string::npos) {
                word += exec[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words.push_back(std::move(word));
            // The string may have been moved from, which leaves its content unspecified. clear()
            // gives the next word a defined start.
            word.clear();
            inWord = false;
        } else if (c == '"') {
            quoted = inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

// An application whose Exec line has none of these codes offers no place for a file, and
// installedApplications leaves it out.
bool takesDocument(const std::string& exec)
{
    for (const char* code : {"%f", "%F", "%u", "%U"})
        if (exec.find(code) != std::string::npos)
            return true;
    return false;
}

// Fills found with desktop entries by id. Sub-folder names become part of the id, joined with "-",
// so kde/view.desktop gets the id "kde-view.desktop".
void collectEntries(const fs::path& folder, const std::string& prefix, std::map<std::string, fs::path>& found)
{
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // The error code keeps a missing or unreadable folder from throwing. The walk ends there and
    // whatever was read so far is used.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    // a/b.desktop and a-b.desktop give the same id, and emplace keeps the first. Sorting makes
    // that choice the same on each run, whatever order the file system reports.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        if (e.is_directory(ec))
            collectEntries(e.path(), prefix + name + "-", found);
        else if (e.path().extension() == ".desktop")
            found.emplace(prefix + name, e.path());
    }
}

// Names the mimeapps lists from highest to lowest precedence: the user's configuration, the
// system's configuration, then the data folders. These are candidates only, and applicationsFor
// skips those that are not regular files.
std::vector<fs::path> associationLists(const DesktopFolders& f)
{
    std::vector<fs::path> folders{f.configHome};
    folders.insert(folders.end(), f.configDirs.begin(), f.configDirs.end());
    folders.push_back(f.dataHome / "applications");
    for (const fs::path& d : f.dataDirs)
        folders.push_back(d / "applications");
    std::vector<fs::path> lists;
    for (const fs::path& folder : folders) {
        // Lists for the running desktop come before the general one of the same folder. With the
        // desktop "kde", kde-mimeapps.list is put ahead of mimeapps.list.
        for (const std::string& desktop : f.desktops)
            lists.push_back(folder / (desktop + "-mimeapps.list"));
        lists.push_back(folder / "mimeapps.list");
    }
    return lists;
}

} // namespace

DesktopFolders DesktopFolders::fromEnvironment()
{
    DesktopFolders f;
    f.configHome = homeFolder("XDG_CONFIG_HOME", ".config");
    f.configDirs = splitFolders(std::getenv("XDG_CONFIG_DIRS"), {"/etc/xdg"});
    f.dataHome = homeFolder("XDG_DATA_HOME", ".local/share");
    f.dataDirs = splitFolders(std::getenv("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"});
    if (const char* d = std::getenv("XDG_CURRENT_DESKTOP")) {
        std::string_view rest(d);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            std::string part(rest.substr(0, colon));
            // Lower case because the names go into the file names of the lists. "ubuntu:GNOME"
            // gives "ubuntu" and "gnome", in that order. The unsigned char parameter matters since
            // tolower is undefined for negative values.
            std::transform(part.begin(), part.end(), part.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!part.empty())
                f.desktops.push_back(std::move(part));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return f;
}

std::vector<DesktopApplication> installedApplications(const DesktopFolders& folders)
{
    // The user's folder comes first, so a user's entry stands in for a system entry with the same
    // id.
    std::vector<fs::path> roots{folders.dataHome / "applications"};
    for (const fs::path& d : folders.dataDirs)
        roots.push_back(d / "applications");
    std::set<std::string> seen;
    std::vector<DesktopApplication> out;
    for (const fs::path& root : roots) {
        std::map<std::string, fs::path> entries;
        collectEntries(root, "", entries);
        for (const auto& [id, path] : entries) {
            // The id is marked as seen before the entry is examined. A user's entry with
            // Hidden=true, or one that is unusable for another reason, therefore still blocks the
            // system entry of that id.
            if (!seen.insert(id).second)
                continue;
            const auto group = readGroup(path, "Desktop Entry");
            if (isTrue(group, "Hidden"))
                continue;
            const auto type = group.find("Type");
            const auto exec = group.find("Exec");
            if (type == group.end() || type->second != "Application" || exec == group.end())
                continue;
            DesktopApplication app;
            app.id = id;
            app.entry = path;
            app.exec = unescapedValue(exec->second);
            if (!takesDocument(app.exec))
                continue;
            // TryExec names a program that must be present. An entry whose program has been
            // removed is left out, while one without the key is taken as it is.
            if (const auto tryExec = group.find("TryExec");
                tryExec != group.end() && !onPath(unescapedValue(tryExec->second)))
                continue;
            const auto name = group.find("Name");
            // Without a Name the id serves, less the eight characters of ".desktop".
            // collectEntries accepts no other extension, so the subtraction cannot go below zero.
            app.name = name != group.end() ? unescapedValue(name->second) : id.substr(0, id.size() - 8);
            if (const auto icon = group.find("Icon"); icon != group.end())
                app.icon = unescapedValue(icon->second);
            if (const auto types = group.find("MimeType"); types != group.end())
                app.mimeTypes = splitList(types->second);
            // NoDisplay is recorded but does not remove the entry, so it still appears in the
            // result of applicationsFor.
            app.noDisplay = isTrue(group, "NoDisplay");
            app.terminal = isTrue(group, "Terminal");
            out.push_back(std::move(app));
        }
    }
    return out;
}

std::vector<std::string> documentTypes(const fs::path& file)
{
    const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(QString::fromStdString(file.string()));
    std::vector<std::string> out;
    // An unknown type still gives one name, so the result is not empty and applications declared
    // for any bytes can be found.
    if (!type.isValid())
        return {std::string(kCatchAll)};
    out.push_back(type.name().toStdString());
    // Entries and lists may use an older name of the same type, so the aliases follow right behind
    // the main name.
    for (const QString& alias : type.aliases())
        out.push_back(alias.toStdString());
    for (const QString& parent : type.allAncestors()) {
        const std::string p = parent.toStdString();
        // The parents come last, so a source file is matched by its own type before text/plain.
        // Names already present are not repeated.
        if (p != kCatchAll && std::find(out.begin(), out.end(), p) == out.end())
            out.push_back(p);
    }
    return out;
}

std::vector<DesktopApplication> applicationsFor(const std::vector<std::string>& types, const DesktopFolders& folders)
{
    const std::vector<DesktopApplication> installed = installedApplications(folders);
    // Holds pointers into installed, which is const and outlives the map, so they stay valid until
    // the function returns.
    std::map<std::string, const DesktopApplication*> byId;
    for (const auto& app : installed)
        byId.emplace(app.id, &app);

    struct Lists
    {
        std::map<std::string, std::string> defaults, added, removed;
    };
    // Keeps the order of associationLists. The loops below rely on it to put the user's choices
    // ahead of the system's.
    std::vector<Lists> lists;
    for (const fs::path& list : associationLists(folders)) {
        std::error_code ec;
        if (fs::is_regular_file(list, ec))
            lists.push_back({readGroup(list, "Default Applications"), readGroup(list, "Added Associations"),
                             readGroup(list, "Removed Associations")});
    }

    std::vector<DesktopApplication> out;
    // Shared by the passes for all types: an application keeps the place where it was first taken
    // and is listed once.
    std::set<std::string> taken;
    for (const std::string& type : types) {
        // Removals from all lists are joined, so a removal in a system list also strikes an
        // association the user's list adds. They hold for this type alone, and an application
        // removed here can still come in through a parent type.
        std::set<std::string> removed;
        for (const Lists& l : lists)
            if (const auto it = l.removed.find(type); it != l.removed.end())
                for (const std::string& id : splitList(it->second))
                    removed.insert(id);
        auto take = [&](const std::string& id) {
            const auto app = byId.find(id);
            // insert stands last on purpose. Were it called before the check for removal, an id
            // struck for this type would be marked as taken and lost for the later types too.
            if (app != byId.end() && !removed.count(id) && taken.insert(id).second)
                out.push_back(*app->second);
        };
        // Within a type the defaults come first, then the added associations, then applications
        // that declare the type themselves. The first result is thus the preferred application for
        // the closest type that has any.
        for (const Lists& l : lists)
            if (const auto it = l.defaults.find(type); it != l.defaults.end())
                for (const std::string& id : splitList(it->second))
                    take(id);
        for (const Lists& l : lists)
            if (const auto it = l.added.find(type); it != l.added.end())
                for (const std::string& id : splitList(it->second))
                    take(id);
        for (const auto& app : installed)
            if (std::find(app.mimeTypes.begin(), app.mimeTypes.end(), type) != app.mimeTypes.end())
                take(app.id);
    }
    return out;
}

std::optional<std::vector<std::string>> commandFor(const DesktopApplication& app, const fs::path& file)
{
    // The line is split before the codes are filled in, so a path with blanks stays one argument.
    // Inserted text is not searched again either, and a file named "%u" passes through unchanged.
    const auto words = execWords(app.exec);
    if (!words || words->empty())
        return std::nullopt;
    const std::string address =
        QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded).toStdString();
    std::vector<std::string> out;
    // The first of the four document codes receives the file and later ones receive nothing, so
    // "view %f %u" passes the document once.
    bool documentGiven = false;
    for (std::size_t w = 0; w < words->size(); ++w) {
        const std::string& word = (*words)[w];
        // A word that is only %i becomes two; %F and %U stand alone, as the rules ask.
        if (word == "%i") {
            // Without an icon the word disappears altogether, since "--icon" alone would take the
            // next argument as its value.
            if (!app.icon.empty()) {
                out.emplace_back("--icon");
                out.push_back(app.icon);
            }
            continue;
        }
        std::string expanded;
        bool dropped = false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            // A lone "%" at the end of a word has no code behind it and is kept as text.
            if (word[i] != '%' || i + 1 == word.size()) {
                expanded += word[i];
                continue;
            }
            switch (word[++i]) {
            case '%':
                expanded += '%';
                break;
            case 'f':
            case 'F':
                if (documentGiven) {
                    // Size 2 means the word was just this code, and it is dropped so that no empty
                    // argument is passed. In a longer word such as "--url=%u" the code alone goes
                    // and "--url=" remains.
                    dropped = word.size() == 2;
                    break;
                }
                expanded += file.string();
                documentGiven = true;
                break;
            case 'u':
            case 'U':
                if (documentGiven) {
                    dropped = word.size() == 2;
                    break;
                }
                expanded += address;
                documentGiven = true;
                break;
            case 'c':
                expanded += app.name;
                break;
            case 'k':
                expanded += app.entry.string();
                break;
            default:
                // Deprecated and unknown codes are removed; a word that was only one goes.
                dropped = word.size() == 2;
                break;
            }
        }
        // Empty words such as "" are passed on as empty arguments. An empty first word is the
        // exception, because it would stand where the program's name belongs.
        if (!dropped && !(w == 0 && expanded.empty()))
            out.push_back(std::move(expanded));
    }
    // A command that would start without the document counts as a failure, the same as an unclosed
    // quote or an empty Exec line.
    if (!documentGiven || out.empty())
        return std::nullopt;
    return out;
}

} // namespace zxp::feapi
