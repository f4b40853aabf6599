/*
 * Drives the pre-boot user commands end to end against scripted answers. A test sets the answer
 * fields, hands command blocks to run(), and then compares the returned status records with what
 * the doubles wrote down. The doubles read those fields when they are called, so most answers can
 * be changed between two runs without building anything again. The user list is the exception: the
 * checks keep a cached copy, so a changed list needs a reload or another rebuild().
 */
#pragma once
// The pre-boot user and workstation commands through the real dispatch and the loopback server
// double: a service that records every call and answers as the test says, dialogs answered as
// scripted, and the pre-boot user list the checks cache.
#include "enterprise/client/checks/tests/CheckFixture.h"
#include "enterprise/client/fdeusers/FdeUserCommands.h"
#include "enterprise/client/protocol/ProtocolUtil.h"

#include <openssl/sha.h>

#include <map>
#include <tuple>

namespace zxp::enterprise::testing {

// Becomes the first field of the workstation GUID that SetUp() gives the application.
inline constexpr std::uint32_t kWorkstationId = 0x1234ABCD;

// Four little-endian bytes for building payloads: 0x1234ABCD becomes CD AB 34 12.
inline std::vector<std::uint8_t> word(std::uint32_t value)
{
    std::vector<std::uint8_t> w(4);
    storeLe32(w.data(), value);
    return w;
}

// A password's pre-boot digest: SHA-1 of its UTF-8, zero-padded to 32 bytes.
inline std::vector<std::uint8_t> preBootDigest(std::string_view password)
{
    // SHA-1 fills the first 20 bytes, and the last 12 keep the zeros set here.
    std::vector<std::uint8_t> digest(32, 0);
    SHA1(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), digest.data());
    return digest;
}

// Each dialog first records what it was asked and then returns its scripted answer. Output is
// filled in only when that answer is kFdeDialogOk, so a test of a declined dialog also sees what a
// handler does with an unfilled result.
class FakeFdeUi : public FdeUi
{
public:
    int confirmAnswer = kFdeDialogOk;
    std::vector<std::u16string> confirmations;
    std::vector<std::vector<std::uint8_t>> confirmedDigests;
    int passwordAnswer = kFdeDialogOk;
    std::string password = "typed-Passw0rd";
    std::vector<PasswordRequest> passwordRequests;
    int ssoAnswer = kFdeDialogOk;
    SsoAccount account{u"jo", u"CORP", u"net-Passw0rd"};
    std::vector<std::u16string> ssoUsers;
    std::uint32_t conversionResult = 0;
    std::vector<SsoConversion> conversions;
    int settingsAnswer = kFdeDialogOk;
    std::vector<std::u16string> settingsUsers;
    // Whether the keyboard library's session is open, and what each password dialog found: the
    // dialog checks the typed layout against the layouts the session read.
    bool keyboardOpen = false;
    // One entry per password dialog, in the same order as passwordRequests, so the two can be read
    // side by side.
    std::vector<bool> keyboardAtPassword;

    int ConfirmFdeStart(const StartConfirmation&, std::uint32_t&) override { return kFdeDialogPostpone; }
    int SetPreBootPassword(const PasswordRequest& request, SecureBuffer& digest, std::uint32_t&) override
    {
        passwordRequests.push_back(request);
        keyboardAtPassword.push_back(keyboardOpen);
        if (passwordAnswer == kFdeDialogOk) {
            // The bare 20-byte digest, without the padding to 32 bytes that preBootDigest() adds.
            digest = SecureBuffer(20);
            SHA1(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), digest.data());
        }
        return passwordAnswer;
    }
    int SetUpSsoUser(const std::u16string& fdeUser, std::span<const std::uint8_t>, SsoAccount& out,
                     std::uint32_t&) override
    {
        ssoUsers.push_back(fdeUser);
        if (ssoAnswer == kFdeDialogOk)
            out = account;
        return ssoAnswer;
    }
    int SafeStartWarning(bool) override { return 0; }
    int ConfirmAddFdeUser(const std::u16string& userName, std::span<const std::uint8_t> digest) override
    {
        confirmations.push_back(userName);
        // Copied, because the span is only a view of the handler's buffer and the test compares it
        // after the handler has finished.
        confirmedDigests.emplace_back(digest.begin(), digest.end());
        return confirmAnswer;
    }
    std::uint32_t SetSsoWithFdePassword(const SsoConversion& request) override
    {
        conversions.push_back(request);
        return conversionResult;
    }
    int ConfirmSettingsUpdate(const std::u16string& userName, SecureBuffer& digest) override
    {
        settingsUsers.push_back(userName);
        if (settingsAnswer == kFdeDialogOk) {
            digest = SecureBuffer(20);
            SHA1(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), digest.data());
        }
        return settingsAnswer;
    }
};

