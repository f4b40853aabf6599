#pragma once
// The overlay daemon's work: the user's protected folders, kept in the user hive and mounted at
// start while their marker is there; requests of the user's own programs (callers are known by
// the socket's kernel credentials, never by what they send); the token's events, which stop and
// resume plaintext at once. With the filter's passive flag set nothing is mounted: setting it
// lets go of every served folder at once, clearing it serves the remembered ones again.
//
// File-mode drives: a removable drive whose key the user's logged-in token holds is shown decrypted
// over its mount point when it arrives or the user logs in; a password unlock shows one as well.
// A view goes on lock-again (and stays away until the drive comes again or the user logs in
// again), on logout or the token's removal, when the drive goes, and when its mount is taken away
// from outside. Views are opened and closed on the daemon's own drive thread, never on the token
// library's event thread, which every listener shares.
//
// The view sits over the drive's mount point, so the desktop's unmount or eject of the drive (udisks
// unmounts what is mounted at that folder) takes the view away and leaves the drive mounted below,
// while reporting success. A view taken away while its drive stays mounted below is therefore read
// as the drive's unmount: the daemon lets go of the view and unmounts the drive through udisks.
// Should that fail (the drive is busy), the view comes back, so the user still sees the drive as
// before rather than its stored form.
#include "devices/devicelink/DeviceServer.h"
#include "platform/SecureBuffer.h"
#include "platform/volume/VolumeMap.h"
#include "services/folderfilter/overlay/DriveView.h"
#include "services/folderfilter/overlay/OverlayKeys.h"
#include "services/folderfilter/overlay/OverlayRoot.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zxp::folderfilter::overlay {

// Where the drive views come from; tests stand in for the volume map and the token.
struct DriveSources
{
    // The mounted volumes (the removable ones count); empty: the volume map.
    std::function<std::vector<platform::MountedVolume>()> volumes;
    // The view key (data key, then 16 bytes of data IV) of the drive with the letter when the
    // logged-in token holds its key: 0, else a Windows error. Empty: through the filter.
    std::function<std::uint32_t(char letter, SecureBuffer& keyAndIv)> tokenKey;
    // Unmounts the file system of this block device as the user's desktop does; true when it went.
    // Empty: udisks (`udisksctl unmount`).
    std::function<bool(const std::string& device)> unmountDrive;
};

class OverlayDaemon
{
public:
    explicit OverlayDaemon(OverlayKeys& keys = tokenKeys(), DriveSources drives = {});
    ~OverlayDaemon();
    OverlayDaemon(const OverlayDaemon&) = delete;
    OverlayDaemon& operator=(const OverlayDaemon&) = delete;

    // Mounts the remembered folders and serves requests. False when the socket cannot be served.
    bool start();
    void stop();

    // 0 or an errno value, as the requests answer.
    int protect(const std::string& folder);
    int remove(const std::string& folder);
    int rename(const std::string& from, const std::string& to);
    int shred(const std::string& path);
    bool serves(const std::string& folder) const;
    // The decrypted view of a file-mode drive over its root, and its end.
    int openDrive(const std::string& root, std::span<const std::uint8_t, 32> dataKey,
                  std::span<const std::uint8_t, 16> iv);
    // Lock-again: the view goes and is not opened from the token until the drive comes again or
    // the user logs in again.
    int closeDrive(const std::string& root);
    // Logout: every view goes.
    void closeDrives();
    bool servesDrive(const std::string& root) const;
    // Takes away the views of drives that went or whose mount was taken away, and opens the views
    // of removable drives whose key the logged-in token holds.
    void refreshDrives();
    // What a token event does to the drives (logout, the token's removal, login, changed keys).
    void driveTokenEvent(std::uint32_t event);
    std::vector<std::string> served() const;

    void keyStateChanged();
    // Follows the filter's passive flag: true lets go of every folder (they stay remembered),
    // false serves the remembered folders whose marker is there.
    void applyPassive(bool passive);

private:
    static void tokenEvent(std::uint32_t serial, std::uint32_t event, void* context);
    std::unique_ptr<devicelink::DeviceSession> session(const devicelink::PeerCredentials& peer);
    void remember(const std::string& folder, bool keep);
    std::vector<std::string> remembered() const;
    void watchFilterFlags();
    void watchDrives();
    void kickDrives();
    std::vector<std::unique_ptr<DriveView>>
    takeDrives(const std::function<bool(const std::string&, DriveView&)>& which);

    OverlayKeys& m_keys;
    mutable std::mutex m_lock;
    std::map<std::string, std::unique_ptr<OverlayRoot>> m_roots;
    std::map<std::string, std::unique_ptr<DriveView>> m_drives;
    std::set<std::string> m_lockedDrives; // closed by the user or from outside: not opened from the token
    DriveSources m_sources;
    std::mutex m_eventLock;
    std::vector<std::uint32_t> m_driveEvents; // token events for the drive thread
    int m_driveKick = -1;
    std::thread m_driveWatcher;
    std::unique_ptr<devicelink::DeviceServer> m_server;
    bool m_listening = false;
    bool m_passive = false; // as last applied; the watching thread's alone once it runs
    int m_stopFd = -1;
    std::thread m_flagsWatcher;
};

// Whether the filter's passive flag (FilterFlags bit 0) is set: everything lets go.
bool filterPassive();

} // namespace zxp::folderfilter::overlay
