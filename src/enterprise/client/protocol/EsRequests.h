#pragma once
// The request forms the client posts, one builder per form. Values are form-encoded (see
// FormValue), so a company key holding "&", "=", "%" or "#" reaches the server as it was typed,
// while every body the server has always seen (GUID texts, base64 with "+" as "%2B") is unchanged.
#include "enterprise/client/protocol/ProtocolUtil.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zxp::enterprise {

inline constexpr std::size_t kMaxCompanyKey = 50;
inline constexpr std::size_t kMessageIdLength = 36;

inline constexpr std::string_view kEndpointUpdates = "CLIENT_GetUpdates.php";
inline constexpr std::string_view kEndpointWorkstationUpdates = "CLIENT_GetWksUpdates.php";
inline constexpr std::string_view kEndpointMarkComplete = "CLIENT_MarkAsComplete.php";
inline constexpr std::string_view kEndpointSendStatus = "CLIENT_SendStatus.php";

// "%08X-%08X" of user id and enrolment index: the initial key-file's WorkstationID and message id.
std::string EnrolmentId(std::uint32_t userId, std::uint32_t enrolmentIndex);

std::string InitialKeyFileBody(std::string_view companyKey, std::uint32_t userId, std::uint32_t enrolmentIndex);
std::string WorkstationUpdatesBody(std::string_view companyKey, const WorkstationGuid* guid);
std::string UserUpdatesBody(std::string_view companyKey, std::uint32_t userId, const WorkstationGuid* guid);
std::string MarkCompleteBody(std::string_view companyKey, std::string_view messageId);
// UpdateID is the id left-aligned in 36 characters; Checksum the signed protocol CRC-32 of the data.
std::string StatusBody(std::string_view companyKey, std::uint32_t userId, const WorkstationGuid* guid,
                       std::uint32_t workstationNumber, std::string_view messageId, std::string_view data,
                       std::int64_t timestamp);

} // namespace zxp::enterprise
