// The pre-boot language: the loader's string table within its room, and the manager's language file
// as the pre-boot manager's own reader takes it.
#include <cstdlib>

#include "base/ByteOrder.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/language/ZxpLang.h"
#include "devices/kernel/ControlDevice.h"
#include "disk/bootadm/BootAdmRun.h"
#include "disk/bootadm/tests/BootAdmFixture.h"
#include "disk/preboot/core/Language.h"
#include "disk/preboot/host/HostFirmware.h"
#include "testing/TestEnvironment.h"

namespace zxp::bootadm::testing {
namespace {

using BootLanguage = BootAdmFixture;

TEST_F(BootLanguage, LoaderTablesUpToTheLoadersRoomAreSent)
{
    machineEncrypted = false;
    std::size_t size = 0;
    env.languageData = [&size](std::uint32_t kind, std::uint32_t) {
        EXPECT_EQ(kind, 1u);
        return std::optional(std::vector<std::uint8_t>(size, 'Z'));
    };
    size = 2048;
    EXPECT_EQ(run({"-l:1031", "-s"}), 0);
    EXPECT_EQ(tablesSent, std::vector<std::uint16_t>{2048});
    size = 2049;
    EXPECT_EQ(run({"-l:1031", "-s"}), 0);
    EXPECT_EQ(tablesSent.size(), 1u);
    EXPECT_TRUE(logged("String Table too large for bootloader."));
    // Through the helper, as the automatic mode writes it before the driver host is installed.
    size = 2048;
    BootAdmRun runner(env);
    runner.writeBootLoaderLanguage(0, true, true, 3);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), IOCTL_ZXPHLPR_MODIFYSTRINGTABLE);
}

TEST_F(BootLanguage, TheManagerReadsTheLanguageFileBootadmWrites)
{
    efi();
    machineEncrypted = false;
    boot::host::HostFirmware firmware;
    for (const char* langId : {"1033", "1031"}) {
        EXPECT_EQ(run({std::string("-l:") + langId, "-s"}), 0);
        const std::string file = readFile(esp() / "EFI/Zentrox/zxbtmgrx.lng");
        boot::LanguageTexts texts;
        ASSERT_EQ(texts.LoadFromBytes(firmware, reinterpret_cast<const std::uint8_t*>(file.data()), file.size()),
                  boot::kSuccess)
            << langId;
        EXPECT_EQ(texts.LineCount(), boot::kDefaultTextCount) << langId;
        // Whatever texts the language has, each is the manager's text of its number.
        void* data = nullptr;
        std::uint32_t size = 0;
        ASSERT_EQ(ZXPLANG_MakeLanguageData(kZxpLangEfiLanguageFile, std::stoul(langId), 0, &data, &size), 0u);
        EXPECT_EQ(file, std::string(static_cast<const char*>(data), size));
        ZXPLANG_FreeMemory(data);
        texts.Free(firmware);
    }
}

TEST_F(BootLanguage, WithoutAPartitionTheTemporaryFileStillGoes)
{
    efi();
    machineEncrypted = false;
    const fs::path temporary = root() / "tmp";
    fs::create_directories(temporary);
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("TMPDIR", temporary.c_str(), 1);
    env.espPlace = (root() / "no-partition").string();
    EXPECT_EQ(run({"-l:1031", "-s"}), 0);
    if (before != nullptr)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(temporary));
    EXPECT_FALSE(logged("EFI language file"));
}

