/*
 * Reduces received attachment names to plain base names and readies the private folder for
 * attachments opened from mail. The two functions share no state. The folder is created or
 * adopted, checked, emptied and then announced in the registry, in that order; failures up to
 * opening it return MAPI_E_NO_ACCESS.
 */
#include "mail/host/AttachmentFiles.h"

#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/FileTree.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::mail {

std::string safeAttachmentName(std::string_view received, std::size_t index)
{
    const std::size_t slash = received.find_last_of("/\\");
    if (slash != std::string_view::npos)
        received.remove_prefix(slash + 1);
    std::string name;
    for (const char c : received) {
        // Without the cast, UTF-8 bytes from 0x80 up could be negative and be dropped as control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F)
            name += c;
    }
    // Whole characters only: a cut inside a UTF-8 sequence would leave an invalid name.
    name.resize(platform::utf8Prefix(name, 255).size());
    // Runs after the cut, which may itself expose a blank or dot: "a.txt. ." ends as "a.txt".
    while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        name.pop_back();
    if (name.empty() || name == "." || name == ".." || !platform::toUtf16(name))
        return "attachment-" + std::to_string(index);
    return name;
}

HRESULT prepareSecureTempFolder(std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path runtime = platform::ensurePlace(platform::Place::SessionRuntime, ec);
    if (ec)
        return MAPI_E_NO_ACCESS;
    folder = runtime / "mail-temp";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return MAPI_E_NO_ACCESS;
    struct stat st
    {};
    // EEXIST was accepted above, so what is there is checked here. lstat reports a link itself,
    // which therefore fails S_ISDIR.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return MAPI_E_NO_ACCESS;
    ::chmod(folder.c_str(), 0700);
    // What a previous run left is removed without following any link placed inside.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return MAPI_E_NO_ACCESS;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.symlink_status(ec).type() == fs::file_type::directory)
            (void)platform::deleteTreeNoFollow(fd, name.c_str());
        else
            ::unlinkat(fd, name.c_str(), 0);
    }
    ::close(fd);
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kOutlookSecurityKey) == win::ERROR_SUCCESS)
        (void)key.writeString(u"OutlookSecureTempFolder", platform::toUtf16Lossy(folder.string() + "/"));
    return S_OK;
}

} // namespace zxp::mail
