// The pre-boot prompts' language: the BIOS loader's string table (through the driver host, or the
// helper before the host is installed) or the UEFI pre-boot manager's language file on the EFI
// system partition. The data always goes to the log first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include "clients/language/ZxpLang.h"
#include "disk/bootadm/BootAdmRun.h"
#include "platform/UserFolders.h"

namespace zxp::bootadm {

namespace {

// The language block, from the library (or the environment's stand-in).
class LanguageData
{
public:
    LanguageData(const BootAdmEnvironment& environment, std::uint32_t kind, std::uint32_t langId)
    {
        if (environment.languageData) {
            if (auto made = environment.languageData(kind, langId)) {
                m_bytes = std::move(*made);
                m_ok = true;
            }
            return;
        }
        void* data = nullptr;
        std::uint32_t size = 0;
        if (ZXPLANG_MakeLanguageData(kind, langId, 0, &data, &size) == 0 && data != nullptr) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            m_bytes.assign(bytes, bytes + size);
            m_ok = true;
        }
        if (data != nullptr)
            ZXPLANG_FreeMemory(data);
    }
    bool ok() const { return m_ok; }
    std::span<const std::uint8_t> bytes() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
    bool m_ok = false;
};

// A temporary file in a folder of its own (0700), both gone when this goes.
class TemporaryFile
{
public:
    TemporaryFile()
    {
        std::error_code noFolder;
        const std::filesystem::path base = platform::temporaryFolder(noFolder);
        if (noFolder) {
            m_error = noFolder.value();
            return;
        }
        std::string folder = (base / "zxpbootadm-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            m_error = errno;
            return;
        }
        m_folder = folder;
        std::string name = folder + "/ZXPXXXXXX";
        m_fd = ::mkstemp(name.data());
        if (m_fd >= 0)
            m_path = name;
        else
            m_error = errno;
    }
    ~TemporaryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        std::error_code ec;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, ec);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    bool folderMade() const { return !m_folder.empty(); }
    int fd() const { return m_fd; }
    // Why the folder or the file could not be made.
    int error() const { return m_error; }
    const std::string& path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
    int m_fd = -1;
    int m_error = 0;
};

} // namespace

void BootAdmRun::writeBootLoaderLanguage(std::uint32_t langId, bool stamp, bool throughHelper, std::uint32_t disk)
{
    if (!isEfi()) {
        const LanguageData data(m_env, kZxpLangLoaderTable, langId);
        if (!data.ok()) {
            line("Failed MakeLanguageFile!\n");
            return;
        }
        line("Language Data:-\n");
        m_log.WriteHexDump(data.bytes().data(), data.bytes().size());
        line("\n");
        if (!stamp) {
            line("WARNING : Stamp (-s) not set\n");
            return;
        }
        // The loader's cfgstrs holds four sectors; a longer table would be cut or swapped for the
        // default texts on the way.
        if (data.bytes().size() > kMaxHelperStringTable) {
            line("String Table too large for bootloader.\n");
            return;
        }
        line("Calling ModifyBootloaderStringTable\n");
        std::uint32_t result = 0;
        if (throughHelper) {
            HelperRecord record;
            record.setU32(helperoff::tableOperation, kStringTableFromRecord);
            record.view().setU16(helperoff::tableLength, static_cast<std::uint16_t>(data.bytes().size()));
            record.setU32(helperoff::tableDisk, disk);
            record.view().put(helperoff::tableData, data.bytes());
            result = sendHelper(IOCTL_ZXPHLPR_MODIFYSTRINGTABLE, record);
        } else {
            result =
                m_env.modifyLoaderStringTable(data.bytes().data(), static_cast<std::uint16_t>(data.bytes().size()));
            if (result != 0 && result < 0xFFFFFFF0u)
                line("Error from IOCTL_ZXPFDE_PUB_MODIFYLOADER [ZXPFDE_MODIFY_BOOTLOADER_UPDATESTRINGTABLE] : %x\n",
                     result);
        }
        if (result != 0)
            line("Failed ModifyBootloaderStringTable! : %X\n", result);
        else
            line("ModifyBootloaderStringTable Passed\n");
        return;
    }

    const LanguageData data(m_env, kZxpLangEfiLanguageFile, langId);
    if (!data.ok())
        return;
    line("Language Data:-\n");
    m_log.WriteHexDump(data.bytes().data(), data.bytes().size());
    line("\n");
    if (!stamp)
        return;
    const TemporaryFile temporary;
    if (!temporary.folderMade()) {
        line("Failed to get Temp folder location : %u\n", static_cast<unsigned>(temporary.error()));
        return;
    }
    if (temporary.fd() < 0) {
        line("Failed to get Temp file : %u\n", static_cast<unsigned>(temporary.error()));
        return;
    }
    const ssize_t written = ::write(temporary.fd(), data.bytes().data(), data.bytes().size());
    if (written < 0) {
        line("Failed to write Temp file : (%s) %u\n", "error", static_cast<unsigned>(errno));
        return;
    }
    if (static_cast<std::size_t>(written) != data.bytes().size()) {
        line("Failed to write Temp file : (%s) %u\n", "size", static_cast<unsigned>(written));
        return;
    }
    common::EspVolume* volume = esp();
    if (volume == nullptr)
        return;
    // The guard is lifted around the write like the loaders' copies; without a filter nothing
    // guards the partition and the file is written as it is.
    bool wasOn = false;
    const folderfilter::EspProtectAnswer answer = m_env.espProtect(0, wasOn);
    if (answer == folderfilter::EspProtectAnswer::Failed) {
        line("EFI language file NOT replaced : %u (NOTE! this might be normal)\n", static_cast<unsigned>(EACCES));
        return;
    }
    volume->remove(esppath::kOldLanguage);
    const int error = volume->write(esppath::kLanguage, data.bytes(), true);
    if (answer == folderfilter::EspProtectAnswer::Done && wasOn)
        restoreEspProtection();
    if (error == 0)
        line("EFI language file replaced.\n");
    else
        line("EFI language file NOT replaced : %u (NOTE! this might be normal)\n", static_cast<unsigned>(error));
}

} // namespace zxp::bootadm
