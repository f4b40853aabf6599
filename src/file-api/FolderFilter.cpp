/*
 * Answers questions about protected folders, changes or deletes them, and passes the news to the
 * filter device and the overlay. Paths arrive as UTF-16, are turned into file system bytes by
 * narrowPath, and are then judged by looking for the marker in the folder itself or in those above
 * or below it. The device, its reference count and its table are one shared state behind a lock; a
 * Registration object holds a reference while an operation runs, and path-changed notices are sent
 * during its life. Where an operation involves both the overlay and the filter, the overlay is
 * asked first. Token, key, administrator and place lookups go through replaceable seams.
 */
#include "file-api/FolderFilter.h"

#include "clients/folderfilter/FilterDevice.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "clients/folderfilter/FolderMarkerCheck.h"
#include "clients/folderfilter/OverlayClient.h"
#include "clients/folderfilter/OverlayProtocol.h"
#include "clients/zxpapi/zxpapi.h"
#include "file-api/EncFormat.h"
#include "file-api/ExportSupport.h"
#include "file-api/FolderMarker.h"
#include "file-api/FrontEnd.h"
#include "file-api/Resources.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/FileTree.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace zxp::maf::folder {

namespace fs = std::filesystem;
namespace ff = zxp::folderfilter;

namespace {

using platform::UniqueFd;

// The system's error carried in a result code (bit 29: a customer code).
constexpr std::uint32_t kSystemErrorBit = 0x20000000;

// ---- seams ----

std::mutex g_seamLock;
// Read and replaced only under g_seamLock; an empty member means that the real implementation is
// used.
FolderSeams g_seams;

// Returns a copy, so the lock is released before a seam is called. A seam that itself replaces the
// seams therefore does not deadlock.
FolderSeams seams()
{
    std::lock_guard lock(g_seamLock);
    return g_seams;
}

FolderPlaces places()
{
    const FolderSeams s = seams();
    return s.places ? s.places() : defaultFolderPlaces();
}

// Returns 0 when the token holds the key. The slot the library reports is dropped, because callers
// only ask whether the key is there.
std::uint32_t findKey(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId)
{
    const FolderSeams s = seams();
    if (s.findKey)
        return s.findKey(serial, keyId, keySubId);
    std::uint8_t slot = 0;
    return Zxp_FindEncryptionKey(serial, keyId, keySubId, &slot);
}

std::uint32_t canDeleteProtected(std::uint32_t serial)
{
    const FolderSeams s = seams();
    return s.canDeleteProtected ? s.canDeleteProtected(serial) : Zxp_CanDeleteEncryptedFolders(serial);
}

bool isAdministrator()
{
    const FolderSeams s = seams();
    return s.isAdministrator ? s.isAdministrator() : ZxpFEApi_IsNTAdministrator() != 0;
}

// ---- paths ----

// The caller's path as the file system's bytes: UTF-8 that fits a path, or nothing (a character
// that cannot be represented, or a path longer than the system takes, names no file here).
std::optional<std::string> narrowPath(const char16_t* path)
{
    if (path == nullptr)
        return std::nullopt;
    std::optional<std::string> narrow = zxp::platform::toUtf8(std::u16string_view(path));
    // The limit counts UTF-8 bytes, not UTF-16 units: a character such as the euro sign is one
    // unit but three bytes. The >= leaves one byte of the limit for the terminating NUL.
    if (!narrow || narrow->empty() || narrow->size() >= ff::kMaxCommandPath || narrow->find('\0') != std::string::npos)
        return std::nullopt;
    return narrow;
}

// Without trailing separators, but "/" stays "/".
std::string withoutTrailingSeparator(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string withTrailingSeparator(std::string path)
{
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    return path;
}

// The folder above, or nothing at the top.
std::optional<std::string> parentOf(const std::string& path)
{
    // Expects a path without a trailing separator. "/a/b" gives "/a", "/a" gives "/", and both "/"
    // and a bare name such as "a" give nothing, which is what ends the upward loops. For "/a/" it
    // would give "/a", the same folder again.
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::nullopt;
    if (slash == 0)
        return path.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
    return path.substr(0, slash);
}

bool holdsMarker(const std::string& folder)
{
    return ff::holdsFolderMarker(folder);
}

// The first folder from `path` upwards that holds the marker.
std::optional<std::string> protectedRootOf(const std::string& path)
{
    // The search starts with the path itself, so a folder that holds a marker is its own root;
    // hasProtectedParent starts one level higher.
    std::optional<std::string> at = withoutTrailingSeparator(path);
    for (; at; at = parentOf(*at)) {
        if (holdsMarker(*at))
            return at;
    }
    return std::nullopt;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && zxp::platform::equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// Copies a text with its NUL when it fits; false otherwise, and nothing is written.
bool copyWhole(std::u16string_view text, char16_t* buffer, std::uint32_t length)
{
    // The length counts UTF-16 units including the NUL: a text of 3 units needs a length of 4.
    if (buffer == nullptr || text.size() + 1 > length)
        return false;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    return true;
}

// A folder's entries in directory order, without "." and "..". The folder is opened without
// following a link.
struct DirEntries
{
    // Closing the stream also closes the descriptor given to fdopendir, so that descriptor must
    // not be closed a second time.
    DIR* dir = nullptr;
    ~DirEntries()
    {
        if (dir != nullptr)
            ::closedir(dir);
    }
};

int openFolderAt(int parent, const char* name)
{
    // O_NOFOLLOW makes the open fail if the last part of the name is a link, even if it was a
    // folder when fstatat looked at it a moment before.
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool isDotOrDotDot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Walks the sub-folders below an open folder depth first, in directory order, never through a
// link. `visit` sees each sub-folder (its open descriptor and path) before its own sub-folders,
// and each file; it returns true to stop the walk there.
struct WalkVisitor
{
    // Either callback may be left empty; entries of that kind are then passed over, though
    // sub-folders are still walked.
    std::function<bool(int folderFd, const std::string& folderPath)> folder;
    std::function<bool(const std::string& folderPath, const char* name)> file;
};

// Returns true only when a visitor stopped the walk, and that true is handed up through all
// levels. The result is also false when a folder cannot be read, so false alone does not prove
// that every entry was seen.
bool walkBelow(int folderFd, const std::string& folderPath, const WalkVisitor& visitor)
{
    // fdopendir takes over the descriptor it gets, while the caller still needs folderFd, so the
    // stream works on a duplicate. A duplicate shares its read position with the original, hence
    // the rewind before reading.
    const int duplicate = ::dup(folderFd);
    if (duplicate < 0)
        return false;
    DirEntries entries{::fdopendir(duplicate)};
    if (entries.dir == nullptr) {
        ::close(duplicate);
        return false;
    }
    ::rewinddir(entries.dir);
    while (const dirent* e = ::readdir(entries.dir)) {
        if (isDotOrDotDot(e->d_name))
            continue;
        struct stat st
        {};
        // The entry is looked up relative to the open folder and not by its path, so renaming a
        // folder higher up does not lead the walk elsewhere. Links, and entries that vanished
        // since they were read, are skipped.
        if (::fstatat(folderFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
            continue;
        const std::string childPath = withTrailingSeparator(folderPath) + e->d_name;
        if (S_ISDIR(st.st_mode)) {
            // Holds one descriptor per level while the walk goes deeper, so the depth it can reach
            // is bounded by the process's descriptor limit. A sub-folder that cannot be opened is
            // skipped and the walk goes on.
            UniqueFd child(openFolderAt(folderFd, e->d_name));
            if (!child.valid())
                continue;
            if (visitor.folder && visitor.folder(child.get(), childPath))
                return true;
            if (walkBelow(child.get(), childPath, visitor))
                return true;
        } else if (visitor.file && visitor.file(folderPath, e->d_name)) {
            return true;
        }
    }
    return false;
}

// Deletes by name within the opened parent folder. "/a/b/" is trimmed to "/a/b", giving the parent
// "/a" and the name "b". The top of the file system and a name without any separator are refused.
std::uint32_t deleteTree(const std::string& folder)
{
    const std::string path = withoutTrailingSeparator(folder);
    const std::optional<std::string> parent = parentOf(path);
    if (!parent || path == "/")
        return code::FolderNotRemoved;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    UniqueFd parentFd(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.valid())
        return code::FolderNotRemoved;
    struct stat st
    {};
    if (::fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return code::FolderNotRemoved;
    // For a link only the link itself is removed; its target is not entered.
    if (S_ISLNK(st.st_mode))
        return ::unlinkat(parentFd.get(), name.c_str(), 0) == 0 ? 0 : code::FolderNotRemoved;
    // The caller learns whether a file or only a folder stood in the way, since the two outcomes
    // have separate codes.
    switch (platform::deleteTreeNoFollow(parentFd.get(), name.c_str())) {
    case platform::TreeDeletion::Deleted:
        return 0;
    case platform::TreeDeletion::FileNotDeleted:
        return code::FileNotDeleted;
    case platform::TreeDeletion::FolderNotRemoved:
        break;
    }
    return code::FolderNotRemoved;
}

// ---- the filter device ----

struct FilterState
{
    // Guards the three members below. They change together: the count says how many users the open
    // device has, and the table is the one handed over at registration and used for the commands
    // after it.
    std::recursive_mutex lock;
    ff::FilterDevice device;
    int references = 0;
    ff::MixTable table{};
};

FilterState& filterState()
{
    // Created at the first use, so it does not depend on the order in which other globals are
    // initialised.
    static FilterState state;
    return state;
}

// Device calls whose failure changes nothing are not reported, as the filter's answer to a
// command is not read.
void sendHandOver(FilterState& f)
{
    (void)ff::sendHandOver(f.device, f.table);
}

// The path travels as the address of its bytes in an integer argument, so the string behind it
// must stay alive until the call returns. Commands without a path send 0.
void sendCommand(FilterState& f, std::uint32_t command, const char* path = nullptr)
{
    (void)ff::sendCommand(f.device, f.table, command, reinterpret_cast<std::uintptr_t>(path));
}

// A reference to the open device (opening it for the first one).
bool takeDevice(FilterState& f)
{
    // A failed open leaves the count at 0, so the next caller tries to open the device again. The
    // caller must hold the lock, as for dropDevice.
    if (f.references == 0 && !f.device.open())
        return false;
    ++f.references;
    return true;
}

void dropDevice(FilterState& f)
{
    // The last reference closes the device. The test is <= 1 and not == 1, so a call at 0 cannot
    // push the count below zero.
    if (f.references <= 1) {
        f.device.close();
        f.references = 0;
    } else {
        --f.references;
    }
}

// Each successful call adds a reference and must be matched by one unregisterWithFilter. The
// hand-over comes before the register command because the command is sent with the table handed
// over.
std::uint32_t registerWithFilter()
{
    FilterState& f = filterState();
    std::lock_guard lock(f.lock);
    if (!takeDevice(f))
        return code::NoFilter;
    sendHandOver(f);
    sendCommand(f, ff::CMD_REGISTER);
    return 0;
}

std::uint32_t unregisterWithFilter()
{
    FilterState& f = filterState();
    std::lock_guard lock(f.lock);
    if (f.references == 0)
        return code::NoFilter;
    // The command goes out before the reference is dropped, since dropping the last one closes the
    // device.
    sendCommand(f, ff::CMD_UNREGISTER);
    dropDevice(f);
    return 0;
}

// Does not open the device itself. Callers keep a successful Registration alive around the call,
// so that there is an open device to send to.
void notifyPathChanged(const std::string& path)
{
    FilterState& f = filterState();
    std::lock_guard lock(f.lock);
    sendCommand(f, ff::CMD_PATH_CHANGED, path.c_str());
}

// Registered for the life of the object.
class Registration
{
public:
    Registration() : m_status(registerWithFilter()) {}
    ~Registration()
    {
        // Only a registration that succeeded is undone; otherwise a failed one would take away a
        // reference belonging to another user of the device.
        if (m_status == 0)
            (void)unregisterWithFilter();
    }
    // A copy would unregister a second time for a single registration.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    std::uint32_t status() const { return m_status; }

private:
    std::uint32_t m_status;
};

// ---- marker and token ----

std::uint32_t readMarker(const std::string& folder, FolderMarkerRecord& record)
{
    // A missing marker and one that cannot be read have separate results, so a damaged marker is
    // not reported as an unprotected folder.
    switch (readFolderMarker(folder, record)) {
    case MarkerRead::Present:
        return 0;
    case MarkerRead::Absent:
        return code::NotProtected;
    case MarkerRead::Unreadable:
        break;
    }
    return code::MarkerUnreadable;
}

// The logged-in token: its search's failure, the front end's refusal when none is logged in.
std::uint32_t loggedInSerial(std::uint32_t& serial)
{
    int loggedIn = 0;
    // Two ways to fail: the search's own error is passed on, while a search that worked but found
    // no logged-in token becomes Refused.
    if (std::uint32_t s = frontEnd().GetLoggedInToken(&serial, &loggedIn); s != 0)
        return s;
    return loggedIn != 0 ? 0 : codes::frontend::Refused;
}

// ---- encryptability ----

bool isUnder(const std::string& pathWithSeparator, const fs::path& folder)
{
    if (folder.empty())
        return false;
    // Both sides end in a separator, so "/home/ab/" does not count as under "/home/a/". The folder
    // itself does count as under itself, which is why callers use isSame to tell the two apart.
    // Case is ignored, and a place that is not known, an empty path, contains nothing.
    return startsWithNoCase(pathWithSeparator, withTrailingSeparator(withoutTrailingSeparator(folder.string())));
}

bool isSame(const std::string& pathWithSeparator, const fs::path& folder)
{
    if (folder.empty())
        return false;
    return zxp::platform::equalsNoCase(std::string_view(pathWithSeparator),
                                       withTrailingSeparator(withoutTrailingSeparator(folder.string())));
}

// The top of a file system: "/" or a mount point.
bool isDriveRoot(const std::string& path)
{
    if (path == "/")
        return true;
    struct stat self
    {
    }, above{};
    const std::optional<std::string> parent = parentOf(path);
    if (!parent || ::stat(path.c_str(), &self) != 0 || ::stat(parent->c_str(), &above) != 0)
        return false;
    // A differing device number means that something is mounted at the path. An equal device and
    // inode mean that the folder is its own parent, as with "/..", which leads back to "/".
    return self.st_dev != above.st_dev || self.st_ino == above.st_ino;
}

// Judges by name alone, ignoring case; the contents are not read. Returns 0 for a name that is not
// on either list.
std::uint32_t systemFileCode(std::string_view name)
{
    for (std::string_view system : {"kernel32.dll", "win.com", "user.dll", "user32.dll"}) {
        if (zxp::platform::equalsNoCase(name, system))
            return code::SystemFileName;
    }
    // Only the part from the last dot counts: "a.txt.sys" has the extension ".sys" and matches,
    // while "a.sys.txt" does not. A name without a dot has no extension to test.
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos)
        return 0;
    const std::string_view extension = name.substr(dot);
    for (std::string_view system : {".sys", ".vxd", ".mdb", ".386"}) {
        if (zxp::platform::equalsNoCase(extension, system))
            return code::SystemFileExtension;
    }
    return 0;
}

std::uint32_t hasProtectedChild(const std::string& folder)
{
    // A folder with a marker of its own gives 0 at once, before the filter is needed or any
    // sub-folder is read.
    if (holdsMarker(folder))
        return 0;
    const Registration registration;
    if (registration.status() != 0)
        return registration.status();
    UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid())
        return code::NotProtected;
    WalkVisitor visitor;
    // The marker is looked for through the sub-folder's open descriptor, so the folder tested is
    // the one the walk opened. The first hit stops the walk.
    visitor.folder = [](int folderFd, const std::string&) { return ff::holdsFolderMarkerAt(folderFd); };
    return walkBelow(top.get(), folder, visitor) ? 0 : code::NotProtected;
}

// Looks only at the folders above; a marker in the path itself does not count. Returns 0 when one
// is found.
std::uint32_t hasProtectedParent(std::string path)
{
    path = withoutTrailingSeparator(std::move(path));
    for (std::optional<std::string> at = parentOf(path); at; at = parentOf(*at)) {
        if (holdsMarker(*at))
            return 0;
    }
    return code::NotProtected;
}

// Returns 0 when the folder may be protected, otherwise the first reason against it. The order
// decides which reason is reported: existing protection, then the top of a file system, then the
// user's own places, the profiles, the program and system folders, and last the optional scan for
// system files.
std::uint32_t isFolderEncryptable(const std::string& folder, std::uint32_t flags, char16_t* found,
                                  std::uint32_t foundLength)
{
    const std::string path = withoutTrailingSeparator(folder);
    if (holdsMarker(path))
        return code::AlreadyProtected;
    if ((flags & kCheckChildren) != 0 && hasProtectedChild(path) == 0)
        return code::ChildProtected;
    if ((flags & kCheckParents) != 0 && hasProtectedParent(path) == 0)
        return code::ParentProtected;
    if (isDriveRoot(path))
        return code::DriveRoot;

    const FolderPlaces p = places();
    const std::string with = withTrailingSeparator(path);
    // Both types forbid protection in the documents and desktop folders, whether it is the folder
    // itself or something below it.
    const bool movingProfile = p.profileType == 1 || p.profileType == 2;
    // Inside the user's own documents and desktop anything may be protected.
    if (isUnder(with, p.documents)) {
        if (movingProfile)
            return code::RoamingProfile;
        // Returning here skips the remaining tests. Documents normally lie below the profiles
        // root, so without this early answer a folder such as "/home/u/Documents/x" would be
        // turned down as ProfilesRoot.
        return isSame(with, p.documents) ? code::DocumentsItself : 0;
    }
    if (isUnder(with, p.desktop)) {
        if (movingProfile)
            return code::RoamingProfile;
        return isSame(with, p.desktop) ? code::DesktopItself : 0;
    }
    // Comes after the documents and desktop tests, which makes those two the exceptions inside the
    // profiles root even without kAllowUnderProfiles.
    if ((flags & kAllowUnderProfiles) == 0 && isUnder(with, p.profilesRoot))
        return code::ProfilesRoot;
    for (const fs::path& program : p.programFolders) {
        if (isUnder(with, program))
            return code::ProgramFolder;
    }
    for (const fs::path& system : p.systemFolders) {
        if (isUnder(with, system))
            return code::SystemFolder;
    }
    if ((flags & kCheckSystemFiles) == 0)
        return 0;

    UniqueFd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid())
        return 0;
    std::uint32_t result = 0;
    WalkVisitor visitor;
    // Stops at the first file whose name is on a list and keeps its code in `result`. `found`
    // receives the folder that holds the file, not the file's own path; if that does not fit, the
    // buffer gets an empty text instead of a shortened path.
    visitor.file = [&](const std::string& folderPath, const char* name) {
        result = systemFileCode(name);
        if (result == 0)
            return false;
        if (found != nullptr && !copyWhole(zxp::platform::toUtf16Lossy(folderPath), found, foundLength) &&
            foundLength != 0)
            found[0] = u'\0';
        return true;
    };
    (void)walkBelow(top.get(), path, visitor);
    return result;
}

// ---- files in use, slow paths ----

bool isRemoteFileSystem(long magic)
{
    // The values are the file system type numbers statfs reports on Linux. FUSE counts as remote
    // as a whole, so a local file system served through FUSE is called slow too.
    switch (static_cast<unsigned long>(magic)) {
    case 0x6969UL:     // NFS
    case 0x517BUL:     // SMB
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
    case 0x5346414FUL: // AFS
    case 0x00C36400UL: // Ceph
    case 0x01021997UL: // 9P
    case 0x65735546UL: // FUSE (sshfs, davfs and their kind)
    case 0x73757245UL: // Coda
        return true;
    default:
        return false;
    }
}

int isSlowPath(const char16_t* widePath)
{
    if (widePath == nullptr)
        return 1;
    const std::u16string_view view(widePath);
    // A path of one or two units, such as "/" or "C:", is called slow without asking the system,
    // as are paths that begin with a double separator, the network form.
    if (view.size() <= 2 || view.starts_with(u"//") || view.starts_with(u"\\\\"))
        return 1;
    const std::optional<std::string> path = narrowPath(widePath);
    if (!path)
        return 0;
    // The file system the path is on, or would be on: the nearest folder that exists.
    for (std::optional<std::string> at = withoutTrailingSeparator(*path); at; at = parentOf(*at)) {
        struct statfs fsInfo
        {};
        // A path that does not exist yet is judged by the closest folder above it that does: for a
        // missing "/mnt/x/new", "/mnt/x" answers. The first statfs that succeeds decides.
        if (::statfs(at->c_str(), &fsInfo) == 0)
            return isRemoteFileSystem(static_cast<long>(fsInfo.f_type)) ? 1 : 0;
    }
    return 0;
}

std::uint32_t isFileInUse(const std::string& path)
{
    // No attribute is changed to ask: the file is opened and its locks are tested.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // O_NONBLOCK in the open keeps a pipe without a writer from blocking the call; such special
    // files are then turned away by the S_ISREG test below.
    if (!fd.valid())
        return errno == ETXTBSY || errno == EBUSY ? code::FileInUse : code::CannotOpen;
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return code::CannotOpen;
    struct flock probe
    {};
    // Asks whether a write lock on the whole file would be granted: start and length stay 0, and a
    // length of 0 means up to the end of the file. A write lock conflicts with read locks too, so
    // a lock of either kind shows up. F_OFD_GETLK requires l_pid to be 0, which the zeroed
    // structure provides.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0)
        return code::CannotOpen;
    if (probe.l_type != F_UNLCK)
        return code::FileInUse;
    // flock locks are separate from the fcntl locks on a local Linux file system, so both kinds
    // are tested. This test really takes the lock for a moment and releases it again.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? code::FileInUse : code::CannotOpen;
    (void)::flock(fd.get(), LOCK_UN);
    return 0;
}

// Holds a device reference for one query without registering. After takeDevice succeeds, each
// branch only sets `status`, so that dropDevice is reached on every path and the count stays
// balanced.
std::uint32_t driveAccessState(const char16_t* path, std::uint32_t* state)
{
    if (state == nullptr)
        return code::BufferTooSmall;
    FilterState& f = filterState();
    std::lock_guard lock(f.lock);
    if (!takeDevice(f))
        return code::NoFilter;
    std::uint32_t status = 0;
    // The comparisons run in this order so that path[1] is read only when path[0] is not the
    // terminator.
    const bool hasLetter = path != nullptr && path[0] != u'\0' && path[1] == u':' &&
                           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (!hasLetter) {
        status = code::CannotOpen;
    } else if (!f.device.isOpen()) {
        status = code::NoFilter;
    } else {
        std::array<std::uint8_t, ff::kRequestSize> query{};
        // Layout of the request: the first four bytes are all ones, the answer comes back in bytes
        // 4 to 7, and byte 8 holds the drive letter. The letter is sent in upper case: 'd' - 'a' +
        // 'A' is 'D'.
        zxp::storeLe32(query.data(), 0xFFFFFFFF);
        query[8] = static_cast<std::uint8_t>(path[0] >= u'a' ? path[0] - u'a' + u'A' : path[0]);
        std::uint32_t returned = 0;
        // An answer of any other size counts as a failed query, and *state then keeps the caller's
        // value.
        if (!f.device.ioctl(ff::IOCTL_ZXKPFSD_DRIVEACCESSQUERY, query, &returned) || returned != ff::kRequestSize)
            status = code::DriveQueryFailed;
        else
            *state = zxp::loadLe32(query.data() + 4);
    }
    dropDevice(f);
    return status;
}

// Follows links, so a link to a folder counts as a folder. The result is 0 for a folder and
// NotAFolder for anything else that exists.
std::uint32_t pathIsFolder(const std::string& path)
{
    const Registration registration;
    if (registration.status() != 0)
        return registration.status();
    struct stat st
    {};
    // A path that does not exist gives 0x20000000 | 2, that is 0x20000002; a file in the middle of
    // the path gives 0x20000003, and any other failure gives 0x20000005.
    if (::stat(path.c_str(), &st) != 0)
        return kSystemErrorBit | static_cast<std::uint32_t>(errno == ENOENT ? 2 : errno == ENOTDIR ? 3 : 5);
    return S_ISDIR(st.st_mode) ? 0 : code::NotAFolder;
}

// ---- marker exports ----

std::uint32_t folderInfo(const std::string& folder, char16_t* tokenName, std::uint32_t tokenNameLength,
                         char16_t* keyName, std::uint32_t keyNameLength, char16_t* algorithmName,
                         std::uint32_t algorithmNameLength, std::uint32_t* apiAlgorithm, void* time,
                         std::uint32_t* keyId, std::uint16_t* keySubId, int* hide)
{
    // Each output is optional and they are filled in order, so on BufferTooSmall the outputs
    // before the failing one have already been written. The marker is read before the first of
    // them.
    FolderMarkerRecord record;
    if (std::uint32_t s = readMarker(folder, record); s != 0)
        return s;
    const std::uint32_t api = ConvertAlgoTypeToApi(record.algorithm());
    if (tokenName != nullptr && !copyWhole(zxp::platform::toUtf16Lossy(record.tokenName()), tokenName, tokenNameLength))
        return code::BufferTooSmall;
    if (keyName != nullptr && !copyWhole(zxp::platform::toUtf16Lossy(record.keyName()), keyName, keyNameLength))
        return code::BufferTooSmall;
    if (algorithmName != nullptr) {
        char16_t name[64] = {};
        // An algorithm with no API number, or one the front end cannot name, is shown as the
        // Unknown text and is not an error. boundedLength keeps the read within the 64 units even
        // if no NUL was written.
        const std::u16string text = api != 0 && frontEnd().GetAlgorithmForIDW(api, name, 64) != 0
                                        ? std::u16string(name, zxp::platform::boundedLength(name, 64))
                                        : mafString(str::Unknown);
        if (!copyWhole(text, algorithmName, algorithmNameLength))
            return code::BufferTooSmall;
    }
    if (apiAlgorithm != nullptr)
        *apiAlgorithm = api;
    if (time != nullptr)
        std::memcpy(time, record.time(), markeroff::timeSize);
    if (keyId != nullptr)
        *keyId = record.keyId();
    if (keySubId != nullptr)
        *keySubId = record.keySubId();
    if (hide != nullptr)
        *hide = record.hidden() ? 1 : 0;
    return 0;
}

std::uint32_t setFolderHideOption(const std::string& folder, bool hide)
{
    std::uint32_t serial = 0;
    if (std::uint32_t s = loggedInSerial(serial); s != 0)
        return s;
    FolderMarkerRecord record;
    if (std::uint32_t s = readMarker(folder, record); s != 0)
        return s;
    // Changing the option needs the folder's key on the logged-in token, whatever the reason it is
    // not found; the lookup's own error is replaced by Refused.
    if (findKey(serial, record.keyId(), record.keySubId()) != 0)
        return codes::frontend::Refused;
    record.setHidden(hide);
    // Registered before the marker is written, so that without the filter the folder stays as it
    // was. The notice comes after the write, because it announces the new state.
    const Registration registration;
    if (registration.status() != 0)
        return registration.status();
    if (!writeFolderMarker(folder, record))
        return code::MarkerNotWritten;
    notifyPathChanged(folder);
    return 0;
}

// Gives 0 when deletion is allowed. The path may lie anywhere inside a protected folder; the
// marker of the nearest protected root decides which key is needed.
std::uint32_t isFolderDeleteable(const std::string& folder)
{
    const std::string path = withoutTrailingSeparator(folder);
    const std::optional<std::string> root = protectedRootOf(path);
    if (!root)
        return code::NotProtected;
    FolderMarkerRecord record;
    if (std::uint32_t s = readMarker(*root, record); s != 0)
        return s;
    std::uint32_t serial = 0;
    if (std::uint32_t s = loggedInSerial(serial); s != 0)
        return s == codes::frontend::Refused ? s : codes::frontend::Refused;
    if (std::uint32_t s = findKey(serial, record.keyId(), record.keySubId()); s != 0)
        return s;
    // Below the root, holding the key is enough. The root itself also needs an administrator or
    // the token's permission to delete protected folders.
    if (*root != path || isAdministrator())
        return 0;
    return canDeleteProtected(serial);
}

std::uint32_t deleteEncryptedFolder(const std::string& folder, bool strict)
{
    const std::string path = withoutTrailingSeparator(folder);
    // A link is only ever removed itself; what it leads to is no folder of this call's.
    struct stat st
    {};
    // lstat describes the link and not its target. The trailing separator had to be removed first,
    // because "/a/link/" would make the system follow the link.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return deleteTree(path);
    const std::optional<std::string> root = protectedRootOf(path);
    if (!root && strict)
        return code::NotProtected;
    // A folder that is not a protected root is deleted without a word to the overlay or the
    // filter. With `strict` set, a folder outside any protected one was already turned down above.
    if (!root || *root != path)
        return deleteTree(path);
    // A served root is a mount point, which cannot be removed: the overlay lets go of it first.
    (void)ff::overlay::overlayRequest(ff::overlay::OVERLAY_REMOVE, path, {}, false);
    // Kept alive until the function returns, so the device is still open for the notice that
    // follows a successful deletion.
    const Registration registration;
    if (registration.status() != 0)
        return registration.status();
    const std::uint32_t status = deleteTree(path);
    if (status == 0)
        notifyPathChanged(path);
    return status;
}

} // namespace

FolderPlaces defaultFolderPlaces()
{
    FolderPlaces p;
    fs::path home;
    // HOME wins when it is set and not empty; the account database is the fallback. If neither
    // gives a home, the places derived from it stay empty, and isUnder matches nothing against an
    // empty place.
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
        home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        home = pw->pw_dir;
    const auto xdg = [&](const char* variable, const char* fallback) {
        const char* v = std::getenv(variable);
        // Only an absolute value is accepted from the variable. Anything else falls back to the
        // folder's usual name below the home folder.
        return v != nullptr && *v == '/' ? fs::path(v) : (home.empty() ? fs::path() : home / fallback);
    };
    p.documents = xdg("XDG_DOCUMENTS_DIR", "Documents");
    p.desktop = xdg("XDG_DESKTOP_DIR", "Desktop");
    // "/home/u" gives the profiles root "/home". For a home such as "/root" the parent is "/", and
    // since every absolute path is under "/", taking it would turn down nearly everything; the
    // place is left empty instead.
    if (!home.empty() && home.has_parent_path() && home.parent_path() != home.root_path())
        p.profilesRoot = home.parent_path();
    p.programFolders = {"/usr", "/opt"};
    p.systemFolders = {"/bin",    "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64",
                       "/libx32", "/proc", "/run", "/sbin", "/sys", "/var"};
    return p;
}

void setFolderSeamsForTesting(FolderSeams replacement)
{
    // Replaces all the seams at once; a call that already took its copy finishes with the old
    // ones.
    std::lock_guard lock(g_seamLock);
    g_seams = std::move(replacement);
}

// The number of references currently held on the device; 0 means that it is closed.
int filterReferences()
{
    FilterState& f = filterState();
    std::lock_guard lock(f.lock);
    return f.references;
}

} // namespace zxp::maf::folder

using namespace zxp::maf;
using namespace zxp::maf::folder;

namespace {

// Runs `body` with the path in the file system's bytes; CannotOpen for a path that has none.
template <typename Body> std::uint32_t withPath(const char16_t* path, Body&& body)
{
    // The conversion runs inside guarded() along with the body. The body's path reference is valid
    // only during the call.
    return guarded([&]() -> std::uint32_t {
        const std::optional<std::string> narrow = narrowPath(path);
        if (!narrow)
            return folder::code::CannotOpen;
        return body(*narrow);
    });
}

} // namespace

extern "C" {

std::uint32_t ZxpFldr_RegisterWithFilter(void)
{
    return guarded([] { return registerWithFilter(); });
}

std::uint32_t ZxpFldr_UnRegisterWithFilter(void)
{
    return guarded([] { return unregisterWithFilter(); });
}

std::uint32_t ZxpFldr_InformFolderRemove(const char16_t* path)
{
    return withPath(path, [](const std::string& narrow) {
        // The overlay lets go of the folder whether or not the filter service is there to be told;
        // a folder the overlay served counts as removed once it no longer serves it.
        const int answer =
            ff::overlay::overlayRequest(ff::overlay::OVERLAY_REMOVE, withoutTrailingSeparator(narrow), {}, false);
        const Registration registration;
        // The overlay's success stands on its own: with answer 0 and no filter the result is 0,
        // and only when the overlay also failed is the registration's error returned.
        if (registration.status() != 0)
            return answer == 0 ? std::uint32_t{0} : registration.status();
        notifyPathChanged(narrow);
        // The type is spelled out because a lambda without a declared return type needs the same
        // type from each return; a plain 0 would be an int.
        return std::uint32_t{0};
    });
}

std::uint32_t ZxpFldr_InformFolderProtected(const char16_t* path)
{
    return withPath(path, [](const std::string& narrow) {
        // Only the overlay is told here, with no registration at the filter. Any error it answers
        // with, whatever the cause, is reported as NoFilter.
        const int answer = ff::overlay::overlayRequest(ff::overlay::OVERLAY_PROTECT, withoutTrailingSeparator(narrow));
        return answer == 0 ? std::uint32_t{0} : folder::code::NoFilter;
    });
}

std::uint32_t ZxpFldr_ShredProtectedFile(const char16_t* path)
{
    return withPath(path, [](const std::string& narrow) {
        const int answer = ff::overlay::overlayRequest(ff::overlay::OVERLAY_SHRED, narrow, {}, false);
        if (answer == 0)
            return std::uint32_t{0};
        // An overlay that cannot be reached, or an ENOENT answer, gives NoFilter; any other error
        // means that the file was not deleted. The path is sent as given, without trimming.
        return answer == EHOSTUNREACH || answer == ENOENT ? folder::code::NoFilter : folder::code::FileNotDeleted;
    });
}

std::uint32_t ZxpFldr_InformFolderRename(const char16_t* oldPath, const char16_t* newPath)
{
    return withPath(oldPath, [&](const std::string& oldNarrow) {
        // Both paths must convert before anyone is told, so a bad new path leaves the overlay and
        // the filter without news of the rename.
        const std::optional<std::string> newNarrow = narrowPath(newPath);
        if (!newNarrow)
            return folder::code::CannotOpen;
        const int answer = ff::overlay::overlayRequest(ff::overlay::OVERLAY_RENAME, withoutTrailingSeparator(oldNarrow),
                                                       withoutTrailingSeparator(*newNarrow), holdsMarker(*newNarrow));
        // An unreachable overlay is tolerated only while the folder at its new place holds no
        // marker. For a protected folder any failure is reported, and the filter is not told.
        if (answer != 0 && (answer != EHOSTUNREACH || holdsMarker(*newNarrow)))
            return folder::code::NoFilter;
        const Registration registration;
        if (registration.status() != 0)
            return answer == 0 ? std::uint32_t{0} : registration.status();
        // The old path first, as the filter has always been told; the new one is a notice of its own.
        notifyPathChanged(oldNarrow);
        notifyPathChanged(*newNarrow);
        return std::uint32_t{0};
    });
}

std::uint32_t ZxpFldr_IsFolderProtected(const char16_t* folderPath)
{
    return withPath(folderPath, [](const std::string& p) { return holdsMarker(p) ? 0u : folder::code::NotProtected; });
}

std::uint32_t ZxpFldr_HasProtectedParent(const char16_t* path)
{
    return withPath(path, [](const std::string& p) { return hasProtectedParent(p); });
}

std::uint32_t ZxpFldr_GetProtectedRoot(const char16_t* path, char16_t* root, std::uint32_t rootLength, int* isRoot)
{
    // The minimum applies however short the root turns out to be, and is tested before the path is
    // looked at. A caller that only wants isRoot can pass a null root.
    if (root != nullptr && rootLength < kMinRootBuffer)
        return folder::code::BufferTooSmall;
    return withPath(path, [&](const std::string& p) {
        const std::string self = withoutTrailingSeparator(p);
        const std::optional<std::string> found = protectedRootOf(self);
        if (!found)
            return folder::code::NotProtected;
        if (root != nullptr && !copyWhole(zxp::platform::toUtf16Lossy(*found), root, rootLength))
            return folder::code::BufferTooSmall;
        // Both sides have had their trailing separators removed, so "/a/b/" still compares equal
        // to the root "/a/b". *isRoot is not written when nothing protected was found.
        if (isRoot != nullptr)
            *isRoot = *found == self ? 1 : 0;
        return std::uint32_t{0};
    });
}

std::uint32_t ZxpFldr_HasProtectedChild(const char16_t* folderPath)
{
    return withPath(folderPath, [](const std::string& p) { return hasProtectedChild(withoutTrailingSeparator(p)); });
}

std::uint32_t ZxpFldr_PathIsFolder(const char16_t* path)
{
    return withPath(path, [](const std::string& p) { return pathIsFolder(p); });
}

int ZxpFldr_IsSlowPath(const char16_t* path)
{
    // The result is a yes or no and not a status code, so guarded() is not used; an exception is
    // answered with 1, slow.
    try {
        return isSlowPath(path);
    } catch (...) {
        return 1;
    }
}

std::uint32_t ZxpFldr_IsFilterPassive(int* passive)
{
    return guarded([&] {
        // A null pointer is accepted and gives 0, with nothing looked up.
        if (passive == nullptr)
            return std::uint32_t{0};
        zxp::platform::RegistryKey key;
        // Stays 0 when the service's key or its value is missing, which reads as not passive. Only
        // the lowest bit counts below: flags of 3 give 1, flags of 2 give 0.
        std::uint32_t flags = 0;
        if (key.open(zxp::win::HKEY_LOCAL_MACHINE, zxp::folderfilter::kServiceKey) == zxp::win::ERROR_SUCCESS)
            flags = key.readDword(zxp::folderfilter::kFilterFlagsValue).value_or(0);
        *passive = static_cast<int>(flags & 1);
        return std::uint32_t{0};
    });
}

std::uint32_t ZxpFldr_IsFileInUse(const char16_t* path)
{
    return withPath(path, [](const std::string& p) { return isFileInUse(p); });
}

std::uint32_t ZxpFldr_GetDriveAccessState(const char16_t* path, std::uint32_t* state)
{
    return guarded([&] { return driveAccessState(path, state); });
}

std::uint32_t ZxpFldr_ConvertApiAlgoType(std::uint32_t apiAlgorithm)
{
    return ConvertApiAlgoType(apiAlgorithm);
}

std::uint32_t ZxpFldr_ConvertAlgoTypeToApi(std::uint32_t storedAlgorithm)
{
    return ConvertAlgoTypeToApi(storedAlgorithm);
}

std::uint32_t ZxpFldr_GetFolderInfo(const char16_t* folderPath, char16_t* tokenName, std::uint32_t tokenNameLength,
                                    char16_t* keyName, std::uint32_t keyNameLength, char16_t* algorithmName,
                                    std::uint32_t algorithmNameLength, std::uint32_t* apiAlgorithm, void* time,
                                    std::uint32_t* keyId, std::uint16_t* keySubId, int* hide)
{
    return withPath(folderPath, [&](const std::string& p) {
        return folderInfo(p, tokenName, tokenNameLength, keyName, keyNameLength, algorithmName, algorithmNameLength,
                          apiAlgorithm, time, keyId, keySubId, hide);
    });
}

std::uint32_t ZxpFldr_SetFolderHideOption(const char16_t* folderPath, int hide)
{
    // Any nonzero value hides; it is reduced to a bool here because the marker records only hidden
    // or not.
    return withPath(folderPath, [&](const std::string& p) { return setFolderHideOption(p, hide != 0); });
}

std::uint32_t ZxpFldr_IsFolderDeleteable(const char16_t* folderPath)
{
    return withPath(folderPath, [](const std::string& p) { return isFolderDeleteable(p); });
}

std::uint32_t ZxpFldr_DeleteEncryptedFolder(const char16_t* folderPath, int strict)
{
    // A nonzero `strict` limits the call to protected folders and what lies inside them; with 0 an
    // ordinary folder is deleted as well.
    return withPath(folderPath, [&](const std::string& p) { return deleteEncryptedFolder(p, strict != 0); });
}

std::uint32_t ZxpFldr_IsFolderEncryptable(const char16_t* folderPath, std::uint32_t flags, char16_t* found,
                                          std::uint32_t foundLength)
{
    return withPath(folderPath,
                    [&](const std::string& p) { return isFolderEncryptable(p, flags, found, foundLength); });
}

} // extern "C"
