#pragma once
// The overlay daemon's work: the user's protected folders, kept in the user hive and mounted at
// start while their marker is there; requests of the user's own programs (callers are known by
// the socket's kernel credentials, never by what they send); the token's events, which stop and
// resume plaintext at once. With the filter's passive flag set nothing is mounted: setting it
// lets go of every served folder at once, clearing it serves the remembered ones again.
#include "outside/devicelink/DeviceServer.h"
#include "outside/folderfilter/overlay/DriveView.h"
#include "outside/folderfilter/overlay/OverlayKeys.h"
#include "outside/folderfilter/overlay/OverlayRoot.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zxp::folderfilter::overlay {

class OverlayDaemon
{
public:
    explicit OverlayDaemon(OverlayKeys& keys = tokenKeys());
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
    int closeDrive(const std::string& root);
    bool servesDrive(const std::string& root) const;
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

    OverlayKeys& m_keys;
    mutable std::mutex m_lock;
    std::map<std::string, std::unique_ptr<OverlayRoot>> m_roots;
    std::map<std::string, std::unique_ptr<DriveView>> m_drives;
    std::unique_ptr<devicelink::DeviceServer> m_server;
    bool m_listening = false;
    bool m_passive = false; // as last applied; the watching thread's alone once it runs
    int m_stopFd = -1;
    std::thread m_flagsWatcher;
};

// Whether the filter's passive flag (FilterFlags bit 0) is set: everything lets go.
bool filterPassive();

} // namespace zxp::folderfilter::overlay
