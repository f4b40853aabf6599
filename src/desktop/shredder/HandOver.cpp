/*
 * Carries a list of paths from the asking process to the shredding program over a socket pair and
 * waits for the answer. InvokeShredder sends the encoded block and shuts down its writing half;
 * receivePathBlock reads until that end, and acknowledgeHandOver then sends the byte that lets the
 * sender go on. Acknowledging must come after reading, since it replaces the channel.
 */
#include "desktop/shredder/HandOver.h"

#include "desktop/shredder/PathBlock.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/Process.h"
#include "platform/sys/UniqueFd.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::shredder {

using platform::UniqueFd;

std::uint32_t InvokeShredder(std::span<const std::filesystem::path> paths, bool* notStarted)
{
    bool dummy = true;
    bool& failedToStart = notStarted != nullptr ? *notStarted : dummy;
    // Set before anything can fail, so the early returns below report a program that was not
    // started.
    failedToStart = true;

    std::vector<std::u16string> texts;
    texts.reserve(paths.size());
    for (const auto& p : paths)
        texts.push_back(pathToBlockText(p));
    const std::vector<std::uint8_t> block = encodePathBlock(texts);

    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return kE_FAIL;
    UniqueFd ours(fds[0]);
    UniqueFd theirs(fds[1]);

    platform::StartOptions options;
    options.standardInput = theirs.get();
    platform::StartedProcess process;
    if (platform::startProgram("zxpgrind.exe", std::span<const std::string>(), options, &process) != win::ERROR_SUCCESS)
        return kS_OK;
    // Our copy of the program's end must go, or the recv below would never see the channel close
    // when the program ends without answering.
    theirs.reset();
    failedToStart = false;

    // A program that ends early closes its end: the write fails (no SIGPIPE) and the wait below ends.
    std::size_t sent = 0;
    while (sent < block.size()) {
        const ssize_t n = ::send(ours.get(), block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    (void)::shutdown(ours.get(), SHUT_WR);
    char answer = 0;
    for (;;) {
        const ssize_t n = ::recv(ours.get(), &answer, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        break; // the byte, the end of the program, or an error: the wait is over either way
    }
    return kS_OK;
}

bool shredderRunning()
{
    return platform::namedObjectExists(kSingleInstanceMutex);
}

HandOverStatus receivePathBlock(int fd, std::vector<std::uint8_t>& block)
{
    block.clear();
    if (::isatty(fd))
        return HandOverStatus::NotHandedOver;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // An error before the first byte reads as started by hand. After that the block may hold a
        // partial list, so callers may use it only on Received.
        if (n < 0)
            return block.empty() ? HandOverStatus::NotHandedOver : HandOverStatus::Unreadable;
        if (n == 0)
            break;
        // Tested before the bytes are added, so the block never grows past the limit: exactly
        // 67108864 bytes still pass, one more is refused.
        if (block.size() + static_cast<std::size_t>(n) > kMaxBlockBytes) {
            block.clear();
            return HandOverStatus::Unreadable;
        }
        block.insert(block.end(), buffer, buffer + n);
    }
    return block.empty() ? HandOverStatus::NotHandedOver : HandOverStatus::Received;
}

void acknowledgeHandOver(int fd)
{
    struct stat st
    {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        const char done = 1;
        while (::send(fd, &done, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    // dup2 closes the channel on fd but keeps the number in use, so a file opened later cannot
    // become standard input by chance.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        (void)::dup2(null, fd);
        ::close(null);
    }
}

} // namespace zxp::shredder
