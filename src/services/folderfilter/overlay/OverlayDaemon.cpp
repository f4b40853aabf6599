/*
 * Keeps a user's protected folders and drive views mounted and takes orders for them over a
 * socket. A request becomes a session, whose code picks a daemon method; that method changes
 * m_roots or m_drives under m_lock and mounts or unmounts as a result. Two threads work beside it:
 * one follows the filter's passive flag, the other opens and closes drive views as volumes, mounts
 * and token events change. m_lockedDrives holds the drives that the second thread must leave
 * closed. Views and folders being given up are moved out of the maps under the lock and destroyed
 * after it is released.
 */
#include "services/folderfilter/overlay/OverlayDaemon.h"

#include "clients/folderfilter/DrivePasswords.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "clients/folderfilter/FolderMarkerCheck.h"
#include "clients/folderfilter/OverlayProtocol.h"
#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"
#include "platform/file/FolderWatch.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/BlockDevices.h"
#include "platform/sys/MountTableWatch.h"
#include "platform/text/Text.h"
#include "services/folderfilter/FilterSeams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::folderfilter::overlay {

namespace fs = std::filesystem;

namespace {

// The refused session answers with this number, while the serving session answers with errno
// values.
constexpr std::uint32_t kErrorAccessDenied = 5;

// A folder as the daemon keeps it: absolute, without a trailing separator, no longer than the
// system takes (never cut).
bool canonical(const std::string& in, std::string& out)
{
    // PATH_MAX counts the ending zero byte, so the longest accepted path has one byte less.
    if (in.empty() || in.front() != '/' || in.size() >= PATH_MAX || in.find('\0') != std::string::npos)
        return false;
    // The normal form is made from the text alone, without following links: "/a/b/../c/" becomes
    // "/a/c/" here and "/a/c" below. The maps are keyed by this form, so every path has to pass
    // through here before it is looked up.
    out = fs::path(in).lexically_normal().string();
    // The size test keeps "/" itself from becoming empty.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return true;
}

// Translates one request into one daemon call. It holds a plain reference, so the daemon must
// outlive its sessions.
class OverlaySession final : public devicelink::DeviceSession
{
public:
    explicit OverlaySession(OverlayDaemon& daemon) : m_daemon(daemon) {}

    void handle(std::uint32_t code, std::span<const std::uint8_t> payload, devicelink::DeviceReply& reply) override
    {
        const std::string text(payload.begin(), payload.end());
        // The payload is split at its first zero byte and nowhere else. What follows may be a
        // second path or raw key bytes, and zeros within the key stay in `second`.
        const std::size_t split = text.find('\0');
        const std::string first = text.substr(0, split);
        const std::string second = split == std::string::npos ? std::string() : text.substr(split + 1);
        // Stands for an unknown code, and for a drive key of the wrong length.
        int result = EINVAL;
        switch (code) {
        case OVERLAY_PROTECT:
            result = m_daemon.protect(first);
            break;
        case OVERLAY_REMOVE:
            result = m_daemon.remove(first);
            break;
        case OVERLAY_RENAME:
            result = m_daemon.rename(first, second);
            break;
        case OVERLAY_SHRED:
            result = m_daemon.shred(first);
            break;
        case OVERLAY_SERVES:
            result = m_daemon.serves(first) ? 0 : ENOENT;
            break;
        case OVERLAY_OPEN_DRIVE:
            // 32 bytes of data key followed by 16 of IV. The spans point into `second`, so it is
            // wiped after the call has returned.
            if (second.size() == 48) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(second.data());
                result = m_daemon.openDrive(first, std::span<const std::uint8_t, 32>(bytes, 32),
                                            std::span<const std::uint8_t, 16>(bytes + 32, 16));
            }
            break;
        case OVERLAY_CLOSE_DRIVE:
            result = m_daemon.closeDrive(first);
            break;
        case OVERLAY_CLOSE_DRIVES:
            m_daemon.closeDrives();
            result = 0;
            break;
        default:
            break;
        }
        reply.error = static_cast<std::uint32_t>(result);
        secureWipe(const_cast<char*>(text.data()), text.size()); // a drive's key travels in it
        secureWipe(const_cast<char*>(second.data()), second.size());
    }

private:
    OverlayDaemon& m_daemon;
};

