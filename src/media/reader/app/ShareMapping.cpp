/*
 * Mounts the reader's loopback WebDAV share through gio or davfs and keeps two traces of it: a
 * line in the GTK bookmarks and a record in a runtime file that names the owning process. Connect
 * mounts first and then writes both. Disconnect takes mount, bookmark and record away again by the
 * URI kept in m_uri, and RemoveStale does so for records whose process is gone. The other
 * functions parse and format those texts, run the system tools, and find paths and accounts.
 */
#include "media/reader/app/ShareMapping.h"

#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/process/PipeRun.h"

namespace zxp::roam {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "Zentrox+ Roam";

// On failure text stays as it was, which callers passing an empty string rely on.
bool readFile(const fs::path& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// Written beside the file and renamed over it, so a reader never sees half of it.
bool writeFile(const fs::path& path, const std::string& text, mode_t mode)
{
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    const fs::path temporary = path.string() + ".new" + std::to_string(::getpid());
    // The pid in the name keeps two processes off the same temporary file, and O_NOFOLLOW makes
    // the open fail if that name is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // A short write counts as a failure. The rename runs only after a full write and a good close,
    // so the old file survives an error.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the condition so that the descriptor is released even after a failed
    // write.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Pids are reused, so the start time has to match too; otherwise a later process with the same pid
// would keep a stale record alive.
bool recordAlive(const MappingRecord& record)
{
    return record.pid > 0 && ProcessStartTicks(record.pid) == record.started;
}

} // namespace

std::string ShareUri(std::uint16_t port)
{
    return "dav://127.0.0.1:" + std::to_string(port) + "/zxpenc/";
}

std::string BookmarkLabel(const std::string& volumeLabel)
{
    std::string label = kProduct;
    if (volumeLabel.empty())
        return label;
    label += " on '";
    // Bookmarks and records are line-based and records are split at tabs, so a control character
    // in the label would break them.
    for (const char ch : volumeLabel)
        label += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F ? '_' : ch;
    return label + "'";
}

std::string VolumeLabelOf(const std::string& mountPoint)
{
    // "/media/u/STICK/" has an empty filename because of its final slash; its parent path then
    // yields "STICK".
    const fs::path path(mountPoint);
    const std::string name = path.filename().string();
    return name.empty() ? path.parent_path().filename().string() : name;
}

// Malformed lines are skipped one by one, so a damaged line does not cost the others.
std::vector<MappingRecord> ParseMappingRecords(const std::string& text)
{
    std::vector<MappingRecord> records;
    for (const auto& line : lines(text)) {
        // pid TAB start TAB uri TAB label
        const auto a = line.find('\t');
        // A missing tab passes npos along, so the one test on c covers all three. Further tabs
        // stay in the label.
        const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
        const auto c = b == std::string::npos ? b : line.find('\t', b + 1);
        if (c == std::string::npos)
            continue;
        MappingRecord record;
        char* end = nullptr;
        const long pid = std::strtol(line.c_str(), &end, 10);
        // The number must end exactly at the tab, which rejects an empty field or trailing
        // letters.
        if (end != line.c_str() + a || pid <= 0)
            continue;
        record.pid = static_cast<pid_t>(pid);
        record.started = std::strtoull(line.c_str() + a + 1, &end, 10);
        if (end != line.c_str() + b)
            continue;
        record.uri = line.substr(b + 1, c - b - 1);
        record.label = line.substr(c + 1);
        // These are the two forms Connect stores and undo can take down.
        if (!record.uri.starts_with("dav://") && !record.uri.starts_with("file:///"))
            continue;
        records.push_back(std::move(record));
    }
    return records;
}

std::string FormatMappingRecords(const std::vector<MappingRecord>& records)
{
    std::string text;
    for (const auto& record : records)
        text += std::to_string(record.pid) + "\t" + std::to_string(record.started) + "\t" + record.uri + "\t" +
                record.label + "\n";
    return text;
}

std::uint64_t ProcessStartTicks(pid_t pid)
{
    std::string stat;
    if (!readFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return 0;
    // The name in parentheses may hold blanks and parentheses itself: count from the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skips the ')' and the blank after it, so the first word read is the state, field 3, and the
    // twentieth is field 22.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields from 3 (state) on; the start time is field 22.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22)
            return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

// Dropping the old line first means that connecting twice with one URI leaves a single bookmark,
// at the end.
std::string WithBookmark(const std::string& text, const std::string& uri, const std::string& label)
{
    std::string result = WithoutBookmark(text, uri);
    if (!result.empty() && result.back() != '\n')
        result += '\n';
    return result + uri + " " + label + "\n";
}

std::string WithoutBookmark(const std::string& text, const std::string& uri)
{
    std::string result;
    for (const auto& line : lines(text)) {
        // The blank after the URI matters: a user's own bookmark for a folder below the share,
        // such as ".../zxpenc/docs", does not match and stays.
        if (line == uri || line.starts_with(uri + " "))
            continue;
        result += line + "\n";
    }
    return result;
}

ShareMapper::ShareMapper(Runner gio, fs::path runtimeFile, fs::path bookmarks)
    : m_gio(std::move(gio)), m_runtimeFile(std::move(runtimeFile)), m_bookmarks(std::move(bookmarks)),
      m_alive(recordAlive)
{}

// A file that cannot be read counts as an empty list.
std::vector<MappingRecord> ShareMapper::readRecords() const
{
    std::string text;
    return readFile(m_runtimeFile, text) ? ParseMappingRecords(text) : std::vector<MappingRecord>{};
}

void ShareMapper::writeRecords(const std::vector<MappingRecord>& records) const
{
    // No records means no file, so the last mapping to go also removes the file.
    if (records.empty()) {
        std::error_code error;
        fs::remove(m_runtimeFile, error);
        return;
    }
    writeFile(m_runtimeFile, FormatMappingRecords(records), 0600);
}

void ShareMapper::editBookmarks(const std::function<std::string(const std::string&)>& edit) const
{
    std::string text;
    const bool existed = readFile(m_bookmarks, text);
    const std::string edited = edit(text);
    // An existing file is rewritten only when the edit changed its text.
    if (edited != text || !existed)
        writeFile(m_bookmarks, edited, 0644);
}

fs::path ShareMapper::davfsFolder(const std::string& uri) const
{
    if (!uri.starts_with("file:///") || m_davfs.mountBase.empty())
        return {};
    const fs::path folder = fs::path(uri.substr(7)).lexically_normal();
    // Only a folder this mapper made: directly below the base, under its own name pattern.
    if (folder.parent_path() != m_davfs.mountBase.lexically_normal() ||
        !folder.filename().string().starts_with("zxproam-"))
        return {};
    return folder;
}

bool ShareMapper::connectDavfs(std::uint16_t port, std::string& uri)
{
    std::string pattern = (m_davfs.mountBase / "zxproam-XXXXXX").string();
    // mkdtemp fills in the X's in place, so from here on pattern is the real folder's path.
    if (::mkdtemp(pattern.data()) == nullptr)
        return false;
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/zxpenc/";
    const std::string options = "uid=" + std::to_string(m_davfs.owner) + ",gid=" + std::to_string(m_davfs.group) +
                                ",dir_mode=0700,file_mode=0600";
    if (m_davfs.mount({"-o", options, address, pattern}) != 0) {
        ::rmdir(pattern.c_str());
        return false;
    }
    // The caller's uri changes only on success, from the dav address to the mounted folder.
    uri = "file://" + pattern;
    return true;
}

bool ShareMapper::Connect(std::uint16_t port, const std::string& volumeLabel)
{
    std::string uri = ShareUri(port);
    if (UsesDavfs() ? !connectDavfs(port, uri) : m_gio({"mount", uri}) != 0)
        return false;
    // Set only once the mount stands, so after a failed Connect there is nothing for Disconnect to
    // undo.
    m_uri = uri;
    MappingRecord record{::getpid(), ProcessStartTicks(::getpid()), uri, BookmarkLabel(volumeLabel)};
    editBookmarks([&](const std::string& text) { return WithBookmark(text, uri, record.label); });
    auto records = readRecords();
    // An earlier run may have left a record for the same port and so the same URI; the new one
    // replaces it.
    std::erase_if(records, [&](const MappingRecord& other) { return other.uri == uri; });
    records.push_back(record);
    writeRecords(records);
    return true;
}

// Works from the URI alone; pid, start time and label are not looked at. The records file is left
// to the caller.
void ShareMapper::undo(const MappingRecord& record)
{
    if (record.uri.starts_with("dav://")) {
        m_gio({"mount", "-u", record.uri});
    } else if (const fs::path folder = davfsFolder(record.uri); !folder.empty() && m_davfs.unmount) {
        // The unmount comes before the rmdir, because a folder still in use as a mount point
        // cannot be removed.
        m_davfs.unmount({folder.string()});
        ::rmdir(folder.c_str());
    }
    editBookmarks([&](const std::string& text) { return WithoutBookmark(text, record.uri); });
}

void ShareMapper::Disconnect()
{
    if (m_uri.empty())
        return;
    undo({::getpid(), 0, m_uri, {}});
    auto records = readRecords();
    std::erase_if(records, [&](const MappingRecord& record) { return record.uri == m_uri; });
    writeRecords(records);
    // Clearing the URI makes a second Disconnect do nothing.
    m_uri.clear();
}

// Records of running processes are kept untouched, and the file is rewritten only if at least one
// was dropped.
void ShareMapper::RemoveStale()
{
    auto records = readRecords();
    std::vector<MappingRecord> kept;
    for (const auto& record : records) {
        if (m_alive(record))
            kept.push_back(record);
        else
            undo(record);
    }
    if (kept.size() != records.size())
        writeRecords(kept);
}

namespace {

// Tries fixed absolute paths in order and does not search PATH. An empty result makes runTool
// return -1.
std::string systemTool(std::initializer_list<const char*> candidates)
{
    for (const char* candidate : candidates) {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return {};
}

// The tool's exit code; -1 when it is missing, cannot start or runs out of time.
int runTool(const std::string& program, const std::vector<std::string>& args, std::string_view input)
{
    if (program.empty())
        return -1;
    platform::PipeRunOptions options;
    // gio reaches the gvfs daemon over the session bus, so it needs the bus address and runtime
    // directory.
    options.keepEnvironment = {
        "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME",           "PATH", "LANG", "LC_ALL", "DISPLAY",
        "WAYLAND_DISPLAY",          "XDG_DATA_DIRS",   "XDG_CONFIG_HOME"};
    options.timeout = std::chrono::seconds(60);
    platform::PipeRunResult result;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if (platform::runWithInput(program, args, bytes, options, result) != 0 || result.timedOut)
        return -1;
    return result.exitCode;
}

} // namespace

bool ShareListed(const std::string& listing, const std::string& uri)
{
    std::string mount = uri;
    while (mount.ends_with('/'))
        mount.pop_back();
    for (const auto& line : lines(listing)) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        std::string target = line.substr(arrow + 4);
        while (target.ends_with('/'))
            target.pop_back();
        if (target == mount)
            return true;
    }
    return false;
}

std::string GioPath()
{
    return systemTool({"/usr/bin/gio", "/bin/gio", "/usr/local/bin/gio"});
}

ShareMapper::Runner GioRunner()
{
    return [](const std::vector<std::string>& args) { return runTool(GioPath(), args, {}); };
}

ShareMapper::Davfs SystemDavfs()
{
    ShareMapper::Davfs davfs;
    // The share asks for no credentials; empty answers get past mount.davfs's questions.
    davfs.mount = [](const std::vector<std::string>& args) {
        return runTool(systemTool({"/usr/sbin/mount.davfs", "/sbin/mount.davfs"}), args, "\n\n");
    };
    davfs.unmount = [](const std::vector<std::string>& args) {
        return runTool(systemTool({"/usr/bin/umount", "/bin/umount"}), args, {});
    };
    davfs.mountBase = "/run";
    // These are the real ids, so the mounted files belong to the user who started the program even
    // where the effective ids differ.
    davfs.owner = ::getuid();
    davfs.group = ::getgid();
    return davfs;
}

// Without a readable configuration or a dav_user entry the account is davfs2; with several entries
// the last one counts. An unknown account gives (uid_t)-1.
uid_t DavfsUserUid(const std::string& configuration)
{
    std::string name = "davfs2";
    std::string text;
    if (readFile(configuration, text)) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Cuts the line at '#'; without one, find returns npos and substr keeps the whole
            // line.
            std::istringstream fields(line.substr(0, line.find('#')));
            std::string key, value;
            if (fields >> key >> value && key == "dav_user")
                name = value;
        }
    }
    const passwd* user = ::getpwnam(name.c_str());
    return user != nullptr ? user->pw_uid : static_cast<uid_t>(-1);
}

fs::path DefaultMappingRecordFile()
{
    return platform::placePath(platform::Place::SessionRuntime) / "roam-mappings";
}

fs::path DefaultBookmarksFile()
{
    // A relative or empty XDG_CONFIG_HOME is ignored in favour of .config under HOME.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return fs::path(config) / "gtk-3.0" / "bookmarks";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / ".config" / "gtk-3.0" / "bookmarks";
}

} // namespace zxp::roam
