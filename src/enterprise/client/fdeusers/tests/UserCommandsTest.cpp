// The pre-boot user commands through the real dispatch and the loopback server double: what
// reached the service, which dialogs the user saw, and the status the server reads.
#include "enterprise/client/fdeusers/tests/FdeUsersFixture.h"

namespace zxp::enterprise::testing {
namespace {

// Gives these tests a suite name of their own; the state they use is inherited from
// FdeUsersFixture. A test sets the answers of the machine, the dialogs and the service, sends
// blocks with run() or runOne(), then compares the recorded service calls, dialogs, reloads and
// log. Those records add up over a test, so each test clears what it wants to count afresh.
class UserCommands : public FdeUsersFixture
{};

// Copies a fixed 32 bytes, so both the field and the digest have to be at least that long.
void setDigest(SecureBuffer& field, std::string_view password)
{
    const auto digest = preBootDigest(password);
    std::memcpy(field.data(), digest.data(), 32);
}

// A user command's parameters; the test changes what it needs.
struct Params
{
    FdeUserCommandParameters p;
    // The values differ from one another so that a field sent in another's place shows up, for
    // example 7 retries against 3 recovery uses, or 60 for the strength against 0x15 for the
    // configuration. Interaction, user type and target are left at their defaults.
    Params()
    {
        p.adminName = "admin";
        setDigest(p.adminDigest, "admin-pw");
        p.userName = "Jo.Smith";
        setDigest(p.userDigest, "server-pw");
        p.newUserName = "Jo.Jones";
        setDigest(p.newDigest, "new-pw");
        p.userRetries = 7;
        p.userRights = 0x31;
        setDigest(p.recoveryDigest, "recovery-pw");
        p.recoveryUses = 3;
        p.passphraseConfig = 0x15;
        p.passphraseStrength = 60;
    }
    std::vector<std::uint8_t> bytes() const { return WriteFdeUserCommandParameters(p); }
};

// Makes a vector of a field so that it compares directly with a digest. It reads 32 bytes
// unchecked, which is why the tests assert the record's size first.
std::vector<std::uint8_t> span32(const std::uint8_t* at)
{
    return {at, at + 32};
}

TEST_F(UserCommands, AddUserAsksWhatTheServerSaysAndSendsTheRecord)
{
    // One add with the dialogs it should open, the service call it should end in and the digest
    // that call should carry for the user.
    struct Case
    {
        const char* what;
        std::uint8_t interaction;
        std::uint32_t userType;
        std::uint32_t flags;
        std::size_t confirmations;
        std::size_t passwords;
        std::size_t ssoSetups;
        const char* call;
        std::vector<std::uint8_t> userDigest;
    };
    const auto server = preBootDigest("server-pw");
    // Taken before the loop, which resets the dialogs for each case; it stays right because the
    // reset brings back the same default password.
    const auto typed = preBootDigest(fdeUi.password);
    // Interaction 1 asks for confirmation and password, 2 for confirmation only and 3 for the
    // password only, while 0 and 9 ask for nothing. The user's digest is the typed one just where
    // a password dialog opened. User type 4 replaces both dialogs with the single sign-on setup,
    // even with interaction 1.
    const Case cases[] = {
        {"no dialogs", 0, 0, 0, 0, 0, 0, "AddUserWithRecovery", server},
        {"mode above 4: no dialogs", 9, 0, 0, 0, 0, 0, "AddUserWithRecovery", server},
        {"confirmation only keeps the server's digest", 2, 0, 0, 1, 0, 0, "AddUserWithRecovery", server},
        {"password only", 3, 0, 0, 0, 1, 0, "AddUserWithRecovery", typed},
        {"confirmation then password", 1, 0, 0, 1, 1, 0, "AddUserWithRecovery", typed},
        {"direct add", 0, 0, 1, 0, 0, 0, "AddUserDirect", server},
        {"single sign-on user never sees the password dialogs", 1, 4, 0, 0, 0, 1, "AddUserWithRecovery", server},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh dialogs make the counts belong to this case alone. The reloads are not reset,
        // since they are summed after the loop.
        fdeUi = FakeFdeUi{};
        serviceCalls.clear();
        Params params;
        params.p.interaction = c.interaction;
        params.p.userType = c.userType;
        params.p.recoveryUses = 0; // reaches the service as 255
        EXPECT_EQ(runOne(commandBlock(2, params.bytes(), c.flags)), 0u);
        EXPECT_EQ(fdeUi.confirmations.size(), c.confirmations);
        EXPECT_EQ(fdeUi.passwordRequests.size(), c.passwords);
        // One entry is expected for each password request, so a case without a password dialog
        // expects an empty vector.
        EXPECT_EQ(fdeUi.keyboardAtPassword, std::vector<bool>(c.passwords, true))
            << "the password is typed inside a keyboard library session";
        EXPECT_FALSE(fdeUi.keyboardOpen) << "and the session ends with the command";
        EXPECT_EQ(fdeUi.ssoUsers.size(), c.ssoSetups);
        if (c.passwords != 0) {
            // Under the server's passphrase policy.
            EXPECT_EQ(fdeUi.passwordRequests[0].passphraseConfig, 0x15u);
            EXPECT_EQ(fdeUi.passwordRequests[0].passphraseStrength, 60u);
        }
        ASSERT_FALSE(serviceCalls.empty());
        // The add has to be the first call to the service; what a single sign-on user needs
        // besides comes after it.
        const ServiceCall& add = serviceCalls[0];
        ASSERT_EQ(add.name, c.call);
        if (add.name == "AddUserDirect") {
            EXPECT_EQ(add.names, (std::vector<std::u16string>{u"Jo.Smith", u"admin"}));
            EXPECT_EQ(add.digests[0], c.userDigest);
            EXPECT_EQ(add.digests[1], preBootDigest("admin-pw"));
            EXPECT_EQ(add.words, (std::vector<std::uint32_t>{255, 0x31, 7, 255}));
            // The direct add passes its values as separate arguments, so there is no record to
            // check.
            continue;
        }
        const std::vector<std::uint8_t>& record = add.digests[0];
        // The record is two name and digest pairs of 20 and 32 bytes up to 104, five words up to
        // 124, the recovery digest up to 156 and four more words, which makes 172 bytes.
        ASSERT_EQ(record.size(), 172u);
        // Compares just the first five bytes, while the user's name below is read up to its
        // terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()), 5), "admin");
        EXPECT_EQ(span32(record.data() + 20), preBootDigest("admin-pw"));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 52)), "Jo.Smith");
        EXPECT_EQ(span32(record.data() + 72), c.userDigest);
        EXPECT_EQ(loadLe32(record.data() + 104), c.userType);
        EXPECT_EQ(loadLe32(record.data() + 108), 0u);
        EXPECT_EQ(loadLe32(record.data() + 112), 0x31u);
        EXPECT_EQ(loadLe32(record.data() + 116), 7u);
        EXPECT_EQ(loadLe32(record.data() + 120), 255u);
        EXPECT_EQ(span32(record.data() + 124), preBootDigest("recovery-pw"));
        EXPECT_EQ(loadLe32(record.data() + 156), 0u);
        EXPECT_EQ(loadLe32(record.data() + 160), 255u);
        EXPECT_EQ(loadLe32(record.data() + 164), 60u);
        EXPECT_EQ(loadLe32(record.data() + 168), 0x15u);
        if (c.userType == 4) {
            // The account the user proved goes to the service with the user's digest as the proof.
            ASSERT_EQ(serviceCalls.size(), 2u);
            EXPECT_EQ(serviceCalls[1].name, "SetUserAuthParams");
            // The proof is the first 20 bytes of the digest, not the 32 that the record carries.
            EXPECT_EQ(serviceCalls[1].digests[0], std::vector<std::uint8_t>(server.begin(), server.begin() + 20));
        }
    }
    // One reload for each successful add, so 7 for the 7 cases; the second service call of the
    // single sign-on case does not cause another.
    EXPECT_EQ(listReloads, static_cast<int>(std::size(cases)));
}

