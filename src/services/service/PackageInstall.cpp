/*
 * Collects update packages piece by piece from callers, checks them and installs them on a
 * background thread. write() keeps one upload for each uid and pid pair in m_uploads, each with
 * its own staging folder. run() takes a finished upload out of that map, validates it and hands
 * its folder to install() on a new thread. From then on install() owns the folder: it unpacks,
 * runs the installer, records the outcome and deletes the folder. m_lock guards the uploads, the
 * thread list and m_installing, the flag that keeps installations to one at a time.
 */
#include "services/service/PackageInstall.h"

#include "platform/Environment.h"
#include "platform/process/PipeRun.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/MachineMounts.h"
#include "updater/core/Settings.h"
#include "updater/package/UpdatePackage.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::service {

namespace fs = std::filesystem;

namespace {

constexpr std::u16string_view kClient = u"Software\\Zentrox\\Client";
constexpr std::u16string_view kPolicy = u"Software\\Zentrox\\Client\\Policy";
constexpr std::u16string_view kNeedsReboot = u"Software\\Zentrox\\Client\\NeedsReboot_Install";
constexpr std::u16string_view kOutcome = u"Software\\Zentrox\\Client\\UpdateInstall";
constexpr std::size_t kMaxUploadsPerUser = 2;

// A key that cannot be opened and a value that is absent both read as 0, so a machine with no
// recorded version gives run() the version 0, 0, 0 to compare against.
std::uint32_t machineDword(std::u16string_view key, std::u16string_view name)
{
    platform::RegistryKey k;
    if (k.open(win::HKEY_LOCAL_MACHINE, key) != win::ERROR_SUCCESS)
        return 0;
    return k.readDword(name).value_or(0);
}

// Failures are ignored, because the installation is already decided when this runs. The version is
// widened char by char, which is right only for ASCII text.
void recordOutcome(std::uint32_t result, const std::string& version)
{
    platform::RegistryKey k;
    if (k.create(win::HKEY_LOCAL_MACHINE, kOutcome) != win::ERROR_SUCCESS)
        return;
    (void)k.writeDword(u"LastResult", result);
    (void)k.writeString(u"LastVersion", std::u16string(version.begin(), version.end()));
}

} // namespace

PackageInstaller::PackageInstaller(PackageInstallOptions options) : m_options(std::move(options))
{
    // Empty options are filled in once here, so the other methods use the paths without checking
    // them.
    if (m_options.stagingRoot.empty())
        m_options.stagingRoot = platform::placePath(platform::Place::MachineState) / "updates";
    if (m_options.installDir.empty())
        m_options.installDir = platform::placePath(platform::Place::InstallDir);
    if (m_options.makerRoot.empty())
        m_options.makerRoot = updater::MakerRootPath();
}

PackageInstaller::~PackageInstaller()
{
    // The wait comes before the lock is taken: install() needs m_lock for its last step, so
    // joining it with the lock held would never end. What remains in m_uploads afterwards was
    // never run, and its folders are removed here.
    wait();
    std::lock_guard guard(m_lock);
    for (auto& [who, upload] : m_uploads)
        discard(upload);
}

void PackageInstaller::wait()
{
    std::vector<std::thread> threads;
    {
        // The threads are moved out under the lock and joined without it, since a running
        // install() must still take m_lock. A thread that run() adds after the swap is not joined
        // by this call. Finished threads also stay in the list until a wait collects them.
        std::lock_guard guard(m_lock);
        threads.swap(m_threads);
    }
    for (std::thread& t : threads)
        t.join();
}

void PackageInstaller::discard(Upload& upload)
{
    // The descriptor is closed only when still open and is then set to -1, so run() can close it
    // early and discard the upload later without closing it twice. Erasing the map entry is left
    // to the caller, and errors while deleting are ignored.
    if (upload.fd >= 0)
        ::close(upload.fd);
    upload.fd = -1;
    std::error_code ec;
    if (!upload.folder.empty())
        fs::remove_all(upload.folder, ec);
    upload.folder.clear();
}

