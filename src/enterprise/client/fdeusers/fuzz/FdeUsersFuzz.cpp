// The user, revoke, recovery-string, adoption and install-data commands over any parameter area:
// the first input byte picks the command, the next four are the command's flags word, the rest is
// the area. The service, the dialogs and the server are stand-ins that accept everything, so every
// reader and every path behind it runs; nothing leaves the process.
#include "base/ByteOrder.h"
#include "enterprise/client/checks/fuzz/QuietCheckUi.h"
#include "enterprise/client/fdeusers/FdeUserCommands.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace zxp::enterprise;

using fuzzing::QuietUi;

// Every dialog answered OK with a fixed password.
class AcceptingFdeUi final : public FdeUi
{
public:
    int ConfirmFdeStart(const StartConfirmation&, std::uint32_t&) override { return kFdeDialogOk; }
    int SetPreBootPassword(const PasswordRequest&, zxp::SecureBuffer& digest, std::uint32_t&) override
    {
        // Twenty bytes is the length of a SHA-1 digest, the size the sign-on call further down
        // takes its credential and digest in.
        digest = zxp::SecureBuffer(20);
        return kFdeDialogOk;
    }
    int SetUpSsoUser(const std::u16string&, std::span<const std::uint8_t>, SsoAccount& account, std::uint32_t&) override
    {
        account = {u"jo", u"CORP", u"pw"};
        return kFdeDialogOk;
    }
    int SafeStartWarning(bool) override { return 0; }
    int ConfirmAddFdeUser(const std::u16string&, std::span<const std::uint8_t>) override { return kFdeDialogOk; }
    std::uint32_t SetSsoWithFdePassword(const SsoConversion&) override { return 0; }
    int ConfirmSettingsUpdate(const std::u16string&, zxp::SecureBuffer& digest) override
    {
        digest = zxp::SecureBuffer(20);
        return kFdeDialogOk;
    }
};

// The answers behind the shared checks. They are constant, so a given input takes the same way
// through a handler each time it is replayed.
CheckCalls checkCalls()
{
    CheckCalls c;
    c.checkUninstallConditions = [] { return kFdeInUseAnswer; };
    // Not zero, because CommandRevoke postpones everything when no serial is in use. A targeted
    // revoke gets past its comparison only when the parameters begin with 50 51 00 00.
    c.currentSerial = [] { return 0x5150u; };
    c.clearKeyFile = [] { return 0u; };
    c.reboot = [] { return 0u; };
    c.disableFullDisk = [](std::uint32_t) { return 0u; };
    c.userList = [](FdeUserListBuffer& out) {
        // Two users, "admin" and "jo", the second with companion slot 1 and index 1.
        out.limit = 2;
        // Filled with zeros first, so that the bytes after each short name and the fields not set
        // below read as zero.
        out.bytes.assign(kFdeUserListHead + 1 + 2 * kFdeUserEntrySize, 0);
        // The number of entries stands at offset 8 of the list head and has to agree with the two
        // entries written below.
        zxp::storeLe32(out.bytes.data() + 8, 2);
        std::uint8_t* first = out.bytes.data() + kFdeUserListHead;
        zxp::storeLe32(first, 1);
        std::memcpy(first + 4, "admin", 5);
        std::uint8_t* second = first + kFdeUserEntrySize;
        zxp::storeLe32(second, 2);
        std::memcpy(second + 4, "jo", 2);
        second[52] = 1;
        second[53] = 1;
        return 0u;
    };
    return c;
}