TEST_F(UserCommands, AddUserRefusals)
{
    Params autoLogin;
    autoLogin.p.userType = 2;
    // Targeted with a serial of 0, which would be refused for that reason on its own, so the
    // status shows that the kind of machine is checked earlier.
    autoLogin.p.flagsEx = kFdeFlagsExTargeted; // the machine's refusal comes first
    Params sso;
    sso.p.userType = 4;
    sso.p.interaction = 1;
    Params targetedOther, targetedZero, targetedCurrent;
    // targetedZero gets no serial after this and so keeps the default of 0, the value that a
    // targeted command may not carry.
    for (Params* t : {&targetedOther, &targetedZero, &targetedCurrent})
        t->p.flagsEx = kFdeFlagsExTargeted;
    targetedOther.p.targetSerial = 0x7777;
    targetedCurrent.p.targetSerial = 0x5150;
    Params confirmed;
    confirmed.p.interaction = 1;

    // The current key-file differs from the 0x7777 of targetedOther; targetedCurrent names this
    // one and is used further down, once the key-file is gone.
    serial = 0x5150;
    domainMember = false;
    // Only the case that asks for confirmation meets this answer, because the others are refused
    // before a dialog opens.
    fdeUi.confirmAnswer = kFdeDialogPostpone;
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> block;
        std::uint32_t status;
        std::uint32_t replyStatus;
    };
    // A reply status of 0 goes with the command meant for another key-file, which can still be
    // carried out later; the refusals that are final reply with 1.
    const Case cases[] = {
        {"auto-login on a BIOS machine", commandBlock(2, autoLogin.bytes()), kFdeNotPossibleHere, 1},
        {"single sign-on outside a domain", commandBlock(2, sso.bytes()), kFdeNotDomainMember, 1},
        {"targeted at another key-file", commandBlock(2, targetedOther.bytes()), kFdeOtherUserTargeted, 0},
        {"targeted at serial 0", commandBlock(2, targetedZero.bytes()), kFdeTargetSerialZero, 1},
        {"confirmation cancelled", commandBlock(2, confirmed.bytes()), kFdeUserCancelled, 1},
        {"short parameters", commandBlock(2, std::vector<std::uint8_t>(247)), kFdeBadParameters, 1},
    };
    std::vector<std::vector<std::uint8_t>> blocks;
    for (const Case& c : cases)
        blocks.push_back(c.block);
    // The blocks go through in one run, so this also shows that a refused command does not hold up
    // the ones behind it. The records are in the order of the cases.
    const auto records = run(blocks);
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(status(records[i]), cases[i].status);
        EXPECT_EQ(records[i].replyStatus, cases[i].replyStatus);
    }
    EXPECT_TRUE(fdeUi.ssoUsers.empty());
    EXPECT_TRUE(fdeUi.passwordRequests.empty());
    EXPECT_TRUE(serviceCalls.empty()) << "nothing was added";

    // Auto-login on a UEFI machine: loader.dat must authorise it, and the direct add never takes it.
    app.uefi = true;
    // The targeted flag is removed so that the command gets as far as the check of the loader's
    // authorisation.
    autoLogin.p.flagsEx = 0;
    autoLoginResult = 5;
    EXPECT_EQ(runOne(commandBlock(2, autoLogin.bytes())), kFdeAutoLoginUnavailable);
    // The authorisation now succeeds, so the refusal that follows comes from flag 1, the direct
    // add, alone.
    autoLoginResult = 0;
    EXPECT_EQ(runOne(commandBlock(2, autoLogin.bytes(), 1)), kFdeAutoLoginWithFlag);
    EXPECT_TRUE(serviceCalls.empty());
    // The same command without the flag goes through, which shows that the two refusals before it
    // came from what was changed and not from the parameters.
    EXPECT_EQ(runOne(commandBlock(2, autoLogin.bytes())), 0u);

    // No key-file at all: the targeted add waits for one.
    serial = 0;
    // With a serial of 0 there is no key-file to compare, so the command is deferred instead of
    // being answered as meant for another user.
    const auto waiting = run({commandBlock(2, targetedCurrent.bytes())});
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(status(waiting[0]), kFdeDeferred);
    EXPECT_EQ(waiting[0].replyStatus, 0u);

    // Without full-disk encryption the service is not asked.
    serviceCalls.clear();
    // Makes the machine one without full-disk encryption; the log line then gives the command code
    // as two hexadecimal digits.
    checkUninstall = 0;
    EXPECT_EQ(runOne(commandBlock(2, Params().bytes())), kFdeNotInUse);
    EXPECT_TRUE(serviceCalls.empty());
    EXPECT_NE(logged().find("Requested FDE Operation (02) on system that is not using FDE!"), std::string::npos);
}

