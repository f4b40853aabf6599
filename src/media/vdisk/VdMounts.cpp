/*
 * Mounts containers by starting one helper process for each and keeps track of them through small
 * record files, which are the only state shared between calls and processes. mountContainer()
 * takes the folder lock, drops stale records, settles on a letter, starts the helper and writes
 * the record last. liveMounts() rebuilds the list from the records and checks each against its
 * process. dismountContainer() finds the record, unmounts, and then releases letter, record and
 * folder through forget().
 */
#include "media/vdisk/VdMounts.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "clients/diskrecord/DriveSlotTable.h"
#include "clients/service/Client.h"
#include "media/vdisk/VdCodes.h"
#include "media/vdisk/VdContainer.h"
#include "platform/Environment.h"
#include "platform/SecureBuffer.h"
#include "platform/file/AtomicFile.h"
#include "platform/process/Process.h"

namespace zxp::vdisk {

namespace fs = std::filesystem;

namespace {

constexpr int kMountWaitMs = 60000; // unlocking derives a key; a loaded machine is slow
// Bounds the wait for a helper to end, both after a failed start and after a dismount.
constexpr auto kEndWait = std::chrono::seconds(10);

fs::path mountsFolder()
{
    return platform::placePath(platform::Place::SessionRuntime) / "vd";
}

// The letter 'E' gives "E.mount" beside the mount folder "E"; readRecord() takes the letter back
// from this name.
fs::path recordPath(char16_t letter)
{
    return mountsFolder() / (std::string(1, static_cast<char>(letter)) + ".mount");
}

// The record's process, not another that took its number since, nor one that has ended and
// waits to be reaped.
bool alive(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat))
        return false;
    // The process name stands in parentheses and may itself contain some, so the first '(' and the
    // last ')' delimit it. In "812 (zxpvdmount) S 1" they are at 4 and 15, and the state letter is
    // at 15 + 2 = 17.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    return stat.substr(open + 1, close - open - 1) == "zxpvdmount" && state != 'Z' && state != 'X';
}