// Answers whatever a peer of another account asks with the same error and never reaches the
// daemon.
class RefusedSession final : public devicelink::DeviceSession
{
public:
    void handle(std::uint32_t, std::span<const std::uint8_t>, devicelink::DeviceReply& reply) override
    {
        reply.error = kErrorAccessDenied;
    }
};

} // namespace

// Bit 0 of the flags value decides: 3 means passive, 2 does not. A missing key or value counts as
// not passive, so folders are served by default.
bool filterPassive()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kServiceKey) != win::ERROR_SUCCESS)
        return false;
    return (key.readDword(kFilterFlagsValue).value_or(0) & 1) != 0;
}

// Fills in the sources the caller left empty, so the rest of the code can call all three without
// testing them.
OverlayDaemon::OverlayDaemon(OverlayKeys& keys, DriveSources drives) : m_keys(keys), m_sources(std::move(drives))
{
    if (!m_sources.volumes)
        m_sources.volumes = [] { return platform::mountedVolumes(); };
    if (!m_sources.tokenKey)
        m_sources.tokenKey = [](char letter, SecureBuffer& keyAndIv) {
            return tokenDriveViewKey(static_cast<std::uint8_t>(letter), keyAndIv);
        };
    if (!m_sources.unmountDrive)
        m_sources.unmountDrive = [](const std::string& device) {
            const std::string args[] = {"unmount", "-b", device, "--no-user-interaction"};
            return platform::runSystemTool("udisksctl", args) == 0;
        };
}

OverlayDaemon::~OverlayDaemon()
{
    stop();
}

// Brings up the folders first, then the watchers, then the socket, so a request meets the
// remembered folders already in place. A folder that cannot be mounted does not stop the start.
// When the server fails at the end, what was started before it stays up until stop().
bool OverlayDaemon::start()
{
    std::error_code ec;
    platform::ensurePlace(platform::Place::SessionRuntime, ec);
    if (ec)
        return false;
    (void)Zxp_AddTokenEventCallback(&OverlayDaemon::tokenEvent, this);
    m_listening = true;
    // Read before the flags watcher exists: that thread compares against this value and acts on a
    // difference alone.
    m_passive = filterPassive();
    if (!m_passive) {
        for (const std::string& folder : remembered())
            (void)protect(folder);
    }
    // Non-blocking matters for the kick: watchDrives reads it on every wake, also when something
    // else woke it, and would hang there otherwise.
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_driveKick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd >= 0) {
        m_flagsWatcher = std::thread([this] { watchFilterFlags(); });
        if (m_driveKick >= 0)
            m_driveWatcher = std::thread([this] { watchDrives(); });
    }
    devicelink::DeviceServerOptions o;
    o.socketPath = overlaySocketPath();
    o.socketMode = 0600;
    m_server = std::make_unique<devicelink::DeviceServer>(
        o, [this](const devicelink::PeerCredentials& peer) { return session(peer); });
    return m_server->start();
}

