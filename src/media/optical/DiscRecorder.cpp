/*
 * Lists disc recorders through libburn and writes an image to a disc in one of them, or to a file
 * that libburn drives like a disc. An id from the list goes back to open, which grabs that drive
 * and returns a recorder holding it until destruction. A write hands the image's stream to
 * libburn, which works in the background while the caller polls the drive's status and passes
 * progress on. The library's start and its message queue are shared by the whole process, so a
 * write empties the queue before it begins and looks there for its failure afterwards.
 */
#include "media/optical/DiscRecorder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <libburn/libburn.h>

#include "media/optical/DiscImage.h"

namespace zxp::optical {

namespace {

using namespace burn;

constexpr std::string_view kStdioPrefix = "stdio:";

// The first call decides for the whole process: later calls return the stored result, so a failed
// start is not tried again. Messages below SORRY are not queued, which is why a queued message can
// count as a failure.
bool initBurn()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = burn_initialize() != 0;
        // Failures are queued for the write to collect (lastFailure), never printed.
        char queue[] = "SORRY";
        char never[] = "NEVER";
        char prefix[] = "zovo : ";
        if (ok)
            burn_msgs_set_severities(queue, never, prefix);
    });
    return ok;
}

// The most recent queued failure, emptying the queue; empty when there was none.
std::string lastFailure()
{
    std::string last;
    char minimum[] = "SORRY";
    char text[BURN_MSGS_MESSAGE_LEN];
    char severity[80];
    int code = 0, osErrno = 0;
    while (burn_msgs_obtain(minimum, &code, text, &osErrno, severity) == 1)
        last = text;
    return last;
}

// Polls ten times a second and blocks the caller until the drive is idle, so it belongs on a
// thread that may wait.
void waitIdle(burn_drive* drive)
{
    while (burn_drive_get_status(drive, nullptr) != BURN_DRIVE_IDLE)
        ::usleep(100000);
}

// Folds libburn's many drive states into the few steps shown to the user. States not named here,
// idle among them, come out as Validating.
WriteAction actionOf(burn_drive_status status)
{
    switch (status) {
    case BURN_DRIVE_FORMATTING:
        return WriteAction::Formatting;
    case BURN_DRIVE_SPAWNING:
    case BURN_DRIVE_WRITING_LEADIN:
    case BURN_DRIVE_WRITING_PREGAP:
        return WriteAction::Initializing;
    case BURN_DRIVE_WRITING:
        return WriteAction::Writing;
    case BURN_DRIVE_CLOSING_TRACK:
    case BURN_DRIVE_CLOSING_SESSION:
    case BURN_DRIVE_WRITING_LEADOUT:
        return WriteAction::Finishing;
    default:
        return WriteAction::Validating;
    }
}

// Owns a grabbed drive together with the info list it came from. The list must have at least one
// entry, since the drive is taken from the first.
class BurnRecorder final : public Recorder
{
public:
    BurnRecorder(burn_drive_info* infos) : m_infos(infos), m_drive(infos[0].drive) {}
    ~BurnRecorder() override
    {
        // The drive is released before the list that describes it is freed. The tray opens only
        // here, so an eject request takes effect when the recorder is destroyed, after any write
        // has ended.
        burn_drive_release(m_drive, m_eject ? 1 : 0);
        burn_drive_info_free(m_infos);
    }

    std::vector<int> supportedMediaTypes() override
    {
        int count = 0;
        // libburn fills both arrays without being told their length and requires room for 64
        // entries in each.
        int profiles[64];
        char current[64];
        std::vector<int> types;
        if (burn_drive_get_all_profiles(m_drive, &count, profiles, current) == 1)
            for (int i = 0; i < count; ++i)
                if (const int t = MediaTypeOfProfile(profiles[i]); t != 0)
                    types.push_back(t);
        return types;
    }

    int currentMediaType() override
    {
        int profile = 0;
        char name[80];
        if (burn_disc_get_profile(m_drive, &profile, name) != 1)
            return 0;
        return MediaTypeOfProfile(profile);
    }

    bool isBlank() override
    {
        waitIdle(m_drive);
        burn_disc_status status = burn_disc_get_status(m_drive);
        // Until libburn has finished examining the medium its status is not yet known, and taking
        // that for an answer would report a blank disc as not blank.
        while (status == BURN_DISC_UNREADY) {
            ::usleep(100000);
            status = burn_disc_get_status(m_drive);
        }
        return status == BURN_DISC_BLANK;
    }

    std::uint64_t freeBytes() override
    {
        const off_t space = burn_disc_available_space(m_drive, nullptr);
        // A zero or negative result becomes 0; cast directly, a negative one would turn into an
        // enormous free space.
        return space > 0 ? static_cast<std::uint64_t>(space) : 0;
    }