// A FUSE mount whose server is gone answers ENOTCONN: it is still a mount.
bool isMounted(const fs::path& dir)
{
    struct stat self
    {
    }, parent{};
    // Any other error, such as a missing folder, means nothing is mounted there.
    if (::stat(dir.c_str(), &self) != 0)
        return errno == ENOTCONN;
    // A mounted file system has its own device number, while a plain folder shares its parent's.
    return ::stat(dir.parent_path().c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

// Returns 0 on success. With lazy the mount leaves the folder tree at once even while files are
// open; without it a busy mount is refused.
int fusermount(const fs::path& dir, bool lazy)
{
    std::vector<std::string> args{"-u", "-q"};
    if (lazy)
        args.push_back("-z");
    args.push_back(dir.string());
    return platform::runSystemTool("fusermount3", args);
}

std::optional<MountRecord> readRecord(const fs::path& file)
{
    std::ifstream in(file);
    MountRecord record;
    std::string readOnly;
    // Reads three lines: pid, "ro" or "rw", and the path. The second >> stops before its newline,
    // so ignore() drops that one character and getline() then takes the whole path, spaces
    // included.
    if (!(in >> record.pid) || !(in >> readOnly) || !in.ignore() || !std::getline(in, record.container))
        return std::nullopt;
    record.readOnly = readOnly == "ro";
    // The letter comes from the file name, not the contents, and only D to Z are accepted. It is
    // checked before it becomes part of the mount point's path.
    const std::string name = file.stem().string();
    if (name.size() != 1 || name[0] < 'D' || name[0] > 'Z')
        return std::nullopt;
    record.letter = static_cast<char16_t>(name[0]);
    record.mountPoint = (mountsFolder() / name).string();
    return record;
}

bool writeRecord(const MountRecord& record)
{
    const std::string text =
        std::to_string(record.pid) + "\n" + (record.readOnly ? "ro" : "rw") + "\n" + record.container + "\n";
    // Replacing the file in one step keeps liveMounts(), which takes no lock, from reading half a
    // record and deleting it as malformed.
    return !replaceFileAtomically(recordPath(record.letter),
                                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The name of this session's mount of a container in the machine's drive-slot table.
std::vector<std::uint8_t> slotName(const std::string& container)
{
    // The session's folder is part of the name, so two sessions using the same container path hold
    // separate claims. Claim and release must build the same name, which is why both call this.
    const std::string name = mountsFolder().string() + "|" + container;
    return {name.begin(), name.end()};
}

// Claims the mount's letter in the machine's drive-slot table through the service, so that every
// process of the machine sees it taken: the letter (0 when none is free), or nothing when the
// service cannot be asked.
std::optional<char16_t> claimLetter(const std::string& container, char16_t preferred)
{
    service::WireWriter request;
    // Letters travel as their distance from 'A': 'E' is sent as 4, and 0 stands for no preference.
    request.bytes(slotName(container)).u32(preferred != 0 ? static_cast<std::uint32_t>(preferred - u'A') : 0);
    std::vector<std::uint8_t> answer;
    if (service::callService(service::Op::ClaimDriveSlot, request.data(), answer) != 0)
        return std::nullopt;
    service::WireReader in(answer);
    const std::uint32_t slot = in.u32();
    // Slots 3 to 25 are D to Z. An answer out of range or with bytes left over counts as no
    // answer, so the caller falls back to choosing a letter itself.
    if (!in.atEnd() || (slot != 0 && (slot < 3 || slot > 25)))
        return std::nullopt;
    return slot == 0 ? char16_t{0} : static_cast<char16_t>(u'A' + slot);
}

// The result is dropped: callers are already cleaning up and go on the same way if the service
// cannot be reached.
void releaseLetter(const std::string& container)
{
    service::WireWriter request;
    request.bytes(slotName(container));
    std::vector<std::uint8_t> answer;
    (void)service::callService(service::Op::ReleaseDriveSlot, request.data(), answer);
}

// Call this only once the mount is gone or detached, because a folder that is still a mount point
// cannot be removed. Errors are ignored, so a partly cleaned mount can be passed again.
void forget(const MountRecord& record)
{
    releaseLetter(record.container);
    std::error_code ec;
    fs::remove(recordPath(record.letter), ec);
    fs::remove(record.mountPoint, ec); // only an empty folder goes
}

// Letters the machine's volumes hold: the drive-slot table the service keeps.
std::set<char16_t> machineLetters()
{
    // Stays empty when the table cannot be loaded, so that no letter counts as taken by the
    // machine.
    std::set<char16_t> letters;
    diskmodel::DriveSlotMap slots;
    if (diskmodel::loadDriveSlots(platform::placePath(platform::Place::MachineState) / "drive-slots", slots))
        for (const auto& [slot, name] : slots)
            letters.insert(static_cast<char16_t>(u'A' + slot));
    return letters;
}

// Serialises choosing a letter and starting a helper among the session's processes.
class FolderLock
{
public:
    // Waits for its turn; if the lock cannot be had, held() is false. mountContainer() keeps it
    // until it returns, so a second mount in the session also waits for the first one's helper to
    // answer.
    FolderLock()
    {
        std::error_code ec;
        fs::create_directories(mountsFolder(), ec);
        m_fd = ::open((mountsFolder() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Starts the helper with one end of a socket pair as its standard input, sends it the digest, and
// waits for a four-byte result code on the same socket. pid is set once the program has started,
// even if the mount then fails.
std::uint32_t runHelper(const std::string& container, const fs::path& mountPoint, bool readOnly,
                        const std::uint8_t* digest, pid_t& pid)
{
    int pair[2];
    // SOCK_CLOEXEC keeps the helper from inheriting the parent's end, which would hide the end of
    // the stream from it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return codes::MountFailed;
    std::vector<std::string> args{"--container", container, "--mount-point", mountPoint.string()};
    if (readOnly)
        args.emplace_back("--read-only");
    platform::StartOptions options;
    options.standardInput = pair[1];
    platform::StartedProcess process;
    const auto started = platform::startProgram("zxpvdmount.exe", args, options, &process);
    ::close(pair[1]);
    // The parent's copy of pair[1] is closed by now. If the helper dies, recv() below therefore
    // returns 0 instead of poll() waiting out its full minute.
    if (started != 0) {
        ::close(pair[0]);
        return codes::MountFailed;
    }
    // The secret goes over the private channel, never on the command line.
    SecureBuffer secret(1 + kDigestSize);
    // The first byte tells whether a digest follows. The message has the same length either way,
    // so the helper can read a fixed size.
    secret[0] = digest != nullptr ? 1 : 0;
    if (digest != nullptr)
        std::memcpy(secret.data() + 1, digest, kDigestSize);
    // MSG_NOSIGNAL turns a helper that has already ended into a failed send; otherwise SIGPIPE
    // would by default end this process. A short send is a failure too.
    std::uint32_t result =
        ::send(pair[0], secret.data(), secret.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(secret.size())
            ? codes::Ok
            : codes::MountFailed;
    std::uint8_t answer[4];
    std::size_t got = 0;
    // A stream may deliver the four bytes in pieces, so got counts what has arrived. The timeout
    // applies to each wait, not to the whole answer.
    while (result == codes::Ok && got < sizeof answer) {
        pollfd p{pair[0], POLLIN, 0};
        if (::poll(&p, 1, kMountWaitMs) <= 0) {
            result = codes::MountFailed;
            break;
        }
        const ssize_t n = ::recv(pair[0], answer + got, sizeof answer - got, 0);
        // Zero means that the helper closed its end before the answer was complete.
        if (n <= 0) {
            result = codes::MountFailed;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(pair[0]);
    // The helper's own code is passed on, low byte first: the bytes 05 00 00 00 make 5.
    if (result == codes::Ok)
        result = loadLe32(answer);
    pid = process.pid();
    // Covers a helper that reported an error as well as one that never answered. Waiting for it
    // here keeps it from lingering while the caller removes the mount folder.
    if (result != codes::Ok) {
        ::kill(pid, SIGTERM);
        (void)process.wait(kEndWait);
    }
    return result;
}

} // namespace

std::vector<MountRecord> liveMounts()
{
    std::vector<MountRecord> mounts;
    std::error_code ec;
    // A folder that does not exist yet only sets ec, and the loop runs zero times.
    for (const auto& entry : fs::directory_iterator(mountsFolder(), ec)) {
        if (entry.path().extension() != ".mount")
            continue;
        const auto record = readRecord(entry.path());
        // A malformed record names no process or mount to clean up, so only the file goes.
        if (!record) {
            fs::remove(entry.path(), ec);
            continue;
        }
        // A helper that died can leave its mount behind. It has to be detached before forget(),
        // which could not remove the folder otherwise.
        if (!alive(record->pid)) {
            if (isMounted(record->mountPoint))
                fusermount(record->mountPoint, true);
            forget(*record);
            continue;
        }
        mounts.push_back(*record);
    }
    return mounts;
}

std::optional<MountRecord> mountOf(const std::string& container)
{
    // Container paths are matched as exact text, so callers need to pass the same spelling they
    // mounted with.
    for (MountRecord& record : liveMounts())
        if (record.container == container)
            return record;
    return std::nullopt;
}

// On success mounted describes the mount, whether new or already there. Failures after the letter
// is claimed give the claim back, so a failed attempt does not use up a slot.
std::uint32_t mountContainer(const std::string& container, bool readOnly, char16_t letter, const std::uint8_t* digest,
                             MountRecord& mounted)
{
    FolderLock lock;
    if (!lock.held())
        return codes::MountFailed;
    const auto mounts = liveMounts();
    for (const MountRecord& record : mounts) {
        // The existing mount decides the mode: asking for read-write on a container mounted
        // read-only yields MountedReadOnly, not a second mount.
        if (record.container == container) {
            mounted = record;
            return record.readOnly ? codes::MountedReadOnly : codes::Ok;
        }
    }
    // The session's letters go (back) into the machine's table first: a service that restarted
    // since they were mounted has forgotten them.
    std::set<char16_t> session;
    for (const MountRecord& record : mounts) {
        (void)claimLetter(record.container, record.letter);
        session.insert(record.letter);
    }
    // Three outcomes: no value when the service gave no usable answer, 0 when it has no free slot,
    // or the letter now held. Only the first leads to the local choice below; 0 ends in
    // NoFreeSlot.
    std::optional<char16_t> claimed = claimLetter(container, letter);
    if (claimed && *claimed != 0 && session.count(*claimed) != 0) {
        // The table lost a letter this session still uses; choose here, as without the service.
        releaseLetter(container);
        claimed.reset();
    }
    if (claimed) {
        letter = *claimed;
    } else {
        // No service: the table as it was last written, and this session's own mounts.
        std::set<char16_t> taken = machineLetters();
        taken.insert(session.begin(), session.end());
        // A free preferred letter is kept, otherwise the lowest free one from D is taken. With D
        // and E taken and E asked for, the loop passes both and stops at F.
        if (letter == 0 || taken.count(letter) != 0) {
            letter = 0;
            for (char16_t candidate = u'D'; candidate <= u'Z' && letter == 0; ++candidate)
                if (taken.count(candidate) == 0)
                    letter = candidate;
        }
    }
    if (letter == 0)
        return codes::NoFreeSlot;
    const fs::path mountPoint = mountsFolder() / std::string(1, static_cast<char>(letter));
    std::error_code ec;
    // A folder left by an earlier mount is no error and is used again. symlink_status() does not
    // follow links, so a link at that place is refused.
    fs::create_directory(mountPoint, ec);
    if (ec || !fs::is_directory(fs::symlink_status(mountPoint))) {
        releaseLetter(container);
        return codes::MountFailed;
    }
    pid_t pid = 0;
    const std::uint32_t result = runHelper(container, mountPoint, readOnly, digest, pid);
    if (result != codes::Ok) {
        fs::remove(mountPoint, ec);
        releaseLetter(container);
        return result;
    }
    // The record is written only after the helper has answered Ok, so other processes do not see a
    // mount that is still being unlocked.
    mounted = MountRecord{letter, pid, readOnly, container, mountPoint.string()};
    // Without a record no later call could find this mount to dismount it, so it is undone at
    // once.
    if (!writeRecord(mounted)) {
        fusermount(mountPoint, true);
        releaseLetter(container);
        return codes::MountFailed;
    }
    return readOnly ? codes::MountedReadOnly : codes::Ok;
}

std::uint32_t dismountContainer(const std::string& container, bool force)
{
    const auto record = mountOf(container);
    if (!record)
        return codes::NotMounted;
    // A plain unmount is tried first even with force, so a mount that is not busy takes the clean
    // path that waits for its helper.
    if (fusermount(record->mountPoint, false) != 0) {
        // The unmount also fails when the mount has already gone. That is the state asked for, so
        // the leftovers are cleaned up and the answer is Ok.
        if (!isMounted(record->mountPoint)) {
            forget(*record);
            return codes::Ok;
        }
        if (!force)
            return codes::FilesOpen;
        // Checked again because the mount may end between the two attempts; only one that is still
        // there counts as failed.
        if (fusermount(record->mountPoint, true) != 0 && isMounted(record->mountPoint))
            return codes::MountFailed;
        // The helper lives on until the last open file is closed.
        forget(*record);
        return codes::Ok;
    }
    // The helper may still be writing after the unmount. Waiting for its end leaves the container
    // free for the next mount; after ten seconds the result is Ok all the same. The steady clock
    // keeps the limit right if the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    while (alive(record->pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    forget(*record);
    return codes::Ok;
}

} // namespace zxp::vdisk
