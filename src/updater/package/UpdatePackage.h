#pragma once
// The update package: a POSIX ustar archive holding exactly, in this order, package.ini (UTF-8
// lines Name=value: PackageType, ProductName, ProductVersion, PayloadSha256, PayloadSize),
// package.ini.p7s (a detached DER CMS signature over package.ini, SHA-256, the signer's
// certificate included) and payload.tar.gz (the install tree, with an executable `install` at its
// top). The signature must chain to the maker's pinned root certificate alone and be made by the
// maker ("Zentrox Limited"); the payload must have the size and digest the signed manifest states.
// Nothing of a package is used before all of that holds. Both the updater and the service check.
#include "platform/Maker.h"
#include "updater/core/Host.h"
#include "updater/core/Version.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace zxp::updater {

inline constexpr char kMakerName[] = ZXP_MAKER_NAME;
inline constexpr std::uint64_t kMaxManifest = 16 * 1024;
inline constexpr std::uint64_t kMaxSignature = 64 * 1024;
inline constexpr std::uint64_t kMaxPayload = 4ull << 30;

// <install folder>/share/zxp/updater/maker-root.pem
std::filesystem::path MakerRootPath();

// 0, UPD_E_SERVER (no readable package, no signature), UPD_W_TRUST (the signature does not verify
// against the root, or the payload differs from the manifest). The log line says which.
std::uint32_t VerifyPackageTrust(const std::filesystem::path& package, const std::filesystem::path& root,
                                 UpdaterLog* log = nullptr);
// 0 when the signer's common name is exactly the maker's; UPD_E_SIGNER for another; UPD_E_SERVER
// when the signer cannot be read.
std::uint32_t VerifyPackageSigner(const std::filesystem::path& package, UpdaterLog* log = nullptr);
// A value of package.ini; false when the package or the value is missing.
bool GetPackageProperty(const std::filesystem::path& package, const std::string& name, std::string& value);

struct ValidationPolicy
{
    UpdaterVersion installed;
    UpdaterVersion maximum;                  // none: no maximum
    const UpdaterVersion* offered = nullptr; // the version the server offered, when there is one
    std::filesystem::path root = MakerRootPath();
};

// 0 valid; 1 trust or signer; 2 PackageType not "x64"; 3 ProductName not "Zentrox+"; 4 no
// ProductVersion, a version word of 0, or not newer than installed; 5 above the maximum; 6 not the
// offered version. `version` receives the package's version (cleared on failure). Deletes nothing.
int CheckPackage(const std::filesystem::path& package, const ValidationPolicy& policy, UpdaterVersion& version,
                 UpdaterLog* log = nullptr);

// Writes the verified package's payload to `payloadFile` after checking its size and digest
// against the manifest again: 0, or UPD_W_TRUST when it differs, UPD_E_SERVER when unreadable.
std::uint32_t ExtractPayload(const std::filesystem::path& package, const std::filesystem::path& payloadFile);
// Unpacks a payload archive into `folder`, refusing "..", absolute names, links that lead out and
// anything but files, folders and symbolic links inside. True on success.
bool UnpackPayload(const std::filesystem::path& payloadFile, const std::filesystem::path& folder);

} // namespace zxp::updater
