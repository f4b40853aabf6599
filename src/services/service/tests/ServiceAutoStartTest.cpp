// The automatic encryption start: what an administrator prepared lets the console user's progress
// indicator start exactly that conversion, once, and then set the pre-boot language and keyboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <unistd.h>

#include "base/ByteOrder.h"
#include "platform/registry/RegistryKey.h"
#include "services/service/FdeQueries.h"
#include "services/service/tests/ServiceFixture.h"

namespace zxp::service {
namespace {

namespace fs = std::filesystem;
namespace rec = fde::setuprecord;

// Both paths are used below HKEY_LOCAL_MACHINE. The first key holds the prepared start and its
// outcome, the second the driver's SafeStart value.
constexpr const char16_t* kClient = u"Software\\Zentrox\\Client";
constexpr const char16_t* kDriver = u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters";

// An empty optional deletes the value, so a case can tell an absent value from a zero. The
// ASSERT_EQ leaves this helper alone: a failed create is reported, but the calling test runs on.
void setMachine(const char16_t* key, const char16_t* name, std::optional<std::uint32_t> value)
{
    platform::RegistryKey k;
    ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, key), win::ERROR_SUCCESS);
    if (value)
        k.writeDword(name, *value);
    else
        k.deleteValue(name);
}

// A key that cannot be opened and a value that is absent both read as nullopt, so before and after
// can be compared even where nothing was written.
std::optional<std::uint32_t> machine(const char16_t* key, const char16_t* name)
{
    platform::RegistryKey k;
    if (k.open(win::HKEY_LOCAL_MACHINE, key) != win::ERROR_SUCCESS)
        return std::nullopt;
    return k.readDword(name);
}

