/*
 * Finds the helper program, starts it for one request and exchanges fixed-size messages with it
 * over a socket pair. RunHelper has FindHelper check the program, gives the child one end as
 * standard input, then uses transfer to send the four-byte code and the record and to read a
 * record back. One deadline covers all three transfers, and the caller's record changes only once
 * a whole answer has arrived.
 */
#include "disk/bootadm/HelperClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/process/Process.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::bootadm {

namespace {

bool transfer(int fd, std::uint8_t* data, std::size_t size, bool sending, std::chrono::steady_clock::time_point until)
{
    std::size_t done = 0;
    while (done < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        // Each wait is capped at one second, so the cast to int cannot overflow, and the deadline
        // is checked again on every pass.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        // MSG_NOSIGNAL turns a write to a helper that has exited into an error instead of a
        // SIGPIPE that would end this process.
        const ssize_t n =
            sending ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::recv(fd, data + done, size - done, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool FindHelper(std::filesystem::path& path)
{
    path = platform::placePath(platform::Place::InstallDir) / kHelperProgram;
    struct stat info
    {};
    // lstat does not follow a link, so a symbolic link under the helper's name fails the
    // regular-file test.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (info.st_mode & S_IXUSR) != 0;
}

std::uint32_t RunHelper(std::uint32_t code, HelperRecord& record, std::chrono::milliseconds timeout)
{
    std::filesystem::path helper;
    if (!FindHelper(helper))
        return kHelperMissing;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return kHelperNotStarted;
    platform::UniqueFd ours(pair[0]);
    platform::UniqueFd theirs(pair[1]);
    platform::StartOptions options;
    options.standardInput = theirs.get();
    platform::StartedProcess process;
    const std::vector<std::string> args;
    if (platform::startProgram(kHelperFileName, args, options, &process) != win::ERROR_SUCCESS || !process.valid())
        return kHelperNotStarted;
    // Our copy of the helper's end must go, or its exit would not read as end of stream and the
    // receive would last until the deadline.
    theirs.reset();
    const auto until = std::chrono::steady_clock::now() + timeout;
    HelperRecord answer;
    std::uint8_t codeBytes[4];
    storeLe32(codeBytes, code);
    const bool answered = transfer(ours.get(), codeBytes, sizeof codeBytes, true, until) &&
                          transfer(ours.get(), record.data(), kHelperRecordSize, true, until) &&
                          transfer(ours.get(), answer.data(), kHelperRecordSize, false, until);
    ours.reset();
    int exitCode = 0;
    (void)process.wait(answered ? std::optional(std::chrono::milliseconds(5000))
                                : std::optional(std::chrono::milliseconds(0)),
                       &exitCode);
    if (!answered)
        return kHelperNoAnswer;
    record = answer;
    return record.result();
}

} // namespace zxp::bootadm