FdeUserCalls serviceCalls()
{
    FdeUserCalls c;
    c.addUserDirect = [](const std::u16string&, FdeUserCalls::Digest, const std::u16string&, FdeUserCalls::Digest,
                         std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return 0u; };
    c.addUserWithRecovery = [](const zxp::service::FdeUserRecord&) { return 0u; };
    c.renameUserDirect = [](const std::u16string&, const std::u16string&, const std::u16string&, FdeUserCalls::Digest) {
        return 0u;
    };
    c.changePasswordDirect = [](const std::u16string&, FdeUserCalls::Digest, FdeUserCalls::Digest) { return 0u; };
    c.removeUserDirect = [](const std::u16string&, const std::u16string&, FdeUserCalls::Digest) { return 0u; };
    c.forcePasswordChange = [](std::uint32_t, FdeUserCalls::Digest) { return 0u; };
    c.adminModifyUser = [](std::span<std::uint8_t, zxp::service::kUserModifyRequestSize>) { return 0u; };
    c.recoveryInfo = [](std::array<std::uint8_t, 64>&) { return 0u; };
    c.adminUpdateRecoveryUser = [](const std::u16string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                   FdeUserCalls::Digest, FdeUserCalls::Digest) { return 0u; };
    c.resetSystemData = [] { return 0u; };
    c.userRecoveryGuid = [](std::uint32_t, std::array<std::uint8_t, 16>&) { return 0u; };
    c.bootLoaderVersion = [](std::uint16_t& version) {
        // Version 1.0, above the 0.96 that CommandAdoptWorkstation names in its log, so the
        // adoption reader goes on to the payload.
        version = 0x0100;
        return 0u;
    };
    c.adoptWorkstation = [](std::span<const std::uint8_t, 32>, std::uint32_t count,
                            std::span<const std::uint8_t> records) {
        // Checks the batching in CommandAdoptWorkstation: a batch is not empty, not above the
        // limit, and comes with exactly its own records. The trap turns a breach into a crash that
        // the fuzzer reports with its input.
        if (count == 0 || count > kAdoptionBatch || records.size() != count * kAdoptionRecord)
            __builtin_trap();
        return 0u;
    };
    c.writePolicy = [](std::u16string_view, std::uint32_t) { return 0u; };
    c.clearUpdaterPostpone = [] {};
    return c;
}

// The command codes the first input byte chooses from. Each must have a handler in the table, or
// the lookup further down traps.
constexpr std::uint32_t kCodes[] = {2, 3, 4, 5, 6, 7, 14, 17, 22, 23, 35, 36};

} // namespace

// Builds a command block from the input, finds its handler in the real command table and calls it
// directly, without the polling and answering around it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ClientState app;
    static QuietUi ui;
    static ServerChecks checks(app, ui, checkCalls());
    static AcceptingFdeUi fdeUi;
    static FdeContext context{fdeUi, FdeCalls{}};
    // A static initialiser, so the setup runs once per process and later inputs reuse the same
    // objects. The context's calls are filled in before the handlers are registered, and the user
    // list is loaded before the first command looks for a user.
    static const bool registered = [] {
        context.calls.autoLoginAuthorization = [] { return 0u; };
        context.calls.domainMember = [] { return true; };
        context.calls.setUserAuthParams = [](std::u16string_view, std::span<const std::uint8_t, 20>,
                                             std::span<const std::uint8_t, 20>, std::uint32_t, std::uint32_t,
                                             std::span<const std::uint8_t>) { return 0u; };
        app.uefi = true;
        AddFdeUserCommands(checks.Commands(), context, serviceCalls());
        (void)checks.RefreshFDEUserList();
        return true;
    }();
    (void)registered;
    // One byte for the code and four for the flags. Anything shorter would also make size - 5 wrap
    // to a huge length below.
    if (size < 5)
        return 0;
    // Wraps over the twelve codes: a first byte of 13 gives index 1, which is code 3.
    const std::uint32_t code = kCodes[data[0] % std::size(kCodes)];
    // The block as the dispatch hands it over: the area exactly as long as the input gives.
    std::vector<std::uint8_t> block(kBlockParams + size - 5);
    zxp::storeLe32(block.data() + kBlockVersion, 0x00010002);
    zxp::storeLe32(block.data() + kBlockCode, code);
    // The stated length matches the area, so inputs are not spent on a length mismatch. Exactly
    // five input bytes give an empty parameter area.
    zxp::storeLe32(block.data() + kBlockParamLength, static_cast<std::uint32_t>(size - 5));
    std::memcpy(block.data() + kBlockFlags, data + 1, 4);
    std::memcpy(block.data() + kBlockParams, data + 5, size - 5);
    CEnterpriseProxyCallbackItem item;
    item.messageId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    item.handled = 1;
    std::array<std::uint8_t, 85> header{};
    // The call holds views into block and a reference to item, so both must stay alive until the
    // callback below has run.
    CommandCall call{checks, item, block, std::span(block).subspan(kBlockParams), header, {}, {}};
    const CommandEntry* entry = checks.Commands().Find(code);
    if (entry == nullptr)
        __builtin_trap();
    (void)entry->handler(call);
    // A handler may leave work for after the answer. Running it here brings that second half under
    // test too.
    if (call.postProcess)
        (void)call.postProcess(item);
    return 0;
}
