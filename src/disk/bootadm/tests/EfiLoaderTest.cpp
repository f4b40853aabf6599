// The pre-boot manager on the EFI system partition, each case run on a folder and on the FAT
// partition of an image (written through mtools and checked with fsck.fat afterwards).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "disk/bootadm/BootAdmRun.h"
#include "disk/bootadm/BootEntry.h"
#include "disk/bootadm/tests/BootAdmFixture.h"
#include "disk/bootadm/tests/BootEntryVariables.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::bootadm::testing {
namespace {

constexpr std::uint64_t kPartitionOffset = 1024 * 1024;

extern "C" char** environ;

// A tool of dosfstools or mtools (in /usr/sbin or /usr/bin), its output dropped; -1 when missing.
int runTool(const std::string& name, const std::vector<std::string>& args)
{
    std::string program;
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (fs::exists(std::string(folder) + name)) {
            program = std::string(folder) + name;
            break;
        }
    if (program.empty())
        return -1;
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (started != 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(BootAdmFixture, TheBootEntryOfThisStartNamesItsLoader)
{
    const struct
    {
        const char* name;
        std::u16string path;
        bool orderOnly;
        std::size_t listLengthExtra;
        std::string loader;
    } cases[] = {
        {"the current entry", u"\\EFI\\debian\\shimx64.efi", false, 0, "EFI/debian/shimx64.efi"},
        {"the first of the order", u"\\EFI\\debian\\shimx64.efi", true, 0, "EFI/debian/shimx64.efi"},
        {"a way out of the partition", u"\\EFI\\..\\..\\shimx64.efi", false, 0, ""},
        {"an empty part", u"\\EFI\\\\shimx64.efi", false, 0, ""},
        {"a character past ASCII", u"\\EFI\\d\u00e9bian\\shimx64.efi", false, 0, ""},
        {"a list longer than the variable", u"\\EFI\\debian\\shimx64.efi", false, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(env.firmwareDir);
        writeBootEntry(env.firmwareDir, c.path, c.orderOnly, c.listLengthExtra);
        EXPECT_EQ(BootEntryLoader(env.firmwareDir), c.loader);
    }
    fs::remove_all(env.firmwareDir);
    EXPECT_EQ(BootEntryLoader(env.firmwareDir), "");
}

enum class Backend
{
    Folder,
    Image,
};

class EfiLoaderTest : public BootAdmFixture, public ::testing::WithParamInterface<Backend>
{
protected:
    void SetUp() override
    {
        BootAdmFixture::SetUp();
        efi();
        if (GetParam() == Backend::Image) {
            m_image = root() / "disk.img";
            {
                std::ofstream(m_image, std::ios::binary).close();
            }
            fs::resize_file(m_image, kPartitionOffset + 16 * 1024 * 1024);
            const std::vector<std::string> args = {"-F", "16", "--offset", std::to_string(kPartitionOffset / 512),
                                                   m_image.string()};
            if (runTool("mkfs.vfat", args) != 0 || runTool("mcopy", {"-V"}) != 0)
                GTEST_SKIP() << "mkfs.vfat (dosfstools) or mtools is missing";
            env.espPlace = m_image.string() + "@" + std::to_string(kPartitionOffset);
        }
        m_volume = common::openNamedEsp(env.espPlace);
        ASSERT_NE(m_volume, nullptr);
    }

    void TearDown() override
    {
        if (GetParam() == Backend::Image && !m_image.empty() && !HasFatalFailure() && !IsSkipped())
            expectCleanFat();
        BootAdmFixture::TearDown();
    }

    void put(const std::string& path, const std::string& content)
    {
        ASSERT_EQ(m_volume->write(path, std::vector<std::uint8_t>(content.begin(), content.end()), true), 0) << path;
    }
    std::string get(const std::string& path)
    {
        std::vector<std::uint8_t> data;
        if (m_volume->read(path, data) != 0)
            return "<none>";
        return std::string(data.begin(), data.end());
    }
    void windowsLoaders()
    {
        put("EFI/Microsoft/Boot/bootmgfw.efi", "windows boot manager");
        put("EFI/Boot/bootx64.efi", "fallback loader");
    }
    int specialUpgrade() { return run({"-{910BB651-7A05-48d0-97FE-3E879F6A1EB8}"}); }

    // The partition copied out of the image, checked without changes.
    void expectCleanFat()
    {
        const fs::path copy = root() / "partition.img";
        const std::string bytes = readFile(m_image).substr(kPartitionOffset);
        writeFile(copy, bytes);
        const std::vector<std::string> args = {"-n", copy.string()};
        EXPECT_EQ(runTool("fsck.fat", args), 0) << "fsck.fat -n found faults";
    }

    std::unique_ptr<common::EspVolume> m_volume;
    fs::path m_image;
};

TEST_P(EfiLoaderTest, UpgradeWithBothBackupsPresentReplacesBothLoaders)
{
    windowsLoaders();
    put("EFI/Microsoft/Boot/_DEFMGFW.EFI", "kept boot manager");
    put("EFI/Boot/_boot.efi", "kept fallback");
    put("EFI/Microsoft/Boot/loader.dat", "old loader.dat");
    put("EFI/Microsoft/Boot/scfa.dat", "old scfa");
    put("EFI/Zentrox/zxbtmgrx.efi", "old manager");
    EXPECT_EQ(specialUpgrade(), 0);
    EXPECT_EQ(get("EFI/Microsoft/Boot/bootmgfw.efi"), managerImage());
    EXPECT_EQ(get("EFI/Boot/bootx64.efi"), managerImage());
    EXPECT_EQ(get("EFI/Microsoft/Boot/_defmgfw.efi"), "kept boot manager");
    EXPECT_EQ(get("EFI/Boot/_boot.efi"), "kept fallback");
    EXPECT_EQ(get("EFI/Microsoft/Boot/loader.dat"), "<none>");
    EXPECT_EQ(get("EFI/Microsoft/Boot/scfa.dat"), "<none>");
    EXPECT_EQ(get("EFI/Zentrox/loader.dat"), "loaderdat");
    EXPECT_EQ(get("EFI/Zentrox/scfa.dat"), "scancodes");
    EXPECT_EQ(get("EFI/Zentrox/previous.old"), "old manager");
    EXPECT_TRUE(logged("Fallback backup exists"));
    EXPECT_FALSE(logged("backing up"));
}

TEST_P(EfiLoaderTest, UpgradeBacksUpAndPutsTheGuardBackAfterEachCopy)
{
    windowsLoaders();
    fs::remove(env.zxpcore / "loader.dat");
    put("EFI/Microsoft/Boot/loader.dat", "old loader.dat");
    filterProtected = true;
    EXPECT_EQ(specialUpgrade(), 0);
    EXPECT_EQ(get("EFI/Microsoft/Boot/_defmgfw.efi"), "windows boot manager");
    EXPECT_EQ(get("EFI/Boot/_boot.efi"), "fallback loader");
    EXPECT_EQ(get("EFI/Boot/bootx64.efi"), managerImage());
    // No loader.dat to install: the old copy still goes, and nothing is said about it.
    EXPECT_EQ(get("EFI/Microsoft/Boot/loader.dat"), "<none>");
    EXPECT_EQ(get("EFI/Zentrox/loader.dat"), "<none>");
    EXPECT_FALSE(logged("loader.dat to ESP"));
    // Lift and restore around each of the four copies (the language file's write is the fifth).
    const std::vector<std::uint32_t> each = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(protectCalls, each);
    EXPECT_TRUE(filterProtected);
}

TEST_P(EfiLoaderTest, ReplacementsAreGuardedEvenWhenTheGuardWasOff)
{
    windowsLoaders();
    filterProtected = false;
    EXPECT_EQ(specialUpgrade(), 0);
    // The first backup is only lifted; the replacement after it puts the guard on, so from then on
    // every copy finds it on and puts it back.
    const std::vector<std::uint32_t> expected = {0, 0, 1, 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(protectCalls, expected);
}

TEST_P(EfiLoaderTest, WithoutTheFilterNothingIsReplacedButTheScanCodesGo)
{
    windowsLoaders();
    filter = folderfilter::EspProtectAnswer::NoFilter;
    EXPECT_EQ(specialUpgrade(), 0);
    EXPECT_EQ(get("EFI/Microsoft/Boot/bootmgfw.efi"), "windows boot manager");
    EXPECT_EQ(get("EFI/Boot/bootx64.efi"), "fallback loader");
    EXPECT_EQ(get("EFI/Zentrox/scfa.dat"), "scancodes");
    EXPECT_TRUE(logged("Failed to replace MS EFI Loader, error 4294967295"));
}

TEST_P(EfiLoaderTest, TheManagerIsNeverKeptAsTheOriginal)
{
    put("EFI/Microsoft/Boot/bootmgfw.efi", managerImage());
    put("EFI/Boot/bootx64.efi", "fallback loader");
    EXPECT_EQ(specialUpgrade(), 0);
    EXPECT_EQ(get("EFI/Microsoft/Boot/_defmgfw.efi"), "<none>");
    EXPECT_TRUE(logged("already the pre-boot manager"));
}

TEST_P(EfiLoaderTest, SafeStartWhoseFallbackBackupFailsReplacesOnlyTheBootManager)
{
    put("EFI/Microsoft/Boot/bootmgfw.efi", "windows boot manager");
    BootAdmRun runner(env);
    EfiReplaced replaced;
    EXPECT_EQ(runner.installEfiLoaderForSafeStart(*m_volume, replaced), 0u);
    EXPECT_TRUE(replaced.windowsBootManager);
    EXPECT_FALSE(replaced.fallback);
    // Four attempts to back up the missing fallback, a second apart.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
    EXPECT_EQ(get("EFI/Microsoft/Boot/bootmgfw.efi"), managerImage());
    runner.revertEfiLoader(*m_volume, replaced);
    EXPECT_EQ(get("EFI/Microsoft/Boot/bootmgfw.efi"), "windows boot manager");
    EXPECT_EQ(get("EFI/Microsoft/Boot/_defmgfw.efi"), "<none>");
    EXPECT_EQ(get("EFI/Boot/bootx64.efi"), "<none>");
}

TEST_P(EfiLoaderTest, SafeStartInstallAndRevertPutBothLoadersBack)
{
    windowsLoaders();
    BootAdmRun runner(env);
    EfiReplaced replaced;
    EXPECT_EQ(runner.installEfiLoaderForSafeStart(*m_volume, replaced), 0u);
    EXPECT_TRUE(replaced.windowsBootManager && replaced.fallback);
    EXPECT_EQ(get("EFI/Boot/bootx64.efi"), managerImage());
    runner.revertEfiLoader(*m_volume, replaced);
    EXPECT_EQ(get("EFI/Microsoft/Boot/bootmgfw.efi"), "windows boot manager");
    EXPECT_EQ(get("EFI/Boot/bootx64.efi"), "fallback loader");
    EXPECT_EQ(get("EFI/Boot/_boot.efi"), "<none>");
}

// The installation for Safe Start refuses with 0xC03A0008 when the boot manager cannot be kept or
// replaced; it then reports nothing replaced, so that a revert touches nothing, and the boot manager
// the partition had is still there.
TEST_P(EfiLoaderTest, SafeStartThatCannotKeepOrReplaceTheBootManagerRefuses)
{
    const struct
    {
        const char* name;
        const char* bootManager; // null: none on the partition; "manager": the manager's image
        bool backup, managerImage;
        const char* fallback; // as bootManager
        std::string logLine;
    } cases[] = {
        {"the boot manager is already ours", "manager", false, true, "fallback loader", "already the pre-boot manager"},
        {"no manager image to copy", "windows boot manager", true, false, "fallback loader",
         "Failed to replace MS EFI Loader, error "},
        // Without a boot manager the fallback loader is the system's own: it has to be replaced.
        {"no boot manager, no fallback loader", nullptr, false, true, nullptr, "Failed to back up the fallback loader"},
        {"no boot manager, the fallback loader is already ours", nullptr, false, true, "manager",
         "bootx64.efi is already the pre-boot manager"},
        {"no boot manager, no manager image to copy", nullptr, false, false, "fallback loader",
         "Failed to replace fallback loader, Error "},
    };
    const auto content = [this](const char* what) {
        return what == nullptr ? std::string("<none>") : std::string(what) == "manager" ? managerImage() : what;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* path : {"EFI/Microsoft/Boot/bootmgfw.efi", "EFI/Microsoft/Boot/_defmgfw.efi",
                                 "EFI/Boot/bootx64.efi", "EFI/Boot/_boot.efi"})
            (void)m_volume->remove(path);
        const std::string original = content(c.bootManager), fallback = content(c.fallback);
        if (c.bootManager != nullptr)
            put("EFI/Microsoft/Boot/bootmgfw.efi", original);
        if (c.backup)
            put("EFI/Microsoft/Boot/_defmgfw.efi", "kept boot manager");
        if (c.fallback != nullptr)
            put("EFI/Boot/bootx64.efi", fallback);
        if (c.managerImage)
            writeFile(env.zxpcore / "zxbtmgrx.efi", managerImage());
        else
            fs::remove(env.zxpcore / "zxbtmgrx.efi");
        fs::remove(env.logPath);
        BootAdmRun runner(env);
        ASSERT_TRUE(runner.log().Open(platform::toUtf16Lossy(env.logPath.string()).c_str()));
        EfiReplaced replaced{true, true};
        EXPECT_EQ(runner.installEfiLoaderForSafeStart(*m_volume, replaced), kAutoFdeEspLoader);
        runner.log().Close();
        EXPECT_TRUE(logged(c.logLine)) << log();
        EXPECT_FALSE(replaced.windowsBootManager);
        EXPECT_FALSE(replaced.fallback);
        EXPECT_EQ(get("EFI/Microsoft/Boot/bootmgfw.efi"), original);
        EXPECT_EQ(get("EFI/Microsoft/Boot/_defmgfw.efi"), c.backup ? "kept boot manager" : "<none>");
        EXPECT_EQ(get("EFI/Boot/bootx64.efi"), fallback);
    }
}

// A partition a Linux distribution laid out: shim and GRUB in the distribution's folder, a copy of
// shim as the fallback loader, no boot manager of the other kind. The fallback loader is the
// system's own: the manager takes its place and chain-loads it from its backup.
TEST_P(EfiLoaderTest, OnADistributionsPartitionTheFallbackLoaderIsTheSystemsOwn)
{
    const auto distribution = [this] {
        for (const char* path : {"EFI/Boot/bootx64.efi", "EFI/Boot/_boot.efi", "EFI/Zentrox/scfa.dat"})
            (void)m_volume->remove(path);
        put("EFI/debian/shimx64.efi", "shim");
        put("EFI/debian/grubx64.efi", "grub");
        put("EFI/Boot/bootx64.efi", "shim");
        put("EFI/Zentrox/zxbtmgrx.efi", "old manager");
    };
    const auto untouched = [this] {
        EXPECT_EQ(get("EFI/debian/shimx64.efi"), "shim");
        EXPECT_EQ(get("EFI/debian/grubx64.efi"), "grub");
        EXPECT_FALSE(m_volume->exists("EFI/Microsoft/Boot/bootmgfw.efi"));
        EXPECT_FALSE(m_volume->exists("EFI/Microsoft/Boot/_defmgfw.efi"));
    };

    distribution();
    {
        BootAdmRun runner(env);
        EfiReplaced replaced;
        EXPECT_EQ(runner.installEfiLoaderForSafeStart(*m_volume, replaced), 0u);
        EXPECT_FALSE(replaced.windowsBootManager);
        EXPECT_TRUE(replaced.fallback);
        EXPECT_EQ(get("EFI/Boot/bootx64.efi"), managerImage());
        EXPECT_EQ(get("EFI/Boot/_boot.efi"), "shim");
        untouched();
        runner.revertEfiLoader(*m_volume, replaced);
        EXPECT_EQ(get("EFI/Boot/bootx64.efi"), "shim");
        EXPECT_EQ(get("EFI/Boot/_boot.efi"), "<none>");
        untouched();
    }

    distribution();
    EXPECT_EQ(specialUpgrade(), 0);
    EXPECT_EQ(get("EFI/Boot/bootx64.efi"), managerImage());
    EXPECT_EQ(get("EFI/Boot/_boot.efi"), "shim");
    EXPECT_EQ(get("EFI/Zentrox/previous.old"), "old manager");
    EXPECT_EQ(get("EFI/Zentrox/scfa.dat"), "scancodes");
    EXPECT_FALSE(logged("Failed to replace MS EFI Loader"));
    untouched();

    // The boot entry of this start names shim in the distribution's folder: the manager goes there
    // too, shim kept beside it, and both come back at a revert. Without a fallback loader that one
    // is enough.
    for (const bool fallback : {true, false}) {
        SCOPED_TRACE(fallback ? "with a fallback loader" : "without a fallback loader");
        distribution();
        (void)m_volume->remove("EFI/debian/_boot.efi");
        if (!fallback)
            (void)m_volume->remove("EFI/Boot/bootx64.efi");
        writeBootEntry(env.firmwareDir, u"\\EFI\\debian\\shimx64.efi");
        BootAdmRun runner(env);
        EfiReplaced replaced;
        EXPECT_EQ(runner.installEfiLoaderForSafeStart(*m_volume, replaced), 0u);
        EXPECT_EQ(replaced.fallback, fallback);
        EXPECT_EQ(replaced.entryLoader, "EFI/debian/shimx64.efi");
        EXPECT_EQ(get("EFI/debian/shimx64.efi"), managerImage());
        EXPECT_EQ(get("EFI/debian/_boot.efi"), "shim");
        EXPECT_EQ(get("EFI/debian/grubx64.efi"), "grub");
        runner.revertEfiLoader(*m_volume, replaced);
        EXPECT_EQ(get("EFI/debian/shimx64.efi"), "shim");
        EXPECT_EQ(get("EFI/debian/_boot.efi"), "<none>");
        EXPECT_EQ(get("EFI/Boot/bootx64.efi"), fallback ? "shim" : "<none>");
    }

    // The special upgrade puts the manager over the boot entry's loader as well.
    distribution();
    (void)m_volume->remove("EFI/debian/_boot.efi");
    EXPECT_EQ(specialUpgrade(), 0);
    EXPECT_EQ(get("EFI/debian/shimx64.efi"), managerImage());
    EXPECT_EQ(get("EFI/debian/_boot.efi"), "shim");
    EXPECT_EQ(get("EFI/Boot/bootx64.efi"), managerImage());
    fs::remove_all(env.firmwareDir / "efivars");

    // Without the filter the fallback loader cannot be replaced: the earlier manager stays too.
    distribution();
    (void)m_volume->remove("EFI/Zentrox/previous.old");
    filter = folderfilter::EspProtectAnswer::NoFilter;
    EXPECT_EQ(specialUpgrade(), 0);
    EXPECT_EQ(get("EFI/Boot/bootx64.efi"), "shim");
    EXPECT_EQ(get("EFI/Zentrox/zxbtmgrx.efi"), "old manager");
    EXPECT_EQ(get("EFI/Zentrox/scfa.dat"), "scancodes");
    untouched();
}

// After the disk is plain again the machine starts without the manager: every loader an
// installation put it over comes back byte for byte, whichever way the installation went and
// whether or not the boot entry that named the loader is still there, and no backup stays behind.
// A second entry naming another loader in the same folder never gets that folder's backup.
TEST_P(EfiLoaderTest, AfterDecryptionEveryReplacedLoaderComesBack)
{
    const std::string shim("shim\0\x01\xfe\xff signed", 15), grub("grub\0\x80 core", 11);
    const auto clearRecord = [] {
        platform::RegistryKey key;
        if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client", win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
            key.deleteValue(u"EspEntryLoaders");
    };
    const struct
    {
        const char* name;
        bool specialUpgrade;
        bool entriesGone; // the firmware forgot its entries after the installation
        bool recordGone;  // the machine's record of the installation is lost
    } cases[] = {
        {"Safe Start installation", false, false, false},
        {"special upgrade", true, false, false},
        {"the boot entries gone", false, true, false},
        {"the record gone", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecord();
        fs::remove_all(env.firmwareDir / "efivars");
        for (const char* path : {"EFI/Boot/bootx64.efi", "EFI/Boot/_boot.efi", "EFI/debian/_boot.efi"})
            (void)m_volume->remove(path);
        put("EFI/debian/shimx64.efi", shim);
        put("EFI/debian/grubx64.efi", grub);
        put("EFI/Boot/bootx64.efi", shim);
        writeBootOption(env.firmwareDir, 1, u"\\EFI\\debian\\shimx64.efi");
        writeBootOption(env.firmwareDir, 2, u"\\EFI\\debian\\grubx64.efi");
        writeBootList(env.firmwareDir, "BootCurrent", {1});
        writeBootList(env.firmwareDir, "BootOrder", {2, 1});
        if (c.specialUpgrade) {
            ASSERT_EQ(specialUpgrade(), 0);
        } else {
            BootAdmRun runner(env);
            EfiReplaced replaced;
            ASSERT_EQ(runner.installEfiLoaderForSafeStart(*m_volume, replaced), 0u);
        }
        ASSERT_EQ(get("EFI/debian/shimx64.efi"), managerImage());
        ASSERT_EQ(get("EFI/Boot/bootx64.efi"), managerImage());
        if (c.entriesGone)
            fs::remove_all(env.firmwareDir / "efivars");
        if (c.recordGone) {
            clearRecord();
            // The machine started through GRUB's entry since: that entry comes first now.
            writeBootList(env.firmwareDir, "BootCurrent", {2});
        }

        RestoreSystemLoaders(*m_volume, env.firmwareDir);
        EXPECT_EQ(get("EFI/debian/shimx64.efi"), shim);
        EXPECT_EQ(get("EFI/debian/grubx64.efi"), grub);
        EXPECT_EQ(get("EFI/Boot/bootx64.efi"), shim);
        EXPECT_FALSE(m_volume->exists("EFI/debian/_boot.efi"));
        EXPECT_FALSE(m_volume->exists("EFI/Boot/_boot.efi"));
        EXPECT_FALSE(m_volume->exists("EFI/Microsoft/Boot/bootmgfw.efi"));
    }
    clearRecord();
}

INSTANTIATE_TEST_SUITE_P(Backends, EfiLoaderTest, ::testing::Values(Backend::Folder, Backend::Image),
                         [](const auto& which) { return which.param == Backend::Folder ? "Folder" : "Image"; });

// A partition whose renames fail: the revert leaves the manager where it was rather than no loader.
class FailingRenames final : public common::EspVolume
{
public:
    explicit FailingRenames(std::unique_ptr<common::EspVolume> inner) : m_inner(std::move(inner)) {}
    std::string describe() const override { return m_inner->describe(); }
    bool exists(std::string_view path) override { return m_inner->exists(path); }
    int read(std::string_view path, std::vector<std::uint8_t>& out) override { return m_inner->read(path, out); }
    int write(std::string_view path, std::span<const std::uint8_t> data, bool overwrite) override
    {
        return m_inner->write(path, data, overwrite);
    }
    int remove(std::string_view path) override { return m_inner->remove(path); }
    int rename(std::string_view, std::string_view) override { return EIO; }

private:
    std::unique_ptr<common::EspVolume> m_inner;
};

TEST_F(BootAdmFixture, AFailingRevertKeepsALoader)
{
    efi();
    writeFile(esp() / "EFI/Microsoft/Boot/bootmgfw.efi", "windows boot manager");
    writeFile(esp() / "EFI/Boot/bootx64.efi", "fallback loader");
    FailingRenames volume(common::openFolderEsp(esp()));
    BootAdmRun runner(env);
    EfiReplaced replaced;
    ASSERT_EQ(runner.installEfiLoaderForSafeStart(volume, replaced), 0u);
    runner.revertEfiLoader(volume, replaced);
    EXPECT_EQ(readFile(esp() / "EFI/Microsoft/Boot/bootmgfw.efi"), managerImage());
    EXPECT_EQ(readFile(esp() / "EFI/Microsoft/Boot/_defmgfw.efi"), "windows boot manager");
    EXPECT_EQ(readFile(esp() / "EFI/Boot/bootx64.efi"), managerImage());
    EXPECT_EQ(readFile(esp() / "EFI/Boot/_boot.efi"), "fallback loader");
}

} // namespace
} // namespace zxp::bootadm::testing

namespace zxp::bootadm::testing {
namespace {

// A link on the partition is never followed: what it points at is neither read nor overwritten.
TEST_F(BootAdmFixture, LinksOnThePartitionAreNotFollowed)
{
    efi();
    writeFile(root() / "outside.efi", "outside");
    writeFile(esp() / "EFI/Microsoft/Boot/bootmgfw.efi", "boot manager");
    fs::create_directories(esp() / "EFI/Boot");
    fs::create_symlink(root() / "outside.efi", esp() / "EFI/Boot/bootx64.efi");
    const auto volume = common::openFolderEsp(esp());
    std::vector<std::uint8_t> data;
    EXPECT_NE(volume->read("EFI/Boot/bootx64.efi", data), 0);
    EXPECT_EQ(run({"-{910BB651-7A05-48d0-97FE-3E879F6A1EB8}"}), 0);
    EXPECT_EQ(readFile(root() / "outside.efi"), "outside");
    EXPECT_FALSE(fs::exists(esp() / "EFI/Boot/_boot.efi"));
    fs::create_symlink(root(), esp() / "EFI/Zentrox-link");
    EXPECT_NE(volume->write("EFI/Zentrox-link/x.efi", std::vector<std::uint8_t>{1}, true), 0);
    EXPECT_FALSE(fs::exists(root() / "x.efi"));
}

} // namespace
} // namespace zxp::bootadm::testing
