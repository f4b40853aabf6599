#pragma once
// The auto-login authorisation file loader.dat, which the full-disk commands require before they
// let the pre-boot manager start users automatically. It is issued outside the suite and signed
// with the loader.dat issuer's RSA-4096 key (PKCS #1 v1.5 over SHA-1), the same key the pre-boot
// manager trusts; a build without that key accepts no file.
#include "disk/preboot/core/Rsa.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace zxp::enterprise {

// <machine state>/zxpcore/loader.dat
std::filesystem::path LoaderDatPath();

// True when the 512-byte signature (most significant byte first) signs the body under the key.
bool VerifyLoaderSignature(const boot::RsaPublicKey& key, std::span<const std::uint8_t> body,
                           std::span<const std::uint8_t> signature);

// 0 when the file is present and signed; else the failing step: 2 not opened (or not a regular
// file, or a link), 3 empty, 4 too large to be one, 5 not read, 6 read short, 7 no "ZXSF", 8 a body
// or signature outside the file, a bad signature, or no key.
std::uint32_t CheckAutoLoginAuthorization();
// The same with a given file and key, for tests.
std::uint32_t CheckAutoLoginAuthorization(const std::filesystem::path& file, const boot::RsaPublicKey* key);
// The contents' steps alone: 7 without the magic, 8 for anything outside the data, a signature that
// does not verify, or no key; else 0.
std::uint32_t CheckLoaderDatImage(std::span<const std::uint8_t> data, const boot::RsaPublicKey* key);

} // namespace zxp::enterprise
