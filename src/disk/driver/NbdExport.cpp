/*
 * Serves a block device to NBD clients over a Unix domain socket. One thread accepts connections
 * and queues them for a pool of workers that grows on demand; a worker takes a connection through
 * option negotiation and then through the request loop, where reads, writes and flushes become
 * synchronous device requests. The queue, the list of served descriptors and the idle count are
 * shared under one lock. Destruction stops the accept thread first, then wakes and joins the
 * workers, and closes the descriptors the threads depend on last.
 */
#include "disk/driver/NbdExport.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/ByteOrder.h"

namespace zxp::fde {

using namespace kernel;

namespace {

// Reads exactly size bytes, since a stream socket may deliver a message in pieces. A peer that
// closes early makes recv return 0, which counts as failure just like an error; after false the
// stream position is unknown and the connection has to end.
bool readAll(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<std::uint8_t*>(data);
    while (size != 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size != 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE could end the whole process.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool optionReply(int fd, std::uint32_t option, std::uint32_t type, const std::vector<std::uint8_t>& data = {})
{
    // The header is 20 bytes, all big-endian: magic (8), the option answered (4), reply type (4)
    // and data length (4).
    std::uint8_t head[20];
    storeBe64(head, nbd::kReplyMagic);
    storeBe32(head + 8, option);
    storeBe32(head + 12, type);
    storeBe32(head + 16, static_cast<std::uint32_t>(data.size()));
    return writeAll(fd, head, sizeof(head)) && (data.empty() || writeAll(fd, data.data(), data.size()));
}

// Answers one transmission request. The handle is the client's own value sent back unchanged,
// which is how the client matches the reply to its request. Error replies pass no data, so nothing
// follows their 16-byte header.
bool simpleReply(int fd, std::uint32_t error, std::uint64_t handle, const std::uint8_t* data = nullptr,
                 std::size_t size = 0)
{
    std::uint8_t head[16];
    storeBe32(head, nbd::kSimpleReplyMagic);
    storeBe32(head + 4, error);
    storeBe64(head + 8, handle);
    return writeAll(fd, head, sizeof(head)) && (data == nullptr || writeAll(fd, data, size));
}

std::uint32_t errorOf(NTSTATUS status)
{
    switch (status) {
    case STATUS_ACCESS_DENIED:
        return nbd::kErrPerm;
    case STATUS_INSUFFICIENT_RESOURCES:
        return nbd::kErrNoMem;
    case STATUS_INVALID_PARAMETER:
        return nbd::kErrInvalid;
    default:
        return nbd::kErrIo;
    }
}

// Runs one read or write and waits for it. The request and its Mdl live on this stack frame, so
// the device must be finished with both when the call returns.
NTSTATUS transfer(DeviceObject& device, IrpMajor major, std::uint64_t offset, std::uint8_t* data, std::uint32_t length)
{
    Mdl mdl{data, length};
    IoRequest request;
    request.major = major;
    request.byteOffset = offset;
    request.length = length;
    request.mdl = &mdl;
    request.userBuffer = data;
    NTSTATUS status = IoCallDriverAndWait(device, request);
    // A short transfer is turned into a failure: a simple reply has no way to say that only part
    // of the length was done.
    if (NT_SUCCESS(status) && request.information != length)
        status = STATUS_UNSUCCESSFUL;
    return status;
}

} // namespace

NbdExport::NbdExport(DeviceObject& device, NbdExportOptions options) : m_device(device), m_options(std::move(options))
{}

// Returns a running server, or null with the reason in status. An early return destroys the
// half-built object, so the destructor has to cope with descriptors that are still negative and a
// thread that was never started. The device is held by reference and must outlive the server.
std::unique_ptr<NbdExport> NbdExport::start(DeviceObject& device, const NbdExportOptions& options, NTSTATUS& status)
{
    std::unique_ptr<NbdExport> server(new NbdExport(device, options));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = options.socketPath.string();
    // The terminating zero must fit as well, so a path as long as sun_path is already refused.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    server->m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    server->m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->m_listenFd < 0 || server->m_stopFd < 0) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    struct stat existing
    {};
    // A socket left at this path would make bind fail with EADDRINUSE. lstat examines the name
    // itself, so a symbolic link that points to a socket is not taken for one.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
        ::unlink(path.c_str());
    // Only the owner may reach the export: it hands out the disk's plaintext.
    const mode_t oldMask = ::umask(0177);
    // The socket file gets its mode here: 0777 without 0177 leaves 0600. The mask belongs to the
    // whole process, so it is put back straight after the call.
    const int bound = ::bind(server->m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::umask(oldMask);
    if (bound != 0 || ::listen(server->m_listenFd, 8) != 0) {
        status = errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    // The thread keeps a plain pointer to the server, which stays valid because the destructor
    // joins the thread before any member goes away.
    server->m_acceptThread = std::thread([s = server.get()] { s->acceptLoop(); });
    status = STATUS_SUCCESS;
    return server;
}

// Stops everything in a fixed order. Once the accept thread is joined, no connection or worker can
// be added, so the lists can be cleared and the workers joined without missing a newcomer.
NbdExport::~NbdExport()
{
    m_stopping = true;
    if (m_stopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stopFd, &one, sizeof(one));
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    {
        std::lock_guard guard(m_lock);
        // Served descriptors are only shut down, which makes a blocked recv or send return;
        // closing them stays with the worker that uses them. Queued ones have no worker yet and
        // are closed here.
        for (int fd : m_serving)
            ::shutdown(fd, SHUT_RDWR);
        for (int fd : m_waiting)
            ::close(fd);
        m_waiting.clear();
    }
    // The lock was taken after m_stopping was set, so a worker either saw the flag in its check or
    // is already waiting and receives this wake-up.
    m_wake.notify_all();
    for (std::thread& thread : m_workers)
        thread.join();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        ::unlink(m_options.socketPath.c_str());
    }
    if (m_stopFd >= 0)
        ::close(m_stopFd);
}

void NbdExport::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The event counter is not read back, so the descriptor stays readable and a stop
        // signalled before poll began is still noticed.
        if ((fds[1].revents & POLLIN) != 0 || m_stopping)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard guard(m_lock);
            // Queued and served connections count together towards the limit; one above it is
            // closed without a greeting.
            if (m_waiting.size() + m_serving.size() >= nbd::kMaxConnections) {
                ::close(fd);
                continue;
            }
            m_waiting.push_back(fd);
            // A new worker starts only when the idle ones cannot cover the queue: with one idle
            // and two queued, 1 < 2 starts another. A woken worker counts as idle until it holds
            // the lock again, and its connection stays queued just as long, so the comparison
            // remains consistent.
            if (m_idle < m_waiting.size() && m_workers.size() < nbd::kMaxConnections)
                m_workers.emplace_back([this] { worker(); });
        }
        m_wake.notify_one();
    }
}

void NbdExport::worker()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        ++m_idle;
        m_wake.wait(guard, [this] { return m_stopping || !m_waiting.empty(); });
        --m_idle;
        if (m_stopping)
            return;
        const int fd = m_waiting.front();
        m_waiting.pop_front();
        // Listed before the lock is released, so that the destructor finds the descriptor in one
        // of the two lists at any moment.
        m_serving.push_back(fd);
        guard.unlock();
        if (negotiate(fd))
            transmit(fd);
        guard.lock();
        // The entry goes before the descriptor is closed. Otherwise the number could be reused and
        // the destructor would shut down an unrelated descriptor.
        std::erase(m_serving, fd);
        ::close(fd);
    }
}

