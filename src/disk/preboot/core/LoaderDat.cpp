/*
 * Decides whether the signed authorisation file permits automatic start and records the answer in
 * the manager flags. The file is read whole, its layout and signature are checked on the stored
 * bytes, and only then is the body transformed in place and its marker and flags read. That order
 * matters, because the signature covers the body as stored.
 */
#include "disk/preboot/core/LoaderDat.h"

#include "disk/preboot/core/Primitives.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Hash.h"

namespace zxp::boot {

namespace {

constexpr char kTransformDomain[] = "Zentrox+ loader.dat body transform v1";

} // namespace

void LoaderDatTransformKey(const RsaPublicKey& key, std::uint8_t* out32)
{
    disk::Sha256Hash hash;
    // The terminator is left out of the hash. Changing the text or the order of the two updates
    // changes the key, and files already issued would fail the marker check.
    hash.Update(kTransformDomain, sizeof kTransformDomain - 1);
    hash.Update(key.modulus, sizeof key.modulus);
    hash.Final(out32);
}

Status VerifyLoaderDat(std::uint8_t* file, std::size_t size, const RsaPublicKey& key, bool* autoStart)
{
    if (file == nullptr || size != kLoaderDatSize || zxp::loadLe32(file) != kLoaderDatMagic)
        return kSecurityViolation;
    const std::uint32_t offset = zxp::loadLe32(file + 8);
    const std::uint32_t length = zxp::loadLe32(file + 12);
    // The body must end where the signature starts and hold the flags word; nothing outside the
    // signed bytes may decide anything.
    if (offset < kLoaderDatMinBodyOffset || offset > kLoaderDatMaxBodyOffset || length != kLoaderDatSignedEnd - offset)
        return kSecurityViolation;

    std::uint8_t digest[disk::Sha1Hash::kDigestSize];
    disk::Sha1Hash().CalculateDigest(digest, file + offset, length);
    if (!RsaVerifyPkcs1Sha1(key, digest, file + kLoaderDatSignedEnd, size - kLoaderDatSignedEnd))
        return kSecurityViolation;

    std::uint8_t transformKey[32];
    LoaderDatTransformKey(key, transformKey);
    disk::AesEncryptor cipher(transformKey, sizeof transformKey);
    disk::wipeBytes(transformKey, sizeof transformKey);
    std::uint8_t reg[16];
    disk::copyBytes(reg, file + kLoaderDatIv, sizeof reg);
    std::uint32_t position = 0;
    // In the encrypt direction each output block feeds the next, so a changed vector also reaches
    // the flags at 60, which lie in the second block when the body starts at 32. Decrypting would
    // confine the change to the first 16 bytes.
    const bool transformed =
        AesCfb128(file + offset, file + offset, length, cipher, reg, &position, CfbDirection::Encrypt);
    disk::wipeBytes(reg, sizeof reg);
    if (!transformed || __builtin_memcmp(file + offset, kLoaderDatMarker, kLoaderDatMarkerSize) != 0)
        return kSecurityViolation;
    *autoStart = (zxp::loadLe32(file + kLoaderDatFlags) & kLoaderDatAutoStart) != 0;
    return kSuccess;
}

Status CheckLoaderDat(Firmware& firmware, const RsaPublicKey* key, std::uint32_t* managerFlags)
{
    std::uint64_t size = 0;
    if (IsError(firmware.BootFileSize(kLoaderDatPath, &size)))
        return kNotFound;
    if (key == nullptr || size != kLoaderDatSize)
        return kSecurityViolation;
    std::uint8_t file[kLoaderDatSize];
    std::size_t read = sizeof file;
    if (IsError(firmware.ReadBootFile(kLoaderDatPath, file, &read)))
        return kNotFound;
    bool autoStart = false;
    // The count actually read is passed on, so a short read fails the size check.
    const Status status = VerifyLoaderDat(file, read, *key, &autoStart);
    disk::wipeBytes(file, sizeof file);
    if (IsError(status))
        return status;
    if (autoStart)
        *managerFlags |= kManagerFlagAutoStartAllowed;
    else
        *managerFlags &= ~kManagerFlagAutoStartAllowed;
    return kSuccess;
}

} // namespace zxp::boot
