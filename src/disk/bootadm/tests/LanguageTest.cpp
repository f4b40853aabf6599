// The pre-boot language: the loader's string table within its room, and the manager's language file
// as the pre-boot manager's own reader takes it.
#include <cstdlib>

#include "clients/language/ZxpLang.h"
#include "disk/bootadm/BootAdmRun.h"
#include "disk/bootadm/tests/BootAdmFixture.h"
#include "disk/preboot/core/Language.h"
#include "disk/preboot/host/HostFirmware.h"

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

} // namespace
} // namespace zxp::bootadm::testing
