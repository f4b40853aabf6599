#include "formats/reader/DeviceKey.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "base/ByteOrder.h"
#include "formats/reader/DiagnosticLog.h"
#include "formats/reader/StreamCipher.h"

namespace zxp::roam {

namespace fs = std::filesystem;

namespace {

void sha1(const void* data, std::size_t length, std::uint8_t out[20])
{
    unsigned int n = 0;
    EVP_Digest(data, length, out, &n, EVP_sha1(), nullptr);
}

// Mount points in mountinfo escape blanks and a few others as octal.
std::string unescapeMountField(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string oct = field.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(oct.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// A sysfs attribute as the device gives it: only the line feed the kernel adds is dropped.
std::string readAttribute(const fs::path& file)
{
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text;
}

} // namespace

bool FindMount(const std::string& path, MountInfo& mount)
{
    std::ifstream info("/proc/self/mountinfo");
    std::size_t best = 0;
    bool found = false;
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, majMin, root, mountPoint;
        if (!(fields >> id >> parent >> majMin >> root >> mountPoint))
            continue;
        mountPoint = unescapeMountField(mountPoint);
        const bool under =
            path == mountPoint || mountPoint == "/" || (path.starts_with(mountPoint) && path[mountPoint.size()] == '/');
        unsigned maj = 0, min = 0;
        if (!under || mountPoint.size() < best || std::sscanf(majMin.c_str(), "%u:%u", &maj, &min) != 2)
            continue;
        // After the optional fields: " - <type> <source> <super options>".
        const auto dash = line.find(" - ");
        std::istringstream tail(dash == std::string::npos ? std::string() : line.substr(dash + 3));
        MountInfo candidate;
        candidate.device = makedev(maj, min);
        candidate.mountPoint = mountPoint;
        std::string source;
        tail >> candidate.type >> source >> candidate.superOptions;
        best = mountPoint.size();
        mount = std::move(candidate);
        found = true;
    }
    return found;
}

bool ParseVolumeSerial(const std::string& uuid, std::uint32_t& serial)
{
    std::string hex;
    if (uuid.size() == 9 && uuid[4] == '-')
        hex = uuid.substr(0, 4) + uuid.substr(5);
    else if (uuid.size() == 16)
        hex = uuid.substr(8);
    else
        return false;
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    serial = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    return true;
}

bool SystemDeviceIdentitySource::GetDeviceIdentity(const std::string& rootPath, DeviceIdentity& identity)
{
    std::error_code ec;
    const fs::path root = fs::canonical(rootPath, ec);
    MountInfo mount;
    if (ec || !FindMount(root.string(), mount)) {
        AppLog().Log("GetDeviceIdentity: no mount found for %s\n", rootPath.c_str());
        return false;
    }
    const dev_t device = mount.device;
    const fs::path block =
        fs::path("/sys/dev/block") / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    // A partition's vendor and model are those of the disk it lies on.
    fs::path disk = fs::canonical(block, ec);
    if (ec)
        return false;
    if (fs::exists(disk / "partition"))
        disk = disk.parent_path();
    DeviceIdentity found;
    found.vendor = readAttribute(disk / "device" / "vendor");
    found.product = readAttribute(disk / "device" / "model");

    bool haveSerial = false;
    for (const auto& entry : fs::directory_iterator("/dev/disk/by-uuid", ec)) {
        struct stat st
        {};
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device &&
            ParseVolumeSerial(entry.path().filename().string(), found.serial)) {
            haveSerial = true;
            break;
        }
    }
    struct statvfs vfs
    {};
    if (!haveSerial || ::statvfs(root.c_str(), &vfs) != 0) {
        AppLog().Log("GetDeviceIdentity: no volume serial or size for %s\n", rootPath.c_str());
        return false;
    }
    found.totalSize = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    identity = std::move(found);
    return true;
}

void DeriveDeviceKey(const DeviceIdentity& identity, std::uint64_t mix, SecureBuffer& key,
                     std::uint8_t digest[kDeviceKeyDigestSize])
{
    std::uint8_t h1[20], h2[20];
    sha1(identity.vendor.data(), identity.vendor.size(), h1);
    sha1(identity.product.data(), identity.product.size(), h2);
    key = SecureBuffer(kDeviceKeySize);
    for (int i = 0; i < 20; ++i)
        key[i] = static_cast<std::uint8_t>(h1[i] ^ h2[i]);
    storeLe32(key.data() + 20, identity.serial);
    storeLe64(key.data() + 24, identity.totalSize ^ mix);
    sha1(key.data(), key.size(), digest);
    secureWipe(h1, sizeof h1);
    secureWipe(h2, sizeof h2);
}

bool CryptWithDeviceKey(DeviceIdentitySource& source, const std::string& rootPath, std::uint8_t* buffer,
                        std::size_t length, const std::uint8_t iv[16], std::uint64_t mix)
{
    DeviceIdentity identity;
    if (!source.GetDeviceIdentity(rootPath, identity))
        return false;
    SecureBuffer key;
    std::uint8_t digest[kDeviceKeyDigestSize];
    DeriveDeviceKey(identity, mix, key, digest);
    std::uint64_t position = 0;
    return CtrTransformAt(key.data(), iv, position, buffer, length);
}

bool CryptMediaBlockWithDeviceKey(DeviceIdentitySource& source, const std::string& rootPath, std::uint8_t block[316],
                                  const std::uint8_t iv[16], std::uint8_t digest[kDeviceKeyDigestSize],
                                  std::uint64_t mix)
{
    DeviceIdentity identity;
    if (!source.GetDeviceIdentity(rootPath, identity))
        return false;
    SecureBuffer key;
    DeriveDeviceKey(identity, mix, key, digest);
    std::uint64_t position = 0;
    return CtrTransformAt(key.data(), iv, position, block, 316);
}

} // namespace zxp::roam