// Ends the sources of change before the things they change: the watchers and the server can both
// add mounts, so the maps are emptied after they are gone. Each step tests whether it has
// something to do, so a second call, such as the destructor's, passes through.
void OverlayDaemon::stop()
{
    // Token events first: once removed, none runs or will run, so none kicks a thread that is gone.
    if (m_listening) {
        (void)Zxp_RemoveTokenEventCallback(&OverlayDaemon::tokenEvent, this);
        m_listening = false;
    }
    if (m_stopFd >= 0) {
        // Nobody reads this descriptor, so a single write stays visible to both watcher threads.
        const std::uint64_t one = 1;
        (void)!::write(m_stopFd, &one, sizeof one);
    }
    if (m_flagsWatcher.joinable())
        m_flagsWatcher.join();
    if (m_driveWatcher.joinable())
        m_driveWatcher.join();
    // Closed after the joins, since both threads poll these descriptors.
    for (int* fd : {&m_stopFd, &m_driveKick}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (m_server) {
        m_server->stop();
        m_server.reset();
    }
    std::map<std::string, std::unique_ptr<OverlayRoot>> roots;
    std::map<std::string, std::unique_ptr<DriveView>> drives;
    {
        std::lock_guard lock(m_lock);
        roots.swap(m_roots);
        drives.swap(m_drives);
    }
    roots.clear();
    drives.clear();
}

std::unique_ptr<devicelink::DeviceSession> OverlayDaemon::session(const devicelink::PeerCredentials& peer)
{
    // The socket is the user's alone; a peer of another account is refused all the same.
    if (peer.uid != ::getuid())
        return std::make_unique<RefusedSession>();
    return std::make_unique<OverlaySession>(*this);
}

// Folders hear of the event at once on the calling thread; drives are handled by their watcher, as
// that may mount or unmount. The event is queued before the kick: the other way round, the watcher
// could wake, find the queue empty and sleep again with the event left behind.
void OverlayDaemon::tokenEvent(std::uint32_t, std::uint32_t event, void* context)
{
    auto* daemon = static_cast<OverlayDaemon*>(context);
    daemon->keyStateChanged();
    {
        std::lock_guard lock(daemon->m_eventLock);
        daemon->m_driveEvents.push_back(event);
    }
    daemon->kickDrives();
}

// Kicks add up in the eventfd's counter, and one read takes them all, so several in a row may
// cause a single refresh.
void OverlayDaemon::kickDrives()
{
    if (m_driveKick >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(m_driveKick, &one, sizeof one);
    }
}

void OverlayDaemon::keyStateChanged()
{
    std::lock_guard lock(m_lock);
    for (auto& [folder, root] : m_roots)
        root->keyStateChanged();
}

// Runs until m_stopFd is written, applying each change of the passive flag once.
void OverlayDaemon::watchFilterFlags()
{
    // The service key may be missing until the filter is installed; it is looked for again now
    // and then, and watched once it is there. The watch is armed before the flag is read, so a
    // change between the two is never missed.
    constexpr int kLookAgainMs = 2000;
    platform::RegistryWatch watch;
    for (;;) {
        platform::RegistryKey key;
        watch.reset();
        const bool armed = key.open(win::HKEY_LOCAL_MACHINE, kServiceKey) == win::ERROR_SUCCESS &&
                           watch.arm(key, false) == win::ERROR_SUCCESS;
        if (const bool passive = filterPassive(); passive != m_passive) {
            m_passive = passive;
            applyPassive(passive);
        }
        // poll skips a negative descriptor, so without an armed watch the time-out brings the next
        // look.
        pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {armed ? watch.fd() : -1, POLLIN, 0}};
        int r;
        do
            r = ::poll(fds, 2, armed ? -1 : kLookAgainMs);
        while (r < 0 && errno == EINTR);
        if (r < 0 || (fds[0].revents & POLLIN) != 0)
            return;
    }
}

// Going passive leaves the remembered list and m_lockedDrives as they are. That is why the way
// back can mount the same folders again, while a drive the user closed stays closed.
void OverlayDaemon::applyPassive(bool passive)
{
    if (passive) {
        std::map<std::string, std::unique_ptr<OverlayRoot>> roots;
        {
            std::lock_guard lock(m_lock);
            roots.swap(m_roots);
        }
        roots.clear(); // unmounted outside the lock: a request may be waiting on it
        closeDrives();
        return;
    }
    for (const std::string& folder : remembered())
        (void)protect(folder);
    kickDrives();
}