TEST_F(UserCommands, MaintenanceCommandsReachTheService)
{
    // The list holds Jo.Smith, so the delete finds the user only if case is ignored.
    Params lowerCase;
    lowerCase.p.userName = "jo.smith";
    Params sso;
    sso.p.userName = "sso.user";
    Params stranger;
    stranger.p.userName = "nobody";
    // One command with the status the server should read and the service call it should cause, if
    // it causes one.
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> block;
        std::uint32_t status;
        const char* call; // nullptr: the service is not asked
    };
    const Case cases[] = {
        {"rename", commandBlock(3, Params().bytes()), 0, "RenameUserDirect"},
        {"administrator's password", commandBlock(4, Params().bytes()), 0, "ChangePassword_Direct"},
        {"delete, the name in another case", commandBlock(5, lowerCase.bytes()), 0, "RemoveUserDirect"},
        {"delete someone not listed", commandBlock(5, stranger.bytes()), kFdeUserNotListed, nullptr},
        {"force a password change", commandBlock(6, Params().bytes()), 0, "ForceFDEPasswordChange"},
        {"force a single sign-on user", commandBlock(6, sso.bytes()), kFdeSsoPasswordByDomain, nullptr},
        {"force someone not listed", commandBlock(6, stranger.bytes()), kFdeUserNotListed, nullptr},
        {"recover", commandBlock(7, Params().bytes()), 0, "AdminUpdateRecoveryUser"},
        {"recover someone not listed", commandBlock(7, stranger.bytes()), kFdeUserNotListed, nullptr},
    };
    std::vector<std::vector<std::uint8_t>> blocks;
    for (const Case& c : cases)
        blocks.push_back(c.block);
    const auto records = run(blocks);
    ASSERT_EQ(records.size(), std::size(cases));
    // Only the cases with a call add to the expected sequence, so a call made by a refused command
    // would show up as an extra name or shift the order.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Successes and refusals are reported under the same category, so the server tells them
        // apart by the status.
        EXPECT_EQ(category(records[i]), 5u);
        EXPECT_EQ(status(records[i]), cases[i].status);
        if (cases[i].call != nullptr)
            expected.push_back(cases[i].call);
    }
    std::vector<std::string> made;
    for (const ServiceCall& call : serviceCalls)
        made.push_back(call.name);
    // An assertion, because the checks below take the calls by position: 0 rename, 1 password, 2
    // delete, 3 forced change, 4 recovery.
    ASSERT_EQ(made, expected);
    const auto admin = preBootDigest("admin-pw");
    EXPECT_EQ(serviceCalls[0].names, (std::vector<std::u16string>{u"Jo.Smith", u"Jo.Jones", u"admin"}));
    EXPECT_EQ(serviceCalls[0].digests[0], admin);
    // The present digest comes first and the new one second; swapped, the service would be asked
    // to authorise the change with the new password.
    EXPECT_EQ(serviceCalls[1].digests, (std::vector<std::vector<std::uint8_t>>{admin, preBootDigest("new-pw")}));
    // The name goes to the service as the command spelled it, not as the list holds it.
    EXPECT_EQ(serviceCalls[2].names, (std::vector<std::u16string>{u"jo.smith", u"admin"}));
    EXPECT_EQ(serviceCalls[3].words, (std::vector<std::uint32_t>{1})) << "the listed user's index";
    // Recovery: the companion of the user's slot, named by its identity's text.
    EXPECT_EQ(guidSlots, (std::vector<std::uint32_t>{5}));
    const ServiceCall& recovered = serviceCalls[4];
    // The first three groups of a GUID's text are little-endian numbers, so 13121110 stands for
    // the bytes 10 11 12 13, while the last two groups follow the order of the bytes.
    EXPECT_EQ(recovered.names, (std::vector<std::u16string>{u"13121110-1514-1716-1819-1A1B1C1D1E1F"}));
    // Recovery uses, retries and rights, in that order.
    EXPECT_EQ(recovered.words, (std::vector<std::uint32_t>{3, 7, 0x31}));
    EXPECT_EQ(recovered.digests,
              (std::vector<std::vector<std::uint8_t>>{preBootDigest("recovery-pw"), preBootDigest("new-pw")}));
    // Five of the nine commands succeed, the change of the administrator's password among them,
    // and the four refusals leave the list alone.
    EXPECT_EQ(listReloads, 5) << "after each success only";
}

