/*
 * Drives the openssl command through the shell to fill one folder with keys, certificates,
 * revocation lists and OCSP answers. The constructor does it all in a fixed order, since later
 * steps read files that earlier ones wrote. m_missing stays empty when only the lists or answers
 * fail, so callers ask for those through crls() and ocsp().
 */
#include "platform/http/testing/TestPki.h"

#include <cstdlib>
#include <fstream>

namespace zxp::testing {

namespace {

// The redirection is appended to the text, so in a pipeline it covers the last command, whose exit
// status is also the one tested.
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

TestPki::TestPki(const std::filesystem::path& folder) : m_folder(folder)
{
    std::filesystem::create_directories(folder);
    if (!run("command -v openssl")) {
        m_missing = "the openssl command is not installed";
        return;
    }
    const std::string d = folder.string();
    // Clients match an IP host against this extension, so a URL that says localhost does not fit
    // the certificate.
    std::ofstream(folder / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    const bool made = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                          "/ca.pem -subj /CN=ZxpTestCA -days 2") &&
                      run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
                          "/server.csr -subj /CN=127.0.0.1") &&
                      run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                          "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/san.ext");
    if (!made) {
        m_missing = "the test certificates could not be made";
        return;
    }
    std::ofstream(folder / "ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << d << "/index.txt\ncrlnumber=" << d
                                     << "/crlnumber\ndefault_md=sha256\ndefault_crl_days=1\n";
    // With an empty index the CA has nothing to list, which makes good.crl a list without entries.
    std::ofstream(folder / "index.txt").close();
    std::ofstream(folder / "crlnumber") << "01\n";
    const std::string ca =
        "openssl ca -batch -config " + d + "/ca.cnf -keyfile " + d + "/ca.key -cert " + d + "/ca.pem ";
    // An index that lists the server's certificate as valid, for the good answer; the CA's own
    // index learns of it only when it is revoked.
    const std::string ocsp =
        "openssl ocsp -CA " + d + "/ca.pem -issuer " + d + "/ca.pem -cert " + d + "/server.pem -ndays 1 -rsigner ";
    // The printed line is an openssl index entry with the serial cut out of "serial=...".
    // forged.ocsp is signed with the server's own key instead of the CA's.
    const bool goodOcsp = run("printf 'V\t301231235959Z\t\t%s\tunknown\t/CN=127.0.0.1\n' $(openssl x509 -in " + d +
                              "/server.pem -noout -serial | cut -d= -f2) | tee " + d + "/valid-index.txt") &&
                          run(ocsp + d + "/ca.pem -rkey " + d + "/ca.key -index " + d + "/valid-index.txt -respout " +
                              d + "/good.ocsp") &&
                          run(ocsp + d + "/server.pem -rkey " + d + "/server.key -index " + d +
                              "/valid-index.txt -respout " + d + "/forged.ocsp");
    // The order matters: -revoke writes the server's certificate into index.txt, so the good and
    // expired lists have to be made before it.
    m_crls = run(ca + "-gencrl -out " + d + "/good.crl") &&
             run(ca + "-gencrl -crl_lastupdate 20200101000000Z -crl_nextupdate 20200102000000Z -out " + d +
                 "/expired.crl") &&
             run(ca + "-revoke " + d + "/server.pem") && run(ca + "-gencrl -out " + d + "/revoked.crl");
    // Needs the revocation above, because the answer is read from the same index.txt.
    m_ocsp =
        goodOcsp && m_crls &&
        run(ocsp + d + "/ca.pem -rkey " + d + "/ca.key -index " + d + "/index.txt -respout " + d + "/revoked.ocsp");
}

} // namespace zxp::testing