// TMPDIR naming no folder: the step says why in the log and leaves the partition alone; the run
// goes on to its end.
TEST_F(BootLanguage, ATemporaryFolderThatCannotBeHadIsLogged)
{
    efi();
    machineEncrypted = false;
    std::ofstream(root() / "plain") << "x";
    const struct
    {
        const char* name;
        fs::path tmpdir;
        const char* line;
    } cases[] = {
        {"nowhere", root() / "gone", "Failed to get Temp folder location : 2"},
        {"a file", root() / "plain", "Failed to get Temp folder location : 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(env.logPath);
        zxp::testing::ScopedVariable tmpdir("TMPDIR", c.tmpdir.string());
        EXPECT_EQ(run({"-l:1031", "-s"}), 0);
        EXPECT_TRUE(logged(c.line)) << log();
        EXPECT_FALSE(fs::exists(esp() / "EFI/Zentrox/zxbtmgrx.lng"));
    }
}

TEST_F(BootLanguage, AGuardThatCannotBeLiftedIsNotWrittenPast)
{
    efi();
    machineEncrypted = false;
    filter = folderfilter::EspProtectAnswer::Failed;
    EXPECT_EQ(run({"-l:1031", "-s"}), 0);
    EXPECT_TRUE(logged("EFI language file NOT replaced"));
    EXPECT_FALSE(fs::exists(esp() / "EFI/Zentrox/zxbtmgrx.lng"));
    // Without a filter nothing guards the partition: the file is written as it is.
    filter = folderfilter::EspProtectAnswer::NoFilter;
    EXPECT_EQ(run({"-l:1031", "-s"}), 0);
    EXPECT_TRUE(fs::exists(esp() / "EFI/Zentrox/zxbtmgrx.lng"));
}

// The string table goes to the driver host's public device in its 4096-byte record; what the host
// answers, or that nobody answers, is logged and nothing passes for a success.
TEST_F(BootLanguage, AStringTableTheDriverHostRefusesIsLoggedWithItsCode)
{
    machineEncrypted = false;
    env.modifyLoaderStringTable = nullptr; // the host's public device
    const std::vector<std::uint8_t> table(100, 'Z');
    env.languageData = [&table](std::uint32_t, std::uint32_t) { return std::optional(table); };
    const struct
    {
        const char* name;
        bool served;
        kernel::NTSTATUS transport;
        std::uint32_t result;
        const char* driverLine; // null: no line of the host's answer
        const char* failure;
    } cases[] = {
        {"no driver host", false, kernel::STATUS_SUCCESS, 0, nullptr, "Failed ModifyBootloaderStringTable! : FFFFFFFF"},
        {"the request fails", true, kernel::STATUS_INVALID_PARAMETER, 0, nullptr,
         "Failed ModifyBootloaderStringTable! : FFFFFFF4"},
        {"the host refuses", true, kernel::STATUS_SUCCESS, 0xC0010020u,
         "Error from IOCTL_ZXPFDE_PUB_MODIFYLOADER [ZXPFDE_MODIFY_BOOTLOADER_UPDATESTRINGTABLE] : c0010020",
         "Failed ModifyBootloaderStringTable! : C0010020"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(env.logPath);
        std::vector<std::vector<std::uint8_t>> records;
        std::unique_ptr<kernel::ControlDevice> device;
        if (c.served) {
            kernel::ControlDeviceOptions options;
            options.name = fde::kPublicDeviceName;
            kernel::NTSTATUS status = 0;
            device = kernel::ControlDevice::create(
                options,
                [&](const kernel::ControlPeer&, kernel::ControlRequest& request) {
                    if (request.code != fde::IOCTL_ZXPFDE_PUB_MODIFYLOADER)
                        return kernel::STATUS_INVALID_DEVICE_REQUEST;
                    records.emplace_back(request.buffer.begin(), request.buffer.begin() + request.inputLength);
                    if (c.transport != kernel::STATUS_SUCCESS)
                        return c.transport;
                    zxp::storeLe32(request.buffer.data() + fde::kRecordResult, c.result);
                    request.information = request.outputLength;
                    return kernel::STATUS_SUCCESS;
                },
                status);
            ASSERT_EQ(status, kernel::STATUS_SUCCESS);
        }
        EXPECT_EQ(run({"-l:1031", "-s"}), 0);
        EXPECT_TRUE(logged(c.failure)) << log();
        if (c.driverLine != nullptr)
            EXPECT_TRUE(logged(c.driverLine)) << log();
        else
            EXPECT_FALSE(logged("Error from")) << log();
        EXPECT_FALSE(logged("ModifyBootloaderStringTable Passed")) << log();
        if (!c.served)
            continue;
        // The record: its size, operation 1 with the string-table flag, the length and the table.
        ASSERT_EQ(records.size(), 1u);
        const std::vector<std::uint8_t>& r = records[0];
        ASSERT_EQ(r.size(), fde::kLargeRecordSize);
        EXPECT_EQ(zxp::loadLe32(r.data()), fde::kLargeRecordSize);
        EXPECT_EQ(zxp::loadLe32(r.data() + 520), 1u);
        EXPECT_EQ(zxp::loadLe32(r.data() + 524), 2u);
        EXPECT_EQ(zxp::loadLe16(r.data() + 528), table.size());
        EXPECT_TRUE(std::equal(table.begin(), table.end(), r.begin() + 530));
    }
}

} // namespace
} // namespace zxp::bootadm::testing
