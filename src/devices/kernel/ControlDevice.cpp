/*
 * Carries buffered control requests over a device link, with both the serving and the calling side
 * here. The caller packs its output room and input into one payload; a session unpacks it into a
 * single shared buffer, runs the driver's dispatch on it and sends back the status with the
 * output. Creating a device takes the lock on its name first and starts the server last, so no
 * request arrives before the dispatch is in place. Buffers that held request or answer bytes are
 * wiped after use on both sides.
 */
#include "devices/kernel/ControlDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "devices/devicelink/DeviceServer.h"
#include "formats/disk/Bytes.h"
#include "platform/SecureBuffer.h"
#include "platform/file/Folders.h"

namespace zxp::kernel {
namespace {

// Request payload: the output room (32-bit), then the input. Answer: status, then the output.
constexpr std::size_t kHeader = 4;

} // namespace

// The owner is the effective user of this process, and root is admitted besides it.
PrivilegedPeers defaultPrivilegedPeers()
{
    return PrivilegedPeers{::geteuid(), true};
}

class ControlDevice::Session final : public devicelink::DeviceSession
{
public:
    // The dispatch is held by reference: it lives in Impl, which stops the server, and with it the
    // sessions, before its members go.
    Session(ControlPeer peer, bool privateDevice, const ControlDispatch& dispatch)
        : m_peer(peer), m_private(privateDevice), m_dispatch(dispatch)
    {}

    void handle(std::uint32_t code, std::span<const std::uint8_t> payload, devicelink::DeviceReply& reply) override
    {
        // Anything shorter than the four header bytes does not even state the output room.
        if (payload.size() < kHeader) {
            reply.error = static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER);
            return;
        }
        // The device refuses a holder that may not open it before reading anything it sent.
        if (m_private && !m_peer.privileged) {
            reply.error = static_cast<std::uint32_t>(STATUS_ACCESS_DENIED);
            return;
        }
        const std::uint32_t outputLength = zxp::loadLe32(payload.data());
        const std::size_t inputLength = payload.size() - kHeader;
        // The room is just a number from the peer, so it is bounded before it sizes an allocation.
        if (outputLength > devicelink::kMaxPayload) {
            reply.error = static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER);
            return;
        }
        // Input and output share the buffer, as the dispatch expects. With 10 bytes of input and
        // room for 100 it is 100 bytes long, and bytes 10 to 99 start as zeros, so output the
        // dispatch leaves unwritten carries nothing stale.
        m_buffer.assign(std::max<std::size_t>(inputLength, outputLength), 0);
        std::copy(payload.begin() + kHeader, payload.end(), m_buffer.begin());
        ControlRequest request{code, m_buffer, static_cast<std::uint32_t>(inputLength), outputLength, 0};
        const NTSTATUS status = m_dispatch(m_peer, request);
        reply.error = static_cast<std::uint32_t>(status);
        // Warnings are not errors here: STATUS_BUFFER_OVERFLOW still delivers its partial output.
        if (!NT_ERROR(status)) {
            // The dispatch's own count is not taken at its word: 40 reported against a room of 16
            // sends 16.
            const std::size_t given = std::min<std::size_t>({request.information, outputLength, m_buffer.size()});
            reply.data.assign(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(given));
        }
        // Records carry digests and key material.
        secureWipe(m_buffer.data(), m_buffer.size());
    }

private:
    ControlPeer m_peer;
    bool m_private;
    const ControlDispatch& m_dispatch;
    std::vector<std::uint8_t> m_buffer;
};

struct ControlDevice::Impl
{
    ControlDeviceOptions options;
    ControlDispatch dispatch;
    std::unique_ptr<devicelink::DeviceServer> server;
    int lockFd = -1;

    // The server stops while the lock is still held, so another host cannot claim the name while
    // this one is still serving. Failed creates come through here too, hence both checks.
    ~Impl()
    {
        if (server)
            server->stop();
        if (lockFd >= 0)
            ::close(lockFd);
    }
};

ControlDevice::ControlDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

ControlDevice::~ControlDevice() = default;

