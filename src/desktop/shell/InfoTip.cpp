#include "desktop/shell/InfoTip.h"

#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "platform/text/Text.h"

#include <array>
#include <cstdio>

#include <sys/stat.h>

namespace zxp::shell {

namespace {

std::u16string ascii(const char* s)
{
    return platform::toUtf16Lossy(s);
}

} // namespace

std::u16string formatByteSize(std::uint64_t bytes)
{
    if (bytes < 1024)
        return ascii((std::to_string(bytes) + " bytes").c_str());
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Hundredths of the unit, cut rather than rounded so a size never reads larger than it is.
    std::size_t unit = 0;
    std::uint64_t scale = 1024;
    while (unit + 1 < std::size(kUnits) && bytes / scale >= 1024) {
        scale *= 1024;
        ++unit;
    }
    const std::uint64_t whole = bytes / scale;
    std::uint64_t rest = bytes % scale;
    std::uint64_t unitSize = scale;
    // Keeps rest * 100 inside 64 bits for the largest units.
    if (unitSize > (1ULL << 50)) {
        rest >>= 10;
        unitSize >>= 10;
    }
    const auto frac = static_cast<unsigned>(rest * 100 / unitSize);
    char buf[48];
    if (whole >= 100)
        std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(whole), kUnits[unit]);
    else if (whole >= 10)
        std::snprintf(buf, sizeof buf, "%llu.%u %s", static_cast<unsigned long long>(whole), frac / 10, kUnits[unit]);
    else
        std::snprintf(buf, sizeof buf, "%llu.%02u %s", static_cast<unsigned long long>(whole), frac, kUnits[unit]);
    return ascii(buf);
}

std::u16string formatTipTime(const win::SYSTEMTIME& t)
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* day = t.wDayOfWeek < 7 ? kDays[t.wDayOfWeek] : "";
    const char* month = t.wMonth >= 1 && t.wMonth <= 12 ? kMonths[t.wMonth - 1] : "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %s %02u %04u %02u:%02u:%02u", day, month, unsigned(t.wDay), unsigned(t.wYear),
                  unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond));
    return ascii(buf);
}

HRESULT InfoTip::Load(const fs::path& path)
{
    m_path = path;
    return hasEncryptedFileSignature(path) ? kS_OK : kE_FAIL;
}

HRESULT InfoTip::GetInfoTip(std::u16string& tip) const
{
    struct stat st
    {};
    if (::stat(m_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return kE_FAIL;
    // The whole 64-bit size: encrypted files of 4 GiB and more are shown as they are.
    const auto encryptedSize = static_cast<std::uint64_t>(st.st_size);
    const auto wide = widePath(m_path);
    if (!wide)
        return kE_FAIL;

    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    std::array<char16_t, 64> algorithm{};
    std::uint32_t passphrase = 0;
    win::SYSTEMTIME time{};
    std::uint32_t plainSize = 0;
    std::uint32_t status = 0;
    {
        TokenLibraryUse library;
        status = shellCalls().GetFileInfo(wide->c_str(), &keyId, &keySubId, algorithm.data(),
                                          static_cast<std::uint32_t>(algorithm.size()), &passphrase, &time, &plainSize);
    }
    if (status != 0)
        return kE_FAIL;

    auto line = [](std::uint32_t label, const std::u16string& value) { return text(label) + u" " + value + u"\n"; };
    std::u16string out;
    out += line(txt::TipType, text(txt::TypeName));
    out += line(txt::TipEncryptedSize, formatByteSize(encryptedSize));
    out += line(txt::TipOriginalSize, formatByteSize(plainSize));
    if (passphrase != 0) {
        out += text(txt::TipMethodPassword);
    } else {
        out += text(txt::TipMethodKey);
        out += line(txt::TipAlgorithm,
                    std::u16string(algorithm.data(), platform::boundedLength(algorithm.data(), algorithm.size())));
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08X%04X", unsigned(keyId), unsigned(keySubId));
        out += line(txt::TipKeySerial, ascii(serial));
    }
    out += line(txt::TipEncryptedOn, formatTipTime(time));
    tip = std::move(out);
    return kS_OK;
}

} // namespace zxp::shell