// One call the handlers made on the service: its name, names, digests and numbers in order.
struct ServiceCall
{
    // Also the key under which a test puts a scripted answer into the answers map.
    std::string name;
    std::vector<std::u16string> names;
    std::vector<std::vector<std::uint8_t>> digests;
    std::vector<std::uint32_t> words;
};

// A listed pre-boot user: slot word, name, authentication type, companion slot, user index.
struct ListedUser
{
    std::uint32_t slotWord;
    std::string name;
    std::uint32_t authType;
    std::uint8_t assocSlot;
    std::uint8_t userIndex;
};

// Holds both the scripted answers and the records of the calls. The service doubles capture this,
// so they share the fixture's fields and must not be called once it is gone.
class FdeUsersFixture : public CheckFixture
{
protected:
    void SetUp() override
    {
        CheckFixture::SetUp();
        // GTest does not leave this function when the base setup skips or fails, so it has to be
        // asked. Going on would use objects the base may not have created.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Set before rebuild(). A payload meant for this workstation must carry the same GUID, its
        // first three fields little-endian, or adoption is refused as aimed elsewhere.
        app.identity.id = WorkstationGuid{kWorkstationId, 0x0102, 0x0304, {9, 8, 7, 6, 5, 4, 3, 2}};
        rebuild();
    }

    // The checks again, with the full-disk gate, the key-file's emptying and the user list
    // answering as the test says.
    void rebuild()
    {
        CheckCalls c = calls();
        c.checkUninstallConditions = [this] { return checkUninstall; };
        // The comma expression counts the call and then returns the scripted result, so failed
        // attempts are counted as well.
        c.clearKeyFile = [this] { return ++cleared, clearResult; };
        c.disableFullDisk = [this](std::uint32_t mode) { return disabled.push_back(mode), disableResult; };
        c.setCommandMessageId = [this](std::string_view id) {
            namedCommands.emplace_back(id);
            return 0u;
        };
        c.userList = [this](FdeUserListBuffer& out) {
            ++listReloads;
            out.limit = static_cast<std::uint32_t>(users.size());
            // One entry per listed user after the head, all zero to begin with, so short names are
            // followed by zero bytes.
            out.bytes.assign(kFdeUserListHead + 1 + kFdeUserEntrySize * users.size(), 0);
            storeLe32(out.bytes.data() + 8, out.limit);
            for (std::size_t i = 0; i < users.size(); ++i) {
                std::uint8_t* entry = out.bytes.data() + kFdeUserListHead + i * kFdeUserEntrySize;
                storeLe32(entry, users[i].slotWord);
                // A name has 28 bytes, from offset 4 up to the authentication type at 32. A longer
                // one is cut there so that it doesn't run into that field.
                std::memcpy(entry + 4, users[i].name.data(), std::min<std::size_t>(users[i].name.size(), 28));
                storeLe32(entry + 32, users[i].authType);
                entry[52] = users[i].assocSlot;
                entry[53] = users[i].userIndex;
            }
            return 0u;
        };
        // The old checks are stopped and joined before they are replaced, so that no work of
        // theirs is still running when the object is destroyed.
        checks->StopAndJoin();
        checks = std::make_unique<ServerChecks>(app, ui, std::move(c));
        // The new object knows nothing of the loopback connection until it is given the manager
        // again.
        checks->SetProxyManager(manager.get());
        fdeContext = std::make_unique<FdeContext>(FdeContext{fdeUi, fdeSharedCalls()});
        AddFdeUserCommands(checks->Commands(), *fdeContext, fdeCalls());
        ASSERT_EQ(checks->RefreshFDEUserList(), 0u);
        // The load just above is part of the setup. Starting from zero leaves only the reloads
        // that a command causes.
        listReloads = 0;
    }