std::unique_ptr<ControlDevice> ControlDevice::create(const ControlDeviceOptions& options, ControlDispatch dispatch,
                                                     NTSTATUS& status)
{
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->dispatch = std::move(dispatch);
    const std::filesystem::path socket = devicelink::devicePath(options.name);
    // The socket's own mode decides who connects; its folder is open to every account, whatever the umask.
    if (zxp::makeFolders(socket.parent_path(), 0755)) {
        status = STATUS_OBJECT_PATH_NOT_FOUND;
        return nullptr;
    }

    // The name belongs to whoever holds its lock, so a second host cannot take over a live device's
    // socket; the kernel drops the lock when its holder dies.
    const std::string lockPath = socket.string() + ".lock";
    // O_CLOEXEC matters for the lock itself: a child that inherited the descriptor would keep the
    // name taken after this process is gone. O_NOFOLLOW refuses a symbolic link in the lock file's
    // place.
    impl->lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl->lockFd < 0) {
        status = STATUS_OBJECT_PATH_NOT_FOUND;
        return nullptr;
    }
    // Does not wait: a lock held elsewhere fails at once with EWOULDBLOCK, which is reported as a
    // name collision.
    if (::flock(impl->lockFd, LOCK_EX | LOCK_NB) != 0) {
        status = errno == EWOULDBLOCK ? STATUS_OBJECT_NAME_COLLISION : STATUS_UNSUCCESSFUL;
        return nullptr;
    }

    devicelink::DeviceServerOptions serverOptions;
    serverOptions.socketPath = socket;
    serverOptions.socketMode = options.privateDevice ? 0600 : 0666;
    // The raw pointer stays valid when impl is moved into the ControlDevice, since the object
    // keeps its address, and Impl owns the server that holds this lambda.
    Impl* raw = impl.get();
    impl->server = std::make_unique<devicelink::DeviceServer>(
        serverOptions, [raw](const devicelink::PeerCredentials& peer) -> std::unique_ptr<devicelink::DeviceSession> {
            // Privilege is decided once, when the session is made, from the uid the kernel
            // reported; it then holds for every request on that handle.
            ControlPeer controlPeer{peer.pid, peer.uid, peer.gid, raw->options.privileged.admits(peer.uid)};
            return std::make_unique<Session>(controlPeer, raw->options.privateDevice, raw->dispatch);
        });
    if (!impl->server->start()) {
        status = STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    status = STATUS_SUCCESS;
    return std::unique_ptr<ControlDevice>(new ControlDevice(std::move(impl)));
}

bool ControlDeviceHandle::open(const std::string& name)
{
    return m_link.open(devicelink::devicePath(name));
}

NTSTATUS ControlDeviceHandle::deviceIoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> output, std::uint32_t* returned)
{
    if (returned != nullptr)
        *returned = 0;
    // The header shares the payload with the input, so the input may be at most four bytes short
    // of the limit, while the output may fill it.
    if (input.size() > devicelink::kMaxPayload - kHeader || output.size() > devicelink::kMaxPayload)
        return STATUS_INVALID_PARAMETER;
    std::vector<std::uint8_t> payload(kHeader + input.size());
    // The size of the output is sent, never its present contents.
    zxp::storeLe32(payload.data(), static_cast<std::uint32_t>(output.size()));
    std::copy(input.begin(), input.end(), payload.begin() + kHeader);
    devicelink::DeviceReply reply;
    const bool delivered = m_link.call(code, payload, reply);
    // Wiped before the result is looked at, so an undelivered request leaves no copy either.
    secureWipe(payload.data(), payload.size());
    if (!delivered)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    const auto status = static_cast<NTSTATUS>(reply.error);
    if (!NT_ERROR(status)) {
        // Cut to the caller's span, should the device answer with more than was asked for.
        const std::size_t given = std::min(reply.data.size(), output.size());
        std::copy_n(reply.data.begin(), given, output.begin());
        if (returned != nullptr)
            *returned = static_cast<std::uint32_t>(given);
    }
    secureWipe(reply.data.data(), reply.data.size());
    return status;
}

} // namespace zxp::kernel
