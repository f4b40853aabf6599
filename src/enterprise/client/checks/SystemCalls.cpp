// The checks' calls on the real service, token agent, system report and clocks.
#include "clients/service/ZxpComm.h"
#include "clients/vtoken/VirtualTokenClient.h"
#include "clients/zxpapi/zxpapi.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/core/RecoveryData.h"
#include "enterprise/client/helpers/KeyFileRevocation.h"
#include "enterprise/client/helpers/Reboot.h"
#include "enterprise/client/helpers/SystemReport.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/registry/Hive.h"

#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <netdb.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace zxp::enterprise {

namespace {

// Prefers the context the token agent already holds: if its current token carries this serial,
// that context is returned without a library call. Otherwise the library is asked by serial. 0
// stands for "no context", and the callers below pass it on to the service unchecked, so the
// service's own status reports that case.
std::uint64_t contextFor(ClientState& app, std::uint32_t serial)
{
    if (app.tokens)
        if (const auto current = app.tokens->Current(); current && current->serial == serial)
            return current->context;
    std::uint64_t context = 0;
    return Internal_Zxp_GetContextForSerial(serial, &context) == 0 ? context : 0;
}

} // namespace

// The lambdas that need client state hold app by reference, so app must outlive the returned
// CheckCalls and each copy of it. They read app when called, not when built here: an identity key
// or token agent set later is picked up without building the calls again.
CheckCalls SystemCheckCalls(ClientState& app)
{
    CheckCalls c;
    c.decryptWorkstationUpdate = [&app](std::string_view messageId, std::span<std::uint8_t> region) -> std::uint32_t {
        // The key's size makes the choice: exactly 32 bytes means the client can open the region
        // itself, while an empty key or another length sends the work to the service.
        if (app.identity.key.size() == 32) {
            // A remote-session client keeps its own key: the update is opened here.
            std::uint8_t digest[SHA256_DIGEST_LENGTH];
            // The first 16 of the digest's 32 bytes become the initial AES counter. The id is
            // hashed exactly as received, so the same id in another letter case gives another
            // counter and an unreadable region.
            SHA256(reinterpret_cast<const std::uint8_t*>(messageId.data()), messageId.size(), digest);
            return DecryptAesCtr(std::span<const std::uint8_t, 32>(app.identity.key.data(), 32),
                                 std::span<const std::uint8_t, 16>(digest, 16), region);
        }
        // A string_view need not end in a null byte, so the id is copied into a string before its
        // c_str() goes to the C interface.
        const std::string id(messageId);
        return ZXPCOMM_FDE_DecryptWorkstationUpdate(id.c_str(), region.data(),
                                                    static_cast<std::uint32_t>(region.size()));
    };
    c.systemReport = [](std::uint32_t sections, std::uint32_t format, std::string& text) {
        char* made = nullptr;
        std::uint32_t length = 0;
        const std::uint32_t st = GatherSystemInformation(sections, format, &made, &length);
        // The caller's text is replaced only on success with a buffer present; after a failure it
        // keeps what it held. The explicit length means the copy does not depend on a terminator.
        if (st == 0 && made != nullptr)
            text.assign(made, length);
        // Runs on success and failure alike, and after the assign, because text must have its own
        // copy before the buffer goes.
        FreeSystemInformationText(made);
        return st;
    };
    c.serviceCloudSync = [] { return ZXPCOMM_DoServiceCloudSync(); };
    c.setAdminTimeStamp = [](std::uint64_t deadline, std::uint64_t warning) {
        return ZXPCOMM_CORE_SetAdminClientTimeStamp(deadline, warning);
    };
    c.resetSafeStart = [] { return ZXPCOMM_ResetSafeStart(); };
    c.resumeAction = [](std::uint32_t disk, std::uint32_t mode) { return ZXPCOMM_FDE_ResumeAction(disk, mode); };
    c.disableFullDisk = [](std::uint32_t mode) { return ZXPCOMM_FDE_DisableFullDisk(mode); };
    c.checkUninstallConditions = [] { return ZXPCOMM_FDE_CheckUninstallConditions(); };
    c.bootDisk = [](std::uint32_t& disk) { return ZXPCOMM_FDE_GetBootDisk(&disk); };
    c.preCheck = [](std::uint32_t disk) {
        std::uint32_t verdict = 0;
        return ZXPCOMM_FDE_PreCheck(0, disk, 0, 3, &verdict);
    };
    c.applyMachineRegistry = [](std::string_view messageId) {
        const std::string id(messageId);
        return ZXPCOMM_ES_ApplyRegistryCommand(id.c_str());
    };
    c.clearKeyFile = [] { return RevokeKeyFile(0); };
    c.reboot = [] { return RebootWorkstation(); };
    // 0 covers three cases alike: the call failed, nobody is logged in, or the serial itself is 0.
    // The conditional applies to the whole && expression, so a serial filled in without a login is
    // not reported.
    c.loggedInSerial = [] {
        std::uint32_t serial = 0;
        BOOL loggedIn = FALSE;
        return ZxpFEApi_GetLoggedInToken(&serial, &loggedIn) == 0 && loggedIn ? serial : 0u;
    };
    // Asks the token agent, not the front-end API that loggedInSerial uses, so the two can differ.
    // Without an agent or a current token it gives 0, which ProcessUserUpdate takes as a reason to
    // defer.
    c.currentSerial = [&app] { return app.tokens ? app.tokens->CurrentSerial().value_or(0) : 0u; };
    // The block is both input and output: the 128 wrapped bytes are overwritten, and callers then
    // read keys at fixed offsets inside the same block.
    c.unwrapKeyBlock = [&app](std::uint32_t serial, std::span<std::uint8_t, 128> block) {
        return ZXPCOMM_TOKEN_DecryptDataBlob(contextFor(app, serial), block.data(), 128);
    };
    c.keyFileChanged = [&app](std::uint32_t serial) {
        return ZXPCOMM_TOKEN_ServiceEventNotice(contextFor(app, serial), 1, 0, 0);
    };
    // Log lines arrive as string_views, so each is copied into a string to give the format a
    // null-terminated argument.
    c.pokeNewContents = [](std::span<const std::uint8_t> image) {
        return vtoken::PokeNewContents(image,
                                       [](std::string_view line) { LogPrintf(u"%S\n", std::string(line).c_str()); });
    };
    c.changeKeyFilePassword = [](std::uint32_t serial) { return ZxpFEApi_ChangePassword(nullptr, serial); };
    c.logout = [](std::uint32_t serial) { return Zxp_Logout(serial); };
    c.userList = [](FdeUserListBuffer& list) { return GetFDEUserList(list); };
    c.attachKeyFile = [] { return Zxp_EnableKeyFileTokenA(nullptr); };
    c.detachKeyFile = [] { return Zxp_DisableKeyFileTokenA(nullptr); };
    // The library answers with a status where 0 means yes. The comparison turns it into a bool, so
    // an error reads as "not set up"; tokenLoggedIn works the same way.
    c.tokenSetUp = [](std::uint32_t serial) { return Zxp_IsTokenSetup(serial) == 0; };
    c.tokenLoggedIn = [](std::uint32_t serial) { return Zxp_IsTokenLoggedIn(serial) == 0; };
    c.pokeInitialKeyFile = [](std::span<const std::uint8_t, 20> current, std::span<const std::uint8_t, 20> next,
                              std::span<std::uint8_t> image) {
        // The spans are read-only views of the caller's digests. The call gets local copies, which
        // can be wiped here without touching the caller's buffers.
        std::uint8_t first[20], second[20];
        std::memcpy(first, current.data(), 20);
        std::memcpy(second, next.data(), 20);
        const std::uint32_t st =
            vtoken::PokeInitialKeyFile(first, second, image, GetKeyFileLockType(),
                                       [](std::string_view line) { LogPrintf(u"%S\n", std::string(line).c_str()); });
        // The wipe comes before the return and does not depend on st, so a failed installation
        // leaves no digest copies on the stack either. The caller still has its own buffers to
        // clear.
        secureWipe(first, sizeof first);
        secureWipe(second, sizeof second);
        return st;
    };
    c.updateAutoLogin = [](std::uint32_t serial, const std::uint8_t* credential) {
        return UpdateAutoLoginCredential(serial, credential);
    };
    c.enableAutoLogin = [](bool enable) { return FrontEndAutoLoginCalls().enable(enable); };
    // app.uefi is read at the moment of writing, so it must be settled before the recovery data is
    // stored.
    c.writeRecoveryData = [&app](std::u16string_view id, std::string_view password) {
        return WriteRecoveryDataFile(id, password, app.uefi);
    };
    // The service replaces the fixed login by the enrolment's administrator and user; it takes the
    // request only right after the recovery data file this client stored.
    c.setCommandMessageId = [](std::string_view id) {
        const std::string text(id);
        return ZXPCOMM_ES_SetCommandMessageId(text.c_str());
    };
    c.convertAuto = [](std::span<std::uint8_t, 216> request) { return ZXPCOMM_FDE_ConvertAuto(request.data()); };
    c.userName = []() -> std::optional<std::string> {
        // getpwuid returns a pointer to storage that a later lookup may overwrite, so the name is
        // copied out at once. A user id without an account entry gives nullopt, not an empty name.
        const passwd* pw = ::getpwuid(::getuid());
        if (pw == nullptr || pw->pw_name == nullptr)
            return std::nullopt;
        return std::string(pw->pw_name);
    };
    c.computerName = [] {
        // The fully qualified name, as the resolver gives it; the host name without one.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        // AI_CANONNAME makes the resolver fill ai_canonname in the first list entry, the one read
        // below.
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        // Set before the lookup so that a resolver failure, or an answer without a canonical name,
        // leaves the plain host name in place.
        std::string name = host;
        if (::getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr && found->ai_canonname != nullptr)
            name = found->ai_canonname;
        if (found != nullptr)
            ::freeaddrinfo(found);
        return name;
    };
    c.fileTimeNow = [] { return platform::registry::fileTimeNow(); };
    // A steady clock does not jump when the system time is set, so differences between two
    // readings stay valid. Its epoch is arbitrary: a reading is no calendar time, which is what
    // fileTimeNow is for.
    c.tickMs = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    // The same steady clock cut down to whole seconds: 1999 ms gives 1. Keep values from tickMs
    // and from here apart, as their units differ.
    c.seconds = [] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    return c;
}

} // namespace zxp::enterprise
