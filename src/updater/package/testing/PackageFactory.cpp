/*
 * Builds a small certificate authority with shell commands, then signed update packages from it.
 * The constructor makes the keys and certificates once and records a reason in m_missing when it
 * cannot; make() then picks a signer's files by name and runs the packaging script on a freshly
 * written tree. Callers check missing() before make(), because signing needs the files the
 * constructor leaves in m_folder.
 */
#include "updater/package/testing/PackageFactory.h"
#include "testing/ReadRest.h"

#include <cstdlib>
#include <fstream>

namespace zxp::testing {

namespace fs = std::filesystem;

namespace {

// Success is exit status 0 alone. The command's output is discarded, so a caller learns that a
// step failed but not why.
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

PackageFactory::PackageFactory(const fs::path& folder) : m_folder(folder)
{
    fs::create_directories(folder);
    if (!run("command -v openssl") || !run("command -v tar")) {
        m_missing = "the openssl or tar command is not installed";
        return;
    }
    const std::string d = folder.string();
    // The root may only sign certificates and the signers only data. The signers' extensions are
    // passed from a file when the root signs their requests.
    std::ofstream(folder / "ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
    std::ofstream(folder / "signer.ext") << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                            "extendedKeyUsage=codeSigning\n";
    // Makes a key and a request, then has the root sign the request. The name becomes the file
    // stem, so "maker" gives maker.key, maker.csr and maker.pem; cn is what a signer check
    // compares.
    auto leaf = [&](const char* name, const char* cn) {
        return run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                   ".csr -subj '/O=Zentrox Limited/CN=" + cn + "'") &&
               run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/root.pem -CAkey " + d +
                   "/root.key -CAcreateserial -days 2 -extfile " + d + "/signer.ext -out " + d + "/" + name + ".pem");
    };
    // The root comes first because leaf() signs with root.key, and && stops at the first failure.
    // The outsider bears the maker's exact common name but signs itself, so only the chain to the
    // root tells it apart.
    const bool made = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/root.key -out " + d +
                          "/root.pem -days 2 -subj '/CN=Test Maker Root' -addext basicConstraints=critical,CA:TRUE "
                          "-addext keyUsage=critical,keyCertSign") &&
                      leaf("maker", "Zentrox Limited") && leaf("lowercase", "Zentrox limited") &&
                      run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/outsider.key -out " + d +
                          "/outsider.pem -days 2 -subj '/CN=Zentrox Limited'");
    if (!made)
        m_missing = "the test maker certificates could not be made";
}

bool PackageFactory::make(const PackageSpec& spec, const fs::path& out) const
{
    // The tree is named after the output file and emptied first, so nothing left from an earlier
    // package of that name gets packed.
    const fs::path tree = m_folder / ("tree-" + out.filename().string());
    fs::remove_all(tree);
    fs::create_directories(tree / "bin");
    std::ofstream(tree / "bin" / "payload.txt") << "version " << spec.version << "\n";
    const std::string script = spec.installScript.empty()
                                   ? "#!/bin/sh\n# Writes where it was asked to install, and what.\nprefix=\"$2\"\n"
                                     "printf 'installed %s\\n' \"$prefix\" > \"$prefix/marker\"\n"
                                     "cp \"$(dirname \"$0\")/bin/payload.txt\" \"$prefix/payload.txt\"\n"
                                   : spec.installScript;
    std::ofstream(tree / "install") << script;
    fs::permissions(tree / "install", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    std::string command = std::string(ZXP_SCRIPTS_DIR) + "/make-update-package --tree '" + tree.string() +
                          "' --version '" + spec.version + "' --type '" + spec.type + "' --product '" + spec.product +
                          "' -o '" + out.string() + "'";
    // "none" passes no key or certificate to the script; another value is used as the stem of the
    // files made by the constructor.
    if (spec.signer != "none")
        command += " --key " + (m_folder / (spec.signer + ".key")).string() + " --cert " +
                   (m_folder / (spec.signer + ".pem")).string();
    return run(command);
}

bool PackageFactory::corruptPayload(const fs::path& package)
{
    std::fstream f(package, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes = zxp::testing::readRest(f);
    // The length 15 takes in the NUL after the 14 characters, as the name stands at the start of
    // its tar header. The payload begins 512 bytes later, and 20 more bytes lead past gzip's fixed
    // 10-byte header.
    const std::size_t header = bytes.find(std::string("payload.tar.gz\0", 15));
    if (header == std::string::npos || header + 512 + 20 >= bytes.size())
        return false;
    const std::size_t at = header + 512 + 20;
    // Reading to the end can leave the stream in a failed state, in which seekp would do nothing.
    f.clear();
    f.seekp(static_cast<std::streamoff>(at));
    // XOR with 1 is sure to change the byte while the size stays the same, so the digest has to
    // catch it.
    f.put(static_cast<char>(bytes[at] ^ 0x01));
    return static_cast<bool>(f);
}

} // namespace zxp::testing
