/*
 * Builds the language data for the chosen target and has it installed: for UEFI through a
 * temporary file whose path is passed on, for MBR straight from memory. A failure ends the work
 * with at most a log line, and the caller gets no result. Both branches only borrow the data
 * block, which is given back to the language library after the install call.
 */
#include "common/servicecalls/BootLoaderLanguage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "clients/language/ZxpLang.h"
#include "clients/service/ZxpComm.h"
#include "common/AppData.h"
#include "platform/UserFolders.h"
#include "platform/text/Text.h"

namespace zxp::common {
namespace {

struct Written
{
    std::size_t bytes = 0;
    int error = 0; // the write's errno when it failed, 0 when it only fell short
};

// Keeps writing until the block is done, so a write that takes 6 of 10 bytes is followed by one
// for the other 4. An interrupted write is repeated, and an answer of 0 ends the loop, which would
// otherwise spin.
Written writeAll(const BootLanguageOptions& options, int fd, std::span<const std::uint8_t> data)
{
    Written out;
    while (out.bytes < data.size()) {
        const std::span<const std::uint8_t> rest = data.subspan(out.bytes);
        const ssize_t n =
            options.writeTemporary ? options.writeTemporary(fd, rest) : ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A failure must not leave error at 0, which the caller would read as a short write; EIO
        // covers a -1 that came without errno.
        if (n < 0)
            out.error = errno != 0 ? errno : EIO;
        if (n <= 0)
            break;
        out.bytes += static_cast<std::size_t>(n);
    }
    return out;
}

// Accepts a null log and drops the line, so callers need no check of their own.
void line(DiagLogFile* log, const char16_t* format, auto... arguments)
{
    if (log != nullptr)
        log->Printf(format, arguments...);
}

void updateEfi(const BootLanguageOptions& options, DiagLogFile* log, std::span<const std::uint8_t> block)
{
    std::error_code ec;
    std::filesystem::path folder = options.tempFolder;
    if (folder.empty())
        folder = platform::temporaryFolder(ec);
    if (ec || folder.empty()) {
        line(log, u"Failed to get Temp folder location : %u\n", static_cast<unsigned>(ec.value()));
        return;
    }
    // mkstemp makes the file 0600 under a name nobody could have put a link at.
    std::string name = (folder / "ZXPXXXXXX").string();
    // mkstemp replaces the six X's inside name, which from here on holds the real path for the
    // install call and for unlink.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        line(log, u"Failed to create Temp file : %u\n", static_cast<unsigned>(errno));
        return;
    }
    Written written = writeAll(options, fd, block);
    // close stands first in the condition so that it runs whatever the write gave; an earlier
    // write error is kept over the one from close.
    if (::close(fd) != 0 && written.error == 0)
        written.error = errno; // the data may never have reached the file
    if (written.error != 0) {
        line(log, u"Failed to write Temp file : (%hs) %u\n", "error", static_cast<unsigned>(written.error));
    } else if (written.bytes != block.size()) {
        line(log, u"Failed to write Temp file : (%hs) %u\n", "size", static_cast<unsigned>(written.bytes));
    } else if (const auto path = platform::toUtf16(name)) {
        // Reached only with a complete file. The call must be done with it on return, because the
        // file is unlinked right after.
        const std::uint32_t st = options.updateEfiBootLang ? options.updateEfiBootLang(path->c_str())
                                                           : ZXPCOMM_FDE_UpdateEFIBootLang(path->c_str());
        if (st != 0)
            line(log, u"Failed UpdateEFIBootLang! : %X\n", st);
    }
    ::unlink(name.c_str());
}

} // namespace

void UpdateBootLoaderLanguage(const BootLanguageOptions& options)
{
    DiagLogFile own(DiagLogOptions{DiagLogBuild::Standalone, {}, {}});
    DiagLogFile* log = options.log;
    if (log == nullptr) {
        // The log is opened (made when missing) as the administration tool's is; these steps
        // write nothing to it.
        std::u16string folder;
        // Without the common folder, the bare name puts the log in the current directory.
        const std::u16string path =
            CreateCommonAppDataFolder(folder) ? folder + u"/bootadm.log" : std::u16string(u"bootadm.log");
        own.Open(path.c_str());
    }
    if (!options.failuresOnly)
        line(log, options.uefi ? u"Making for EFI\n" : u"Making for MBR\n");
    void* data = nullptr;
    std::uint32_t size = 0;
    const std::uint32_t kind = options.uefi ? kZxpLangEfiLanguageFile : kZxpLangLoaderTable;
    if (const std::uint32_t st = ZXPLANG_MakeLanguageData(kind, options.langId, 0, &data, &size); st != 0) {
        if (!options.uefi && !options.failuresOnly)
            line(log, u"Failed making language file : %X\n", st);
        return;
    }
    const std::span<const std::uint8_t> block(static_cast<const std::uint8_t*>(data), size);
    if (options.uefi) {
        updateEfi(options, log, block);
    } else {
        const std::uint32_t st = options.setBootloaderLanguage
                                     ? options.setBootloaderLanguage(options.langId, data, size)
                                     : ZXPCOMM_FDE_SetBootloaderLanguage(options.langId, data, size);
        if (st != 0)
            line(log, u"Failed SetBootloaderLanguage! : %X\n", st);
    }
    ZXPLANG_FreeMemory(data);
}

} // namespace zxp::common
