/*
 * Checks and unpacks a virtual token request without copying its key-file data, so the received
 * bytes must outlive the Request.
 */
#include "clients/zxpapi/VirtualTokenRecord.h"

#include "base/ByteOrder.h"

#include <algorithm>

namespace zxp::zxpapi::vtoken {

Status decode(std::span<const std::uint8_t> bytes, Request& out)
{
    const Status refused = Status::fail(code::GeneralFailure, ext::InvalidParameter);
    // The size test comes first, as the subtraction would wrap for a short input. A bare record of
    // 2836 bytes passes with no data.
    if (bytes.size() < kRecordSize || bytes.size() - kRecordSize > kMaxData)
        return refused;
    const std::uint8_t* r = bytes.data();
    const std::size_t dataLength = bytes.size() - kRecordSize;
    if (loadLe32(r + off::size) != kRecordSize || loadLe32(r + off::dataLength) != dataLength)
        return refused;
    // Written before it is checked; after a refusal out must not be used.
    out.operation = loadLe32(r + off::operation);
    if (out.operation != kInstallInitial && out.operation != kReplaceContents)
        return refused;
    out.flags = loadLe32(r + off::flags);
    out.sessionId = loadLe32(r + off::sessionId);
    std::copy_n(r + off::first, kDigestSize, out.first.begin());
    std::copy_n(r + off::second, kDigestSize, out.second.begin());
    out.data = bytes.subspan(kRecordSize);
    return Status::ok();
}

} // namespace zxp::zxpapi::vtoken