std::uint32_t PackageInstaller::write(uid_t uid, pid_t pid, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    std::lock_guard guard(m_lock);
    const auto who = std::make_pair(uid, pid);
    // A first piece drops the caller's earlier upload before anything else is tested, so it is
    // gone even when the new one is then refused.
    if (offset == 0) {
        if (auto it = m_uploads.find(who); it != m_uploads.end()) {
            discard(it->second);
            m_uploads.erase(it);
        }
        if (!updater::MachineAllowsUpdater())
            return kUpdatesNotAllowed;
        // The count covers all processes of the same user. The caller's own earlier upload is
        // already erased, so starting over does not count against it: with two other processes of
        // that user holding uploads, held is 2 and this one is refused.
        std::size_t held = 0;
        for (const auto& [other, upload] : m_uploads)
            held += other.first == uid ? 1 : 0;
        if (held >= kMaxUploadsPerUser)
            return kUploadRefused;
        std::error_code ec;
        // An error here is not tested, because mkdtemp fails when the folder is missing. The mode
        // is set on every fresh start, so a staging folder that already existed is narrowed to its
        // owner too.
        fs::create_directories(m_options.stagingRoot, ec);
        ::chmod(m_options.stagingRoot.c_str(), 0700);
        // mkdtemp replaces the X characters inside the string itself, so pattern holds the real
        // folder name afterwards.
        std::string pattern = (m_options.stagingRoot / "pkg-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return kUploadRefused;
        Upload upload;
        upload.folder = pattern;
        upload.fd =
            ::open((upload.folder / "package.zup").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (upload.fd < 0) {
            discard(upload);
            return kUploadRefused;
        }
        // Only an upload with an open file enters the map, so the code below can write to the
        // descriptor without testing it.
        m_uploads.emplace(who, std::move(upload));
    }
    auto it = m_uploads.find(who);
    // Pieces must arrive in order and without gaps: with 100 bytes stored, only offset 100 is
    // taken. A piece at 150 drops the whole upload, and the caller must begin again at 0. The size
    // limit is tested last, when offset is known to equal the stored size, so the sum starts from
    // a bounded number.
    if (it == m_uploads.end() || it->second.size != offset || offset + bytes.size() > kMaxPackageBytes) {
        if (it != m_uploads.end()) {
            discard(it->second);
            m_uploads.erase(it);
        }
        return kUploadRefused;
    }
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated; any other failure drops the upload, since the file may then
    // hold part of a piece.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(it->second.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            discard(it->second);
            m_uploads.erase(it);
            return kUploadRefused;
        }
        done += static_cast<std::size_t>(n);
    }
    // The size grows only after the whole piece is in the file, which keeps it equal to the next
    // offset expected.
    it->second.size += bytes.size();
    return 0;
}

std::uint32_t PackageInstaller::run(uid_t uid, pid_t pid, std::uint64_t size)
{
    // The lock is held to the end, through the package check as well, so m_installing cannot
    // change between its test and its setting. Other callers' pieces wait meanwhile.
    std::unique_lock guard(m_lock);
    auto it = m_uploads.find({uid, pid});
    if (it == m_uploads.end())
        return kUploadRefused;
    // The upload leaves the map before any test, so every result ends it. After a refusal, or when
    // another installation is running, the caller must send the package again.
    Upload upload = std::move(it->second);
    m_uploads.erase(it);
    if (upload.size != size || ::fsync(upload.fd) != 0) {
        discard(upload);
        return kUploadRefused;
    }
    ::close(upload.fd);
    upload.fd = -1;
    if (m_installing) {
        discard(upload);
        return kInstallBusy;
    }
    // Asked again although write() asked at the first piece, because the policy may have changed
    // during the upload.
    if (!updater::MachineAllowsUpdater()) {
        std::fprintf(stderr, "zxpsrv: refused an update package of uid %u: the machine's policy allows no updates\n",
                     static_cast<unsigned>(uid));
        discard(upload);
        return kUpdatesNotAllowed;
    }
    // The check runs on the service's own copy, which no caller can change any more.
    updater::ValidationPolicy policy;
    policy.installed = {machineDword(kClient, u"InstallVersion"), machineDword(kClient, u"InstallBugFix"),
                        machineDword(kClient, u"InstallBuild")};
    policy.maximum = {machineDword(kPolicy, u"UpdaterMaxInstallVersion"),
                      machineDword(kPolicy, u"UpdaterMaxInstallBugFix"),
                      machineDword(kPolicy, u"UpdaterMaxInstallBuild")};
    policy.root = m_options.makerRoot;
    updater::UpdaterVersion version;
    const fs::path package = upload.folder / "package.zup";
    const int result = updater::CheckPackage(package, policy, version);
    if (result != 0) {
        std::fprintf(stderr, "zxpsrv: refused an update package of uid %u (validation result %d)\n",
                     static_cast<unsigned>(uid), result);
        discard(upload);
        // The validation result is carried in the code: result 3 gives 0xC0290010 + 3 =
        // 0xC0290013.
        return kPackageRefusedBase + static_cast<std::uint32_t>(result);
    }
    // Set before the thread exists and cleared by install() at its end. The thread gets copies of
    // the paths, and Upload deletes nothing by itself, so the folder outlives this method.
    m_installing = true;
    m_threads.emplace_back(&PackageInstaller::install, this, upload.folder, package, version.version, version.bugFix,
                           version.build);
    return 0;
}