// Each wake, whatever its cause, ends in a full refreshDrives, so the causes need not be told
// apart beyond clearing their signals.
void OverlayDaemon::watchDrives()
{
    // The service rewrites the volume map when a removable volume comes or goes; the mount table
    // tells when a view's own mount was taken away. Without a folder to watch, the map is looked
    // at again now and then.
    constexpr int kLookAgainMs = 2000;
    const fs::path map = platform::volumeMapPath();
    FolderWatch folder;
    const bool watched = folder.valid() && folder.add(map.parent_path()) >= 0;
    platform::MountTableWatch mounts;
    (void)mounts.read();
    refreshDrives();
    for (;;) {
        // Built anew each round with `revents` at zero: after EINTR no descriptor looks ready, and
        // the round just refreshes once more.
        pollfd fds[4] = {{m_stopFd, POLLIN, 0},
                         {m_driveKick, POLLIN, 0},
                         {watched ? folder.fd() : -1, POLLIN, 0},
                         {mounts.watching() ? mounts.fd() : -1, POLLPRI, 0}};
        const int r = ::poll(fds, 4, watched ? -1 : kLookAgainMs);
        if (r < 0 && errno != EINTR)
            return;
        if ((fds[0].revents & POLLIN) != 0)
            return;
        std::uint64_t count = 0;
        (void)!::read(m_driveKick, &count, sizeof count);
        if (watched)
            (void)folder.read(std::chrono::milliseconds(0));
        if ((fds[3].revents & (POLLPRI | POLLERR)) != 0)
            (void)mounts.read();
        std::vector<std::uint32_t> events;
        {
            std::lock_guard lock(m_eventLock);
            events.swap(m_driveEvents);
        }
        // Before the refresh and in the order they came. A logout followed by a login closes the
        // views, then clears the locks, and the refresh below may open the drives again in the
        // same round.
        for (const std::uint32_t event : events)
            driveTokenEvent(event);
        refreshDrives();
    }
}

