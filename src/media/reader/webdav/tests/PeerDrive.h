#pragma once
// A real store behind a reader server on loopback, for the tests and the benchmark that drive it with
// real WebDAV clients: a file-mode drive in a temporary folder, or a container around a FAT volume
// made by mkfs.fat and the test writer of containers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "formats/reader/LockTable.h"
#include "media/reader/server/MimeManager.h"
#include "media/reader/server/Server.h"
#include "media/reader/store/FileSysAccessVDFat32.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "media/reader/store/tests/ZxpEncDrive.h"
#include "media/reader/webdav/DavClient.h"

namespace zxp::roam::testing {

inline int shell(const std::string& command)
{
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
}

class PeerDrive
{
public:
    ~PeerDrive()
    {
        m_server.reset();
        if (m_store)
            m_store->CloseStore();
        if (!m_root.empty())
            std::filesystem::remove_all(m_root);
    }

    // A user besides the caller whom the server admits (as the reader admits davfs2's user when it
    // mounts through davfs2); takes effect at Open.
    void AdmitPeer(uid_t uid) { m_extraPeers.push_back(uid); }

    // Empty when the drive is served; otherwise what was missing.
    std::string Open(int kind, const std::string& name, const std::string& containerScript = {},
                     unsigned volumeMiB = 64)
    {
        namespace fs = std::filesystem;
        m_root = fs::temp_directory_path() / ("zxproamdav_" + name + "_" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        if (kind == kStoreKindFileMode) {
            fs::create_directories(m_root / "zxpenc");
            if (WriteDriveBlock(m_root.string(), m_stick.m_identity, kPassword, 0) != DriveBlock::written)
                return "the temporary folder's file system reports no creation time";
            m_store = std::make_unique<FileSysAccessZxpEnc>(&m_stick);
        } else {
            static const std::string made = MakeContainer(containerScript, volumeMiB);
            if (made.empty())
                return "mkfs.fat and a container made by the test writer";
            fs::copy_file(made, m_root / kContainerName);
            m_store = std::make_unique<FileSysAccessVDFat32>(&m_stick);
        }
        bool writeFailed = false;
        if (m_store->OpenStore(m_root.string(), m_root.string(), 0) != kStoreOpened ||
            !m_store->UnlockStore(kPassword, writeFailed))
            return "a store that opens";
        m_context = {m_store.get(), &m_locks};
        m_mimeTable = (m_root / "mime.types").string();
        std::ofstream(m_mimeTable) << "text/plain\ttxt\n";
        m_mime = std::make_unique<CW3MFCRegistryMimeManager>(m_mimeTable);
        m_settings = ReaderServerSettings(m_mime.get());
        m_settings.m_PoolSize = 4;
        m_settings.m_AllowedPeerUids.insert(m_settings.m_AllowedPeerUids.end(), m_extraPeers.begin(),
                                            m_extraPeers.end());
        m_settings.m_ClientClass = [this] { return std::make_unique<CMyHttpClient>(m_context); };
        m_server = std::make_unique<CW3MFCServer>();
        if (!m_server->Start(&m_settings))
            return "a server on 127.0.0.1: " + m_server->m_LastError;
        return {};
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_settings.m_Port) + "/zxpenc/"; }
    FileSysAccessBase& Store() { return *m_store; }
    const std::filesystem::path& Root() const { return m_root; }

    static constexpr const char* kPassword = "Grüße";

private:
    // A container holding an empty FAT16 volume; empty when it cannot be made. The writer's key
    // derivation takes seconds, and every test runs in a process of its own, so the container is
    // kept in the temporary folder for the next run, named by the user and the writer's version.
    static std::string MakeContainer(const std::string& script, unsigned volumeMiB)
    {
        namespace fs = std::filesystem;
        std::error_code error;
        const auto stamp = fs::last_write_time(script, error).time_since_epoch().count();
        const fs::path kept = fs::temp_directory_path() /
                              ("zxproamdav_container_" + std::to_string(::getuid()) + "_" + std::to_string(volumeMiB) +
                               "_" + std::to_string(fs::file_size(script, error)) + "_" + std::to_string(stamp));
        if (fs::exists(kept))
            return kept.string();
        const fs::path folder = fs::temp_directory_path() / ("zxproamdav_making_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        const std::string image = (folder / "volume.img").string();
        const std::string container = (folder / kContainerName).string();
        std::ofstream{container};
        const bool made =
            shell("command -v mkfs.fat && python3 -c 'import cryptography'") == 0 &&
            shell("mkfs.fat -F 16 -C '" + image + "' " + std::to_string(volumeMiB * 1024)) == 0 &&
            shell("python3 '" + script + "' '" + image + "' '" + container + "' '" + kPassword + "'") == 0;
        // Tests running side by side may both make one: the rename lets one of them win whole.
        if (made)
            fs::rename(container, kept, error);
        fs::remove_all(folder);
        return made && fs::exists(kept) ? kept.string() : std::string{};
    }

    std::filesystem::path m_root;
    std::vector<uid_t> m_extraPeers;
    FakeStick m_stick;
    std::unique_ptr<FileSysAccessBase> m_store;
    LockTable m_locks;
    DavContext m_context;
    std::string m_mimeTable;
    std::unique_ptr<CW3MFCRegistryMimeManager> m_mime;
    CW3MFCServerSettings m_settings;
    std::unique_ptr<CW3MFCServer> m_server;
};

} // namespace zxp::roam::testing