void NbdExport::serveConnection(int fd)
{
    if (negotiate(fd))
        transmit(fd);
    ::close(fd);
}

// Carries out the fixed newstyle handshake and then answers options until one settles the
// connection. True means that the client may send requests next; false means that the caller
// should close the connection. A refused option normally keeps the loop going, so the client can
// try another.
bool NbdExport::negotiate(int fd)
{
    std::uint8_t hello[18];
    storeBe64(hello, nbd::kMagic);
    storeBe64(hello + 8, nbd::kOptionMagic);
    storeBe16(hello + 16, nbd::kFlagFixedNewstyle | nbd::kFlagNoZeroes);
    std::uint8_t clientFlags[4];
    if (!writeAll(fd, hello, sizeof(hello)) || !readAll(fd, clientFlags, sizeof(clientFlags)))
        return false;
    const bool noZeroes = (loadBe32(clientFlags) & nbd::kFlagNoZeroes) != 0;
    const std::uint16_t transmitFlags = static_cast<std::uint16_t>(nbd::kTransmitHasFlags | nbd::kTransmitSendFlush |
                                                                   (m_options.readOnly ? nbd::kTransmitReadOnly : 0));

    for (;;) {
        std::uint8_t head[16];
        if (!readAll(fd, head, sizeof(head)) || loadBe64(head) != nbd::kOptionMagic)
            return false;
        const std::uint32_t option = loadBe32(head + 8);
        const std::uint32_t length = loadBe32(head + 12);
        // No option of ours carries more than a name and a few requests.
        if (length > 4096 + 6)
            return false;
        // The length was bounded above, so a client cannot force a large allocation. The data is
        // consumed before the option is judged, which leaves the stream at the next option header
        // even for unsupported ones.
        std::vector<std::uint8_t> data(length);
        if (length != 0 && !readAll(fd, data.data(), length))
            return false;

        // An empty name asks for the default export, and there is only this one.
        const auto nameMatches = [&](std::string_view name) { return name.empty() || name == m_options.exportName; };
        switch (option) {
        case nbd::kOptExportName: {
            // This option has no error reply in the protocol, so an unknown name can only end the
            // connection.
            if (!nameMatches(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
                return false;
            std::uint8_t reply[10 + 124] = {};
            storeBe64(reply, m_options.sizeBytes);
            storeBe16(reply + 8, transmitFlags);
            // Size and flags take 10 bytes; the 124 zero bytes are left out only when the client
            // agreed to that.
            return writeAll(fd, reply, noZeroes ? 10 : sizeof(reply));
        }
        case nbd::kOptAbort:
            optionReply(fd, option, nbd::kRepAck);
            return false;
        case nbd::kOptList: {
            if (length != 0) {
                if (!optionReply(fd, option, nbd::kRepErrInvalid))
                    return false;
                break;
            }
            std::vector<std::uint8_t> entry(4 + m_options.exportName.size());
            storeBe32(entry.data(), static_cast<std::uint32_t>(m_options.exportName.size()));
            std::memcpy(entry.data() + 4, m_options.exportName.data(), m_options.exportName.size());
            if (!optionReply(fd, option, nbd::kRepServer, entry) || !optionReply(fd, option, nbd::kRepAck))
                return false;
            break;
        }
        case nbd::kOptInfo:
        case nbd::kOptGo: {
            // name length, name, count of information requests, the requests
            const std::uint32_t nameLength = length >= 4 ? loadBe32(data.data()) : 0xFFFFFFFFu;
            // The order of the tests matters: length is at least 6 before 6 is subtracted, and the
            // name fits before the count behind it is read. For a 4-byte name and one request the
            // length is 12: 4 <= 6, and 1 * 2 equals 12 - 6 - 4.
            if (length < 6 || nameLength > length - 6 ||
                std::uint64_t{loadBe16(data.data() + 4 + nameLength)} * 2 != length - 6 - nameLength) {
                if (!optionReply(fd, option, nbd::kRepErrInvalid))
                    return false;
                break;
            }
            if (!nameMatches(std::string_view(reinterpret_cast<const char*>(data.data() + 4), nameLength))) {
                if (!optionReply(fd, option, nbd::kRepErrUnknown))
                    return false;
                break;
            }
            std::vector<std::uint8_t> info(12);
            storeBe16(info.data(), nbd::kInfoExport);
            storeBe64(info.data() + 2, m_options.sizeBytes);
            storeBe16(info.data() + 10, transmitFlags);
            std::vector<std::uint8_t> blocks(14);
            storeBe16(blocks.data(), nbd::kInfoBlockSize);
            storeBe32(blocks.data() + 2, nbd::kMinimumBlock);
            storeBe32(blocks.data() + 6, nbd::kPreferredBlock);
            storeBe32(blocks.data() + 10, nbd::kMaximumRequest);
            // Both information blocks are sent whatever the client listed; the closing
            // acknowledgement ends the series.
            if (!optionReply(fd, option, nbd::kRepInfo, info) || !optionReply(fd, option, nbd::kRepInfo, blocks) ||
                !optionReply(fd, option, nbd::kRepAck))
                return false;
            // Only the go option moves on to transmission; after info the client may still choose.
            if (option == nbd::kOptGo)
                return true;
            break;
        }
        default:
            if (!optionReply(fd, option, nbd::kRepErrUnsup))
                return false;
            break;
        }
    }
}

void NbdExport::transmit(int fd)
{
    std::vector<std::uint8_t> buffer;
    for (;;) {
        std::uint8_t head[28];
        if (!readAll(fd, head, sizeof(head)) || loadBe32(head) != nbd::kRequestMagic)
            return;
        const std::uint16_t type = loadBe16(head + 6);
        const std::uint64_t handle = loadBe64(head + 8);
        const std::uint64_t offset = loadBe64(head + 16);
        const std::uint32_t length = loadBe32(head + 24);
        // Subtracting avoids the overflow that offset + length could have. With a size of 1048576,
        // offset 1048064 and length 1024, only 512 bytes remain and the request is out of range.
        const bool inRange = offset <= m_options.sizeBytes && length <= m_options.sizeBytes - offset;
        const bool aligned = offset % nbd::kMinimumBlock == 0 && length % nbd::kMinimumBlock == 0;
        switch (type) {
        case nbd::kCmdRead: {
            // A read has no payload, so even an oversized one can be refused while the connection
            // goes on.
            if (length > nbd::kMaximumRequest || !inRange || !aligned) {
                if (!simpleReply(fd, nbd::kErrInvalid, handle))
                    return;
                break;
            }
            buffer.resize(length);
            const NTSTATUS status = transfer(m_device, IrpMajor::Read, offset, buffer.data(), length);
            const bool sent = NT_SUCCESS(status) ? simpleReply(fd, 0, handle, buffer.data(), length)
                                                 : simpleReply(fd, errorOf(status), handle);
            if (!sent)
                return;
            break;
        }
        case nbd::kCmdWrite: {
            // The payload follows the header whatever the answer; a too large one ends the connection.
            if (length > nbd::kMaximumRequest)
                return;
            buffer.resize(length);
            // Read before any check, because the unread payload of a refused write would be taken
            // for the next request header.
            if (!readAll(fd, buffer.data(), length))
                return;
            std::uint32_t error = 0;
            if (m_options.readOnly)
                error = nbd::kErrPerm;
            else if (!inRange)
                error = nbd::kErrNoSpace;
            else if (!aligned)
                error = nbd::kErrInvalid;
            else if (const NTSTATUS status = transfer(m_device, IrpMajor::Write, offset, buffer.data(), length);
                     !NT_SUCCESS(status))
                error = errorOf(status);
            if (!simpleReply(fd, error, handle))
                return;
            break;
        }
        case nbd::kCmdFlush: {
            IoRequest request;
            request.major = IrpMajor::Flush;
            const NTSTATUS status = IoCallDriverAndWait(m_device, request);
            if (!simpleReply(fd, NT_SUCCESS(status) ? 0 : nbd::kErrIo, handle))
                return;
            break;
        }
        case nbd::kCmdDisconnect:
            return;
        default:
            if (!simpleReply(fd, nbd::kErrNotSupported, handle))
                return;
            break;
        }
    }
}

} // namespace zxp::fde