    bool write(DiscImage& image, const std::function<void(const WriteProgress&)>& progress, std::string& error) override
    {
        burn_write_opts* opts = burn_write_opts_new(m_drive);
        burn_disc* disc = burn_disc_create();
        burn_session* session = burn_session_create();
        burn_track* track = burn_track_create();
        // libburn's nesting is disc, session, track, and the track draws its data from the image's
        // stream. The fourth argument of the track definition pads a short last sector with zeros.
        burn_disc_add_session(disc, session, BURN_POS_END);
        burn_track_define_data(track, 0, 0, 1, BURN_MODE1);
        // The cast joins two C++ names for one C structure: the image uses the global one, while
        // libburn's header declares its own inside namespace burn.
        bool ok = burn_track_set_source(track, reinterpret_cast<burn::burn_source*>(image.source())) == BURN_SOURCE_OK;
        burn_session_add_track(session, track, BURN_POS_END);
        burn_write_opts_set_perform_opc(opts, 0);
        burn_write_opts_set_multi(opts, 0); // the disc is closed: no later session
        burn_write_opts_set_underrun_proof(opts, 1);
        // Larger writes to DVD, BD and image files (a CD ignores it) keep the drive streaming.
        burn_write_opts_set_dvd_obs(opts, 64 * 1024);
        char reasons[BURN_REASONS_LEN];
        // Picks a write type that suits both the medium and this disc layout. When none fits, the
        // reasons become the error and the write is skipped, but the objects below are still
        // freed.
        if (ok && burn_write_opts_auto_write_type(opts, disc, reasons, 0) == BURN_WRITE_NONE) {
            error = std::string("The recorder cannot write this disc: ") + reasons;
            ok = false;
        }
        if (ok) {
            (void)lastFailure();
            // Returns while the write goes on in a libburn thread that reads from the image, so
            // the image and the objects made above must stay alive until the drive is idle again.
            burn_disc_write(opts, disc);
            burn_progress p{};
            while (burn_drive_get_status(m_drive, nullptr) == BURN_DRIVE_SPAWNING)
                ::usleep(20000);
            // Reports about ten times a second on the calling thread, so a slow progress callback
            // delays the next status check but not the write itself.
            for (burn_drive_status s; (s = burn_drive_get_status(m_drive, &p)) != BURN_DRIVE_IDLE;) {
                if (progress)
                    progress(
                        {actionOf(s), static_cast<std::uint64_t>(p.sector), static_cast<std::uint64_t>(p.sectors)});
                ::usleep(100000);
            }
            // A write the drive refused never starts and still "wrote well": its message tells.
            const std::string failure = lastFailure();
            // Both tests must pass: a message queued during the write fails it even when libburn
            // says the drive wrote well.
            ok = burn_drive_wrote_well(m_drive) != 0 && failure.empty();
            if (!ok)
                error = "The disc could not be written. " + failure;
            else if (progress)
                progress({WriteAction::Completed, 0, 0});
        }
        burn_track_free(track);
        burn_session_free(session);
        burn_disc_free(disc);
        burn_write_opts_free(opts);
        return ok;
    }

    void eject() override { m_eject = true; }

private:
    burn_drive_info* m_infos;
    burn_drive* m_drive;
    bool m_eject = false;
};

class BurnDiscMaster final : public DiscMaster
{
public:
    explicit BurnDiscMaster(std::vector<std::string> stdio) : m_stdio(std::move(stdio)) {}

    bool available(std::string& error) override
    {
        if (initBurn())
            return true;
        error = "The burn backend (libburn) could not be started.";
        return false;
    }

    std::vector<RecorderInfo> recorders() override
    {
        std::vector<RecorderInfo> found;
        if (!initBurn())
            return found;
        burn_drive_info* infos = nullptr;
        unsigned int count = 0;
        // The scan runs on a thread of the library's: asked again until it has ended.
        int scanned = 0;
        // Zero means the scan is still running, a negative value that it failed. After a failure
        // the image files below are still listed.
        while ((scanned = burn_drive_scan(&infos, &count)) == 0)
            ::usleep(100000);
        if (scanned == 1) {
            for (unsigned int i = 0; i < count; ++i) {
                char address[BURN_DRIVE_ADR_LEN]{};
                if (burn_drive_get_adr(&infos[i], address) <= 0)
                    continue;
                // The address serves as both id and only path, and open later passes that id to
                // libburn unchanged.
                found.push_back({address, {address}, infos[i].product});
            }
            burn_drive_info_free(infos);
        }
        // A path /tmp/a.img gets the id stdio:/tmp/a.img, the address form libburn uses for files
        // treated as drives. IsImageRecorder recognises these recorders by that same prefix.
        for (const std::string& path : m_stdio)
            found.push_back({std::string(kStdioPrefix) + path, {path}, "Image file"});
        return found;
    }

    // libburn lists only the drives it can open, so a drive the user may not use is simply absent
    // from its scan; the device nodes tell why.
    bool recordersRefused() override { return DiscDrivesAllRefused(); }

