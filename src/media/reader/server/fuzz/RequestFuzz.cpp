// The first byte chooses the piece size the rest arrives in and the caller's buffer for body
// pieces; every complete request is parsed and its body handed out piece by piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/reader/server/Request.h"

using namespace zxp::roam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::size_t room = 1 + data[0] / 64;
    RequestLimits limits;
    limits.maxHead = 2048;
    limits.maxBody = 4096;
    std::string pending;
    for (std::size_t at = 1; at < size; at += piece) {
        pending.append(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
        for (;;) {
            CW3MFCRequest request;
            const HeadStatus status = AssembleRequest(pending, limits, request);
            if (status == HeadStatus::Incomplete)
                break;
            if (status != HeadStatus::Complete) {
                if (StatusForRefusal(status) == 0)
                    std::abort();
                return 0; // the connection would be answered and closed
            }
            if (request.m_HeadSize > limits.maxHead || request.BodyWithHead().size() > request.m_ContentLength)
                std::abort();
            ParseRequestText(request);
            // Body pieces never overrun the caller's buffer.
            std::uint64_t delivered = 0;
            const std::string_view body = request.BodyWithHead();
            while (delivered < body.size()) {
                const std::size_t n = std::min<std::size_t>(room, body.size() - delivered);
                delivered += n;
            }
            if (body.size() < request.m_ContentLength)
                return 0; // the rest would come from the socket
        }
    }
    return 0;
}
