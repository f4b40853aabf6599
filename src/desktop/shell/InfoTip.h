#pragma once
// The info tip of an encrypted file: type, sizes, method, algorithm, key serial and the time of
// encryption, one line each, every line ending in a line break.
#include "desktop/shell/ShellHelpers.h"
#include "platform/time/Time.h"

#include <cstdint>
#include <string>

namespace zxp::shell {

class InfoTip
{
public:
    // kS_OK when the file carries the encrypted-file signature, kE_FAIL otherwise.
    HRESULT Load(const fs::path& path);
    // kS_OK and the tip; kE_FAIL when the file cannot be read or its headers are refused.
    HRESULT GetInfoTip(std::u16string& tip) const;

private:
    fs::path m_path;
};

// Sizes as the desktop shows them: "532 bytes", "1.30 KB", "2.28 MB" (three significant digits).
std::u16string formatByteSize(std::uint64_t bytes);
// "Sun, Dec 13 2026 21:05:09", as stored (no time-zone conversion).
std::u16string formatTipTime(const win::SYSTEMTIME& t);

} // namespace zxp::shell
