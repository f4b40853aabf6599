/*
 * Puts the service, front-end and system calls that the client shares behind callbacks a caller
 * can replace. For the user list, GetFDEUserList sizes one buffer from the service's limit and
 * fills it, and FdeUserListEntries then decodes that buffer with the same limit. The other
 * operations stand alone: they hand over a single sign-on record or an auto-login credential,
 * choose a key-file lock type, or turn a code into text.
 */
#include "enterprise/client/core/HelperOps.h"

#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "disk/sso/SsoRecord.h"
#include "enterprise/client/core/ClientSettings.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/file/FolderMedium.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zxp::enterprise {

namespace {

std::uint32_t le32(const std::uint8_t* p)
{
    // The top byte is widened before the shift, because 0x80 or more shifted by 24 would run into
    // the sign bit of an int.
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint32_t kAutoLoginNotEnabled = 0xC01C0001;
constexpr std::uint32_t kNamesTooLong = 0xC00B000C;

} // namespace

FdeListCalls ServiceFdeListCalls()
{
    return {[](std::uint32_t& limit) { return ZXPCOMM_FDE_GetUserLimit(&limit); },
            [](std::uint8_t* buffer, std::uint32_t& size) { return ZXPCOMM_FDE_GetUserList(buffer, &size); }};
}

std::uint32_t GetFDEUserList(FdeUserListBuffer& out, const FdeListCalls& calls)
{
    std::uint32_t limit = 0;
    if (const std::uint32_t st = calls.userLimit(limit); st != 0)
        return st;
    // Computed in size_t so that a huge limit shows up as too large instead of wrapping: a limit
    // of 10 gives 593 bytes, and 74051160 is the last one whose size still fits the 32-bit length
    // passed to the service.
    const std::size_t size = kFdeUserListHead + 1 + kFdeUserEntrySize * std::size_t{limit};
    if (size > UINT32_MAX) {
        out = {};
        return kNamesTooLong;
    }
    // Zero-filled, so an entry the service does not write reads as slot word 0, which means
    // unused.
    std::vector<std::uint8_t> bytes(size, 0);
    auto room = static_cast<std::uint32_t>(size);
    if (const std::uint32_t st = calls.userList(bytes.data(), room); st != 0) {
        out = {};
        return st;
    }
    out.bytes = std::move(bytes);
    out.limit = limit;
    return 0;
}

std::vector<FdeListedUser> FdeUserListEntries(std::span<const std::uint8_t> list, std::uint32_t limit)
{
    std::vector<FdeListedUser> users;
    if (list.size() < kFdeUserListHead)
        return users;
    const std::size_t fits = (list.size() - kFdeUserListHead) / kFdeUserEntrySize;
    // The count inside the list is not relied on alone: a 100-byte list has room for (100 - 12) /
    // 58 = 1 entry, whatever its count says. Unused entries are returned too, so an index in the
    // result matches the position in the list.
    const std::size_t count = std::min<std::size_t>({le32(list.data() + 8), limit, fits});
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = list.data() + kFdeUserListHead + i * kFdeUserEntrySize;
        const char* name = reinterpret_cast<const char*>(entry + 4);
        // The name occupies 20 bytes from offset 4 and needs no terminator when it fills them all.
        users.push_back({le32(entry), std::string(name, ::strnlen(name, 20)), le32(entry + 32), entry[52], entry[53]});
    }
    return users;
}

SetUserAuthParamsCall ServiceSetUserAuthParams()
{
    return [](std::u16string_view fdeUser, std::span<const std::uint8_t, 20> credential,
              std::span<const std::uint8_t, 20> digest, std::uint32_t authType, std::uint32_t flags,
              std::span<const std::uint8_t> record) {
        // A string view need not end in a NUL, and the service call takes a plain pointer, so the
        // name is copied first.
        const std::u16string user(fdeUser);
        return ZXPCOMM_FDE_SetUserAuthParams(user.c_str(), credential.data(), digest.data(), authType, flags,
                                             record.data(), static_cast<std::uint32_t>(record.size()));
    };
}

