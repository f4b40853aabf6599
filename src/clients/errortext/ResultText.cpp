/*
 * Builds one line of UTF-8 for a result code or a Windows error number by asking ZXP_FormatMessage
 * for the text and adding the code in brackets. describeResult tries the code itself first and
 * goes through the status table only when that has no text. describeWindowsError sets the carrier
 * bit on the number and takes the same look-up. An empty string from lookUp means that no text was
 * found, and withCode then shows the code alone.
 */
#include "clients/errortext/ResultText.h"

#include "clients/errortext/ZxpErr.h"
#include "platform/text/Text.h"

#include <cstdio>

namespace zxp::errortext {

namespace {

constexpr std::uint32_t kWindowsErrorBit = 0x20000000;

struct StatusError
{
    std::uint32_t status;
    // The plain error number; describeResult adds the carrier bit before the look-up.
    std::uint32_t error;
};

// The driver host's status codes and the Windows errors that carry their meaning.
constexpr StatusError kStatusErrors[] = {
    {0xC0000001, 31},  {0xC0000002, 1},   {0xC0000008, 6},    {0xC000000D, 87},  {0xC000000E, 1},
    {0xC0000010, 1},   {0xC0000011, 38},  {0xC0000022, 5},    {0xC0000023, 122}, {0xC0000034, 2},
    {0xC0000035, 183}, {0xC000003A, 3},   {0xC000009A, 1450}, {0xC00000A3, 21},  {0xC00000BB, 50},
    {0xC00000C0, 1},   {0xC000014B, 109}, {0xC0000185, 1117}, {0x00000102, 258},
};

std::string lookUp(std::uint32_t code)
{
    char16_t buffer[1024] = {};
    // Goes in as the capacity in characters, not bytes, and comes back as the length without the
    // NUL.
    std::uint32_t length = sizeof buffer / sizeof buffer[0];
    if (ZXP_FormatMessage(1, code, 0, buffer, &length, 0) != 0 || length == 0)
        return {};
    std::string text = platform::toUtf8Lossy(std::u16string_view(buffer, length));
    // Texts mark their line breaks with backslash-n pairs; one line reads them as spaces.
    for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at))
        text.replace(at, 2, " ");
    return text;
}

// The code alone when there is no text.
std::string withCode(std::string text, std::string code)
{
    return text.empty() ? code : text + " (" + code + ")";
}

} // namespace

std::string describeResult(std::uint32_t code)
{
    std::string text = lookUp(code);
    if (text.empty()) {
        // For example, 0xC0000034 has no text of its own, maps to error 2 and is looked up again
        // as 0x20000002. The line still shows the original code, not the mapped one.
        for (const StatusError& entry : kStatusErrors) {
            if (entry.status == code)
                text = lookUp(kWindowsErrorBit | entry.error);
        }
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return withCode(std::move(text), hex);
}

std::string describeWindowsError(std::uint32_t error)
{
    // The look-up keeps only the low 16 bits, so without this limit 65538 (0x10002) would get the
    // text of error 2.
    return withCode(error <= 0xFFFF ? lookUp(kWindowsErrorBit | error) : std::string(),
                    "error " + std::to_string(error));
}

} // namespace zxp::errortext
