/*
 * Small independent helpers for the client: settings read from the registry, folder creation, the
 * domain check, URL decoding and the version record of a module. They share no state, and the
 * registry readers give 0 when a key or value cannot be read, so a caller cannot tell a missing
 * value from a stored 0.
 */
#include "enterprise/client/helpers/ClientHelpers.h"

#include "base/Version.h"
#include "platform/Environment.h"
#include "platform/host/DomainJoin.h"
#include "platform/text/Text.h"

#include <filesystem>

#include <sys/stat.h>

namespace zxp::enterprise {

namespace {

constexpr std::u16string_view kCentralKey = u"Software\\Zentrox\\Client\\CentralCtrl";

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// True when `path` names something below `folder`.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    if (folder.empty())
        return false;
    // Both paths are made absolute and normalised first, so that "dir/../other" is not taken for
    // something inside dir.
    const auto relative = std::filesystem::absolute(path).lexically_normal().lexically_relative(
        std::filesystem::absolute(folder).lexically_normal());
    // "." means the folder itself, and a leading ".." means outside it; only a real name below the
    // folder passes.
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

} // namespace

std::uint64_t ReadCentralCtrlQword(std::u16string_view name)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralKey) != win::ERROR_SUCCESS)
        return 0;
    return key.readQword(name).value_or(0);
}

std::uint32_t ReadAppCompatFlags()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralKey) != win::ERROR_SUCCESS)
        return 0;
    return key.readDword(u"AppCompatFlags").value_or(0);
}

std::uint32_t ReadSafeStartValue(platform::RegistryKey key, std::uint32_t& value)
{
    value = 0;
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    // The four bytes are little-endian: 01 00 00 00 gives 1. The cast keeps the top byte from
    // being shifted into the sign bit of an int.
    if (key.isOpen() && key.readValue(u"SafeStart", type, data) == win::ERROR_SUCCESS && data.size() == 4)
        value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    // The key is taken by value and closed on both paths.
    key.close();
    return 0;
}

void CreateDirectoryChain(std::u16string_view path)
{
    const std::string text = platform::toUtf8Lossy(path);
    // Creates each folder that a slash follows: "/a/b/c.txt" makes /a and /a/b, but not c.txt. A
    // folder that already exists makes mkdir fail, which is ignored.
    for (std::size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1)) {
        if (slash == 0)
            continue; // the root
        ::mkdir(text.substr(0, slash).c_str(), 0700);
    }
}

bool IsDomainJoined()
{
    return platform::host::isDomainJoined();
}

std::string UrlDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%41" becomes "A". A percent sign without two hex digits after it is copied as it
        // stands, and decoded text is not decoded again: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void CFileVersionRecord::Read(std::u16string_view modulePath)
{
    const std::filesystem::path path(platform::toUtf8Lossy(modulePath));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return;
    // Modules in these two folders are given the version of this build, not one read from the
    // file; for others the fields stay as they were.
    if (!inside(path, platform::placePath(platform::Place::InstallDir)) && !inside(path, platform::executableDir()))
        return;
    const auto major = static_cast<std::uint32_t>(kVersionMajor), minor = static_cast<std::uint32_t>(kVersionMinor),
               patch = static_cast<std::uint32_t>(kVersionPatch);
    const std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + ".0";
    fileVersion = productVersion = platform::toUtf16Lossy(text);
    // Two 16-bit halves to a word: 9.2.3 gives 0x00090002 here and 0x00030000 below.
    fileVersionMS = major << 16 | minor;
    fileVersionLS = patch << 16;
}

} // namespace zxp::enterprise