TEST_F(UserCommands, MaintenanceFailuresAndDeferrals)
{
    // A recovery still in use at the pre-boot prompt defers the command and changes nothing.
    app.recoveryState = true;
    // With 2 the command is deferred, and with the 1 set further down it goes on, though a
    // recovery is pending in both runs.
    recoveryCount = 2;
    const auto deferred = run({commandBlock(7, Params().bytes())});
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(status(deferred[0]), kFdeDeferred);
    EXPECT_EQ(deferred[0].replyStatus, 0u);
    // The one call is the question about the pending recovery, so nothing was changed before the
    // deferral.
    ASSERT_EQ(serviceCalls.size(), 1u);
    EXPECT_EQ(serviceCalls[0].name, "GetRecoveryInfo");
    recoveryCount = 1;
    // Past the deferral, the next step is the companion's identity; when that cannot be had, its
    // error code is the command's answer.
    guidResult = 0xC0010009;
    EXPECT_EQ(runOne(commandBlock(7, Params().bytes())), 0xC0010009u);

    // The service's failures are the answers, and the list is not reloaded.
    answers["RenameUserDirect"] = 0xC0010007;
    answers["RemoveUserDirect"] = 0xC0010008;
    EXPECT_EQ(runOne(commandBlock(3, Params().bytes())), 0xC0010007u);
    EXPECT_EQ(runOne(commandBlock(5, Params().bytes())), 0xC0010008u);
    // None of the commands so far succeeded, so the count is still 0 for the whole test.
    EXPECT_EQ(listReloads, 0);
    EXPECT_NE(logged().find("Failed to remove user : Jo.Smith : c0010008 : using admin name admin"), std::string::npos);

    // Without full-disk encryption none of them asks the service.
    serviceCalls.clear();
    checkUninstall = 0;
    // The parameters are valid, so the missing encryption is the reason for each refusal, command
    // 14 included.
    for (std::uint32_t code : {3u, 4u, 5u, 6u, 7u, 14u})
        EXPECT_EQ(runOne(commandBlock(code, Params().bytes())), kFdeNotInUse) << code;
    EXPECT_TRUE(serviceCalls.empty());
    // Checked as well because the switching-off of logins is recorded here and not among the
    // service calls.
    EXPECT_TRUE(disabled.empty());
}

