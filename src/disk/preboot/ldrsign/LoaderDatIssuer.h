#pragma once
// Issuing loader.dat files: the signed authorisation that lets the pre-boot manager start type-2
// users automatically. Host only (OpenSSL).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/preboot/core/Rsa.h"

namespace zxp::boot::ldrsign {

// Reads the public half of an RSA-4096 key (private or public PEM). False with a reason otherwise.
bool ReadPublicKey(const std::filesystem::path& pem, RsaPublicKey* key, std::string* error);

// A 576-byte loader.dat signed with the private key in `pem`, allowing automatic start or not.
bool IssueLoaderDat(const std::filesystem::path& pem, bool allowAutoStart, std::vector<std::uint8_t>* file,
                    std::string* error);

} // namespace zxp::boot::ldrsign
