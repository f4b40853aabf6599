#pragma once
// Small stateless helpers the enterprise client's start-up, command handlers and dialogs share:
// single registry values, a folder chain, the command line's URL decoding and the version of the
// suite's own programs.
#include "platform/registry/RegistryKey.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zxp::enterprise {

// HKLM Software\Zentrox\Client\CentralCtrl: the value when it is a REG_QWORD, else 0 (a missing key
// or value, or a REG_DWORD, reads 0).
std::uint64_t ReadCentralCtrlQword(std::u16string_view name);
// The same key's AppCompatFlags when it is a REG_DWORD, else 0.
std::uint32_t ReadAppCompatFlags();
// The SafeStart value (four bytes of any type) of the key the caller opened, which is closed here;
// 0 when it cannot be read. Always returns 0.
std::uint32_t ReadSafeStartValue(platform::RegistryKey key, std::uint32_t& value);

// Creates every folder named by the text before each "/" (mode 0700; existing folders and other
// failures are ignored). The part after the last "/" is a file name and is not created.
void CreateDirectoryChain(std::u16string_view path);

// The installed boot loader's version (major << 8 | minor) from the full-disk driver's public
// device: 0, 0xC00B001F when the driver does not run, 0xC00B0020 when the request is not
// delivered, else the driver's result. The version stays 0 unless the result is 0.
std::uint32_t QueryBootLoaderVersion(std::uint16_t& version);

// True when the workstation is joined to a directory domain (see platform::host).
bool IsDomainJoined();

// "%" and two hexadecimal digits become that byte; everything else, "+" included, is copied. A "%"
// without two digits after it is copied as it stands.
std::string UrlDecode(std::string_view text);

struct CFileVersionRecord
{
    std::u16string fileVersion;    // "%u.%u.%u.%u"
    std::u16string productVersion; // "%u.%u.%u.%u"
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;

    // Programs here carry no version resource: the suite's own programs (in the install folder or
    // beside the running one) have the build's version; any other path leaves the record as it was.
    void Read(std::u16string_view modulePath);
};

} // namespace zxp::enterprise
