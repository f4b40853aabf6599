// zxpvdmount: serves one container's FAT volume as a folder until it is unmounted. Started by the
// virtual-disk library with the password digest (or none, for a key container) on its standard
// input, a private socket on which it answers with one result code once mounted or failed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "formats/media/fat/Fat.h"
#include "media/vdisk/VdCodes.h"
#include "media/vdisk/VdContainer.h"
#include "media/vdisk/VdText.h"
#include "platform/Program.h"
#include "platform/SecureBuffer.h"
#include "services/vdmount/VdFuse.h"

namespace {

using namespace zxp;
using namespace zxp::vdisk;

void answer(std::uint32_t result)
{
    std::uint8_t bytes[4];
    storeLe32(bytes, result);
    (void)::send(STDIN_FILENO, bytes, sizeof bytes, MSG_NOSIGNAL);
    ::close(STDIN_FILENO);
}

bool readSecret(SecureBuffer& secret)
{
    secret = SecureBuffer(1 + kDigestSize);
    std::size_t got = 0;
    while (got < secret.size()) {
        const ssize_t n = ::read(STDIN_FILENO, secret.data() + got, secret.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The container lock: exclusive for a writable mount, shared for a read-only one, held for the
// life of the process.
std::uint32_t lockContainer(const std::string& path, bool readOnly, int& fd)
{
    fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return !readOnly && (errno == EACCES || errno == EROFS || errno == ETXTBSY) ? codes::FileReadOnly
                                                                                    : codes::CannotOpen;
    struct stat info
    {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return codes::NotAContainer;
    // A file marked read-only stays so even for an account the mark does not stop.
    if (!readOnly && (info.st_mode & 0222) == 0)
        return codes::FileReadOnly;
    if (::flock(fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? codes::InUseElsewhere : codes::CannotOpen;
    return codes::Ok;
}

void mounted(void*)
{
    answer(codes::Ok);
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr platform::ProgramText kText{
        "zxpvdmount", "usage: zxpvdmount --container PATH --mount-point FOLDER [--read-only]\n"
                      "       (started by the virtual-disk library, the secret on standard input)\n"};
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kText))
        return *answered;
    std::string container, mountPoint;
    bool readOnly = false;
    bool wrong = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--container" && i + 1 < argc)
            container = argv[++i];
        else if (arg == "--mount-point" && i + 1 < argc)
            mountPoint = argv[++i];
        else if (arg == "--read-only")
            readOnly = true;
        else
            wrong = true;
    }
    if (wrong || container.empty() || mountPoint.empty()) {
        answer(codes::InvalidParameter);
        return platform::usageError(kText);
    }
    // Never a set-user program acting for whoever started it.
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
        answer(codes::InvalidParameter);
        std::fputs("zxpvdmount: refuses to run with another user's or group's rights\n", stderr);
        return platform::kExitUsage;
    }
    (void)::setsid();
    SecureBuffer secret;
    if (!readSecret(secret)) {
        answer(codes::InvalidParameter);
        std::fputs("zxpvdmount: no secret came on standard input (the virtual-disk library gives it)\n", stderr);
        return platform::kExitUsage;
    }
    int lockFd = -1;
    std::uint32_t result = lockContainer(container, readOnly, lockFd);
    ContainerDisk disk;
    if (result == codes::Ok)
        result = disk.open(container, !readOnly, secret[0] != 0 ? secret.data() + 1 : nullptr, loggedInKeyTransform());
    secret.clear();
    fat::FatVolume volume(disk);
    if (result == codes::Ok) {
        fat::fat_mount(0, &volume);
        std::uint32_t freeClusters = 0;
        fat::FatVolume* checked = nullptr;
        if (fat::fat_getfree(u"/", &freeClusters, &checked) != fat::FR_OK)
            result = codes::NotAContainer;
    }
    if (result != codes::Ok) {
        answer(result);
        return 1;
    }
    FuseServeOptions options;
    options.mountPoint = mountPoint;
    options.readOnly = readOnly;
    options.onMounted = mounted;
    const int served = serveFatVolume(volume, options);
    if (served == ENODEV)
        answer(codes::MountFailed);
    fat::fat_mount(0, nullptr);
    disk.close();
    if (lockFd >= 0)
        ::close(lockFd);
    return served == 0 ? 0 : 1;
}
