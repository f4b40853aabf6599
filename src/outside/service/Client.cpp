#include "outside/service/Client.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include "outside/devicelink/DeviceLink.h"
#include "platform/SecureBuffer.h"

namespace zxp::service {
namespace {

// A refused request comes back as the transport's Windows error, as a failure code.
constexpr std::uint32_t kRefusedBase = 0xE0000000;

struct Connection
{
    std::mutex lock;
    devicelink::DeviceHandle handle;
    std::filesystem::path path;
    bool greeted = false;
};

Connection& connection()
{
    static Connection* c = new Connection; // stays for calls made while the process ends
    return *c;
}

std::atomic<std::int64_t> g_startWaitMs{180000};

// Opens (or re-opens) the handle and says hello once per handle, so that an answer from a service
// that speaks another protocol is never read as a result.
bool ready(Connection& c)
{
    const std::filesystem::path path = serviceSocketPath();
    if (c.handle.isOpen() && c.path == path)
        return true;
    c.handle.close();
    c.greeted = false;
    if (!c.handle.open(path))
        return false;
    c.path = path;
    WireWriter hello;
    hello.u32(kProtocolVersion);
    devicelink::DeviceReply reply;
    if (!c.handle.call(static_cast<std::uint32_t>(Op::Hello), hello.data(), reply) || reply.error != 0) {
        c.handle.close();
        return false;
    }
    WireReader in(reply.data);
    const std::uint32_t result = in.u32();
    const std::uint32_t version = in.u32();
    if (!in.ok() || result != 0 || version != kProtocolVersion) {
        c.handle.close();
        return false;
    }
    c.greeted = true;
    return true;
}

} // namespace

std::uint32_t callService(Op op, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& outputs)
{
    outputs.clear();
    Connection& c = connection();
    std::lock_guard guard(c.lock);
    devicelink::DeviceReply reply;
    bool delivered = false;
    // A handle left from before a service restart fails once; the second try uses a new one.
    for (int attempt = 0; attempt < 2 && !delivered; ++attempt) {
        if (!ready(c))
            return kServiceNotRunning;
        delivered = c.handle.call(static_cast<std::uint32_t>(op), payload, reply);
        if (!delivered)
            c.handle.close();
    }
    if (!delivered)
        return kServiceNotRunning;
    if (reply.error != 0 || reply.data.size() < 4) {
        secureWipe(reply.data.data(), reply.data.size());
        return kRefusedBase | (reply.error != 0 ? (reply.error & 0xFFFF) : 13u);
    }
    WireReader in(reply.data);
    const std::uint32_t result = in.u32();
    outputs.assign(reply.data.begin() + 4, reply.data.end());
    secureWipe(reply.data.data(), reply.data.size());
    return result;
}

bool serviceAnswers()
{
    Connection& c = connection();
    std::lock_guard guard(c.lock);
    if (!ready(c))
        return false;
    // An open handle may belong to a service that has gone since; ask once more.
    WireWriter hello;
    hello.u32(kProtocolVersion);
    devicelink::DeviceReply reply;
    if (c.handle.call(static_cast<std::uint32_t>(Op::Hello), hello.data(), reply) && reply.error == 0)
        return true;
    c.handle.close();
    return ready(c);
}

void setServiceStartWait(std::chrono::milliseconds limit)
{
    g_startWaitMs = limit.count();
}

std::chrono::milliseconds serviceStartWait()
{
    return std::chrono::milliseconds(g_startWaitMs.load());
}

} // namespace zxp::service
