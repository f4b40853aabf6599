/*
 * Tells whose account the process acts for and prepares the folders that account writes to. Both
 * halves start from the effective user id: it becomes the last number of the SID, and it picks the
 * folder's place and mode. Each folder goes through ownFolder, which creates or checks one
 * directory level. The functions fill their output argument only after every step has succeeded,
 * so a failed call leaves the caller's value as it was.
 */
#include "common/AppData.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "base/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"

namespace zxp::common {
namespace {

constexpr char kFolderName[] = "Zentrox+";
constexpr std::uint8_t kUnixUserAuthority = 22;
constexpr std::uint32_t kUnixUserDomain = 1;

// The folder exists (made now with `mode` or found), is no link, and is this account's own; write
// bits for others are taken away rather than written through.
bool ownFolder(const std::filesystem::path& path, mode_t mode)
{
    // An existing entry is no error here; the checks below decide whether it can be used. mkdir
    // makes one level only, so the parent must already exist.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat st
    {};
    // lstat looks at the entry itself, so a link to a directory fails S_ISDIR instead of being
    // followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // The umask can strip bits from mkdir's mode: under umask 077 a folder asked for as 0755
    // starts as 0700 and is set right here. The mask 07777 also catches set-id and sticky bits.
    if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
        return false;
    return true;
}

} // namespace

UserToken OpenOwnToken()
{
    return {static_cast<std::uint32_t>(::geteuid()), true};
}

std::vector<std::uint8_t> unixUserSid(std::uint32_t uid)
{
    // Revision 1, two sub-authorities, the 48-bit authority big-endian, sub-authorities little-endian.
    std::vector<std::uint8_t> sid(16, 0);
    sid[0] = 1;
    sid[1] = 2;
    // The authority fills bytes 2 to 7 with the high byte first, so a value below 256 needs only
    // byte 7.
    sid[7] = kUnixUserAuthority;
    storeLe32(sid.data() + 8, kUnixUserDomain);
    // Uid 1000 is 0x3E8 and is stored as E8 03 00 00.
    storeLe32(sid.data() + 12, uid);
    return sid;
}

std::u16string unixUserSidText(std::uint32_t uid)
{
    const std::string text = "S-1-22-1-" + std::to_string(uid);
    return std::u16string(text.begin(), text.end());
}

win::BOOL CopyTokenUserSid(const UserToken* token, void** destination)
{
    if (destination == nullptr || token == nullptr || !token->canQuery)
        return FALSE;
    const std::vector<std::uint8_t> sid = unixUserSid(token->user);
    // The block comes from calloc because FreeTokenUserSid releases it with free; the two must
    // change together.
    void* block = std::calloc(1, sid.size());
    if (block == nullptr)
        return FALSE;
    std::memcpy(block, sid.data(), sid.size());
    *destination = block;
    return TRUE;
}

void FreeTokenUserSid(void* sid)
{
    std::free(sid);
}

bool commonAppDataFolder(std::filesystem::path& folder)
{
    const bool root = ::geteuid() == 0;
    std::error_code ec;
    const std::filesystem::path place =
        platform::ensurePlace(root ? platform::Place::MachineState : platform::Place::UserState, ec);
    if (ec)
        return false;
    const std::filesystem::path path = place / kFolderName;
    if (!ownFolder(path, root ? 0755 : 0700))
        return false;
    folder = path;
    return true;
}

bool privateSubfolder(const std::filesystem::path& parent, const char* name, std::filesystem::path& folder)
{
    const std::filesystem::path path = parent / name;
    if (!ownFolder(path, 0700))
        return false;
    folder = path;
    return true;
}

win::BOOL CreateCommonAppDataFolder(std::u16string& folder)
{
    std::filesystem::path path;
    if (!commonAppDataFolder(path))
        return FALSE;
    auto text = platform::toUtf16(path.string());
    if (!text)
        return FALSE;
    folder = std::move(*text);
    return TRUE;
}

} // namespace zxp::common
