/*
 * Sets up TLS certificates, a package factory and one offered package, then serves that package
 * over loopback. A client posts to the check address for the version, posts to the download
 * address for the package's own address, and gets the file from there. Setup stops at the first
 * part that fails, and missing() tells which, so it is to be asked before baseUrl() or
 * configure().
 */
#include "updater/package/testing/UpdateServer.h"

#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"

#include <fstream>

namespace zxp::testing {

namespace fs = std::filesystem;

UpdateServer::UpdateServer(const fs::path& folder, const PackageSpec& offered) : m_folder(folder)
{
    m_pki = std::make_unique<TestPki>(folder / "tls");
    m_factory = std::make_unique<PackageFactory>(folder / "maker");
    // Returning here leaves m_server null and m_running false.
    if (!m_pki->missing().empty() || !m_factory->missing().empty() || !m_factory->make(offered, folder / "offered.zup"))
        return;
    m_server = std::make_unique<LoopbackServer>(m_pki->file("server.pem"), m_pki->file("server.key"));
    auto& s = m_server->server();
    // Copied because the handler outlives the constructor and its parameter.
    const std::string version = offered.version;
    s.Post("/u/au_check.php", [this, version](const httplib::Request&, httplib::Response& res) {
        ++checks;
        res.set_content(version, "text/plain");
    });
    s.Post("/u/au_changelog.php", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("Better.\n<b>Not bold</b>", "text/plain");
    });
    s.Post("/u/au_download.php", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(m_server->url("/u/package.zup"), "text/plain");
    });
    // The file is read again on each request, so a test that replaces offered.zup changes what is
    // served.
    s.Get("/u/package.zup", [this](const httplib::Request&, httplib::Response& res) {
        ++downloads;
        std::ifstream in(m_folder / "offered.zup", std::ios::binary);
        res.set_content(zxp::testing::readRest(in), "application/octet-stream");
    });
    m_running = m_server->start();
}

UpdateServer::~UpdateServer()
{
    // The handlers hold `this`, so the server goes before the counters and the folder they use.
    m_server.reset();
}

// The order follows the constructor's. When the offered package itself could not be made, both
// parts report nothing and the last text is returned.
std::string UpdateServer::missing() const
{
    if (!m_pki->missing().empty())
        return m_pki->missing();
    if (!m_factory->missing().empty())
        return m_factory->missing();
    return m_running ? std::string() : "the loopback update server did not start";
}

std::string UpdateServer::baseUrl() const
{
    // Needs the server object, which exists only when the constructor got past its early return.
    return m_server->url("/u/");
}

void UpdateServer::configure() const
{
    platform::RegistryKey k;
    // A key that cannot be created leaves the policy as it was, and the caller is not told.
    if (k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy") != win::ERROR_SUCCESS)
        return;
    (void)k.writeString(u"UpdaterURL", fs::path(baseUrl()).u16string());
    (void)k.writeString(u"UpdaterCAFile", fs::path(caFile()).u16string());
}

} // namespace zxp::testing