std::uint32_t SetFDEUserSSOParams(std::u16string_view fdeUser, std::u16string_view user, std::u16string_view domain,
                                  std::u16string_view password, std::span<const std::uint8_t, 20> credential,
                                  const SetUserAuthParamsCall& send)
{
    sso::AuthParams record{};
    if (!sso::buildAuthParams(user, domain, record))
        return kNamesTooLong;
    SecureBuffer digest = sso::credentialDigest(password);
    // The span takes 20 bytes of the digest without checking its size. `send` must be finished
    // with the record when it returns, because the record is wiped straight after.
    const std::uint32_t st =
        send(fdeUser, credential, std::span<const std::uint8_t, 20>(digest.data(), 20), sso::kSsoAuthType, 0, record);
    secureWipe(record.data(), record.size());
    return st;
}

AutoLoginCalls FrontEndAutoLoginCalls()
{
    return {[](std::uint32_t serial, const std::uint8_t* credential) {
                return ZxpFEApi_AutoLogin_Update(serial, credential);
            },
            [](bool on) { return ZxpFEApi_AutoLogin_Enable(on ? 1 : 0) != 0; }};
}

std::uint32_t UpdateAutoLoginCredential(std::uint32_t serial, const std::uint8_t* credential,
                                        const AutoLoginCalls& calls)
{
    // The order matters: auto-login is switched on only after the new credential is stored, and a
    // failed update leaves the switch untouched. When switching on fails, the stored credential
    // stays in place.
    const std::uint32_t st = calls.update(serial, credential);
    if (st == 0 && !calls.enable(true))
        return kAutoLoginNotEnabled;
    return st;
}

LockTypeSources SystemLockTypeSources()
{
    LockTypeSources sources;
    sources.profileType = GetProfileType;
    sources.roamingMode = [] { return IsRoamingMode(TokenLibraryRemoteSession); };
    sources.tokenStoreFolder = [](std::filesystem::path& folder) {
        char16_t buffer[4096] = {};
        if (Zxp_GetDefaultPathToTokenStoreW(buffer, 4096, 1) != 0)
            return false;
        buffer[4095] = u'\0';
        folder = platform::toUtf8Lossy(buffer);
        return !folder.empty();
    };
    sources.onLocalDisk = [](const std::filesystem::path& folder) {
        std::error_code ec;
        // A token store folder that does not exist yet is judged by its parent. The error_code
        // overload keeps a failed lookup from throwing.
        const std::filesystem::path existing =
            std::filesystem::is_directory(folder, ec) ? folder : folder.parent_path();
        return platform::folderMedium(existing) == platform::FolderMedium::LocalDisk;
    };
    return sources;
}

// Type 1 needs a positive answer from onLocalDisk, so a missing source or an unknown folder ends
// in 2. A profile query that fails counts as not roaming, and the remaining checks still run.
std::uint32_t GetKeyFileLockType(const LockTypeSources& sources)
{
    std::uint32_t profile = 0;
    if (sources.profileType && sources.profileType(profile) && (profile & kProfileRoaming) != 0) {
        LogPrintf(u"Roaming profile mode.  Use Type II.\n");
        return 2;
    }
    if (sources.roamingMode && sources.roamingMode()) {
        LogPrintf(u"Terminal services mode.  Use Type II.\n");
        return 2;
    }
    std::filesystem::path folder;
    if (!sources.tokenStoreFolder || !sources.tokenStoreFolder(folder))
        return 2;
    if (sources.onLocalDisk && sources.onLocalDisk(folder)) {
        LogPrintf(u"Key-File locked to workstation. Use Type I.\n");
        return 1;
    }
    LogPrintf(u"Key-File location not on fixed media. Use Type II.\n");
    return 2;
}

std::u16string SystemErrorText(std::uint32_t code)
{
    // This is the strerror_r that returns a pointer, which may not point into `buffer`, so the
    // returned text is the one to use. Zero and codes from 0x10000 up are printed in hex instead,
    // such as "Error 0xC00B000C".
    if (code != 0 && code < 0x10000) {
        char buffer[256] = {};
        const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
        return platform::toUtf16Lossy(text);
    }
    char text[32] = {};
    std::snprintf(text, sizeof text, "Error 0x%08X", code);
    return platform::toUtf16Lossy(text);
}

} // namespace zxp::enterprise