    std::unique_ptr<Recorder> open(const std::string& id, std::string& error) override
    {
        if (!initBurn()) {
            error = "The burn backend (libburn) could not be started.";
            return nullptr;
        }
        burn_drive_info* infos = nullptr;
        // libburn takes a writable character pointer, hence the copy of the id. The last argument
        // of the grab asks the drive to load its tray.
        std::string address = id;
        if (burn_drive_scan_and_grab(&infos, address.data(), 1) != 1 || infos == nullptr) {
            error = "The recorder " + id + " could not be opened.";
            return nullptr;
        }
        return std::make_unique<BurnRecorder>(infos);
    }

private:
    std::vector<std::string> m_stdio;
};

} // namespace

// Paths are joined by commas and the product follows in brackets: /dev/sr0 and /dev/sr1 with
// product X give "/dev/sr0,/dev/sr1 [X]".
std::string RecorderLabel(const RecorderInfo& recorder)
{
    std::string paths;
    for (const std::string& p : recorder.volumePaths)
        paths += (paths.empty() ? "" : ",") + p;
    return paths + " [" + recorder.product + "]";
}

bool IsImageRecorder(const RecorderInfo& recorder)
{
    return recorder.id.starts_with(kStdioPrefix);
}

// The result is a 1-based position in the name table of MediaTypeName, so the two must change
// together. Profile 0x13 gives 10, whose name is entry 9 counted from zero, "DVD-RW". Zero stands
// for a profile without a type.
int MediaTypeOfProfile(int profile)
{
    switch (profile) {
    case 0x08:
        return 1;
    case 0x09:
        return 2;
    case 0x0a:
        return 3;
    case 0x10:
        return 4;
    case 0x12:
        return 5;
    case 0x1b:
        return 6;
    case 0x1a:
        return 7;
    case 0x2b:
        return 8;
    case 0x11:
        return 9;
    case 0x13:
    case 0x14:
        return 10;
    case 0x15:
    case 0x16:
        return 11;
    case 0xffff: // an image file written like a drive: random access writes
        return 12;
    case 0x2a:
        return 13;
    case 0x50:
        return 14;
    case 0x51:
        return 15;
    case 0x52:
        return 16;
    case 0x40:
        return 17;
    case 0x41:
    case 0x42:
        return 18;
    case 0x43:
        return 19;
    default:
        return 0;
    }
}

std::string MediaTypeName(int mediaType)
{
    static const char* const names[] = {
        "CD-ROM or CD-R/RW",
        "CD-R",
        "CD-RW",
        "DVD ROM",
        "DVD-RAM",
        "DVD+R",
        "DVD+RW",
        "DVD+R DL",
        "DVD-R",
        "DVD-RW",
        "DVD-R DL",
        "Random Access Writes",
        "DVD+RW DL",
        "HD DVD-ROM",
        "HD DVD-R",
        "HD DVD-RAM",
        "Blu-ray DVD (BD-ROM)",
        "Blu-ray (BD-R)",
        "Blu-ray (BD-RW)",
    };
    // The upper bound is the table's length written out, so a name added at the end stays
    // unreachable until it is raised.
    if (mediaType >= 1 && mediaType <= 19)
        return names[mediaType - 1];
    return "Unknown Media Type";
}

std::unique_ptr<DiscMaster> CreateBurnDiscMaster(std::vector<std::string> stdioDrives)
{
    return std::make_unique<BurnDiscMaster>(std::move(stdioDrives));
}

// True only when at least one entry of type 5 exists and access to each such device is denied by
// permissions. One usable drive makes it false, and so does finding none or being unable to open
// the directory.
bool DiscDrivesAllRefused(const std::string& sysBlock, const std::string& dev)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    bool refused = false;
    for (const auto& entry : fs::directory_iterator(sysBlock, ec)) {
        std::ifstream typeFile(entry.path() / "device" / "type");
        int type = -1;
        if (!(typeFile >> type) || type != 5)
            continue;
        const std::string node = (fs::path(dev) / entry.path().filename()).string();
        // The kernel's verdict for this user, ACLs included (udev hands the drives to the seat's
        // user that way), without opening the drive.
        if (::access(node.c_str(), R_OK | W_OK) == 0)
            return false;
        // Another error, such as a missing node, is not a matter of permission and settles the
        // answer as false. errno has to be read before another call can change it.
        if (errno != EACCES && errno != EPERM)
            return false;
        refused = true;
    }
    return refused;
}

// Splits the variable at semicolons and keeps only absolute paths: "/a.img;;b.img;/c.img" yields
// /a.img and /c.img. When it is unset the list is empty.
std::vector<std::string> StdioDrivesFromEnvironment()
{
    std::vector<std::string> drives;
    const char* value = std::getenv("ZENTROX_ZOVO_STDIO_DRIVES");
    if (value == nullptr)
        return drives;
    std::string_view rest = value;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view one = rest.substr(0, semi);
        if (!one.empty() && one.front() == '/')
            drives.emplace_back(one);
        if (semi == std::string_view::npos)
            break;
        rest.remove_prefix(semi + 1);
    }
    return drives;
}

} // namespace zxp::optical
