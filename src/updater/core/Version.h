#pragma once
// Versions as the update server, the installed product and update packages state them, and the
// updater's own status codes (facility 0x029).
#include <cstdint>
#include <string>
#include <string_view>

namespace zxp::updater {

inline constexpr std::uint32_t UPD_E_SERVER = 0xC0290001;
inline constexpr std::uint32_t UPD_W_TRUST = 0x40290002;
inline constexpr std::uint32_t UPD_E_SIGNER = 0xC0290003;
inline constexpr std::uint32_t UPD_E_CREATEFILE = 0xC0290005;
inline constexpr std::uint32_t UPD_E_WRITEFILE = 0xC0290006;
inline constexpr std::uint32_t UPD_E_CONNECTION = 0xC0290007;
inline constexpr std::uint32_t UPD_E_INTERNET = 0xC0290008;
inline constexpr std::uint32_t UPD_E_NOT_ELEVATED = 0xC0290009;

// Major number in the high 16 bits of the version word, minor in the low; a word of 0 is no version.
struct UpdaterVersion
{
    std::uint32_t version = 0;
    std::uint32_t bugFix = 0;
    std::uint32_t build = 0;

    bool present() const { return version != 0; }
    bool operator==(const UpdaterVersion&) const = default;
};

// True when a is not newer than b (a <= b, each part unsigned, most significant first).
bool IsVersionNotNewer(const UpdaterVersion& a, const UpdaterVersion& b);
// "major.minor.bugfix.build", or three parts when the build is 0 and four are not asked for;
// "??.??.??" without a version record.
std::string FormatVersion(const UpdaterVersion* version, bool fourParts = false);
// Up to four decimal numbers separated by single non-digits; missing numbers are 0. Numbers are
// taken modulo 2^32 and the major and minor numbers keep their low 16 bits, so no text overflows.
UpdaterVersion ParseVersion(std::string_view text);

} // namespace zxp::updater
