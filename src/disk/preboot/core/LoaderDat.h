#pragma once
// The authorisation file \EFI\Zentrox\loader.dat that allows the automatic start of type-2 users:
// a signed 576-byte record whose body, once transformed, carries the permission bit.
//
//   0   4  "ZXSF"
//   8   4  body offset (32 to 44)
//  12   4  body length (offset + length = 64)
//  16  16  initialisation vector of the transform
//  60   4  flags, inside the body, read after the transform (0x02: automatic start allowed)
//  64 512  RSA-4096 PKCS #1 v1.5 signature over SHA-1 of the body as stored
//
// The vector lies outside the signed body, and a changed vector changes every transformed byte,
// the flags included. So the transformed body must begin with a 16-byte marker: a file whose vector
// was altered fails instead of handing out a random permission bit.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/Firmware.h"
#include "disk/preboot/core/Rsa.h"

namespace zxp::boot {

inline constexpr std::size_t kLoaderDatSize = 576;
inline constexpr std::size_t kLoaderDatSignedEnd = 64;
inline constexpr std::size_t kLoaderDatMinBodyOffset = 32;
inline constexpr std::size_t kLoaderDatMarkerSize = 16;
inline constexpr std::size_t kLoaderDatMaxBodyOffset = 60 - kLoaderDatMarkerSize;
inline constexpr char kLoaderDatMarker[kLoaderDatMarkerSize + 1] = "ZXSF authorised.";
inline constexpr std::size_t kLoaderDatFlags = 60;
inline constexpr std::size_t kLoaderDatIv = 16;
inline constexpr std::uint32_t kLoaderDatMagic = 0x4653585A; // "ZXSF"
inline constexpr std::uint32_t kLoaderDatAutoStart = 0x02;
inline constexpr const char16_t* kLoaderDatPath = u"\\EFI\\Zentrox\\loader.dat";

// The 32-byte AES-256 key of the body transform: SHA-256 over a fixed domain text and the public
// modulus, so that files issued for one key never read under another.
void LoaderDatTransformKey(const RsaPublicKey& key, std::uint8_t* out32);

// Checks a file image: layout, signature, then the transform. kSuccess with *autoStart set from
// the flags; kSecurityViolation for any fault of layout or signature (nothing transformed then).
// The image is transformed in place.
Status VerifyLoaderDat(std::uint8_t* file, std::size_t size, const RsaPublicKey& key, bool* autoStart);

// Reads \EFI\Zentrox\loader.dat from the boot volume and checks it. Without an issuer key (null)
// every file fails: a build without one must not authorise automatic start. Sets or clears
// manager flag 0x02 on success only; kNotFound when there is no file.
inline constexpr std::uint32_t kManagerFlagAutoStartAllowed = 0x02;
Status CheckLoaderDat(Firmware& firmware, const RsaPublicKey* key, std::uint32_t* managerFlags);

} // namespace zxp::boot
