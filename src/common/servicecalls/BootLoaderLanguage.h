#pragma once
// Puts the pre-boot environment's prompts in the suite's language: the language data is built by
// zxplang64 and installed through the service, as the UEFI pre-boot manager's language file or as
// the MBR loader's string table. Failures are passed over (the loader keeps the language it had);
// the automatic encryption's variant logs its steps.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include <sys/types.h>

#include "common/DiagLogFile.h"

namespace zxp::common {

struct BootLanguageOptions
{
    bool uefi = false;
    std::uint32_t langId = 1033; // the automatic encryption asks for 0, the suite's own language
    // The caller's open log for the step lines; unset, "bootadm.log" in the tools' log folder is
    // opened (and made when missing) and nothing is written to it.
    DiagLogFile* log = nullptr;
    // Only the install's failures go to the log: neither the target line nor language data that
    // could not be made (the enterprise client's variant, which logs into its own log).
    bool failuresOnly = false;
    // Where the temporary file goes; unset, the system's temporary folder.
    std::filesystem::path tempFolder;
    // Seams for the tests; unset, the service client library and a plain write.
    std::function<std::uint32_t(const char16_t* path)> updateEfiBootLang;
    std::function<std::uint32_t(std::uint32_t langId, const void* data, std::uint32_t size)> setBootloaderLanguage;
    // One write into the temporary file, answered as write(2) does: the bytes taken, or -1 with errno.
    std::function<ssize_t(int fd, std::span<const std::uint8_t> data)> writeTemporary;
};

void UpdateBootLoaderLanguage(const BootLanguageOptions& options = {});

} // namespace zxp::common