    FdeCalls fdeSharedCalls()
    {
        FdeCalls c;
        c.autoLoginAuthorization = [this] { return autoLoginResult; };
        c.domainMember = [this] { return domainMember; };
        c.keyboardLibrary = [this](bool open) {
            // Opening must find the session closed and closing must find it open, so two equal
            // calls in a row fail the test at the second one.
            EXPECT_NE(fdeUi.keyboardOpen, open) << "sessions are neither nested nor closed twice";
            fdeUi.keyboardOpen = open;
        };
        c.setUserAuthParams = [this](std::u16string_view fdeUser, std::span<const std::uint8_t, 20> credential,
                                     std::span<const std::uint8_t, 20> digest, std::uint32_t authType, std::uint32_t,
                                     std::span<const std::uint8_t> record) {
            // Only the record's length is kept, as the second word after the authentication type.
            service("SetUserAuthParams", {std::u16string(fdeUser)},
                    {{credential.begin(), credential.end()}, {digest.begin(), digest.end()}},
                    {authType, static_cast<std::uint32_t>(record.size())});
            return 0u;
        };
        return c;
    }

    // The shared end of most service doubles: it looks up the scripted answer, files the call and
    // returns the answer, which is zero for a name the test did not script. A call scripted to
    // fail is filed too.
    std::uint32_t service(std::string name, std::vector<std::u16string> names,
                          std::vector<std::vector<std::uint8_t>> digests, std::vector<std::uint32_t> words)
    {
        // Has to come before the next statement, which moves the name away.
        const std::uint32_t answer = answers.count(name) != 0 ? answers[name] : 0u;
        serviceCalls.push_back({std::move(name), std::move(names), std::move(digests), std::move(words)});
        return answer;
    }
    static std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> d) { return {d.begin(), d.end()}; }

    FdeUserCalls fdeCalls()
    {
        FdeUserCalls c;
        c.addUserDirect = [this](const std::u16string& user, FdeUserCalls::Digest userDigest,
                                 const std::u16string& adminName, FdeUserCalls::Digest adminDigest, std::uint32_t uses,
                                 std::uint32_t rights, std::uint32_t retries, std::uint32_t reserved) {
            return service("AddUserDirect", {user, adminName}, {bytes(userDigest), bytes(adminDigest)},
                           {uses, rights, retries, reserved});
        };
        c.addUserWithRecovery = [this](const service::FdeUserRecord& record) {
            // The record is kept as raw bytes, so a test can compare its layout field by field at
            // fixed offsets.
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
            return service("AddUserWithRecovery", {}, {std::vector<std::uint8_t>(raw, raw + sizeof record)}, {});
        };
        c.renameUserDirect = [this](const std::u16string& user, const std::u16string& newName,
                                    const std::u16string& adminName, FdeUserCalls::Digest adminDigest) {
            return service("RenameUserDirect", {user, newName, adminName}, {bytes(adminDigest)}, {});
        };
        c.changePasswordDirect = [this](const std::u16string& adminName, FdeUserCalls::Digest adminDigest,
                                        FdeUserCalls::Digest newDigest) {
            return service("ChangePassword_Direct", {adminName}, {bytes(adminDigest), bytes(newDigest)}, {});
        };
        c.removeUserDirect = [this](const std::u16string& user, const std::u16string& adminName,
                                    FdeUserCalls::Digest adminDigest) {
            return service("RemoveUserDirect", {user, adminName}, {bytes(adminDigest)}, {});
        };
        c.forcePasswordChange = [this](std::uint32_t index, FdeUserCalls::Digest adminDigest) {
            return service("ForceFDEPasswordChange", {}, {bytes(adminDigest)}, {index});
        };
        c.adminModifyUser = [this](std::span<std::uint8_t, service::kUserModifyRequestSize> request) {
            return service("AdminModifyUserDirect", {}, {bytes(request)}, {});
        };
        c.recoveryInfo = [this](std::array<std::uint8_t, 64>& info) {
            // The count goes into the last word of the 64 bytes and is written even when the
            // scripted answer is a failure.
            storeLe32(info.data() + 60, recoveryCount);
            return service("GetRecoveryInfo", {}, {}, {});
        };
        c.adminUpdateRecoveryUser = [this](const std::u16string& guid, std::uint32_t uses, std::uint32_t retries,
                                           std::uint32_t rights, FdeUserCalls::Digest recoveryDigest,
                                           FdeUserCalls::Digest newDigest) {
            return service("AdminUpdateRecoveryUser", {guid}, {bytes(recoveryDigest), bytes(newDigest)},
                           {uses, retries, rights});
        };
        c.resetSystemData = [this] { return ++resets, resetResult; };
        c.userRecoveryGuid = [this](std::uint32_t slot, std::array<std::uint8_t, 16>& guid) {
            guidSlots.push_back(slot);
            // A recognisable pattern, 10 to 1F in hex, so a GUID that was mixed up or cut short
            // shows in the comparison.
            for (std::size_t i = 0; i < guid.size(); ++i)
                guid[i] = static_cast<std::uint8_t>(0x10 + i);
            return guidResult;
        };
        c.bootLoaderVersion = [this](std::uint16_t& version) {
            version = loaderVersion;
            return loaderResult;
        };
        c.adoptWorkstation = [this](std::span<const std::uint8_t, 32> data, std::uint32_t count,
                                    std::span<const std::uint8_t> records) {
            // Each batch must carry exactly its own 36-byte records, and adoption payloads in
            // tests must start their 32 data bytes with 0xAD.
            EXPECT_EQ(records.size(), std::size_t{count} * 36);
            EXPECT_EQ(data[0], 0xAD);
            batches.push_back(count);
            // The user id is byte 4 of a record. The first id of each batch shows where the
            // handler began its slice.
            firstIds.push_back(records[4]);
            // The batch is added before the comparison, so failBatch counts from one: 2 lets the
            // first batch through and fails the second. With 0 no batch fails.
            return batches.size() == failBatch ? 0xC0010002u : 0u;
        };
        c.writePolicy = [this](std::u16string_view name, std::uint32_t value) {
            // A refused write returns before it is recorded, so written holds only the values that
            // were accepted, in order.
            if (name == failWrite)
                return 0xE0000005u;
            written.emplace_back(name, value);
            return 0u;
        };
        c.clearUpdaterPostpone = [this] { ++postponeCleared; };
        return c;
    }

    // Runs the commands as one check; their status records in order.
    std::vector<zxp::testing::EsStatusRecord> run(const std::vector<std::vector<std::uint8_t>>& blocks)
    {
        // Drops what earlier runs left on the server, so the records read below belong to this run
        // alone.
        server().clear();
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> updates;
        for (const auto& block : blocks) {
            // The number keeps growing across runs in one test, so a second run does not repeat a
            // message id.
            const std::string id = messageId(++updateNumber);
            updates.emplace_back(id, workstationUpdate(id, block));
        }
        scriptUpdates("CLIENT_GetWksUpdates.php", 2, updates);
        EXPECT_EQ(pollWorkstation(), 0u);
        auto records = server().statusRecords();
        // One status record is expected for each block. The check does not stop the run, so
        // callers must still allow for a shorter list.
        EXPECT_EQ(records.size(), blocks.size());
        return records;
    }
    std::uint32_t runOne(const std::vector<std::uint8_t>& block)
    {
        const auto records = run({block});
        // With no record at all this gives 0xFFFFFFFF, so a missing answer is not mistaken for
        // success.
        return records.empty() ? 0xFFFFFFFF : status(records[0]);
    }

    // Declared before the context that is built around it, so it is destroyed after that context.
    FakeFdeUi fdeUi;
    std::unique_ptr<FdeContext> fdeContext;
    // Three users that differ in authentication type, companion slot and index, so a handler that
    // takes a field from the wrong entry gives a visibly different value.
    std::vector<ListedUser> users{{1, "admin", 0, 0, 0}, {2, "Jo.Smith", 0, 5, 1}, {3, "sso.user", 4, 6, 2}};
    int listReloads = 0;
    std::vector<ServiceCall> serviceCalls;
    std::map<std::string, std::uint32_t> answers;
    std::uint32_t autoLoginResult = 0;
    bool domainMember = true;
    std::uint32_t recoveryCount = 0;
    std::uint32_t disableResult = 0;
    std::vector<std::string> namedCommands;
    int updateNumber = 0;
    // By default full-disk encryption is in use, which makes CommandRevoke refuse to reset the
    // system data block. A test of the reset must set another value first.
    std::uint32_t checkUninstall = kFdeInUseAnswer;
    std::uint32_t clearResult = 0;
    int resets = 0;
    std::uint32_t resetResult = 0;
    std::vector<std::uint32_t> guidSlots;
    std::uint32_t guidResult = 0;
    std::uint16_t loaderVersion = 0x0100;
    std::uint32_t loaderResult = 0;
    std::vector<std::uint32_t> batches;
    std::vector<std::uint8_t> firstIds;
    std::size_t failBatch = 0;
    std::u16string failWrite;
    std::vector<std::pair<std::u16string, std::uint32_t>> written;
    int postponeCleared = 0;
};

} // namespace zxp::enterprise::testing
