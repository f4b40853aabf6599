#pragma once
// Exports a disk to the operating system over NBD: a server of the fixed newstyle handshake on a
// local socket, which hands every read, write and flush to a device (the filter device of a
// protected disk), so that the system sees the plaintext while the image keeps the ciphertext.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/kernel/Io.h"

namespace zxp::fde {

namespace nbd {
inline constexpr std::uint64_t kMagic = 0x4E42444D41474943ull;       // "NBDMAGIC"
inline constexpr std::uint64_t kOptionMagic = 0x49484156454F5054ull; // "IHAVEOPT"
inline constexpr std::uint64_t kReplyMagic = 0x0003E889045565A9ull;
inline constexpr std::uint32_t kRequestMagic = 0x25609513u;
inline constexpr std::uint32_t kSimpleReplyMagic = 0x67446698u;
inline constexpr std::uint16_t kFlagFixedNewstyle = 1;
inline constexpr std::uint16_t kFlagNoZeroes = 2;
inline constexpr std::uint32_t kOptExportName = 1;
inline constexpr std::uint32_t kOptAbort = 2;
inline constexpr std::uint32_t kOptList = 3;
inline constexpr std::uint32_t kOptInfo = 6;
inline constexpr std::uint32_t kOptGo = 7;
inline constexpr std::uint32_t kRepAck = 1;
inline constexpr std::uint32_t kRepServer = 2;
inline constexpr std::uint32_t kRepInfo = 3;
inline constexpr std::uint32_t kRepErrUnsup = 0x80000001u;
inline constexpr std::uint32_t kRepErrInvalid = 0x80000003u;
inline constexpr std::uint32_t kRepErrUnknown = 0x80000006u;
inline constexpr std::uint16_t kInfoExport = 0;
inline constexpr std::uint16_t kInfoBlockSize = 3;
inline constexpr std::uint16_t kTransmitHasFlags = 1;
inline constexpr std::uint16_t kTransmitReadOnly = 2;
inline constexpr std::uint16_t kTransmitSendFlush = 4;
inline constexpr std::uint16_t kCmdRead = 0;
inline constexpr std::uint16_t kCmdWrite = 1;
inline constexpr std::uint16_t kCmdDisconnect = 2;
inline constexpr std::uint16_t kCmdFlush = 3;
inline constexpr std::uint32_t kErrPerm = 1;
inline constexpr std::uint32_t kErrIo = 5;
inline constexpr std::uint32_t kErrNoMem = 12;
inline constexpr std::uint32_t kErrInvalid = 22;
inline constexpr std::uint32_t kErrNoSpace = 28;
inline constexpr std::uint32_t kErrNotSupported = 95;
inline constexpr std::uint32_t kMinimumBlock = 512;
inline constexpr std::uint32_t kPreferredBlock = 4096;
inline constexpr std::uint32_t kMaximumRequest = 32u << 20;
// Connections served at once; one more is closed as soon as it is accepted. The system's client
// opens one per queue, far fewer than this.
inline constexpr std::size_t kMaxConnections = 16;
} // namespace nbd

struct NbdExportOptions
{
    std::filesystem::path socketPath; // made mode 0600; an existing socket file there is replaced
    std::string exportName;           // the name a client asks for; the empty name reaches it too
    std::uint64_t sizeBytes = 0;
    bool readOnly = false;
};

class NbdExport
{
public:
    // Null with the reason in `status` when the socket cannot be made.
    static std::unique_ptr<NbdExport> start(kernel::DeviceObject& device, const NbdExportOptions& options,
                                            kernel::NTSTATUS& status);
    // Stops accepting, ends every connection and waits for their threads.
    ~NbdExport();
    NbdExport(const NbdExport&) = delete;
    NbdExport& operator=(const NbdExport&) = delete;

    // Runs the handshake and the transmission on one connected socket in the calling thread, as
    // every accepted connection gets them, and closes it.
    void serveConnection(int fd);

private:
    NbdExport(kernel::DeviceObject& device, NbdExportOptions options);
    void acceptLoop();
    // One of the serving threads: takes accepted connections one at a time until the export stops.
    void worker();
    // The handshake; true when the client went on to transmission.
    bool negotiate(int fd);
    void transmit(int fd);

    kernel::DeviceObject& m_device;
    NbdExportOptions m_options;
    int m_listenFd = -1;
    int m_stopFd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    // Connections are served by at most kMaxConnections threads, started as they are first needed
    // and kept: a thread per connection would be made and left behind for every client.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<int> m_waiting;  // accepted, not yet taken by a thread
    std::vector<int> m_serving; // taken, being served
    std::size_t m_idle = 0;     // threads waiting for a connection
    std::vector<std::thread> m_workers;
};

} // namespace zxp::fde