// Moves the chosen views out of the map and hands them over, so they are unmounted when the caller
// drops them, after the lock is released. `which` runs with m_lock held and can therefore change
// m_lockedDrives directly.
std::vector<std::unique_ptr<DriveView>>
OverlayDaemon::takeDrives(const std::function<bool(const std::string&, DriveView&)>& which)
{
    std::vector<std::unique_ptr<DriveView>> taken;
    std::lock_guard lock(m_lock);
    for (auto it = m_drives.begin(); it != m_drives.end();) {
        if (which(it->first, *it->second)) {
            taken.push_back(std::move(it->second));
            it = m_drives.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// Unlike closeDrive it sets no lock, so a later refresh opens a drive again if the token still
// gives its key.
void OverlayDaemon::closeDrives()
{
    // Unmounted outside the lock: a request may be waiting on it.
    (void)takeDrives([](const std::string&, DriveView&) { return true; });
}

// A login lifts every lock, including those set by closeDrive.
void OverlayDaemon::driveTokenEvent(std::uint32_t event)
{
    if (event == zxpapi::event::LoggedOut || event == zxpapi::event::TokenRemoved) {
        closeDrives();
    } else if (event == zxpapi::event::LoggedIn) {
        std::lock_guard lock(m_lock);
        m_lockedDrives.clear();
    }
}

namespace {

// The block device whose file system is what shows at `root` now (the topmost mount there), when
// it is one; nothing for a folder that is no mount point or shows anything else.
std::optional<std::string> driveMountedAt(const std::string& root)
{
    std::optional<std::string> device;
    for (const platform::MountEntry& m : platform::mountTable()) {
        if (m.mountPoint != root)
            continue;
        // Each later mount at the same place hides the earlier one, so its entry starts afresh.
        // With /dev/sdb1 below and a FUSE view on top, the result is nothing; with the view gone,
        // it is /dev/sdb1.
        device.reset();
        // Major 0 marks file systems without a block device of their own, and a root other than
        // "/" is a bind mount of a subfolder.
        if (m.major != 0 && m.root == "/" && m.source.rfind("/dev/", 0) == 0)
            device = m.source;
    }
    return device;
}

} // namespace

// Brings the open views in line with the drives present: drops the locks of drives that left,
// closes views that lost their drive or their mount, then opens what is missing.
void OverlayDaemon::refreshDrives()
{
    std::map<std::string, char> present; // removable drives by their root
    for (const platform::MountedVolume& v : m_sources.volumes()) {
        std::string root;
        if (v.removable && canonical(v.root.string(), root))
            present.emplace(root, v.letter);
    }
    {
        std::lock_guard lock(m_lock);
        // A lock lasts as long as the drive is present, so plugging it in again starts without
        // one.
        std::erase_if(m_lockedDrives, [&](const std::string& root) { return present.count(root) == 0; });
    }
    std::vector<std::string> takenAway;
    (void)takeDrives([&](const std::string& root, DriveView& view) {
        if (present.count(root) == 0)
            return true; // the drive went
        if (!view.ended())
            return false;
        m_lockedDrives.insert(root); // taken away from outside: that is not undone behind its back
        takenAway.push_back(root);
        return true;
    });
    // The views are gone (and with them their hold on the drive's root): an unmount that hit the
    // view is carried through to the drive.
    for (const std::string& root : takenAway) {
        // Needs the view's unmount to be over, as the table would otherwise still show the view on
        // top.
        const auto device = driveMountedAt(root);
        if (device && !m_sources.unmountDrive(*device)) {
            std::lock_guard lock(m_lock);
            // The drive could not be unmounted and is still there, so the loop below may give it
            // its view back. After a successful unmount the lock stays, because `present` was read
            // earlier and still lists the drive.
            m_lockedDrives.erase(root);
        }
    }
    // Comes after the cleaning up, so views whose drive has left are closed in passive mode too.
    if (filterPassive())
        return;
    for (const auto& [root, letter] : present) {
        {
            std::lock_guard lock(m_lock);
            if (m_drives.count(root) != 0 || m_lockedDrives.count(root) != 0)
                continue;
        }
        // Asked for without holding m_lock. openDrive tests the map again, so a view that a
        // request opened in the meantime is kept. A drive without a usable key is skipped and
        // tried again at the next refresh.
        SecureBuffer keyAndIv;
        if (m_sources.tokenKey(letter, keyAndIv) != 0 || keyAndIv.size() != 48)
            continue;
        (void)openDrive(root, std::span<const std::uint8_t, 32>(keyAndIv.data(), 32),
                        std::span<const std::uint8_t, 16>(keyAndIv.data() + 32, 16));
    }
}

// Serving a folder twice gives 0 and changes nothing.
int OverlayDaemon::protect(const std::string& folder)
{
    std::string path;
    if (!canonical(folder, path))
        return ENAMETOOLONG;
    if (filterPassive())
        return ENODEV;
    // Held across the mount, so two requests for one folder cannot both mount it.
    std::lock_guard lock(m_lock);
    if (m_roots.count(path) != 0)
        return 0;
    int error = 0;
    std::unique_ptr<OverlayRoot> root = OverlayRoot::mount(path, m_keys, error);
    if (!root)
        return error != 0 ? error : EIO;
    m_roots.emplace(path, std::move(root));
    // Noted after the mount succeeded, so a new folder that fails to mount is not tried at each
    // start.
    remember(path, true);
    return 0;
}

int OverlayDaemon::openDrive(const std::string& root, std::span<const std::uint8_t, 32> dataKey,
                             std::span<const std::uint8_t, 16> iv)
{
    std::string path;
    if (!canonical(root, path))
        return ENAMETOOLONG;
    std::lock_guard lock(m_lock);
    // Opening a drive by request overrides an earlier close, even if the mount below then fails.
    m_lockedDrives.erase(path);
    if (m_drives.count(path) != 0)
        return 0;
    int error = 0;
    std::unique_ptr<DriveView> view = DriveView::mount(path, dataKey, iv, error);
    if (!view)
        return error != 0 ? error : EIO;
    m_drives.emplace(path, std::move(view));
    return 0;
}

int OverlayDaemon::closeDrive(const std::string& root)
{
    std::string path;
    if (!canonical(root, path))
        return ENAMETOOLONG;
    std::unique_ptr<DriveView> view;
    {
        std::lock_guard lock(m_lock);
        // Set before the lookup: even when the answer is ENOENT, refreshDrives will not open this
        // drive by itself until a login, a new openDrive or the drive's removal lifts the lock.
        m_lockedDrives.insert(path);
        auto it = m_drives.find(path);
        if (it == m_drives.end())
            return ENOENT;
        view = std::move(it->second);
        m_drives.erase(it);
    }
    view.reset();
    return 0;
}

bool OverlayDaemon::servesDrive(const std::string& root) const
{
    std::string path;
    if (!canonical(root, path))
        return false;
    std::lock_guard lock(m_lock);
    return m_drives.count(path) != 0;
}

// Gives 0 for a folder that is not served as well, and still forgets it, so a remembered folder
// whose mount failed can be dropped.
int OverlayDaemon::remove(const std::string& folder)
{
    std::string path;
    if (!canonical(folder, path))
        return ENAMETOOLONG;
    std::unique_ptr<OverlayRoot> root;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_roots.find(path); it != m_roots.end()) {
            root = std::move(it->second);
            m_roots.erase(it);
        }
        remember(path, false);
    }
    root.reset();
    return 0;
}

// The new name is checked first, so a bad one leaves the old folder served. After that the old
// place is given up for good: if protect fails, its error is returned and neither place is served.
int OverlayDaemon::rename(const std::string& from, const std::string& to)
{
    std::string target;
    if (!canonical(to, target))
        return ENAMETOOLONG;
    if (int s = remove(from); s != 0)
        return s;
    if (!holdsFolderMarker(target))
        return 0; // nothing to serve at the new place
    return protect(target);
}

int OverlayDaemon::shred(const std::string& file)
{
    std::string path;
    if (!canonical(file, path))
        return ENAMETOOLONG;
    // Held while shredding, so the folder cannot be taken out of the map and destroyed meanwhile.
    std::lock_guard lock(m_lock);
    // The innermost served folder that holds the path.
    OverlayRoot* best = nullptr;
    std::size_t bestLength = 0;
    for (auto& [folder, root] : m_roots) {
        // The separator test keeps "/a" from matching "/ab/x", and the length test leaves out the
        // folder itself. With "/a" and "/a/b" served, "/a/b/c.txt" goes to "/a/b" as "c.txt".
        if (path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/' && folder.size() >= bestLength) {
            best = root.get();
            bestLength = folder.size();
        }
    }
    if (best == nullptr)
        return ENOENT;
    return best->shred(path.substr(bestLength + 1));
}

bool OverlayDaemon::serves(const std::string& folder) const
{
    std::string path;
    if (!canonical(folder, path))
        return false;
    std::lock_guard lock(m_lock);
    return m_roots.count(path) != 0;
}

std::vector<std::string> OverlayDaemon::served() const
{
    std::lock_guard lock(m_lock);
    std::vector<std::string> out;
    for (const auto& [folder, root] : m_roots)
        out.push_back(folder);
    return out;
}

// Keeps one registry value per folder, with the path as both name and data. Failures are ignored:
// they affect what the next start mounts, not what is served now.
void OverlayDaemon::remember(const std::string& folder, bool keep)
{
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kEncryptedFoldersKey) != win::ERROR_SUCCESS)
        return;
    const std::u16string name = platform::toUtf16Lossy(folder);
    if (keep)
        (void)key.writeString(name, name);
    else
        (void)key.deleteValue(name);
}

// Takes the path from the data, not the name, and skips values that are no string or do not
// convert to UTF-8.
std::vector<std::string> OverlayDaemon::remembered() const
{
    std::vector<std::string> out;
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kEncryptedFoldersKey) != win::ERROR_SUCCESS)
        return out;
    for (const std::u16string& name : key.valueNames()) {
        if (const std::optional<std::u16string> value = key.readString(name)) {
            if (std::optional<std::string> narrow = platform::toUtf8(*value))
                out.push_back(*narrow);
        }
    }
    return out;
}

} // namespace zxp::folderfilter::overlay
