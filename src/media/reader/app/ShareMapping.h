#pragma once
// The served share in the user's file manager: mounted through gvfs (`gio mount`, the user's own
// daemon, no root), named by a bookmark line "Zentrox+ Roam on '<label>'", and recorded with the
// run's process in a file of the session's runtime place, so a run that died leaves nothing the next
// start does not clear, whatever port it had.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zxp::roam {

// "dav://127.0.0.1:<port>/zxpenc/"
std::string ShareUri(std::uint16_t port);
// "Zentrox+ Roam on '<label>'", or the product's name alone without a label. Characters that would
// break the bookmark line become '_'.
std::string BookmarkLabel(const std::string& volumeLabel);
// The name a drive is shown by: the last part of its mount point ("/media/ann/STICK" → "STICK").
std::string VolumeLabelOf(const std::string& mountPoint);

// One recorded mapping: the share, its bookmark and the run that made it (the process and its start
// time, so a reused process number does not keep a dead run's mapping alive).
struct MappingRecord
{
    pid_t pid = 0;
    std::uint64_t started = 0;
    std::string uri;
    std::string label;
    friend bool operator==(const MappingRecord&, const MappingRecord&) = default;
};

std::vector<MappingRecord> ParseMappingRecords(const std::string& text);
std::string FormatMappingRecords(const std::vector<MappingRecord>& records);

// The clock tick at which a process started (field 22 of /proc/<pid>/stat); 0 when it is gone.
std::uint64_t ProcessStartTicks(pid_t pid);

// The bookmarks file with a line for uri added (replacing one for the same uri) or removed.
std::string WithBookmark(const std::string& text, const std::string& uri, const std::string& label);
std::string WithoutBookmark(const std::string& text, const std::string& uri);

class ShareMapper
{
public:
    // The mount tool's arguments (after its name); its exit code, -1 when it cannot be run.
    using Runner = std::function<int(const std::vector<std::string>& args)>;
    using Alive = std::function<bool(const MappingRecord& record)>;

    // runtimeFile: the record of mappings; bookmarks: the file manager's bookmarks file.
    ShareMapper(Runner gio, std::filesystem::path runtimeFile, std::filesystem::path bookmarks);
    // Replaces the check whether a recorded run still lives (tests).
    void SetAliveCheck(Alive alive) { m_alive = std::move(alive); }

    // The other way, for root where gvfs is missing: mount.davfs on a private folder made below
    // mountBase ("zxproam-XXXXXX", 0700), reached as file://<folder>. mount gets "-o" and the mount's
    // owner and modes (owner and group, folders 0700, files 0600: the decrypted tree is no other local
    // user's to read), the share's http address and the folder; unmount the folder.
    struct Davfs
    {
        Runner mount;
        Runner unmount;
        std::filesystem::path mountBase;
        uid_t owner = 0;
        gid_t group = 0;
    };
    void UseDavfs(Davfs davfs) { m_davfs = std::move(davfs); }
    bool UsesDavfs() const { return static_cast<bool>(m_davfs.mount); }

    // One attempt: mounts the share, adds its bookmark and records it. False when the mount failed.
    bool Connect(std::uint16_t port, const std::string& volumeLabel);
    // Unmounts what Connect mounted and removes its bookmark and record.
    void Disconnect();
    // Every recorded mapping whose run is gone: unmounted, un-bookmarked, forgotten.
    void RemoveStale();

    bool Connected() const { return !m_uri.empty(); }
    const std::string& Uri() const { return m_uri; }

private:
    void undo(const MappingRecord& record);
    std::vector<MappingRecord> readRecords() const;
    void writeRecords(const std::vector<MappingRecord>& records) const;
    void editBookmarks(const std::function<std::string(const std::string&)>& edit) const;

    bool connectDavfs(std::uint16_t port, std::string& uri);
    // The private mount folder a file:// record names, or empty for any other path.
    std::filesystem::path davfsFolder(const std::string& uri) const;

    Runner m_gio;
    Davfs m_davfs;
    std::filesystem::path m_runtimeFile;
    std::filesystem::path m_bookmarks;
    Alive m_alive;
    std::string m_uri;
};

// The real mount tool: gio from the system's folders with a time limit, the session's bus passed on.
ShareMapper::Runner GioRunner();
// mount.davfs (answering its credential questions with empty lines: the share asks for none) and
// umount from the system's folders, mounting below /run for the calling user.
ShareMapper::Davfs SystemDavfs();
// The user davfs2's daemon works as (dav_user of its configuration, "davfs2" by default); -1 when
// there is no such user. The share admits it only when it mounts through davfs2.
uid_t DavfsUserUid(const std::string& configuration = "/etc/davfs2/davfs2.conf");
// Whether `gio mount -l` lists the mount of uri ("... -> dav://127.0.0.1:PORT/zxpenc").
bool ShareListed(const std::string& listing, const std::string& uri);
// Where gio is, empty when it is not installed.
std::string GioPath();
// <session runtime>/roam-mappings and $XDG_CONFIG_HOME/gtk-3.0/bookmarks.
std::filesystem::path DefaultMappingRecordFile();
std::filesystem::path DefaultBookmarksFile();

} // namespace zxp::roam
