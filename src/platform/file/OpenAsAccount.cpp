/*
 * Opens a path under another account's file-system identity while the calling process keeps its
 * own. openAsAccount prepares the group list and a socket pair, then forks. The child takes on the
 * account, opens the path and sends one message: an error number, with the descriptor attached if
 * the open worked. The parent receives it, reaps the child and returns the descriptor, or -1 with
 * errno set. The allocating work comes before the fork, since another thread could hold the heap's
 * lock at that moment and the child would wait for it without end.
 */
#include "platform/file/OpenAsAccount.h"

#include "platform/account/Administrators.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zxp::platform {
namespace {

// In the child: only system calls, no allocation. The groups are set by the raw call, which
// changes this one thread, the only one a forked child has.
[[noreturn]] void openInChild(int channel, uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const char* path,
                              int flags)
{
    int error = 0;
    int fd = -1;
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
        error = errno;
    } else {
        ::setfsgid(gid);
        ::setfsuid(uid);
        // Both calls answer the value before; asking again tells whether they took.
        if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != gid ||
            static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid) {
            error = EPERM;
        } else {
            // For a uid other than 0, the change of file-system user also dropped the capabilities
            // that override file permissions, so the kernel checks this open as it would the
            // account's own.
            fd = ::open(path, flags | O_CLOEXEC);
            if (fd < 0)
                error = errno;
        }
    }
    iovec part{&error, sizeof error};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Control data is attached only when there is a descriptor; after a failure the message is the
    // bare error number.
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    // The message goes out after a failure too, as it is the parent's only source for the reason.
    const bool sent = ::sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof error);
    ::_exit(sent ? 0 : 1);
}

} // namespace

int openAsAccount(uid_t uid, gid_t gid, const std::filesystem::path& path, int flags)
{
    if (::geteuid() != 0) {
        errno = EPERM;
        return -1;
    }
    // The account's groups as its login would have them, and the group it came with.
    std::vector<gid_t> groups = systemAccounts().groupsOf(uid);
    // The list is built one longer, filled with `gid`, and the old groups are copied in behind the
    // first place: {100, 27} with gid 1000 becomes {1000, 100, 27}. A gid already listed adds
    // nothing.
    if (std::find(groups.begin(), groups.end(), gid) == groups.end()) {
        std::vector<gid_t> withOwn(groups.size() + 1, gid);
        std::copy(groups.begin(), groups.end(), withOwn.begin() + 1);
        groups.swap(withOwn);
    }
    int channel[2];
    // SOCK_SEQPACKET keeps message boundaries, so the parent gets the whole error number in one
    // receive, or an end of file if the child died before sending.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        // Kept aside because the two closes may change errno.
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        errno = error;
        return -1;
    }
    if (child == 0) {
        ::close(channel[0]);
        openInChild(channel[1], uid, gid, groups, path.c_str(), flags);
    }
    ::close(channel[1]);

    // The parent must have closed its sending end by now, or a child that died without sending
    // would leave recvmsg waiting for ever. EIO stands until a message replaces it.
    int error = EIO;
    int fd = -1;
    iovec part{&error, sizeof error};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do
        got = ::recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error))
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    if (got != static_cast<ssize_t>(sizeof error))
        error = EIO;
    ::close(channel[0]);
    // Waiting only reaps the child, which would otherwise stay a zombie; the message, not the exit
    // status, decides the result.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        // An error of 0 with no descriptor means the open worked but the descriptor did not
        // arrive, for instance because this process has no free slot for it. EIO keeps errno from
        // being 0 on failure.
        errno = error == 0 ? EIO : error;
        return -1;
    }
    return fd;
}

} // namespace zxp::platform
