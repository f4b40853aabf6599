/*
 * Builds the recovery text and hands it on for storage. WriteRecoveryDataFile has
 * BuildRecoveryDataText encrypt the password and wrap it in encoded JSON, passes the result to the
 * store call and, on a UEFI machine, then asks for the copy. Each step runs only if the one before
 * it succeeded, and a failure is logged by its status code.
 */
#include "enterprise/client/core/RecoveryData.h"

#include "clients/service/ZxpComm.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "file-api/Base64.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <json/json.h>

#include <cstdio>

namespace zxp::enterprise {

namespace {

constexpr std::uint32_t kTooLong = 0xC00B000C;
constexpr std::uint32_t kNotStored = 0xC00B0001;

std::string base64(std::span<const std::uint8_t> bytes)
{
    // The string is sized first because the encoder writes straight into its buffer.
    std::string out(maf::base64EncodedLength(bytes.size()), '\0');
    maf::base64EncodeTo(bytes, out.data());
    return out;
}

} // namespace

std::uint32_t BuildRecoveryDataText(std::string_view workstationId, std::string_view password, std::time_t now,
                                    std::string& text)
{
    // Json::Value keeps its members sorted by name, so the order of the assignments below does not
    // affect the text.
    Json::Value root(Json::objectValue);
    root["WorkstationID"] = std::string(workstationId);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[40] = {};
    // Day comes before month, and tm counts months from 0 and years from 1900: a `now` of 0 gives
    // "00:00:00 01/01/1970 UTC".
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u %02u/%02u/%04u UTC", static_cast<unsigned>(utc.tm_hour),
                  static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec),
                  static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_mon + 1),
                  static_cast<unsigned>(utc.tm_year + 1900));
    root["TimeDate"] = stamp;
    // Checked before the encryption; on this and every other failure `text` keeps its earlier
    // content.
    if (password.size() > kRecoveryPasswordMax)
        return kTooLong;
    std::vector<std::uint8_t> sealed;
    std::uint32_t crc = 0;
    if (const std::uint32_t st =
            RSAEncData({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, sealed, crc);
        st != 0)
        return st;
    root["Key"] = base64(sealed);
    root["CRC"] = crc;
    // The layout the server's parser has always read: compact, ": " after each name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    writer.enableYAMLCompatibility();
    const std::string json = writer.write(root);
#pragma GCC diagnostic pop
    text = base64({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
    return 0;
}

RecoveryFileCalls ServiceRecoveryFileCalls()
{
    RecoveryFileCalls calls;
    // The length travels with the bytes, so the service is not left to look for a terminator.
    calls.store = [](const std::string& text) {
        return ZXPCOMM_ES_WriteRecoveryFile(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            static_cast<std::uint32_t>(text.size()));
    };
    calls.copyToEsp = [] { return ZXPCOMM_FDE_CopyFile(u"fdeconvert.txt"); };
    return calls;
}

bool WriteRecoveryDataFile(std::u16string_view workstationId, std::string_view password, bool uefi,
                           const RecoveryFileCalls& calls)
{
    std::string text;
    if (const std::uint32_t st =
            BuildRecoveryDataText(platform::toUtf8Lossy(workstationId), password, std::time(nullptr), text);
        st != 0) {
        // This line is also logged for a password that is too long, then with C00B000C.
        LogPrintf(u"RSAEncData failed : %08X\n", st);
        return false;
    }
    // An empty call counts as a failure, so a caller that leaves it out gets false and not an
    // exception. The code is logged in decimal here: 0xC00B0001 shows as 3221946369.
    const std::uint32_t stored = calls.store ? calls.store(text) : kNotStored;
    if (stored != 0) {
        // A file written only in part counts as not written, and is not copied.
        LogPrintf(u"Failed to create Admin backup file, Error %u\n", stored);
        return false;
    }
    if (!uefi)
        return true;
    const std::uint32_t copied = calls.copyToEsp ? calls.copyToEsp() : kNotStored;
    LogPrintf(u"Copy File to ESP : %08X\n", copied);
    // A failed copy gives false although the stored file remains.
    return copied == 0;
}

} // namespace zxp::enterprise
