/*
 * Runs automaticEncryptionStart against a fake of its outside calls and checks what it leaves
 * behind: the order of calls, the AutoFDE and AutoEncrypt values, the log file and an empty
 * temporary folder. The fixture sets up the registry values and folders the run reads, and the
 * fake notes the calls as short strings and gives back preset answers. One test covers the full
 * successful run, one a second keyboard layout, and two tables go through the ways an attempt ends
 * early. The settings must be in place before the call, because the run itself changes them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "disk/progress/AutoStart.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/TestEnvironment.h"

namespace zxp::epic {
namespace {

namespace fs = std::filesystem;

// Answers with whatever the test has put in its fields and writes most calls to one list, so a
// single comparison checks both which calls came and in what order. makeAdjustment and
// currentLoaderKlid leave no entry there.
class FakeAutoCalls : public AutoStartCalls
{
public:
    std::uint32_t startAnswer = 0;
    // Left at 0, the run is expected to fall back to layout 1033 (0x409), the US one.
    std::uint32_t klid = 0;
    std::vector<std::string> calls;
    std::u16string mapPath;
    bool mapExistedAtInstall = false;

    std::uint32_t makeAdjustment(const char16_t* name, std::uint32_t value) override
    {
        // Writes the value for real under the key that client() reads, so a test sees the result
        // of an adjustment and not just the request.
        platform::RegistryKey key;
        key.create(win::HKEY_LOCAL_MACHINE, kClientKey);
        key.writeDword(name, value);
        return 0;
    }
    std::uint32_t startAutoEncryption(std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme) override
    {
        calls.push_back("start " + std::to_string(disk) + " " + std::to_string(mask) + " " + std::to_string(scheme));
        return startAnswer;
    }
    void keyboardInitialize() override { calls.push_back("init"); }
    void keyboardUninitialize() override { calls.push_back("uninit"); }
    std::uint32_t currentLoaderKlid() override { return klid; }
    std::uint32_t makeKeyboardFile(const std::u16string& path, std::uint32_t k, std::uint32_t flag) override
    {
        calls.push_back("map " + std::to_string(k) + " " + std::to_string(flag));
        // Append mode creates the file if needed and keeps what an earlier layout wrote. The write
        // happens even when the answer below is a failure, so the failing cases do have a file
        // that the run must remove.
        std::ofstream(platform::toUtf8Lossy(path), std::ios::app) << k;
        // A nonzero flag marks the call that makes the map and takes answer 1; flag 0 adds a
        // further layout and takes answer 0. A test can so let the first call pass and the second
        // fail.
        return mapAnswers[flag != 0 ? 1 : 0];
    }
    std::uint32_t mapAnswers[2] = {0, 0}; // of adding a layout to the map, of making it
    std::uint32_t installKeyboardMap(const std::u16string& ntPath) override
    {
        mapPath = ntPath;
        mapExistedAtInstall = fs::exists(platform::toUtf8Lossy(ntPath.substr(4)));
        calls.push_back("install");
        return 0;
    }
    void updateBootLanguage(common::DiagLogFile& log) override
    {
        // Leaves a line in the run's own log, so the test can check where this step falls among
        // the other log lines.
        log.WriteLine(u"Setting Boot language\n");
        calls.push_back("language");
    }
};

class AutoStart : public ::testing::Test
{
protected:
    AutoStart()
    {
        fs::create_directories(temp);
        options.tempFolder = temp;
        options.logFolder = env.root();
        // Gives the log no local time, so the clock of the machine running the tests plays no
        // part.
        options.logOptions.localTime = [] { return std::optional<std::tm>(); };
    }
    static void setClient(const char16_t* name, std::optional<std::uint32_t> value)
    {
        platform::RegistryKey key;
        key.create(win::HKEY_LOCAL_MACHINE, kClientKey);
        if (value)
            key.writeDword(name, *value);
        else
            key.deleteValue(name);
    }
    static void setSafeStart(std::optional<std::uint32_t> value)
    {
        // The key is created even when no value is given. That separates a missing SafeStart value
        // from a missing driver key, which a test gets by not calling this at all.
        platform::RegistryKey key;
        key.create(win::HKEY_LOCAL_MACHINE, kDriverParametersKey);
        if (value)
            key.writeDword(u"SafeStart", *value);
    }
    static std::optional<std::uint32_t> client(const char16_t* name)
    {
        platform::RegistryKey key;
        // Opens without creating, so a look at the values does not change the registry under test.
        // A missing key and a missing value both come back as nullopt.
        if (key.open(win::HKEY_LOCAL_MACHINE, kClientKey) != win::ERROR_SUCCESS)
            return std::nullopt;
        return key.readDword(name);
    }
    // The prepared machine: disk 0, partition mask 1, MBR, trial boot passed.
    static void prepare()
    {
        setClient(u"AutoEncrypt", 1);
        setClient(u"FDEDisk", 0);
        setClient(u"FDEPart", 1);
        setClient(u"FDEType", 0);
        setSafeStart(2);
    }
    std::string log() const
    {
        // Binary mode keeps the \r\n line ends that the tests compare. If there is no log, the
        // result is an empty string.
        std::ifstream in(env.root() / "fdestart.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool tempEmpty() const { return fs::is_empty(temp); }

    // Must stay ahead of temp, whose initialiser calls env.root(): members are initialised in the
    // order they are declared.
    testing::ScopedTestEnvironment env;
    fs::path temp = env.root() / "tmp";
    AutoStartOptions options;
    FakeAutoCalls calls;
};

TEST_F(AutoStart, PreparedMachineStartsAndLeavesNoKeyboardFile)
{
    prepare();
    EXPECT_TRUE(automaticEncryptionStart(calls, options));
    // The map is made before the start request but installed only after it has succeeded, and the
    // keyboard library is closed last. 1033 is 0x409, the layout the log names as 00000409.
    EXPECT_EQ(calls.calls,
              (std::vector<std::string>{"init", "map 1033 1", "start 0 1 1", "language", "install", "uninit"}));
    EXPECT_EQ(calls.mapPath.substr(0, 4), u"\\??\\");
    EXPECT_TRUE(calls.mapExistedAtInstall);
    EXPECT_TRUE(tempEmpty()) << "the keyboard map is removed once installed";
    EXPECT_EQ(client(u"AutoFDE"), 0u);
    // The request is used up by the attempt: with AutoEncrypt at 0 another run would do nothing,
    // as the outcome table shows.
    EXPECT_EQ(client(u"AutoEncrypt"), 0u);
    const std::string text = log();
    std::size_t at = 0;
    for (const char* line :
         {"Beginning check for Auto Start FDE\r\n", "ZXPUKILS_Initialize : TRUE\r\n", "Settings Keyboards\r\n",
          "Intended Keyboard : 00000409\r\n", "Generating Temp Map file\r\n", "Added Keyboard 00000409 to Map\r\n",
          "Setting Keyboards succeeded, Path : \\??\\", "Generated keyboard map\r\n",
          "Getting FDE Auto Start Parameters\r\n", "Found FDEDisk\r\n", "Found FDEPart\r\n", "Found FDEType\r\n",
          "Disk : 0, PartMask : 00000001, GPT No\r\n", "Calling Start\r\n", "Start was successful\r\n",
          "Setting Boot language\r\n", "Install Keyboard Map : 0x00000000\r\n"}) {
        // Each search begins where the previous line was found, so the lines must appear in this
        // order, though others may stand between them.
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    EXPECT_EQ(text.find("US basic"), std::string::npos) << "a US layout goes into the map once";
}

TEST_F(AutoStart, AnotherSupportedLayoutIsFollowedByTheUsOne)
{
    prepare();
    setClient(u"FDEType", 1);
    // 0x407 is 1031 in decimal, the number expected in the first map call. Entry 0 of the list is
    // "init", so the map calls are entries 1 and 2.
    calls.klid = 0x407;
    EXPECT_TRUE(automaticEncryptionStart(calls, options));
    EXPECT_EQ(calls.calls[1], "map 1031 1");
    EXPECT_EQ(calls.calls[2], "map 1033 0");
    EXPECT_EQ(calls.calls[3], "start 0 1 6") << "a GPT disk is started with its own scheme";
    EXPECT_NE(log().find("Added US basic keyboard to Map\r\n"), std::string::npos);
}

TEST_F(AutoStart, OutcomeTable)
{
    // Each row changes one condition of the prepared machine and names the status expected in
    // AutoFDE. Where a value is missing, that status is the error 2 shown in the log combined with
    // 0x20000000, thus 0x20000002. If AutoEncrypt is not 1, nothing is logged and AutoFDE is not
    // written; a missing driver key also leaves AutoFDE unwritten, but is logged and clears
    // AutoEncrypt.
    const struct
    {
        const char* name;
        std::optional<std::uint32_t> autoEncrypt;
        std::optional<std::uint32_t> safeStart; // nullopt: value missing
        bool driverKey;
        bool typeMissing;
        std::uint32_t startAnswer;
        std::optional<std::uint32_t> autoFde; // nullopt: not written
        std::optional<std::uint32_t> autoEncryptAfter;
        bool logged;
        const char* line;
    } cases[] = {
        {"AutoEncrypt absent", std::nullopt, 2, true, false, 0, std::nullopt, std::nullopt, false, nullptr},
        {"AutoEncrypt 0", 0, 2, true, false, 0, std::nullopt, 0, false, nullptr},
        {"AutoEncrypt 2", 2, 2, true, false, 0, std::nullopt, 0, false, nullptr},
        {"SafeStart 1", 1, 1, true, false, 0, 0xC00B003C, 0, true, "Safe Start was not successful! (Result = 1)\r\n"},
        {"SafeStart missing", 1, std::nullopt, true, false, 0, 2 | 0x20000000, 0, true,
         "Fail to find SafeStart result (2)\r\n"},
        {"driver key missing", 1, std::nullopt, false, false, 0, std::nullopt, 0, true,
         "Failed to open ZXPFDE Parameters key (2)\r\n"},
        {"FDEType missing", 1, 2, true, true, 0, 2 | 0x20000000, 0, true,
         "Not encrypting, no parameters were obtained\r\n"},
        {"start refused", 1, 2, true, false, 0xC0010002, 0xC0010002, 0, true, "Start failed : 0xC0010002\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment for each row, because the rows leave a value out by not writing it.
        // With a shared registry, a SafeStart or FDEType from an earlier row would still be there.
        testing::ScopedTestEnvironment machine;
        // The fixture's options point into its own root, so both folders have to be moved into
        // this row's environment.
        options.logFolder = machine.root();
        fs::create_directories(machine.root() / "tmp");
        options.tempFolder = machine.root() / "tmp";
        if (c.autoEncrypt)
            setClient(u"AutoEncrypt", *c.autoEncrypt);
        setClient(u"FDEDisk", 0);
        setClient(u"FDEPart", 1);
        if (!c.typeMissing)
            setClient(u"FDEType", 0);
        if (c.driverKey)
            setSafeStart(c.safeStart);
        FakeAutoCalls fake;
        fake.startAnswer = c.startAnswer;
        EXPECT_FALSE(automaticEncryptionStart(fake, options));
        EXPECT_EQ(client(u"AutoFDE"), c.autoFde);
        EXPECT_EQ(client(u"AutoEncrypt"), c.autoEncryptAfter);
        EXPECT_EQ(fs::exists(machine.root() / "fdestart.log"), c.logged);
        if (c.line) {
            std::ifstream in(machine.root() / "fdestart.log", std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            EXPECT_NE(s.str().find(c.line), std::string::npos) << s.str();
        }
        EXPECT_TRUE(fs::is_empty(machine.root() / "tmp")) << "no keyboard file is left behind";
        // The counts are compared with each other and not with 1, since a run that ends early may
        // never open the keyboard library. If it does open it, it must also close it.
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "init"),
                  std::count(fake.calls.begin(), fake.calls.end(), "uninit"));
    }
}

// A keyboard map that cannot be made ends the attempt before the start request, with the map step's
// status as the outcome, and leaves no file behind.
TEST_F(AutoStart, KeyboardMapFailuresEndTheAttemptWithTheirStatus)
{
    const fs::path notAFolder = env.root() / "not-a-folder";
    // An ordinary file where a folder is expected: creating anything beneath it fails with
    // ENOTDIR, which the last row relies on.
    std::ofstream(notAFolder) << "x";
    const struct
    {
        const char* name;
        std::uint32_t klid;
        // Same order as in the fake: first the answer to adding the US layout, then the answer to
        // making the map. The second row fails only the addition, so its first map call still
        // succeeds.
        std::uint32_t mapAnswers[2];
        fs::path tempFolder; // empty: the system's, whose TMPDIR names a file here
        std::uint32_t status;
        std::vector<std::string> calls;
        const char* line;
    } cases[] = {
        {"the map is not made",
         0,
         {0, 0xC0310003u},
         temp,
         0xC0310003u,
         {"init", "map 1033 1", "uninit"},
         "Failed to make Keyboard File : 0xC0310003\r\n"},
        {"the US layout is not added",
         0x407,
         {0xC0310004u, 0},
         temp,
         0xC0310004u,
         {"init", "map 1031 1", "map 1033 0", "uninit"},
         "Added US basic keyboard to Map\r\n"},
        {"no file in the temporary folder",
         0,
         {0, 0},
         env.root() / "missing",
         ENOENT | 0x20000000u,
         {"init", "uninit"},
         "Failed to get Temp file name!\r\n"},
        {"no temporary folder",
         0,
         {0, 0},
         fs::path(),
         ENOTDIR | 0x20000000u,
         {"init", "uninit"},
         "Failed to get Temp path!\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed in each round, because the attempt before it has set AutoEncrypt back to 0 and
        // the next one would end at once.
        prepare();
        // All rows share one log file, so without this a line from an earlier row could satisfy
        // the search. Removing a file that does not exist is no error.
        fs::remove(env.root() / "fdestart.log");
        // Set for all rows, but it matters only to the one with an empty tempFolder; the others
        // name their folder themselves.
        const testing::ScopedVariable tmpdir("TMPDIR", notAFolder.string());
        options.tempFolder = c.tempFolder;
        FakeAutoCalls fake;
        fake.klid = c.klid;
        std::copy(std::begin(c.mapAnswers), std::end(c.mapAnswers), fake.mapAnswers);
        EXPECT_FALSE(automaticEncryptionStart(fake, options));
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(client(u"AutoFDE"), c.status);
        EXPECT_EQ(client(u"AutoEncrypt"), 0u);
        const std::string text = log();
        char failed[64];
        // The closing log line repeats the row's status in eight hex digits, so it is built here.
        // It takes 50 characters with its end mark and fits the buffer.
        std::snprintf(failed, sizeof failed, "Failed to create Keyboard map file : 0x%08X\r\n", c.status);
        // The cast gives both entries the same type, without which the braced list would not
        // compile.
        for (const char* line : {c.line, static_cast<const char*>(failed)})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        // Backs up the exact call list: the run must not even announce a start once the map step
        // has failed.
        EXPECT_EQ(text.find("Calling Start"), std::string::npos) << text;
        EXPECT_TRUE(tempEmpty()) << "no keyboard file is left behind";
    }
}

} // namespace
} // namespace zxp::epic
