/*
 * Builds GPT disk images in the state a real installation leaves them, by laying out partitions
 * with command-line tools and then running the driver host on the image as a child process.
 * Requests reach that child through short-lived control clients, one per request. Its readiness
 * and the progress of the conversion are polled, and its output goes to a log file that ends up in
 * error messages. Further helpers start the host again on a finished image and read back what it
 * recorded, or write the low-memory file such a start takes. The host inherits this process's
 * environment, so private folders have to be set up before it is first started.
 */
#include "disk/preboot/testing/SetUpImage.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/ByteOrder.h"
#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/System.h"
#include "disk/driver/placeholder/PlaceholderLoader.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/Hash.h"
#include "formats/disk/StatusBlock.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"

extern char** environ;

namespace zxp::boot::testing {

namespace {

namespace fde = zxp::fde;
using Clock = std::chrono::steady_clock;

// A lower bound, not the fixed size: MakeSetUpImage takes the larger of this and options.espMiB.
constexpr unsigned kEspMiB = 16;              // room for the loader file on the 1024-sector grid
constexpr std::uint32_t kDataEntryMask = 0x2; // the data partition is the table's second entry
constexpr char kLoaderImageName[] = "zxpldr-setup.img";
constexpr char kKeyboardFileName[] = "zxpkeybd-setup.kbd";

// The driver host as a child, its output in a file; stopped with SIGTERM (its clean shutdown) and,
// should it not end by the deadline, killed.
class Host
{
public:
    // A failed start does not throw: it leaves m_pid at -1, which started() reports and stop()
    // accepts.
    Host(const std::filesystem::path& program, const std::vector<std::string>& arguments,
         const std::filesystem::path& log)
    {
        std::vector<std::string> args{program.string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // argv holds pointers into the strings of args, so they are taken only once args is
        // complete; a later insertion could move the strings. Both vectors have to live until
        // posix_spawn returns.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added, so descriptor 1 is already the log when
        // it is duplicated onto 2, and both streams share one file and one write position.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The path is used as given, without a PATH search. After a failure the pid value is
        // unspecified, hence the reset to -1.
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would signal and reap the same child a second time.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // Covers callers that return early. After an explicit stop() it does nothing, because m_pid is
    // then -1.
    ~Host() { stop(std::chrono::seconds(60)); }

    bool started() const { return m_pid > 0; }
    // Its exit code, or -1 when it had to be killed or did not start.
    int stop(std::chrono::seconds deadline)
    {
        // This guard matters beyond the return value: kill() with pid -1 would signal every
        // process the caller may signal, and with 0 its whole process group.
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, SIGTERM);
        const auto end = Clock::now() + deadline;
        int status = 0;
        pid_t ended = 0;
        // WNOHANG makes waitpid answer 0 while the child runs, its pid once it has been reaped,
        // and -1 on an error; the last two end the loop.
        while ((ended = ::waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Still running at the deadline: SIGKILL cannot be ignored, so the blocking wait ends and
        // leaves no zombie. `ended` stays 0, which turns the answer below into -1 whatever status
        // says.
        if (ended == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        // The pid has been given back to the system and may be reused, so a second stop() must not
        // signal it.
        m_pid = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

// Until `ready` holds or the deadline passes.
template <typename Predicate> bool waitUntil(std::chrono::seconds deadline, Predicate ready)
{
    // Patience() stretches the deadline here, so callers pass the plain number of seconds. The
    // stop() deadlines are not scaled inside Host; some callers multiply those themselves.
    const auto end = Clock::now() + deadline * Patience();
    while (Clock::now() < end) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more try after the deadline: the condition may have come true during the last sleep, and
    // a deadline of zero still gets one evaluation.
    return ready();
}

// The host serves its disk and has the ESP as the disk's first volume: the public contiguous-file
// check finds volume 0 of disk 0.
bool loaderVolumeReady()
{
    // Each poll makes a fresh client, since the device may not be there yet on the earlier ones. A
    // failed open simply counts as not ready.
    fde::client::FdeControlClient control;
    control.setTimeout(5000);
    if (!control.open(fde::client::Device::Public))
        return false;
    fde::client::FdeRequest check;
    check.selectDiskNumber(0);
    check.setU32(520, 1);
    check.setU32(524, 0);
    // Two levels have to agree: the call itself must go through (0), and the answer inside the
    // record must be success.
    return control.call(fde::IOCTL_ZXPFDE_PUB_CONTIGUOUSFILE, check) == 0 && check.result() == fde::kResultSuccess;
}

// The conversion's state as the progress request answers it (3 done, 1 running, 6 stopped by an
// error, 7 paused, as after a failed write); 0 when the host does not answer.
std::uint32_t conversionState()
{
    // The 0 for "no answer" is not one of the states the caller waits for, so a missed poll only
    // leads to another one.
    fde::client::FdeControlClient control;
    control.setTimeout(5000);
    if (!control.open(fde::client::Device::Private))
        return 0;
    fde::client::FdeRequest progress;
    progress.selectDiskNumber(0);
    if (control.call(fde::IOCTL_ZXPFDE_QUERYPROGRESS, progress) != 0 || progress.result() != fde::kResultSuccess)
        return 0;
    return progress.u32(520);
}

// Answers the result the host put in the record, or kResultUnhandled when the device cannot be
// opened or the call fails. Success means that the request was accepted; the conversion goes on
// afterwards and is followed through conversionState().
std::uint32_t requestSetUp(const SetUpOptions& options, const std::u16string& loaderPath)
{
    namespace rec = fde::setuprecord;
    fde::client::FdeControlClient control;
    control.setTimeout(120000);
    if (!control.open(fde::client::Device::Private))
        return fde::kResultUnhandled;
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    record.selectDiskNumber(0);
    record.setU32(rec::kLayout, disk::kModeGptPartitions);
    std::uint8_t name[20] = {};
    // The name field is 20 bytes: a longer name is cut, a shorter one padded with zeros. "admin"
    // gives 5 characters and 15 zero bytes, while a name of 20 has no terminator.
    std::memcpy(name, options.name.data(), std::min<std::size_t>(options.name.size(), sizeof name));
    record.put(rec::kUserName, name, sizeof name);
    std::uint8_t digest[20];
    disk::Sha1Hash sha;
    sha.CalculateDigest(digest, options.password.data(), options.password.size());
    // The record carries the SHA-1 digest of the password, not its text. The same buffer serves
    // the further user's two digests below.
    record.put(rec::kPasswordDigest, digest, sizeof digest);
    std::memset(digest, 0, sizeof digest);
    record.setU8(rec::kFailureLimit, options.failureLimit);
    if (const auto& pair = options.furtherUser) {
        // The bit is or-ed in so that flags already in the record stay set.
        record.setU32(rec::kFlags, record.u32(rec::kFlags) | rec::kFlagMoreUsers);
        std::uint8_t pairName[20] = {};
        std::memcpy(pairName, pair->name.data(), std::min<std::size_t>(pair->name.size(), sizeof pairName));
        record.put(rec::kPairName, pairName, sizeof pairName);
        sha.CalculateDigest(digest, pair->password.data(), pair->password.size());
        record.put(rec::kPairDigest, digest, sizeof digest);
        sha.CalculateDigest(digest, pair->recoveryPassword.data(), pair->recoveryPassword.size());
        record.put(rec::kPairCompanionDigest, digest, sizeof digest);
        std::memset(digest, 0, sizeof digest);
        record.setU8(rec::kPairUses, 0);
        record.setU32(rec::kPairType, 0);
        // The rule travels in the option bytes the user block keeps at 10 and 11: the word's low byte
        // (the minimum length) first, its high byte (the rule bits) second. The policy word is rights.
        record.setU32(rec::kPairOptionHigh, pair->passwordRule & 0xFFu);
        // With passwordRule 0x0108 the field above gets 0x08, the minimum length, and this one
        // 0x01, the rule bits. The High field thus takes the word's low byte; swapping the two
        // would change the rule.
        record.setU32(rec::kPairOptionLow, (pair->passwordRule >> 8) & 0xFFu);
        // Fixed for the pair: options.failureLimit applies to the first user only.
        record.setU8(rec::kPairFailureLimit, 3);
        record.setU8(rec::kPairCompanionFailureLimit, 3);
        record.setU8(rec::kPairCompanionUses, pair->recoveryUses);
    }
    // Only the data partition is selected. The ESP has to stay plain FAT, because the firmware
    // reads the loader from it.
    record.setU32(rec::kPartitionMask, kDataEntryMask);
    // Each UTF-16 unit takes two bytes, so the third character lands at kLoaderPath + 4.
    for (std::size_t i = 0; i < loaderPath.size(); ++i)
        record.setU16(rec::kLoaderPath + 2 * i, loaderPath[i]);
    if (control.call(fde::IOCTL_ZXPFDE_INITIALISEFDE, record) != 0)
        return fde::kResultUnhandled;
    return record.result();
}

// The host's own Safe Start preparation with the loader image at `loaderPath`.
std::uint32_t requestSafeStart(const std::u16string& loaderPath)
{
    // This request keeps its path at another offset than the set-up record does, so the two fill
    // loops are not interchangeable.
    constexpr std::size_t kImagePathAt = 524;
    fde::client::FdeControlClient control;
    control.setTimeout(120000);
    if (!control.open(fde::client::Device::Private))
        return fde::kResultUnhandled;
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    for (std::size_t i = 0; i < loaderPath.size(); ++i)
        record.setU16(kImagePathAt + 2 * i, loaderPath[i]);
    if (control.call(fde::IOCTL_ZXPFDE_PREPARESAFESTART, record) != 0)
        return fde::kResultUnhandled;
    return record.result();
}

// The host serves its public device.
bool hostAnswers()
{
    // Opening the device is the whole test; no request is sent, so this says nothing about the
    // disk's volumes.
    fde::client::FdeControlClient control;
    control.setTimeout(5000);
    return control.open(fde::client::Device::Public);
}

// A file for the host in its system folder; the kernel path that names it.
std::u16string placeSystemFile(const char* name, const std::vector<std::uint8_t>& bytes)
{
    const std::filesystem::path systemRoot = kernel::systemRootFolder();
    std::filesystem::create_directories(systemRoot);
    // The stream is a temporary that closes at the end of this statement, so the file is written
    // out before the caller hands its path to the host.
    std::ofstream(systemRoot / name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Characters are widened one by one, which holds for ASCII names only. "zxpldr-setup.img"
    // becomes \SystemRoot\zxpldr-setup.img.
    std::u16string path = u"\\SystemRoot\\";
    for (const char* c = name; *c != '\0'; ++c)
        path += static_cast<char16_t>(*c);
    return path;
}

// Goes through the public device, unlike the set-up and Safe Start requests, which need the
// private one.
std::uint32_t requestKeyboard(const std::u16string& path)
{
    fde::client::FdeControlClient control;
    control.setTimeout(60000);
    if (!control.open(fde::client::Device::Public))
        return fde::kResultUnhandled;
    fde::client::FdeRequest record(fde::kLargeRecordSize);
    for (std::size_t i = 0; i < path.size(); ++i)
        record.setU16(fde::kRecordParameters + 2 * i, path[i]);
    if (control.call(fde::IOCTL_ZXPFDE_PUB_SETKEYBOARD, record) != 0)
        return fde::kResultUnhandled;
    return record.result();
}

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Always answers false, so that a caller can store the reason and leave in one statement. A null
// `error` drops the text.
bool fail(std::string* error, const std::string& why)
{
    if (error != nullptr)
        *error = why;
    return false;
}

} // namespace

// The order is fixed: partition table, ESP file system, data content, snapshot of sector 0, and
// only then the host, which changes the disk. `image` is filled along the way, so after a failure
// it may be partly set.
bool MakeSetUpImage(const std::filesystem::path& path, const std::filesystem::path& hostProgram,
                    const SetUpOptions& options, SetUpImage* image, std::string* error)
{
    // One MiB is 2048 sectors of 512 bytes. With the default sizes the ESP has 32768 sectors from
    // 2048 on, the data partition runs from 34816 to 51199, and the total is 53248 sectors (26
    // MiB). The last 2048 sectors leave room for the backup GPT at the end of the disk.
    const std::uint64_t espSectors = std::uint64_t{std::max(options.espMiB, kEspMiB)} * 2048;
    image->dataFirst = 2048 + espSectors;
    image->dataLast = image->dataFirst + std::uint64_t{options.dataMiB} * 2048 - 1;
    const std::uint64_t total = image->dataLast + 1 + 2048;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(error, "cannot create " + path.string());
    }
    // The file was just truncated, so growing it gives zeros throughout and nothing of an earlier
    // image survives.
    std::filesystem::resize_file(path, total * 512);
    // The type GUIDs are the standard ones for an EFI system partition and a basic data partition.
    // The data partition also gets a fixed unique GUID, so that others can name it without reading
    // the table.
    if (RunTool({"sgdisk", "-n", "1:2048:" + std::to_string(image->dataFirst - 1), "-t",
                 "1:C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "-n",
                 "2:" + std::to_string(image->dataFirst) + ":" + std::to_string(image->dataLast), "-t",
                 "2:EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "-u", std::string("2:") + kSetUpDataPartitionGuid,
                 path.string()},
                error) != 0)
        return false;
    image->esp.path = path;
    image->esp.espFirstSector = 2048;
    image->esp.espSectors = espSectors;
    // The explicit sector count keeps the FAT inside its partition, since the image file goes on
    // beyond it.
    if (RunTool({"mformat", "-i", image->esp.mtoolsTarget(), "-T", std::to_string(espSectors), "-v", "ESP", "::"},
                error) != 0)
        return false;

    // Known content: every sector carries its own number, so a misplaced sector shows.
    image->plaintext.assign((image->dataLast - image->dataFirst + 1) * 512, 0);
    if (options.dataContent.empty()) {
        // The sector number times 7 shifts a pattern of period 251, which does not line up with
        // 512. Byte 0 of sector 0 is 0, of sector 1 it is 7 + 10 = 17, of sector 2 it is 14 + 20 =
        // 34.
        for (std::size_t i = 0; i < image->plaintext.size(); ++i)
            image->plaintext[i] = static_cast<std::uint8_t>((i / 512) * 7 + i % 251);
    } else {
        std::ifstream content(options.dataContent, std::ios::binary);
        // A file shorter than the partition is fine: the rest keeps the zeros assigned above. A
        // longer one is cut at the partition's end, and one that yields no bytes is an error.
        content.read(reinterpret_cast<char*>(image->plaintext.data()),
                     static_cast<std::streamsize>(image->plaintext.size()));
        if (content.bad() || content.gcount() == 0)
            return fail(error, "cannot read " + options.dataContent.string());
    }
    {
        // Opened for reading as well, because output mode alone would truncate the file and lose
        // the partition table and the ESP.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(image->dataFirst * 512));
        out.write(reinterpret_cast<const char*>(image->plaintext.data()),
                  static_cast<std::streamsize>(image->plaintext.size()));
        if (!out)
            return fail(error, "cannot write the data partition");
    }

    // Has to be read before the host starts, as the set-up may replace this sector. The tools have
    // already run, so it is the sector as they left it.
    image->sector0.resize(512);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(image->sector0.data()), 512);

    // The host reads the loader image from its system folder, as the machine's installation has it.
    const std::u16string loaderPath = placeSystemFile(kLoaderImageName, fde::PlaceholderLoaderImage());

    const std::filesystem::path log = path.parent_path() / (path.filename().string() + ".host.log");
    // The starting values matter for skipped steps: a keyboard request that is never made counts
    // as success, and state 0 means that no conversion was seen.
    std::uint32_t result = 0;
    std::uint32_t keyboard = fde::kResultSuccess;
    std::uint32_t state = 0;
    int exitCode = 0;
    const bool dying = !options.dyingHost.empty();
    {
        std::vector<std::string> arguments{"--disk", path.string(), "--loader-fat-partition",
                                           std::to_string(image->esp.espFirstSector)};
        // The host takes an absolute disk sector, so the partition's start is added: data sector
        // 100 with the default sizes is 34816 + 100 = 34916.
        if (dying)
            arguments.insert(arguments.begin(),
                             {"--die-at-sector", std::to_string(image->dataFirst + options.dieAtDataSector), "--prefix",
                              std::to_string(options.diePrefix)});
        const std::filesystem::path& program = dying ? options.dyingHost : hostProgram;
        // The inner scope bounds the child's life: every way out of it, early returns included,
        // stops and reaps the host.
        Host host(program, arguments, log);
        if (!host.started())
            return fail(error, "cannot start " + program.string());
        if (!waitUntil(std::chrono::seconds(60), loaderVolumeReady)) {
            // Stopped before the log is read, so that the message includes what the host prints on
            // its way out.
            host.stop(std::chrono::seconds(30));
            return fail(error, "the host did not take the EFI system partition:\n" + fileText(log));
        }
        // After a refused set-up the state stays 0 and the wait is skipped; the result check below
        // then reports the refusal.
        result = options.safeStartOnly ? requestSafeStart(loaderPath) : requestSetUp(options, loaderPath);
        if (options.safeStartOnly)
            state = 3; // nothing to convert
        else if (result == fde::kResultSuccess)
            waitUntil(std::chrono::seconds(120), [&state] {
                // Written through the reference, so the last state polled is still there for the
                // checks below. States 0 and 1 keep the wait going.
                state = conversionState();
                return state == 3 || state == 6 || state == 7;
            });
        // Needs a finished conversion and a host that still runs, hence its place between the wait
        // and the stop.
        if (state == 3 && !options.keyboardFile.empty())
            keyboard = requestKeyboard(placeSystemFile(kKeyboardFileName, options.keyboardFile));
        exitCode = host.stop(std::chrono::seconds(60) * Patience());
    }
    image->hostOutput = fileText(log);
    // The checks follow the order of events, so the earliest cause is reported rather than a later
    // consequence such as the exit code.
    if (result != fde::kResultSuccess)
        return fail(error, "the set-up answered " + std::to_string(result) + ":\n" + image->hostOutput);
    if (dying) {
        // Its disk died under it (the conversion stops with an error or pauses on it); what it
        // does on the way out does not reach the image.
        if (state != 6 && state != 7)
            return fail(error, "the conversion did not stop at the dead write (state " + std::to_string(state) +
                                   "):\n" + image->hostOutput);
        return true;
    } else if (state != 3) {
        return fail(error, "the conversion did not end (state " + std::to_string(state) + "):\n" + image->hostOutput);
    }
    if (keyboard != fde::kResultSuccess)
        return fail(error, "the set-keyboard request answered " + std::to_string(keyboard) + ":\n" + image->hostOutput);
    if (exitCode != 0)
        return fail(error, "the host ended with " + std::to_string(exitCode) + ":\n" + image->hostOutput);
    return true;
}

// Call this before starting a host: the variables are set in this process, and a child gets them
// only by inheriting the environment at its start.
bool UsePrivatePlaces(const std::filesystem::path& work, std::string* error)
{
    for (const auto& [variable, name] :
         {std::pair{"ZENTROX_MACHINE_DIR", "machine"}, std::pair{"ZENTROX_USER_DIR", "user"},
          std::pair{"ZENTROX_RUNTIME_DIR", "run"}}) {
        const std::filesystem::path place = work / name;
        std::error_code ec;
        std::filesystem::create_directories(place, ec);
        // Replace sets the mode to exactly 0700, also on a folder that existed with wider
        // permissions.
        std::filesystem::permissions(place, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                     ec);
        if (ec)
            return fail(error, "cannot make " + place.string() + ": " + ec.message());
        ::setenv(variable, place.c_str(), 1);
    }
    return true;
}

// Succeeds only if the host came up and then ended with exit code 0 on the stop signal, so a host
// that had to be killed counts as a failure.
bool AttachOnce(const std::filesystem::path& hostProgram, const std::filesystem::path& image,
                const std::filesystem::path& lowMemory, std::string* error)
{
    // A different suffix from the set-up's log, which therefore survives next to the same image.
    const std::filesystem::path log = image.parent_path() / (image.filename().string() + ".attach.log");
    Host host(hostProgram, {"--disk", image.string(), "--low-memory", lowMemory.string()}, log);
    if (!host.started())
        return fail(error, "cannot start " + hostProgram.string());
    // The disk is attached, and the Safe Start evaluated, while the host starts; a stop signal
    // waits for that.
    if (!waitUntil(std::chrono::seconds(60), hostAnswers))
        return fail(error, "the host did not start on " + image.string() + ":\n" + fileText(log));
    if (const int exitCode = host.stop(std::chrono::seconds(60) * Patience()); exitCode != 0)
        return fail(error, "the host ended with " + std::to_string(exitCode) + ":\n" + fileText(log));
    return true;
}

bool RecordSafeStart(const std::filesystem::path& hostProgram, const std::filesystem::path& image,
                     const std::filesystem::path& lowMemory, SafeStartRecord* record, std::string* error)
{
    if (!AttachOnce(hostProgram, image, lowMemory, error))
        return false;
    // Read only after AttachOnce has returned, when the host has ended and its values are final.
    platform::RegistryKey parameters;
    if (parameters.open(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters") !=
        win::ERROR_SUCCESS)
        return fail(error, "the host left no parameters");
    record->safeStart = parameters.readDword(u"SafeStart");
    // If the value is missing, bootLog keeps what the caller had in it, so a reused record could
    // show an older log.
    if (const auto data = parameters.readBinary(u"SafeStartData"); data)
        record->bootLog = *data;
    return true;
}

bool WriteHandoverMemory(const std::filesystem::path& path, std::uint32_t flags, std::uint32_t loginFlags)
{
    namespace ho = disk::handover;
    // The buffer is the 640 KiB of conventional memory with file offset equal to address. The
    // block at 0x9F000 fills the last 4 KiB (0xA0000 - 0x9F000 = 0x1000); everything not set below
    // stays zero.
    std::vector<std::uint8_t> low(0xA0000, 0);
    std::uint8_t* block = low.data() + 0x9F000;
    zxp::storeLe32(block, ho::kMagic);
    zxp::storeLe32(block + ho::kFlags, flags);
    zxp::storeLe32(block + ho::kKeyAreaMagic, ho::kKeyAreaMagicValue);
    zxp::storeLe32(block + ho::kLoginFlags, loginFlags);
    std::memset(block + ho::kDiskKey, ho::kDiskKeyFiller, ho::kDiskKeySize);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(low.data()), static_cast<std::streamsize>(low.size()));
    return static_cast<bool>(out);
}

} // namespace zxp::boot::testing
