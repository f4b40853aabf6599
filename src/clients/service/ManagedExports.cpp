// ZxpComm64's full-disk calls for the enterprise server's commands: the records are checked for
// their lengths here, everything else is the service's to judge.
#include <cstring>
#include <string>

#include "clients/service/ExportCalls.h"
#include "clients/service/FdeRecords.h"
#include "clients/service/ZxpComm.h"
#include "platform/SecureBuffer.h"

using namespace zxp::service;
using namespace zxp::service::exports;
namespace fde = zxp::fde;

namespace {

// The command this thread carries out, for the calls that name it.
thread_local std::string t_commandMessageId;

// Null is refused before the length is taken, so callers can pass their pointers unchecked; a name
// exactly at the limit passes.
bool nameFits(const char16_t* name)
{
    return name != nullptr && textLength(name) <= kUserNameBytes;
}

// Only null is caught here: the caller must supply at least size readable bytes, since nothing in
// the call tells how long its buffer is.
std::uint32_t askRecord(Op op, const std::uint8_t* record, std::size_t size, bool withMessageId)
{
    if (record == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    // Raw, so no length goes in front: the reader must take exactly this size, or the message id
    // that may follow would be read from the wrong place.
    request.raw({record, size});
    if (withMessageId)
        putCommandMessageId(request);
    return askWithSecrets(op, request);
}

} // namespace

namespace zxp::service::exports {

// With no id set the field still goes out, as a 32-bit length of 0, so the layout of a request
// stays the same. The id is per thread and has to be set on the thread that makes the call.
void putCommandMessageId(WireWriter& request)
{
    request.bytes({reinterpret_cast<const std::uint8_t*>(t_commandMessageId.data()), t_commandMessageId.size()});
}

} // namespace zxp::service::exports

extern "C" {

// The id stays for later calls on this thread until replaced or cleared. A wrong length leaves the
// former id standing, so a caller that ignores the result would send the old one.
std::uint32_t ZXPCOMM_ES_SetCommandMessageId(const char* messageId)
{
    if (messageId == nullptr || *messageId == '\0') {
        t_commandMessageId.clear();
        return 0;
    }
    // Looks one character past the wanted length, so a longer text fails the test instead of
    // passing cut short.
    const std::size_t length = ::strnlen(messageId, kMessageIdLength + 1);
    if (length != kMessageIdLength)
        return fde::kResultOutOfRange;
    t_commandMessageId.assign(messageId, length);
    return 0;
}

std::uint32_t ZXPCOMM_FDE_CommenceManagedStart(const std::uint8_t* record)
{
    return askRecord(Op::FdeCommenceManagedStart, record, sizeof(ManagedStartRecord), true);
}

std::uint32_t ZXPCOMM_FDE_AddUserWithRecovery(const std::uint8_t* record)
{
    return askRecord(Op::FdeAddUserWithRecovery, record, sizeof(FdeUserRecord), false);
}

std::uint32_t ZXPCOMM_FDE_RenameUserDirect(const char16_t* user, const char16_t* newName, const char16_t* adminName,
                                           const std::uint8_t* adminDigest)
{
    if (!nameFits(user) || !nameFits(newName) || !nameFits(adminName) || adminDigest == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    // Names carry their own counts, the digest none: adminDigest must point to kDigestField bytes.
    request.text({user, textLength(user)}).text({newName, textLength(newName)});
    request.text({adminName, textLength(adminName)}).raw({adminDigest, kDigestField});
    return askWithSecrets(Op::FdeRenameUserDirect, request);
}

std::uint32_t ZXPCOMM_FDE_ForceFDEPasswordChange(std::uint32_t userIndex, const std::uint8_t* adminDigest)
{
    if (adminDigest == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    request.u32(userIndex).raw({adminDigest, kDigestField});
    return askWithSecrets(Op::FdeForceFdePasswordChange, request);
}

std::uint32_t ZXPCOMM_FDE_GetUserRecoveryGuid(std::uint32_t slot, std::uint8_t* guid)
{
    if (guid == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.u32(slot);
    std::vector<std::uint8_t> outputs;
    const std::uint32_t st = ask(Op::FdeGetUserRecoveryGuid, request, outputs);
    WireReader in(outputs);
    // Read before the status is looked at: if a failed call brings no outputs, raw gives an empty
    // span, which stays untouched because the status returns first.
    const auto identity = in.raw(kRecoveryGuidSize);
    if (st != 0)
        return st;
    // Leftover bytes, such as four in a 20-byte answer, make it a bad one; guid is written only
    // past this test.
    if (!in.atEnd())
        return kBadAnswer;
    std::memcpy(guid, identity.data(), kRecoveryGuidSize);
    return 0;
}

std::uint32_t ZXPCOMM_FDE_AdminUpdateRecoveryUser(std::uint32_t flags, const char16_t* recoveryGuid, std::uint32_t kind,
                                                  std::uint32_t recoveryUses, std::uint32_t third, std::uint32_t fourth,
                                                  std::uint32_t userRetries, std::uint32_t userRights,
                                                  const std::uint8_t* recoveryDigest, const std::uint8_t* newDigest)
{
    // 32 hex digits, four hyphens and two braces make 38; shorter text passes too.
    constexpr std::size_t kGuidTextChars = 38;
    if (recoveryGuid == nullptr || textLength(recoveryGuid) > kGuidTextChars || recoveryDigest == nullptr ||
        newDigest == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    request.u32(flags).text({recoveryGuid, textLength(recoveryGuid)}).u32(kind).u32(recoveryUses);
    // Retries go before rights here, the reverse of FdeUserRecord; both are 32-bit, so a swap
    // would compile unnoticed.
    request.u32(third).u32(fourth).u32(userRetries).u32(userRights);
    request.raw({recoveryDigest, kDigestField}).raw({newDigest, kDigestField});
    return askWithSecrets(Op::FdeAdminUpdateRecoveryUser, request);
}

std::uint32_t ZXPCOMM_FDE_ResetSystemData(void)
{
    WireWriter request;
    putCommandMessageId(request);
    std::vector<std::uint8_t> outputs;
    return ask(Op::FdeResetSystemData, request, outputs);
}

std::uint32_t ZXPCOMM_FDE_AdoptWorkstation(const std::uint8_t* data, std::uint32_t count, const std::uint8_t* records,
                                           std::uint32_t size)
{
    // In 64 bits: a count whose records would wrap the size is never taken for a short one.
    if (data == nullptr || records == nullptr || count == 0 || count > adoption::kMaxRecords ||
        static_cast<std::uint64_t>(count) * adoption::kRecordSize != size)
        return fde::kResultOutOfRange;
    WireWriter request = secretRequest();
    // For three records size must be 108, and the body is 32 bytes of data, the count, the length
    // 108 and the records: 148 bytes ahead of the message id.
    request.raw({data, adoption::kDataSize}).u32(count).bytes({records, size});
    putCommandMessageId(request);
    return askWithSecrets(Op::FdeAdoptWorkstation, request);
}

std::uint32_t ZXPCOMM_ES_SetUpdaterPolicy(const char16_t* valueName, std::uint32_t value)
{
    if (valueName == nullptr)
        return fde::kResultOutOfRange;
    WireWriter request;
    request.text({valueName, textLength(valueName)}).u32(value);
    putCommandMessageId(request);
    std::vector<std::uint8_t> outputs;
    return ask(Op::EsSetUpdaterPolicy, request, outputs);
}

std::uint32_t ZXPCOMM_ES_WorkstationCheckTurn(std::uint32_t take)
{
    WireWriter request;
    request.u32(take);
    std::vector<std::uint8_t> outputs;
    return ask(Op::EsWorkstationCheckTurn, request, outputs);
}

// FdeRecords.h has no struct for this record, so its length is held here and must agree with what
// the service reads.
std::uint32_t ZXPCOMM_FDE_ConvertAuto(const std::uint8_t* request)
{
    constexpr std::size_t kConvertAutoRequestSize = 216;
    return askRecord(Op::FdeConvertAuto, request, kConvertAutoRequestSize, true);
}

} // extern "C"
