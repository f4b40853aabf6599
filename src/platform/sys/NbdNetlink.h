#pragma once
// The kernel's NBD devices through the driver's generic netlink family. A connection made this way
// is the kernel's own: no process waits inside the driver for it, so a stop signal does not end it
// (the older ioctl road keeps a thread in NBD_DO_IT, and the driver drops every socket when that wait
// is interrupted, which systemd's last stage does to every process with SIGSTOP).
#include <cstdint>
#include <string>

namespace zxp::platform {

enum class NbdNetlinkResult
{
    Done,
    Unavailable, // no such family here (an older kernel, or the driver built without it)
    Failed,      // the driver refused; the reason in `error`
};

// Connects device `index` (/dev/nbd<index>) to the export behind `socketFd`, which the handshake has
// taken to the transmission phase.
NbdNetlinkResult nbdNetlinkConnect(unsigned index, int socketFd, std::uint64_t sizeBytes, std::uint64_t serverFlags,
                                   std::string& error);
// Asks the driver to end the connection of device `index`.
NbdNetlinkResult nbdNetlinkDisconnect(unsigned index, std::string& error);

} // namespace zxp::platform
