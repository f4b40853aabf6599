#pragma once
// An update server for tests: HTTPS on loopback with a throw-away CA, answering au_check.php with
// the offered version, au_changelog.php with notes and au_download.php with the address of a package
// made by PackageFactory under a test maker root; it counts checks and downloads.
#include "platform/http/testing/LoopbackServer.h"
#include "platform/http/testing/TestPki.h"
#include "updater/package/testing/PackageFactory.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace zxp::testing {

class UpdateServer
{
public:
    explicit UpdateServer(const std::filesystem::path& folder, const PackageSpec& offered = {});
    ~UpdateServer();
    // Empty when it runs; else what is missing, for GTEST_SKIP.
    std::string missing() const;
    std::string baseUrl() const; // ends with "/"
    std::string caFile() const { return m_pki->file("ca.pem"); }
    const PackageFactory& factory() const { return *m_factory; }
    // Writes UpdaterURL and UpdaterCAFile into the machine policy.
    void configure() const;

    std::atomic<int> checks{0};
    std::atomic<int> downloads{0};

private:
    std::filesystem::path m_folder;
    std::unique_ptr<TestPki> m_pki;
    std::unique_ptr<PackageFactory> m_factory;
    std::unique_ptr<LoopbackServer> m_server;
    bool m_running = false;
};

} // namespace zxp::testing
