/*
 * Connects the Debundler to the real libraries and to the installed open handler. One stateless
 * object, handed out by libraryCalls, implements the DebundlerCalls interface by converting paths
 * to the UTF-16 the libraries take and passing their status codes back unchanged. A path that
 * cannot be converted is answered here, before any library is called. The dialog sees just the
 * interface, so a test can put a double in its place.
 */
#include "mail/outlook/debundler/DebundlerCalls.h"

#include "clients/zxpapi/zxpapi.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"

#include <array>
#include <string>
#include <vector>

namespace zxp::debundler {

namespace {

namespace fs = std::filesystem;

// Returned for a path that has no UTF-16 form. It is not zero, so callers treat it like any other
// failure of the library.
constexpr std::uint32_t kNoUnicodeTranslation = 0x20000000u | win::ERROR_NO_UNICODE_TRANSLATION;

class LibraryCalls final : public DebundlerCalls
{
public:
    std::optional<fs::path> secureMailFolderOf(const fs::path& file) override
    {
        const auto wide = platform::toUtf16(file.string());
        // The size passed along counts characters, not bytes. The buffer starts zeroed, so it
        // reads as an empty string until something is written to it.
        std::array<char16_t, 4096> folder{};
        if (!wide || !ZxpFEApi_IsFileUnderASecureOutlookTempFolder(wide->c_str(), folder.data(),
                                                                   static_cast<std::uint32_t>(folder.size())))
            return std::nullopt;
        return fs::path(platform::toUtf8Lossy(folder.data()));
    }
    std::uint32_t EnterPassword(WindowHandle owner, const char16_t* prompt, std::uint8_t* digest) override
    {
        return ZxpFEApi_EnterPassword(owner, prompt, digest);
    }
    std::uint32_t DisplayErrorMsgs(WindowHandle owner, std::uint32_t status, std::uint32_t second,
                                   const char16_t* text) override
    {
        return ZxpFEApi_ZxpErr_DisplayErrorMsgs(owner, status, second, text);
    }
    std::uint32_t GetFileInfo(const fs::path& file, std::uint32_t& passphrase) override
    {
        const auto wide = platform::toUtf16(file.string());
        if (!wide)
            return kNoUnicodeTranslation;
        // The library fills in the whole header; of these values the caller gets just passphrase,
        // and the rest are dropped on return.
        std::uint32_t keyId = 0, plainSize = 0;
        std::uint16_t keySubId = 0;
        char16_t algorithm[64] = {};
        unsigned char time[16] = {};
        return ZXPMAF_GetFileInfoW(wide->c_str(), &keyId, &keySubId, algorithm, 64, &passphrase, time, &plainSize);
    }
    std::uint32_t DecryptFile(WindowHandle owner, const fs::path& source, const fs::path& target,
                              const std::uint8_t* digest) override
    {
        // Both paths are converted before the call, so a target name that cannot be converted
        // fails before decryption starts.
        const auto wideSource = platform::toUtf16(source.string());
        const auto wideTarget = platform::toUtf16(target.string());
        if (!wideSource || !wideTarget)
            return kNoUnicodeTranslation;
        return ZXPMAF_DecryptFileW(owner, 0, wideSource->c_str(), wideTarget->c_str(), digest);
    }
    std::uint32_t LastError() override { return Internal_Zxp_GetLastError(); }
    win::LSTATUS OpenEncryptedFile(const fs::path& file, const fs::path& folder) override
    {
        // The open handler of encrypted files alone: it decrypts and shows what the file holds, and
        // never runs what the sender put in the bundle.
        const std::vector<std::string> args{"open", file.string()};
        platform::StartOptions options;
        options.workingDir = folder;
        return platform::startProgram("zxpshell.exe", args, options);
    }
};

} // namespace

DebundlerCalls& libraryCalls()
{
    // Created on the first call and kept until the program ends, so the reference can be stored by
    // any caller.
    static LibraryCalls calls;
    return calls;
}

} // namespace zxp::debundler
