/*
 * Keeps one process-wide session on the crypto-core device and turns client calls into request
 * records for it. CryptCoreStartup opens the device and starts the session; after that Op1 yields
 * a context handle, Op4 transforms data with it and Op2 releases it, until CryptCoreShutdown
 * closes the device. Operation records go through operate(), which separates a request that was
 * not delivered from one the device answered with a status of its own.
 */
#include "enterprise/client/helpers/CryptCoreSession.h"

#include "clients/cryptcore/CryptCoreDevice.h"

#include <mutex>

namespace zxp::enterprise {

using namespace cryptcore;

namespace {

// `open` is more than device.isOpen(): it becomes true only after the device answered the start-up
// with Ok. The mutex is not recursive, so code that holds it must not call CryptCoreSessionOpen,
// which locks it again.
struct Session
{
    std::mutex lock;
    CryptCoreDevice device;
    bool open = false;
};

Session& session()
{
    static Session s;
    return s;
}

// The status field is read only after delivery; otherwise the record would still hold what the
// caller put there.
std::uint32_t operate(CryptCoreRequest& r)
{
    if (!session().device.isOpen() || !session().device.ioctl(CC_CODE_OPERATION, r))
        return codes::cryptcore::RequestFailed;
    return readU32(r, off::status);
}

} // namespace

std::uint32_t CryptCoreStartup()
{
    Session& s = session();
    std::lock_guard guard(s.lock);
    // A repeated start-up keeps the open device but sends the start-up request again, and that
    // answer decides whether the session stays open.
    if (!s.device.isOpen() && !s.device.open())
        return codes::cryptcore::RequestFailed;
    CryptCoreRequest r = newRequest(0);
    // An undelivered start-up is a failure: a client that went on would keep its protected values
    // unwrapped.
    const bool delivered = s.device.ioctl(CC_CODE_STARTUP, r);
    const std::uint32_t status = delivered ? readU32(r, off::status) : codes::cryptcore::RequestFailed;
    s.open = status == codes::Ok;
    // No context is opened on a device whose session did not start.
    if (!s.open)
        s.device.close();
    return status;
}

std::uint32_t CryptCoreShutdown()
{
    Session& s = session();
    std::lock_guard guard(s.lock);
    // Without an open device nothing is sent, so a second shutdown still returns Ok.
    if (s.device.isOpen()) {
        CryptCoreRequest r = newRequest(0);
        (void)s.device.ioctl(CC_CODE_SHUTDOWN, r);
        s.device.close();
    }
    s.open = false;
    return codes::Ok;
}

bool CryptCoreSessionOpen()
{
    Session& s = session();
    std::lock_guard guard(s.lock);
    return s.open && s.device.isOpen();
}

std::uint32_t CryptCoreOp1Request(std::uint64_t* handle)
{
    if (!session().device.isOpen())
        return codes::cryptcore::NoSession;
    CryptCoreRequest r = newRequest(CC_OP_OPEN);
    writeU32(r, off::kind, CC_KIND_KEYED);
    writeU32(r, off::selector1, CC_SELECT_WORKSTATION);
    writeU32(r, off::selector2, CC_SELECT_WORKSTATION);
    writeU32(r, off::selector3, CC_SELECT_CIPHER);
    const std::uint32_t status = operate(r);
    // The caller's variable is written only on Ok; after a failure it keeps its old value.
    if (status == codes::Ok && handle != nullptr)
        *handle = readU64(r, off::handle);
    return status;
}

std::uint32_t CryptCoreOp2Request(std::uint64_t handle)
{
    if (!CryptCoreSessionOpen())
        return codes::cryptcore::NoSession;
    CryptCoreRequest r = newRequest(CC_OP_CLOSE);
    writeU64(r, off::handle, handle);
    return operate(r);
}

std::uint32_t CryptCoreOp4Request(std::uint64_t handle, std::span<std::uint8_t> data)
{
    if (!CryptCoreSessionOpen())
        return codes::cryptcore::NoSession;
    CryptCoreRequest r = newRequest(CC_OP_TRANSFORM);
    writeU64(r, off::handle, handle);
    // Each call starts at position 0, so wrapping and unwrapping a value begin at the same point.
    writeU32(r, off::position, 0);
    // The record carries the buffer's address and not its bytes, so the buffer must stay valid
    // until the call returns.
    writeAddress(r, off::dataAddress, data.data());
    writeU32(r, off::dataLength, static_cast<std::uint32_t>(data.size()));
    return operate(r);
}

std::uint32_t CryptCoreOperation(CryptCoreRequest& record)
{
    return operate(record);
}

} // namespace zxp::enterprise