class AutoStartService : public testing::ServiceTest
{
protected:
    // Fills the options before any request, because the fixture builds the Service from them on
    // first use. The folder and image belong to the effective user and are closed to group and
    // others; an image that others could write is refused.
    AutoStartService()
    {
        folder = fs::path(::testing::TempDir()) / ("zxpcore-auto-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder / "zxpldr.bin") << "loader";
        fs::permissions(folder / "zxpldr.bin", fs::perms::owner_read | fs::perms::owner_write);
        options.owner = ::geteuid();
        options.loaderImage = folder / "zxpldr.bin";
        // Both lambdas read the fixture's fields when called, so a test can change atConsole or
        // now after the service was built.
        options.atConsole = [this](pid_t, uid_t) { return std::optional<bool>(atConsole); };
        options.clock = [this] { return now; };
        driver.noUsersFile = true;
    }
    ~AutoStartService() override { fs::remove_all(folder); }

    // The state the boot loader administration leaves: disk 0, its second GPT entry.
    void prepare()
    {
        // Mask 0x2 is bit 1, the second entry. FDEType 1 goes with scheme 6 and type 0 with scheme
        // 1, as the accepted starts show. Deleting AutoFDE ensures that an outcome read later
        // comes from the start under test.
        setMachine(kClient, u"AutoEncrypt", 1);
        setMachine(kClient, u"FDEDisk", 0);
        setMachine(kClient, u"FDEPart", 0x2);
        setMachine(kClient, u"FDEType", 1);
        setMachine(kClient, u"AutoFDE", std::nullopt);
        setMachine(kDriver, u"SafeStart", 2);
    }

    // The defaults match prepare() value by value, so a test passes only what differs. lastSetup
    // is cleared first: a record found afterwards belongs to this request.
    std::uint32_t start(const Caller& caller, std::uint32_t disk = 0, std::uint32_t mask = 0x2,
                        std::uint32_t scheme = 6, std::uint32_t flags = 128, std::uint32_t limit = 65)
    {
        WireWriter w;
        w.u32(disk).u32(mask).u32(scheme).u32(flags).u32(limit);
        driver.lastSetup.clear();
        return call(caller, Op::FdeStartAutoEncryption, std::move(w));
    }
    // 64 bytes are well within the size the loader takes, so a refusal here is about the caller's
    // right and not about the text.
    std::uint32_t loaderLanguage(const Caller& caller)
    {
        WireWriter w;
        w.u32(0).bytes(std::vector<std::uint8_t>(64, 'Z'));
        driver.lastModifyLoader.clear();
        return call(caller, Op::FdeSetBootloaderLanguage, std::move(w));
    }

    fs::path folder;
    bool atConsole = true;
    std::chrono::steady_clock::time_point now{};
};

// The refusals come first, each on a fresh preparation with one thing changed; the accepted start
// comes last because it uses the preparation up.
TEST_F(AutoStartService, OnlyThePreparedStartRunsForTheConsoleUser)
{
    const struct
    {
        const char* what;
        std::function<void()> change;
        std::uint32_t mask = 0x2;
        std::uint32_t scheme = 6;
    } refused[] = {
        {"no automatic encryption asked", [] { setMachine(kClient, u"AutoEncrypt", std::nullopt); }},
        {"automatic encryption 2", [] { setMachine(kClient, u"AutoEncrypt", 2); }},
        {"Safe Start not yet tried", [] { setMachine(kDriver, u"SafeStart", 1); }},
        {"no Safe Start outcome", [] { setMachine(kDriver, u"SafeStart", std::nullopt); }},
        {"another disk prepared", [] { setMachine(kClient, u"FDEDisk", 1); }},
        {"other partitions asked", [] {}, 0x6},
        {"the whole disk asked", [] {}, 0xFFFFFFFF},
        {"an MBR start on a GPT preparation", [] {}, 0x2, 1},
        {"no table type prepared", [] { setMachine(kClient, u"FDEType", std::nullopt); }},
        {"a remote session", [this] { atConsole = false; }},
    };
    for (const auto& c : refused) {
        prepare();
        atConsole = true;
        c.change();
        // Read after the change, so the expected value is nullopt in the first case and 2 in the
        // second, not simply 1.
        const auto before = machine(kClient, u"AutoEncrypt");
        EXPECT_EQ(start(user(), 0, c.mask, c.scheme), kAccessDenied) << c.what;
        EXPECT_TRUE(driver.lastSetup.empty()) << c.what;
        EXPECT_EQ(machine(kClient, u"AutoEncrypt"), before) << c.what << ": a refusal uses nothing up";
        EXPECT_EQ(loaderLanguage(user()), kAccessDenied) << c.what;
    }

    atConsole = true;
    prepare();
    ASSERT_EQ(start(user()), 0u);
    const auto& r = driver.lastSetup;
    ASSERT_EQ(r.size(), fde::kLargeRecordSize);
    EXPECT_EQ(loadLe32(r.data() + rec::kFlags), kSetupFlagDeploymentUser);
    EXPECT_EQ(loadLe32(r.data() + rec::kLayout), 6u);
    EXPECT_EQ(loadLe32(r.data() + rec::kPartitionMask), 0x2u);
    // The limit travels as 32 bits but is kept in one byte, which is why 256 is refused in the
    // next test.
    EXPECT_EQ(r[rec::kFailureLimit], 65);
    EXPECT_EQ(machine(kClient, u"AutoEncrypt"), 0u) << "the service used the preparation up";
    EXPECT_EQ(machine(kClient, u"AutoFDE"), 0u);
    EXPECT_EQ(start(user()), kAccessDenied) << "a prepared start runs once";
    EXPECT_TRUE(driver.lastSetup.empty());

    // The same caller finishes its start: language and keyboard, on the service's authority.
    ASSERT_EQ(loaderLanguage(user()), 0u);
    EXPECT_EQ(driver.lastModifyLoader.size(), fde::kLargeRecordSize);
    WireWriter keyboard;
    // Eleven bytes: the magic, format 1, one layout and zeros.
    keyboard.bytes(std::vector<std::uint8_t>{'Z', 'X', 'K', 'B', 1, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(call(user(), Op::FdeSetKeyboard, std::move(keyboard)), 0u);
    Caller otherProcess = user();
    // user() carries process id 100, so this caller is 101 with the same account: the follow-up
    // right is bound to the process too.
    otherProcess.pid += 1;
    EXPECT_EQ(loaderLanguage(otherProcess), kAccessDenied) << "another process of the account";
    EXPECT_EQ(loaderLanguage(user(testing::kOtherUser)), kAccessDenied);
    // Moving the clock by exactly the follow-up time is already too late; the end of the window is
    // excluded.
    now += kAutoStartFollowUp;
    EXPECT_EQ(loaderLanguage(user()), kAccessDenied) << "the follow-up has its time";
}

TEST_F(AutoStartService, TheOutcomeIsRecordedAndAdministratorsNeedNoPreparation)
{
    prepare();
    setMachine(kClient, u"FDEPart", 0xFFFFFFFF);
    setMachine(kClient, u"FDEType", 0);
    driver.setupResult = 0xC0010009;
    EXPECT_EQ(start(user(), 0, 0xFFFFFFFF, 1), 0xC0010009u);
    // The layout depends on scheme and mask: scheme 1 with the whole disk gives 0, scheme 6 with
    // one partition gave 6, and scheme 6 with the whole disk gives 7 below.
    EXPECT_EQ(loadLe32(driver.lastSetup.data() + rec::kLayout), 0u) << "a whole MBR disk";
    EXPECT_EQ(machine(kClient, u"AutoFDE"), 0xC0010009u);
    EXPECT_EQ(machine(kClient, u"AutoEncrypt"), 0u) << "a failed start is not retried";
    EXPECT_EQ(loaderLanguage(user()), kAccessDenied) << "nothing to finish";
    driver.setupResult = 0;

    // Administrators start any such conversion; the preparation stays theirs to clear.
    prepare();
    // With AutoEncrypt 0 an ordinary user has nothing to start. The administrator even names disk
    // 1 while disk 0 was prepared, so the preparation is not compared.
    setMachine(kClient, u"AutoEncrypt", 0);
    EXPECT_EQ(start(admin(), 1, 0xFFFFFFFF, 6), 0u);
    EXPECT_EQ(loadLe32(driver.lastSetup.data() + rec::kLayout), 7u) << "a whole GPT disk";
    EXPECT_EQ(driver.disks.back(), 1u);

    const struct
    {
        const char* what;
        std::uint32_t scheme, flags, limit;
    } malformed[] = {
        {"no deployment user", 6, 0, 65},   {"further set-up flags", 6, 128 | 4, 65},
        {"no failures allowed", 6, 128, 0}, {"a limit past its byte", 6, 128, 256},
        {"a removable scheme", 3, 128, 65},
    };
    // The caller is an administrator, so these answers come from the field checks and not from
    // missing privilege.
    for (const auto& c : malformed) {
        EXPECT_EQ(start(admin(), 0, 0x2, c.scheme, c.flags, c.limit), fde::kResultOutOfRange) << c.what;
        EXPECT_TRUE(driver.lastSetup.empty()) << c.what;
    }
}

} // namespace
} // namespace zxp::service
