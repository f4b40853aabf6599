// The automatic mode with its policy in the test's machine hive and stand-ins for the validation
// library, the driver host and the helper.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "disk/bootadm/tests/BootAdmFixture.h"
#include "formats/disk/Hash.h"
#include "platform/registry/RegistryKey.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"

namespace zxp::bootadm::testing {
namespace {

// Spelled out with its dash instead of being built from kAutoFdeSwitch, so these tests hold the
// switch's text itself.
constexpr char kAuto[] = "-{F645DFFB-B36B-452b-851F-2B5AF5DA375F}";

class AutoFdeTest : public BootAdmFixture
{
protected:
    void SetUp() override
    {
        // The base goes first, because the lines below replace parts of the environment and use
        // its zxpcore folder.
        BootAdmFixture::SetUp();
        // The machine hive lives as long as the test program: each case starts without a policy
        // or a result of an earlier one.
        platform::RegistryKey zentrox;
        // Removing the Client tree takes both the policy and the results with it, as CentralCtrl
        // lies below that key.
        if (zentrox.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox", win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
            zentrox.deleteTree(u"Client");
        // The fields are set again here although they have initialisers: the table tests call
        // SetUp several times on one object, and an initialiser runs just once.
        helperPresent = true;
        bootloaderFlags = 0;
        hostProbe = ENOENT;
        safeStartResult = 0;
        wholeDiskAsked.clear();
        machineEncrypted = false;
        env.checkBootloader = [this](std::uint32_t& flags) {
            flags = bootloaderFlags;
            return 0u;
        };
        env.checkDrivers = [](std::uint32_t& count) {
            count = 0;
            return 0u;
        };
        // Each call's argument is kept, so a test can check both what was asked and how often. Of
        // the answer, 0 becomes FDEDisk, 3 FDEPart and 1 FDEType.
        env.checkDisk = [this](CheckDiskAnswer& answer, std::uint32_t wholeDisk) {
            wholeDiskAsked.push_back(wholeDisk);
            answer = {0, 2, 0x3, 1};
            return 0u;
        };
        // The probe answers with an errno value: 0 means that a host is running, ENOENT that there
        // is none, and another error that one is there but does not respond.
        env.probeDriverHost = [this] { return hostProbe; };
        // The Safe Start request can be made to fail through safeStartResult, and the image path
        // it carried is kept for the test. Requests with other codes succeed.
        helperAnswer = [this](std::uint32_t code, HelperRecord& record) {
            if (code == IOCTL_ZXPHLPR_AUTOSAFESTART) {
                std::string image;
                record.text(helperoff::safeStartImage, helperoff::safeStartImageChars, image);
                safeStartImage = image;
                return safeStartResult;
            }
            return 0u;
        };
        // 700 bytes are no whole number of sectors, so the digest matches only if bootadm pads the
        // image as the installer did, here with 324 bytes up to 1024.
        const std::string image(700, 'L');
        writeFile(env.zxpcore / "zxpldr.bin", image);
        std::string padded = image + std::string(1024 - 700, '\xBC');
        std::uint8_t digest[20];
        disk::Sha1Hash sha;
        sha.CalculateDigest(digest, reinterpret_cast<const std::uint8_t*>(padded.data()), padded.size());
        // The checksum file holds the 20 raw digest bytes, not hex text.
        writeFile(env.zxpcore / "zxpldr.bin.chksum", std::string(reinterpret_cast<char*>(digest), 20));
        policy(0x80000, std::nullopt);
    }

    // Without systemOnly the EncryptSystemOnly value is not written, but one that an earlier call
    // stored is not removed either.
    void policy(std::uint32_t multiOption, std::optional<std::uint32_t> systemOnly)
    {
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
        key.writeDword(u"MultiOption", multiOption);
        if (systemOnly)
            key.writeDword(u"EncryptSystemOnly", *systemOnly);
    }
    // An unset result means that bootadm wrote nothing, which the tests keep apart from a stored
    // 0: in AutoStart, 0 stands for success.
    std::optional<std::uint32_t> client(const char16_t* name)
    {
        platform::RegistryKey key;
        if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client") != win::ERROR_SUCCESS)
            return std::nullopt;
        return key.readDword(name);
    }

    std::uint32_t bootloaderFlags = 0;
    int hostProbe = ENOENT;
    std::uint32_t safeStartResult = 0;
    std::string safeStartImage;
    std::vector<std::uint32_t> wholeDiskAsked;
};

// The successful path, against which the refusals below are variations. With no EncryptSystemOnly
// in the policy, the disk check is asked once, with 1 for the whole disk.
TEST_F(AutoFdeTest, ACleanBiosMachineIsPreparedBehindASafeStart)
{
    EXPECT_EQ(run({kAuto}), 0);
    EXPECT_EQ(client(u"AutoEncrypt"), 1u);
    EXPECT_EQ(client(u"AutoStart"), 0u);
    EXPECT_EQ(client(u"FDEDisk"), 0u);
    EXPECT_EQ(client(u"FDEPart"), 3u);
    EXPECT_EQ(client(u"FDEType"), 1u);
    EXPECT_EQ(wholeDiskAsked, std::vector<std::uint32_t>{1});
    EXPECT_EQ(safeStartImage, (env.zxpcore / "zxpldr.bin").string());
    // The language goes to the loader through the helper, on the disk being prepared.
    EXPECT_EQ(codes.back(), IOCTL_ZXPHLPR_MODIFYSTRINGTABLE);
    EXPECT_FALSE(logged("Reverting"));
}

TEST_F(AutoFdeTest, PolicyGate)
{
    platform::RegistryKey().create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl");
    policy(0x1, std::nullopt);
    EXPECT_EQ(run({kAuto}), 0);
    EXPECT_TRUE(logged("MultiOption set, but value not correct (00000001)"));
    EXPECT_FALSE(client(u"AutoStart").has_value());
    policy(0x80000, 1);
    EXPECT_EQ(run({kAuto}), 0);
    EXPECT_TRUE(logged("EncryptSystemOnly found, set to 1"));
    // EncryptSystemOnly 1 turns the whole-disk argument into 0. The single entry also shows that
    // the first run, stopped by its MultiOption of 0x1, did not get as far as the disk check.
    EXPECT_EQ(wholeDiskAsked, std::vector<std::uint32_t>{0});
}

// A refusal still exits 0; its reason is found in AutoStart alone, with AutoEncrypt at 0. Each
// case changes one condition of the machine that SetUp made ready.
TEST_F(AutoFdeTest, RefusalsLeaveTheReasonInAutoStart)
{
    struct Case
    {
        const char* name;
        // Called after SetUp, which would otherwise overwrite what it arranges.
        std::function<void()> arrange;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"other check bits", [this] { bootloaderFlags = 0x02; }, kAutoFdeNotCleanInstall},
        {"host running on a non-clean machine",
         [this] {
             // The flag alone is not enough for this refusal: with the probe's default ENOENT,
             // 0x08 is ignored and the run goes on.
             bootloaderFlags = 0x08;
             hostProbe = 0;
         },
         kAutoFdeDriverPresent},
        {"host unresponsive",
         [this] {
             bootloaderFlags = 0x08;
             hostProbe = ECONNREFUSED;
         },
         kAutoFdeDriverPresent},
        {"checksum mismatch", [this] { writeFile(env.zxpcore / "zxpldr.bin.chksum", std::string(20, 'x')); },
         kAutoFdeLoaderChecksum},
        {"no loader image", [this] { fs::remove(env.zxpcore / "zxpldr.bin"); }, kAutoFdeNoLoaderImage},
        {"no helper", [this] { helperPresent = false; }, kAutoFdeNoHelper},
        {"incompatible drivers",
         [this] {
             env.checkDrivers = [](std::uint32_t& count) {
                 count = 2;
                 return 0u;
             };
         },
         kAutoFdeIncompatibleDrivers},
        {"a driver check that fails",
         [this] {
             // The count says that there are no incompatible drivers, so it is the failed status
             // that stops the run, and that status itself goes into AutoStart.
             env.checkDrivers = [](std::uint32_t& count) {
                 count = 0;
                 return 0xC0390002u;
             };
         },
         0xC0390002u},
        {"no boot manager to keep on the partition", [this] { efi(); }, kAutoFdeEspLoader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh machine. Tearing down first pairs with the SetUp that the
        // framework ran before the test body, and the last SetUp is left for the framework's own
        // TearDown.
        TearDown();
        SetUp();
        // Requests of earlier cases must not count in the check at the end of the loop.
        codes.clear();
        c.arrange();
        EXPECT_EQ(run({kAuto}), 0);
        EXPECT_EQ(client(u"AutoEncrypt"), 0u);
        EXPECT_EQ(client(u"AutoStart"), c.result);
        // None of the refusals may come after the Safe Start request, since by then the helper
        // would already have been told to change the disk.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_ZXPHLPR_AUTOSAFESTART), 0);
    }
}

// Without the policy's key, or with a key that does not say MultiOption, the mode checks nothing
// and leaves no result behind.
TEST_F(AutoFdeTest, WithoutThePolicyNothingIsCheckedOrWritten)
{
    const struct
    {
        const char* name;
        std::function<void()> arrange;
        const char* logLine;
    } cases[] = {
        {"no CentralCtrl key",
         [] {
             platform::RegistryKey client;
             ASSERT_EQ(client.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client", win::KEY_ALL_ACCESS),
                       win::ERROR_SUCCESS);
             // SetUp has just written a valid policy, so the key has to be taken away again.
             ASSERT_EQ(client.deleteTree(u"CentralCtrl"), win::ERROR_SUCCESS);
         },
         "AutoFDE invoked, but not configured"},
        {"no MultiOption",
         [] {
             platform::RegistryKey policy;
             ASSERT_EQ(
                 policy.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl", win::KEY_ALL_ACCESS),
                 win::ERROR_SUCCESS);
             // Here the key itself stays and just the value goes, which is why bootadm gets one
             // step further and logs that it enters the mode.
             ASSERT_EQ(policy.deleteValue(u"MultiOption"), win::ERROR_SUCCESS);
         },
         "Entering AutoFDE mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange();
        bool checked = false;
        env.checkBootloader = [&checked](std::uint32_t& flags) {
            checked = true;
            flags = 0;
            return 0u;
        };
        EXPECT_EQ(run({kAuto}), 0);
        EXPECT_TRUE(logged(c.logLine)) << log();
        EXPECT_FALSE(logged("AutoFDE returned")) << log();
        EXPECT_FALSE(checked);
        // Unset, not 0: a 0 in AutoStart would tell a reader that a Safe Start had been prepared.
        EXPECT_FALSE(client(u"AutoStart").has_value());
        EXPECT_FALSE(client(u"AutoEncrypt").has_value());
        EXPECT_FALSE(client(u"FDEDisk").has_value());
    }
}

// A run without the right to write the machine hive reads the policy from the hive's copy, but
// cannot store the FDE parameters: it prepares nothing and says so in its log.
TEST_F(AutoFdeTest, ParametersThatCannotBeStoredStopThePreparation)
{
    // Root is needed to hand the child process over to another account.
    ZXP_REQUIRE(zxp::testing::Capability::Root);
    constexpr uid_t kNobody = 65534;
    // A machine state the unprivileged run can read, with the policy in its hive and the run lock
    // and the log where that run may write them.
    const fs::path machine = root() / "machine";
    fs::create_directories(machine);
    // Others may read and enter the folder but not write to it: the child can load the policy, and
    // its attempt to store the FDE parameters fails.
    fs::permissions(machine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    const zxp::testing::ScopedVariable place("ZENTROX_MACHINE_DIR", machine.string());
    // The policy is written after the variable is set, so that it lands in the new folder's hive.
    policy(0x80000, std::nullopt);
    // The lock file is made beforehand because the child may not create files in this folder; the
    // mode set next, read and write for everyone, lets it open the file.
    writeFile(machine / "bootadm.lock", "");
    fs::permissions(machine / "bootadm.lock",
                    fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    const fs::path logs = root() / "logs";
    fs::create_directories(logs);
    fs::permissions(logs, fs::perms::all);
    env.logPath = logs / "bootadm.log";

    // The run happens in a child because dropping root by setuid cannot be undone, and the test
    // program still needs its rights afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(100);
        ::_exit(run({kAuto}) == 0 && codes.empty() ? 0 : 101);
    }
    // The child's list of helper requests is lost with its memory, so the child checks it and
    // reports through its exit status. The log and the hive are files, which the parent can read
    // below.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: no unprivileged account; 101: a wrong exit or a helper request";
    EXPECT_TRUE(logged("Failed to store FDE parameters, ABORTING Safe Start")) << log();
    EXPECT_TRUE(logged("AutoFDE returned C03A0001")) << log();
    EXPECT_FALSE(logged("Proceeding with SafeStart")) << log();
    EXPECT_FALSE(client(u"FDEDisk").has_value());
    EXPECT_FALSE(client(u"AutoStart").has_value());
}

TEST_F(AutoFdeTest, ALeftoverLoaderWithoutAHostIsIgnored)
{
    // The same flag leads to kAutoFdeDriverPresent when a host is there. Here hostProbe keeps the
    // ENOENT from SetUp, so the run goes on.
    bootloaderFlags = 0x08;
    EXPECT_EQ(run({kAuto}), 0);
    EXPECT_TRUE(logged("ZXPFDE driver not detected, ignoring MBR contents"));
    EXPECT_EQ(client(u"AutoStart"), 0u);
}

// A driver host's control socket that is there but does not answer, as the probe meets it: bound,
// listening or not, taking connections or letting them wait.
class SilentHost
{
public:
    enum Kind
    {
        Stale,     // the file of a host that is gone: nobody listens
        Accepting, // takes the connection and never says a word
        Full,      // listens, but its queue is full and it never takes another
    };
    SilentHost(const fs::path& path, Kind kind) : m_path(path)
    {
        // The socket's folder may not exist yet in a fresh machine state, and bind does not create
        // it.
        fs::create_directories(path.parent_path());
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure starts zeroed and the last byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        // Closing a bound socket leaves its file behind. A later connect finds the file but no
        // listener and gets ECONNREFUSED.
        if (kind == Stale) {
            ::close(m_listener);
            m_listener = -1;
            return;
        }
        EXPECT_EQ(::listen(m_listener, 0), 0);
        if (kind == Full) {
            // The queue of a listener with no backlog holds one connection; it is full either once
            // this one waits in it or, on a kernel that holds none, already.
            m_filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Bounds the wait of the filler's own connect, which would block for good on a kernel
            // whose queue has no room even for this one.
            const timeval limit{1, 0};
            ::setsockopt(m_filler, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            (void)::connect(m_filler, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
            return;
        }
        // Takes one connection and holds it without answering. The poll ends after 10 seconds even
        // if nobody connects, so the join in the destructor cannot wait for ever.
        m_acceptor = std::thread([this] {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 10000) == 1)
                m_taken = ::accept(m_listener, nullptr, nullptr);
        });
    }
    ~SilentHost()
    {
        // The thread uses m_listener and sets m_taken, so it has to end before the descriptors are
        // read and closed.
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (const int fd : {m_taken, m_filler, m_listener})
            if (fd >= 0)
                ::close(fd);
        // Closing does not remove the socket file, and the next case could not bind to the same
        // path while it exists.
        fs::remove(m_path);
    }
    // A copy would close the same descriptors a second time, and the thread holds a pointer to
    // this very object.
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;

private:
    fs::path m_path;
    int m_listener = -1;
    int m_filler = -1;
    int m_taken = -1;
    std::thread m_acceptor;
};

// Only a machine without the host's control socket counts as one without a host. A socket that is
// there and does not answer stops the run as a running host does, and the look takes a moment at
// most.
TEST_F(AutoFdeTest, TheHostIsLookedForAtItsControlSocket)
{
    const fs::path socket = devicelink::devicePath(fde::kPrivateDeviceName);
    struct Case
    {
        const char* name;
        std::optional<SilentHost::Kind> host;
        std::uint32_t result;
        const char* line;
    };
    // The numbers in the log lines are Linux errno values: 111 is ECONNREFUSED, from a file
    // without a listener, and 11 is EAGAIN, from a connect that gave up on a full queue. A
    // connection that is taken counts as a loaded driver even without an answer.
    const Case cases[] = {
        {"no socket", std::nullopt, 0, "ZXPFDE driver not detected, ignoring MBR contents"},
        {"a socket nobody listens on", SilentHost::Stale, kAutoFdeDriverPresent,
         "ZXPFDE driver unresponsive, error 111, AutoStart will not proceed"},
        {"a host that takes the connection and never answers", SilentHost::Accepting, kAutoFdeDriverPresent,
         "ZXPFDE driver is loaded, AutoStart illegally invoked!"},
        {"a host that never takes the connection", SilentHost::Full, kAutoFdeDriverPresent,
         "ZXPFDE driver unresponsive, error 11, AutoStart will not proceed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        env.probeDriverHost = nullptr; // the real look
        bootloaderFlags = 0x08;
        // Declared inside the loop, so the host of one case is gone, socket file included, before
        // the next one starts.
        std::optional<SilentHost> host;
        if (c.host)
            host.emplace(socket, *c.host);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run({kAuto}), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(client(u"AutoStart"), c.result);
        EXPECT_TRUE(logged(c.line)) << log();
    }
}

TEST_F(AutoFdeTest, AFailedSafeStartOnUefiPutsBothBootFilesBack)
{
    efi();
    writeFile(esp() / "EFI/Microsoft/Boot/bootmgfw.efi", "windows boot manager");
    writeFile(esp() / "EFI/Boot/bootx64.efi", "fallback loader");
    // The helper refuses only once the boot files are already in question, so this checks the way
    // back rather than an early refusal.
    safeStartResult = 0xC001000D;
    EXPECT_EQ(run({kAuto}), 0);
    EXPECT_EQ(client(u"AutoEncrypt"), 0u);
    EXPECT_EQ(client(u"AutoStart"), 0xC001000Du);
    EXPECT_EQ(readFile(esp() / "EFI/Microsoft/Boot/bootmgfw.efi"), "windows boot manager");
    EXPECT_EQ(readFile(esp() / "EFI/Boot/bootx64.efi"), "fallback loader");
    // The language is written even so.
    EXPECT_TRUE(logged("EFI language file replaced."));
    // The same partition is used again: the failed run must leave nothing that stops a later one.
    // This time the manager takes the boot manager's place, and the system's own file is kept as
    // _defmgfw.efi.
    safeStartResult = 0;
    EXPECT_EQ(run({kAuto}), 0);
    EXPECT_EQ(client(u"AutoStart"), 0u);
    EXPECT_EQ(readFile(esp() / "EFI/Microsoft/Boot/bootmgfw.efi"), managerImage());
    EXPECT_EQ(readFile(esp() / "EFI/Microsoft/Boot/_defmgfw.efi"), "windows boot manager");
}

TEST_F(AutoFdeTest, UefiWithoutAPartitionIsRefused)
{
    efi();
    // A folder that does not exist gives kAutoFdeNoEsp, whereas a partition that is there but
    // lacks the boot manager gives kAutoFdeEspLoader in the table above.
    env.espPlace = (root() / "no-such-folder").string();
    EXPECT_EQ(run({kAuto}), 0);
    EXPECT_EQ(client(u"AutoStart"), kAutoFdeNoEsp);
}

} // namespace
} // namespace zxp::bootadm::testing