TEST_F(UserCommands, DisableLoginsRemovesAccountsAndSwitchesOffAfterTheAnswer)
{
    // Flags 0 give mode 1 and flags 9 give mode 4, which is 0 with 4 added. Flags 4 give mode 1 at
    // once and then 3 as the post-process step, so three commands make the four calls 1, 4, 1, 3.
    const auto records = run({commandBlock(14, {}, 0), commandBlock(14, {}, 9), commandBlock(14, {}, 0x04)});
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records)
        EXPECT_EQ(status(r), 0u);
    // Mode 1 keeps the administrator, 0 removes every account, +4 has the loader ask for users; bit
    // 2 switches full-disk encryption off once its answer reached the server.
    EXPECT_EQ(disabled, (std::vector<std::uint32_t>{1, 4, 1, 3}));
    const std::string text = logged();
    EXPECT_NE(text.find("Deleted all user Full-Disk accounts"), std::string::npos);
    EXPECT_NE(text.find("Deleted all Full-Disk accounts"), std::string::npos);
    // The search for the sent status begins where the post-process step was set, because the two
    // commands before it logged the same line. The switch-off has to come after that line, or the
    // server might not hear the answer.
    EXPECT_LT(text.find("Send Status completed successfully", text.find("Setting post-process operation.")),
              text.find("Post-process operation : 00000000"));

    disabled.clear();
    disableResult = 0xC0010005;
    // The server reads a status made for this command, unlike rename and delete, which pass on the
    // service's code; here that code is found only in the log.
    EXPECT_EQ(runOne(commandBlock(14, {}, 0x04)), kFdeAccountsNotDeleted);
    EXPECT_EQ(disabled, (std::vector<std::uint32_t>{1})) << "no switch-off after a failure";
    EXPECT_NE(logged().find("Deleted all user Full-Disk accounts failed (C0010005)"), std::string::npos);
}

