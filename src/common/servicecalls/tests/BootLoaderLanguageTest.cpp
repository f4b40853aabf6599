/*
 * Runs the language update with fake install calls that keep a copy of what they were handed, and
 * compares those copies with data fetched straight from the language library. Each test has its
 * own root with a temporary folder, so a file left behind shows up, and the log is read back byte
 * for byte. The last test leaves the fakes out and goes through the client library to a real
 * service process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clients/language/ZxpLang.h"
#include "clients/service/ServiceProtocol.h"
#include "common/AppData.h"
#include "common/servicecalls/BootLoaderLanguage.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::common {
namespace {

namespace fs = std::filesystem;

// Fetches the expected bytes from the same library the update uses, so the tests check that the
// data arrives whole, not what it says. The copy is made before the library takes its memory back.
std::vector<std::uint8_t> languageData(std::uint32_t kind)
{
    void* data = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(ZXPLANG_MakeLanguageData(kind, 1033, 0, &data, &size), 0u);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    ZXPLANG_FreeMemory(data);
    return out;
}

std::vector<std::uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRestAs(in);
}

bool emptyFolder(const fs::path& folder)
{
    return fs::is_empty(folder);
}

class BootLanguage : public ::testing::Test
{
protected:
    // Members are initialised before the constructor's body runs, so temp already holds its path
    // here.
    BootLanguage() { fs::create_directories(temp); }
    BootLanguageOptions options(bool uefi)
    {
        BootLanguageOptions o;
        o.uefi = uefi;
        o.tempFolder = temp;
        // The file has to be read during the call, because the update deletes it as soon as the
        // call returns.
        o.updateEfiBootLang = [this](const char16_t* path) {
            const auto narrow = platform::toUtf8(path);
            efiCalls.push_back(readFile(narrow ? *narrow : std::string()));
            return 0u;
        };
        o.setBootloaderLanguage = [this](std::uint32_t langId, const void* data, std::uint32_t size) {
            loaderLangId = langId;
            // Copies the table, since the update frees the memory behind data after this call.
            loaderCalls.emplace_back(static_cast<const std::uint8_t*>(data),
                                     static_cast<const std::uint8_t*>(data) + size);
            return 0u;
        };
        return o;
    }
    fs::path logFile() const { return appData() / "bootadm.log"; }
    static fs::path appData()
    {
        std::u16string folder;
        EXPECT_TRUE(CreateCommonAppDataFolder(folder));
        return fs::path(platform::toUtf8Lossy(folder));
    }

    // Must stay declared before temp, whose initialiser calls env.root(); members are initialised
    // in the order of declaration.
    testing::ScopedTestEnvironment env;
    fs::path temp = env.root() / "tmp";
    std::vector<std::vector<std::uint8_t>> efiCalls;
    std::vector<std::vector<std::uint8_t>> loaderCalls;
    // Starts at 0 so that finding 1033 later proves the callback received the default language.
    std::uint32_t loaderLangId = 0;
};

TEST_F(BootLanguage, UefiHandsTheServiceTheLanguageFileAndRemovesIt)
{
    UpdateBootLoaderLanguage(options(true));
    ASSERT_EQ(efiCalls.size(), 1u);
    EXPECT_EQ(efiCalls[0], languageData(kZxpLangEfiLanguageFile));
    EXPECT_TRUE(loaderCalls.empty());
    EXPECT_TRUE(emptyFolder(temp)) << "the temporary file never survives";
}

TEST_F(BootLanguage, ShortWriteCallsNoService)
{
    BootLanguageOptions o = options(true);
    // Takes all but one byte of whatever is offered: for 10 bytes it answers 9, then 0 for the one
    // that is left. That 0 ends the write loop one byte short, without an error.
    o.writeTemporary = [](int, std::span<const std::uint8_t> data) { return data.size() - 1; };
    UpdateBootLoaderLanguage(o);
    EXPECT_TRUE(efiCalls.empty());
    EXPECT_TRUE(emptyFolder(temp));
}

// A write that fails is logged with the system's error, one that falls short with the bytes it
// took; neither reaches the service, and the temporary file goes either way.
TEST_F(BootLanguage, AFailedWriteIsLoggedWithTheSystemsError)
{
    const std::size_t size = languageData(kZxpLangEfiLanguageFile).size();
    const struct
    {
        const char* name;
        std::function<ssize_t(int, std::span<const std::uint8_t>)> write;
        std::string line;
    } cases[] = {
        {"the disk is full",
         [](int, std::span<const std::uint8_t>) -> ssize_t {
             // ENOSPC is 28 on Linux, the number the expected log line ends with.
             errno = ENOSPC;
             return -1;
         },
         "Failed to write Temp file : (error) 28\r\n"},
        {"a write that stops short",
         [](int, std::span<const std::uint8_t> data) -> ssize_t { return data.size() > 1 ? data.size() - 1 : 0; },
         "Failed to write Temp file : (size) " + std::to_string(size - 1) + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path logPath = env.root() / "fdestart.log";
        // Each case starts without a log, so the exact comparison below sees the lines of one run
        // only.
        fs::remove(logPath);
        DiagLogFile log(DiagLogOptions{DiagLogBuild::BootLoaderAdmin, {}, {}});
        ASSERT_TRUE(log.Open(platform::toUtf16Lossy(logPath.string()).c_str()));
        BootLanguageOptions o = options(true);
        o.log = &log;
        o.writeTemporary = c.write;
        efiCalls.clear();
        UpdateBootLoaderLanguage(o);
        // Closed before the file is read back, so that the comparison does not depend on what the
        // log may still hold open.
        log.Close();
        const auto text = readFile(logPath);
        // The update prints a bare line feed; the log is expected to hold a carriage return before
        // it.
        EXPECT_EQ(std::string(text.begin(), text.end()), "Making for EFI\r\n" + c.line);
        EXPECT_TRUE(efiCalls.empty());
        EXPECT_TRUE(emptyFolder(temp));
    }
}

TEST_F(BootLanguage, MbrSendsTheLoaderTableWithoutATemporaryFile)
{
    UpdateBootLoaderLanguage(options(false));
    ASSERT_EQ(loaderCalls.size(), 1u);
    EXPECT_EQ(loaderCalls[0], languageData(kZxpLangLoaderTable));
    // The options leave langId alone, so the default from BootLanguageOptions must come through.
    EXPECT_EQ(loaderLangId, 1033u);
    EXPECT_TRUE(efiCalls.empty());
    EXPECT_TRUE(emptyFolder(temp));
}

TEST_F(BootLanguage, LogIsMadeEmptyOnceAndLeftAsItWas)
{
    UpdateBootLoaderLanguage(options(false));
    ASSERT_TRUE(fs::exists(logFile()));
    EXPECT_EQ(fs::file_size(logFile()), 0u);
    {
        // The text is 11 characters plus carriage return and line feed, which makes the 13 bytes
        // expected after the second run. The stream is a temporary and closes with the statement,
        // so the bytes are in the file before the update opens it.
        std::ofstream(logFile(), std::ios::app) << "earlier run\r\n";
    }
    // The second run takes the UEFI path, so the log is shown to stay unwritten for both targets.
    UpdateBootLoaderLanguage(options(true));
    EXPECT_EQ(fs::file_size(logFile()), 13u) << "an existing log is left unchanged";
}

TEST_F(BootLanguage, VariantLogsItsStepsIntoTheCallersLog)
{
    DiagLogFile log(DiagLogOptions{DiagLogBuild::BootLoaderAdmin, {}, {}});
    const std::u16string path = platform::toUtf16Lossy((env.root() / "fdestart.log").string());
    ASSERT_TRUE(log.Open(path.c_str()));
    BootLanguageOptions o = options(false);
    o.langId = 0;
    o.log = &log;
    // A nonzero answer is the only way to get the second log line; it is printed in hexadecimal
    // capitals without a prefix.
    o.setBootloaderLanguage = [](std::uint32_t, const void*, std::uint32_t) { return 0xC0010002u; };
    UpdateBootLoaderLanguage(o);
    log.Close();
    const auto text = readFile(env.root() / "fdestart.log");
    EXPECT_EQ(std::string(text.begin(), text.end()), "Making for MBR\r\nFailed SetBootloaderLanguage! : C0010002\r\n");
}

TEST_F(BootLanguage, RealServiceWritesTheFileOnTheNamedPartition)
{
    const fs::path esp = env.root() / "esp";
    const fs::path firmware = env.root() / "firmware";
    fs::create_directories(esp);
    fs::create_directories(firmware);
    // Started before the update and held until the test ends, since the install call needs a live
    // service to answer it. The partition folder is passed in, which keeps the written file inside
    // the test's root.
    devicelink::testing::ServiceProcess service("zxpsrv", service::serviceSocketPath(),
                                                {"--firmware-dir", firmware.string(), "--esp", esp.string()});
    ASSERT_TRUE(service.running());
    // Built afresh instead of through options(true), whose fakes would catch the call before it
    // reached the service.
    BootLanguageOptions o;
    o.uefi = true;
    o.tempFolder = temp;
    UpdateBootLoaderLanguage(o);
    // The service makes the folders below the partition itself; the test created only the top one.
    EXPECT_EQ(readFile(esp / "EFI" / "Zentrox" / "ZXBTMGRX.LNG"), languageData(kZxpLangEfiLanguageFile));
    EXPECT_TRUE(emptyFolder(temp));
}

} // namespace
} // namespace zxp::common
