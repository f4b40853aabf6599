/*
 * Builds the form-encoded bodies that the client posts to its server, as plain string
 * concatenation with no I/O. Text supplied by callers goes through FormValue, while numbers and
 * GUID texts are appended as they are because their characters need no escaping. The field names
 * and their order are written out in each builder, so a change there changes what the server
 * receives.
 */
#include "enterprise/client/protocol/EsRequests.h"

#include "enterprise/client/protocol/EsTransport.h"

#include <cstdio>

namespace zxp::enterprise {

namespace {

// The bits are read as a signed 32-bit number, so 0xFFFFFFFF is sent as "-1" and 0x80000000 as
// "-2147483648".
std::string signedDecimal(std::uint32_t v)
{
    return std::to_string(static_cast<std::int32_t>(v));
}

// A null GUID becomes "0", so the WorkstationID field is still present and never blank.
std::string workstation(const WorkstationGuid* guid)
{
    return guid != nullptr ? FormatWorkstationGuidNarrow(*guid, false) : std::string("0");
}

} // namespace

std::string EnrolmentId(std::uint32_t userId, std::uint32_t enrolmentIndex)
{
    // Eight digits, a dash, eight digits and the NUL take 18 bytes. User 26 with index 1 gives
    // "0000001A-00000001".
    char text[24];
    std::snprintf(text, sizeof text, "%08X-%08X", userId, enrolmentIndex);
    return text;
}

std::string InitialKeyFileBody(std::string_view companyKey, std::uint32_t userId, std::uint32_t enrolmentIndex)
{
    return "CompanyKey=" + FormValue(companyKey) + "&UserID=" + signedDecimal(userId) +
           "&WorkstationID=" + EnrolmentId(userId, enrolmentIndex);
}

std::string WorkstationUpdatesBody(std::string_view companyKey, const WorkstationGuid* guid)
{
    return "CompanyKey=" + FormValue(companyKey) + "&WorkstationID=" + workstation(guid);
}

std::string UserUpdatesBody(std::string_view companyKey, std::uint32_t userId, const WorkstationGuid* guid)
{
    return "CompanyKey=" + FormValue(companyKey) + "&UserID=" + signedDecimal(userId) +
           "&WorkstationID=" + workstation(guid);
}

std::string MarkCompleteBody(std::string_view companyKey, std::string_view messageId)
{
    return "CompanyKey=" + FormValue(companyKey) + "&UpdateID=" + FormValue(messageId);
}

std::string StatusBody(std::string_view companyKey, std::uint32_t userId, const WorkstationGuid* guid,
                       std::uint32_t workstationNumber, std::string_view messageId, std::string_view data,
                       std::int64_t timestamp)
{
    std::string id(messageId.substr(0, kMessageIdLength));
    // Longer ids were cut to 36 above and shorter ones are filled up here. A 17-character
    // enrolment id gets 19 spaces, each of which FormValue then sends as "%20".
    id.resize(kMessageIdLength, ' ');
    // Taken over the raw data, before FormValue escapes it, so it matches the decoded field and
    // not the text on the wire.
    const std::uint32_t checksum =
        ProtocolCrc32(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    // Without a GUID this form falls back to the workstation number, not to the "0" of the update
    // requests.
    return "CompanyKey=" + FormValue(companyKey) + "&UserID=" + signedDecimal(userId) + "&WorkstationID=" +
           (guid != nullptr ? FormatWorkstationGuidNarrow(*guid, false) : signedDecimal(workstationNumber)) +
           "&UpdateID=" + FormValue(id) + "&Checksum=" + signedDecimal(checksum) +
           "&Timestamp=" + std::to_string(timestamp) + "&Data=" + FormValue(data);
}

} // namespace zxp::enterprise
