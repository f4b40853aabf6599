#pragma once
// Update packages for tests, made in a folder of their own with the openssl command and
// scripts/make-update-package: a test maker root (root.pem), a signer "Zentrox Limited" under it,
// a signer "Zentrox limited" under it, and a self-signed "Zentrox Limited" outside it.
#include <filesystem>
#include <string>

namespace zxp::testing {

struct PackageSpec
{
    std::string version = "4.2.0.17";
    std::string type = "x64";
    std::string product = "Zentrox+";
    std::string signer = "maker"; // maker, lowercase, outsider, none
    // The install script's body; the default writes "installed <prefix>" to <prefix>/marker and
    // copies the tree's bin/payload.txt to <prefix>.
    std::string installScript;
};

class PackageFactory
{
public:
    explicit PackageFactory(const std::filesystem::path& folder);
    // Empty when the factory works; else what is missing, for GTEST_SKIP.
    const std::string& missing() const { return m_missing; }
    std::filesystem::path root() const { return m_folder / "root.pem"; }
    // Makes the package at `out`; false when the script failed.
    bool make(const PackageSpec& spec, const std::filesystem::path& out) const;
    // Flips one byte of the payload inside a made package.
    static bool corruptPayload(const std::filesystem::path& package);

private:
    std::filesystem::path m_folder;
    std::string m_missing;
};

} // namespace zxp::testing