void PackageInstaller::install(fs::path folder, fs::path package, std::uint32_t versionWord, std::uint32_t bugFix,
                               std::uint32_t build)
{
    const updater::UpdaterVersion version{versionWord, bugFix, build};
    const std::string text = updater::FormatVersion(&version, true);
    // Failure is the starting value, so a failed unpacking and a failed installer are both
    // recorded with this code. Only the one branch below sets 0.
    std::uint32_t result = updater::UPD_E_SERVER;
    const fs::path payload = folder / "payload.tar.gz";
    const fs::path tree = folder / "tree";
    std::error_code ec;
    // Each step needs the one before it, and the first failure skips the rest. The payload goes
    // into a newly made folder, because create_directory is true only when it creates one.
    if (updater::ExtractPayload(package, payload) == 0 && fs::create_directory(tree, ec) &&
        updater::UnpackPayload(payload, tree)) {
        platform::PipeRunOptions run;
        run.keepEnvironment = {"PATH"};
        run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(m_options.timeout);
        // What it installs is for every account to run: the service's own UMask=0077 is not its.
        run.umask = 022;
        platform::PipeRunResult outcome;
        const std::vector<std::string> args = {"--prefix", m_options.installDir.string()};
        const fs::path program = tree / "install";
        // The service's own view of the machine has the install folder read-only; the installer
        // writes it where the machine sees it. The staging folder is the same there.
        win::LSTATUS ran = win::ERROR_FILE_NOT_FOUND;
        // symlink_status does not follow links, so a link named install is not run. ran starts as
        // an error and counts as success only if the callback really ran and set it.
        if (fs::is_regular_file(fs::symlink_status(program)) &&
            platform::runInMachineMounts([&] { ran = platform::runWithInput(program, args, {}, run, outcome); }) ==
                win::ERROR_SUCCESS &&
            ran == win::ERROR_SUCCESS && !outcome.timedOut && outcome.exitCode == 0)
            result = 0;
        else
            std::fprintf(stderr, "zxpsrv: the update %s did not install (exit %d%s): %s\n", text.c_str(),
                         outcome.exitCode, outcome.timedOut ? ", timed out" : "", outcome.standardError.c_str());
    } else {
        std::fprintf(stderr, "zxpsrv: the update %s could not be unpacked\n", text.c_str());
    }
    // The installed version changes only after the installer ended with 0, so a failed update
    // leaves the old numbers for the next check to compare with.
    if (result == 0) {
        platform::RegistryKey k;
        if (k.create(win::HKEY_LOCAL_MACHINE, kClient) == win::ERROR_SUCCESS) {
            (void)k.writeDword(u"InstallVersion", versionWord);
            (void)k.writeDword(u"InstallBugFix", bugFix);
            (void)k.writeDword(u"InstallBuild", build);
        }
        // Written afresh, so its time is this installation's even when an older key was left.
        platform::RegistryKey done;
        if (done.create(win::HKEY_LOCAL_MACHINE, kNeedsReboot) == win::ERROR_SUCCESS)
            (void)done.writeString(u"Version", std::u16string(text.begin(), text.end()));
    }
    recordOutcome(result, text);
    fs::remove_all(folder, ec);
    // The flag is cleared last, after the outcome is recorded and the folder is removed, so the
    // next installation cannot start before this one has finished both.
    std::lock_guard guard(m_lock);
    m_installing = false;
}

} // namespace zxp::service
