#pragma once
// The tests' stand-in for the WebDAV handler: answers each request with what it understood of it.
//   GET/HEAD <path>  → 200, body "<VERB> <path>"
//   POST             → 200, the body read back
//   PUT              → 201, "<bytes> <sum>" of the body streamed in small pieces
//   /hold            → waits until released before answering (to keep workers busy)
#include <atomic>
#include <string>

#include "media/reader/server/Client.h"

namespace zxp::roam::testing {

inline std::atomic<bool> g_releaseHeld{true};

class EchoClient : public CW3MFCClient
{
protected:
    bool HandleRequest() override
    {
        const bool keepAlive = WantsKeepAlive();
        if (m_Request.m_Path == "/hold")
            while (!g_releaseHeld.load())
                ::usleep(1000);
        switch (m_Request.m_Verb) {
        case HTTP_VERB_GET:
        case HTTP_VERB_HEAD:
            return SendResponse(200, "text/plain", m_Request.m_VerbText + " " + m_Request.m_Path, keepAlive) &&
                   keepAlive;
        case HTTP_VERB_POST:
            if (!ReadEntity())
                return false;
            return SendResponse(200, "text/plain", m_Request.m_RawEntity, keepAlive) && keepAlive;
        case HTTP_VERB_PUT: {
            std::uint64_t delivered = 0, sum = 0;
            while (delivered < m_Request.m_ContentLength) {
                std::uint8_t buffer[7];
                std::size_t size = sizeof buffer;
                if (!ReadChunk(delivered, buffer, size))
                    return false;
                for (std::size_t i = 0; i < size; ++i)
                    sum += buffer[i];
            }
            return SendResponse(201, "text/plain", std::to_string(delivered) + " " + std::to_string(sum), keepAlive) &&
                   keepAlive;
        }
        default:
            SendErrorPage(501);
            return false;
        }
    }
};

} // namespace zxp::roam::testing
