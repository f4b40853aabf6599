/*
 * Sends one transform request to the agent of a given account and reports how it went. The inner
 * function makes a fresh connection for the request, turns connection errors into status codes and
 * exchanges the data in place. The outer one wipes the data after any failure, so a caller never
 * goes on with half-transformed bytes.
 */
#include "clients/zxpapi/UserAgent.h"

#include "clients/zxpapi/Protocol.h"
#include "platform/SecureBuffer.h"

#include <cerrno>

#include <unistd.h>

namespace zxp::zxpapi {

namespace {

Status transformOnce(std::uint32_t uid, const std::filesystem::path& runtimeFolder, std::uint32_t keyId,
                     std::uint16_t keySubId, IvView iv, std::uint64_t offset, std::span<std::uint8_t> data,
                     std::chrono::milliseconds timeout)
{
    if (data.size() > protocol::kMaxChunk)
        return Status::fail(code::GeneralFailure, ext::InvalidParameter);
    int error = 0;
    const int fd = protocol::connectAgentAt(runtimeFolder / protocol::kSocketName, uid, timeout, error);
    if (fd < 0) {
        // No socket file, no folder or nobody listening all mean that no agent runs there.
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR)
            return Status::fail(code::NotFound);
        if (error == EACCES)
            return Status::fail(code::Refused, ext::AccessDenied);
        return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
    }
    protocol::Message head;
    protocol::putEncryptHead(head, protocol::kAttachedToken, keyId, keySubId, iv.data(), offset, data.size());
    Status s;
    // Two results come back: e tells whether the exchange completed, s what the agent answered. s
    // counts only when e is Done.
    const protocol::Exchange e =
        protocol::exchangeTransform(fd, head.bytes(), data.data(), data.data(), data.size(), s);
    ::close(fd);
    if (e != protocol::Exchange::Done)
        return Status::fail(code::GeneralFailure, ext::AgentUnavailable);
    return s;
}

} // namespace

Status transformWithAgentOf(std::uint32_t uid, const std::filesystem::path& runtimeFolder, std::uint32_t keyId,
                            std::uint16_t keySubId, IvView iv, std::uint64_t offset, std::span<std::uint8_t> data,
                            std::chrono::milliseconds timeout)
{
    const Status s = transformOnce(uid, runtimeFolder, keyId, keySubId, iv, offset, data, timeout);
    // Covers every failing return above, an oversized request included.
    if (!s.isOk())
        secureWipe(data.data(), data.size());
    return s;
}

} // namespace zxp::zxpapi
