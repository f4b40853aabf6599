#pragma once
// The BIOS pre-boot loader image in the zxpcore folder and the digest installed beside it: before
// the image goes to a Safe Start it must be the one that was installed.
#include <cstdint>
#include <filesystem>
#include <string>

namespace zxp::bootadm {

inline constexpr char kLoaderImageName[] = "zxpldr.bin";
inline constexpr std::uint8_t kLoaderImageFiller = 0xBC;
inline constexpr std::size_t kLoaderDigestSize = 20;

// SHA-1 of zxpcore/zxpldr.bin filled with 0xBC up to whole 512-byte sectors. The padded size, or 0
// (with the line to log in *failure) when the image is missing, unreadable, a link, or larger than
// 4 GiB; an empty image also gives 0. *path gets the image's path; `digest20` may be null.
std::uint32_t DigestLoaderImage(const std::filesystem::path& zxpcore, std::filesystem::path* path,
                                std::uint8_t* digest20, std::string* failure);

// True when the checksum file (zxpldr.bin.chksum, else zxpldr.bin.chk) begins with `digest20`.
bool ValidateLoaderChecksum(const std::filesystem::path& zxpcore, const std::uint8_t* digest20);

} // namespace zxp::bootadm