TEST_F(UserCommands, ModifyUserBuildsOneRequest)
{
    Params all;
    all.p.userType = 4;
    // The eight flags make 0xFF, but the request carries 0xF7: 0x08 is not handed on to the
    // service.
    const std::uint32_t everything = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40 | 0x80;
    EXPECT_EQ(runOne(commandBlock(23, all.bytes(), everything)), 0u);
    ASSERT_EQ(serviceCalls.size(), 1u);
    const std::vector<std::uint8_t>& r = serviceCalls[0].digests[0];
    // The flags come first, then two names of 20 bytes from 4, two digests from 44, seven words
    // from 108, and the administrator's name at 136 and digest at 156, which ends at 188.
    ASSERT_EQ(r.size(), 188u);
    EXPECT_EQ(loadLe32(r.data()), 0xF7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 4)), "Jo.Smith");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 24)), "Jo.Jones");
    EXPECT_EQ(span32(r.data() + 44), preBootDigest("new-pw"));
    // The second digest stays zero even with every flag set, as the administrator's digest
    // authorises this request; the targeted command in the next test fills it.
    EXPECT_EQ(span32(r.data() + 76), std::vector<std::uint8_t>(32, 0));
    EXPECT_EQ(loadLe32(r.data() + 108), 0x31u);
    EXPECT_EQ(loadLe32(r.data() + 112), 0u);
    EXPECT_EQ(loadLe32(r.data() + 116), 60u);
    EXPECT_EQ(loadLe32(r.data() + 120), 0x15u);
    EXPECT_EQ(loadLe32(r.data() + 124), 7u);
    EXPECT_EQ(loadLe32(r.data() + 128), 3u);
    EXPECT_EQ(loadLe32(r.data() + 132), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 136)), "admin");
    EXPECT_EQ(span32(r.data() + 156), preBootDigest("admin-pw"));
    EXPECT_NE(logged().find("ES_COMMAND_MODIFYFDEUSER_MODIFYFLAGS Specified."), std::string::npos);
    EXPECT_EQ(listReloads, 1);

    // Only the password: everything else stays zero but the uses, which always go.
    serviceCalls.clear();
    EXPECT_EQ(runOne(commandBlock(23, Params().bytes(), 0x02)), 0u);
    ASSERT_EQ(serviceCalls.size(), 1u);
    const std::vector<std::uint8_t>& only = serviceCalls[0].digests[0];
    EXPECT_EQ(loadLe32(only.data()), 0x02u);
    EXPECT_EQ(loadLe32(only.data() + 108), 0u);
    // The recovery uses are sent although their flag was not given.
    EXPECT_EQ(loadLe32(only.data() + 128), 3u);
    // A zero in the first byte means an empty new name, though the parameters did contain one.
    EXPECT_EQ(only[24], 0u);

    // Untargeted without a new password: refused before anything is asked.
    serviceCalls.clear();
    // Flag 0x01 alone brings no new password, and an untargeted command has no user at the machine
    // to ask for one.
    EXPECT_EQ(runOne(commandBlock(23, Params().bytes(), 0x01)), kFdeBadParameters);
    EXPECT_TRUE(serviceCalls.empty());
}

