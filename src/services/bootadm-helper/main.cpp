// zxphlpr: bootadm's privileged helper. Started by bootadm for one request: the request code and
// its record come over the socket pair that is standard input, the answer goes back the same way.
// It serves only a parent that runs as root (or as the owner of the machine-state place, which is
// how tests run it), and reads only files of the zxpcore folder.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "services/bootadm-helper/HelperDisk.h"
#include "services/bootadm-helper/HelperServer.h"

namespace {

bool readExactly(int fd, std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeExactly(int fd, const std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool trustedParent(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != ::getppid())
        return false;
    if (peer.uid == 0)
        return true;
    struct stat info
    {};
    const auto machine = zxp::platform::placePath(zxp::platform::Place::MachineState);
    return ::stat(machine.c_str(), &info) == 0 && info.st_uid == peer.uid && peer.uid == ::geteuid();
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr zxp::platform::ProgramText kProgram{
        "zxphlpr", "usage: zxphlpr (started by bootadm with one request on its standard input)\n"};
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc > 1)
        return zxp::platform::usageError(kProgram);
    if (!trustedParent(STDIN_FILENO)) {
        std::fputs("zxphlpr: serves bootadm only\n", stderr);
        return 1;
    }
    std::uint8_t codeBytes[4];
    std::uint8_t record[zxp::bootadm::kHelperRecordSize];
    if (!readExactly(STDIN_FILENO, codeBytes, sizeof codeBytes) || !readExactly(STDIN_FILENO, record, sizeof record))
        return 1;
    zxp::bootadm::HelperContext context;
    context.zxpcore = zxp::platform::placePath(zxp::platform::Place::MachineState) / "zxpcore";
    zxp::bootadm::HelperDiskOptions disks;
    disks.zxpcore = context.zxpcore;
    context.diskRequest = [&](std::uint32_t code, zxp::bootadm::HelperRecord& request) {
        return zxp::bootadm::HandleDiskRequest(code, request, disks);
    };
    zxp::bootadm::ServeHelperRequest(zxp::loadLe32(codeBytes), record, context);
    const bool sent = writeExactly(STDIN_FILENO, record, sizeof record);
    return sent ? 0 : 1;
}