TEST_F(UserCommands, TargetedModifyAsksTheKeyFilesUser)
{
    // The key-file's serial equals the command's target, so the command is for the user who is
    // here.
    serial = 0x5150;
    Params targeted;
    targeted.p.flagsEx = kFdeFlagsExTargeted;
    targeted.p.targetSerial = 0x5150;

    // No digest in the command: the user types the password, which goes in both digest fields.
    EXPECT_EQ(runOne(commandBlock(23, targeted.bytes(), 0x00)), 0u);
    // The dialog opened once, for the user the command names.
    ASSERT_EQ(fdeUi.settingsUsers, (std::vector<std::u16string>{u"Jo.Smith"}));
    ASSERT_EQ(serviceCalls.size(), 1u);
    const std::vector<std::uint8_t>& r = serviceCalls[0].digests[0];
    // The command's flags were 0: the typed password adds 0x02 for the new digest, and 0x100
    // appears along with the second digest at 76.
    EXPECT_EQ(loadLe32(r.data()), 0x102u);
    EXPECT_EQ(span32(r.data() + 44), preBootDigest(fdeUi.password));
    EXPECT_EQ(span32(r.data() + 76), preBootDigest(fdeUi.password));

    // The user postpones: nothing changes.
    serviceCalls.clear();
    fdeUi.settingsAnswer = kFdeDialogPostpone;
    // The postponement has a status of its own, different from the one a cancelled confirmation
    // gives when a user is added.
    EXPECT_EQ(runOne(commandBlock(23, targeted.bytes(), 0x00)), kFdeSettingsPostponed);
    EXPECT_TRUE(serviceCalls.empty());

    // A single-sign-on conversion: outside a domain refused without a dialog; inside, the dialog's
    // result is the answer.
    Params toSso;
    toSso.p.flagsEx = kFdeFlagsExTargeted;
    toSso.p.targetSerial = 0x5150;
    toSso.p.userType = 4;
    domainMember = false;
    EXPECT_EQ(runOne(commandBlock(23, toSso.bytes(), 0x80)), kFdeNotDomainMember);
    // The domain is checked before the dialog, so a user outside one is not asked for something
    // that cannot succeed.
    EXPECT_TRUE(fdeUi.conversions.empty());
    domainMember = true;
    // A result other than 0 shows that the dialog's own code becomes the answer.
    fdeUi.conversionResult = kFdeUserCancelled;
    EXPECT_EQ(runOne(commandBlock(23, toSso.bytes(), 0x80)), kFdeUserCancelled);
    ASSERT_EQ(fdeUi.conversions.size(), 1u);
    // The dialog gets everything it needs to make the change itself, the administrator's name
    // included, as no request follows it.
    const FdeUi::SsoConversion& conversion = fdeUi.conversions[0];
    EXPECT_EQ(conversion.userName, u"Jo.Smith");
    EXPECT_EQ(conversion.rights, 0x31u);
    EXPECT_EQ(conversion.retries, 7u);
    EXPECT_EQ(conversion.recoveryUses, 3u);
    EXPECT_EQ(conversion.adminName, "admin");
    EXPECT_TRUE(serviceCalls.empty()) << "the dialog itself changes the user";

    // Another user type than the listed one, and another target.
    Params wrongType;
    // The target is the current key-file here, so the differing user type is the only reason left
    // for the refusal.
    wrongType.p.flagsEx = kFdeFlagsExTargeted;
    wrongType.p.targetSerial = 0x5150;
    wrongType.p.userType = 2;
    Params elsewhere;
    elsewhere.p.flagsEx = kFdeFlagsExTargeted;
    elsewhere.p.targetSerial = 0x7777;
    // The target serial is left at 0, which is refused for good and not kept waiting for a
    // key-file.
    Params zero;
    zero.p.flagsEx = kFdeFlagsExTargeted;
    // Flag 0x02 brings the password with the command, so these refusals do not depend on what the
    // user would answer in a dialog.
    const auto records = run({commandBlock(23, wrongType.bytes(), 0x02), commandBlock(23, elsewhere.bytes(), 0x02),
                              commandBlock(23, zero.bytes(), 0x02)});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(status(records[0]), kFdeBadParameters);
    // The same situation gets another code than it does when a user is added, where the answer is
    // kFdeOtherUserTargeted.
    EXPECT_EQ(status(records[1]), kFdeTokenNotCurrent);
    EXPECT_EQ(records[1].replyStatus, 0u) << "comes again until that key-file is current";
    EXPECT_EQ(status(records[2]), kFdeTargetSerialZero);
    EXPECT_TRUE(serviceCalls.empty());
}

} // namespace
} // namespace zxp::enterprise::testing
