// The enrolment against the loopback server double: the initial key-file installed under the
// user's password, a fixed-login workstation's conversion request, and the reply the server opens.
#include "enterprise/client/checks/tests/CheckFixture.h"

#include "enterprise/client/protocol/ProtocolResults.h"

#include <json/json.h>

#include <thread>

namespace zxp::enterprise::testing {
namespace {

// Drives StartEnrolment from an enrolment code to the status record the server double receives,
// and checks what happens on the way: the key-file installed, the users converted, the log written
// and the schedule's countdown set. A test varies the machine by replacing callbacks in a
// CheckCalls, builds a new ServerChecks from it and gives that the proxy manager. The server's
// key-file answer is scripted before the enrolment that fetches it. Outcomes are read back from
// members the callbacks and the tests share, so a test that enrols repeatedly clears the server
// between runs that each leave a record.
constexpr char kCode[] = "K7QX-2MPL-99AZ";

class CheckEnrolment : public CheckFixture
{
protected:
    // The report a machine with three pre-boot users would send.
    void reportWithThreeUsers()
    {
        auto c = fixedLoginCalls();
        // The order of the entries matters: the tests look for the administrator's, the recovery
        // user's and the ordinary user's passwords as "auth" in entries 0, 1 and 2. The third
        // entry gets its password although it is named "jo" and the driver's request says "user".
        c.systemReport = [](std::uint32_t, std::uint32_t, std::string& text) {
            text = R"({"SystemInformation":{"ZXPInformation":{"FDE":{"UserData":{"UserCount":3,)"
                   R"("Users":[{"name":"admin"},{"name":"recovery"},{"name":"jo"}]}}}}})";
            return 0u;
        };
        // The calls are handed over at construction, so a changed set needs a new ServerChecks,
        // and that one needs the proxy manager set again.
        checks = std::make_unique<ServerChecks>(app, ui, c);
        checks->SetProxyManager(manager.get());
    }
    // The full-disk part of the report as the server got it in the one status record (null when
    // there is none to read).
    Json::Value sentReport()
    {
        const auto records = server().statusRecords();
        // GoogleTest's ASSERT macros return without a value and cannot be used in a method that
        // returns one, so each failure is recorded here and followed by an explicit return of
        // null.
        EXPECT_EQ(records.size(), 1u);
        if (records.size() != 1 || !records[0].ok()) {
            ADD_FAILURE() << (records.empty() ? std::string("no record") : records[0].problem);
            return {};
        }
        EXPECT_EQ(status(records[0]), 0u);
        const auto reply = data(records[0]);
        EXPECT_GT(reply.size(), 719u);
        // The report's text starts at byte 719, behind the identity, and is read up to its first
        // zero byte. A reply of 719 bytes or fewer has no text to read.
        if (reply.size() <= 719)
            return {};
        const std::string report(reinterpret_cast<const char*>(reply.data() + 719));
        Json::Value doc;
        std::istringstream in(report);
        Json::CharReaderBuilder reader;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(reader, in, &doc, &errors)) << report;
        // A path missing from the report yields null here, not an error; the callers' isObject
        // assertion is what catches it.
        return doc["SystemInformation"]["ZXPInformation"]["FDE"];
    }
    // A machine encrypted with a fixed login in slot 0: the enrolment converts it.
    CheckCalls fixedLoginCalls()
    {
        auto c = calls();
        c.checkUninstallConditions = [] { return 0xC00C0001u; };
        c.userList = [](FdeUserListBuffer& list) {
            list.limit = 4;
            // A 12-byte header, four slots of 58 bytes and one byte more make 12 + 232 + 1 = 245
            // bytes. Slot 0 starts at byte 12, so its name goes to 16, four bytes into the slot,
            // and its login word to 44, 32 bytes into it.
            list.bytes.assign(12 + 58 * 4 + 1, 0);
            storeLe32(list.bytes.data() + 8, 1);
            storeLe32(list.bytes.data() + 12, 1);
            std::memcpy(list.bytes.data() + 16, "machine", 7);
            storeLe32(list.bytes.data() + 12 + 32, 7); // slot 0 logs in by itself
            return 0u;
        };
        return c;
    }
};

TEST_F(CheckEnrolment, TheKeyFileIsInstalledUnderTheUsersPasswordAndTheServerGetsTheIdentity)
{
    // At 21 characters the name is longer than the 15-byte narrow field of the reply, so the test
    // sees it cut to "ws-7-with-a-lon".
    app.identity.name = u"ws-7-with-a-long-name";
    app.identity.id =
        GuidFromBytes(std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // 30 minutes become the 30 * 60 = 1800 seconds expected of the countdown at the end.
    app.settings.checkPeriodMins = 30;
    // Bit 0x4 asks for the full reply with identity and report; an answer scripted with flags of 0
    // gets the short record instead. The final 10 comes back as the policy's minimum password
    // length.
    scriptInitialKeyFile(kCode, 0x4 | 0x1, 0x0C, 10);
    ASSERT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u);

    // Opened with the code's secret, closed with the user's password.
    const auto secret = InitialKeyFileSecret(kCode);
    EXPECT_EQ(std::string(secret.begin(), secret.end()), "K7QX2MPL");
    // The installing call takes two SHA-1 digests and not the passwords: the current one from the
    // code's first two groups without the hyphen, the next one from what the user typed.
    std::array<std::uint8_t, 20> first{};
    SHA1(secret.data(), secret.size(), first.data());
    EXPECT_EQ(installed.current, std::vector<std::uint8_t>(first.begin(), first.end()));
    std::array<std::uint8_t, 20> chosen{};
    SHA1(reinterpret_cast<const std::uint8_t*>(ui.keyFilePassword.data()), ui.keyFilePassword.size(), chosen.data());
    EXPECT_EQ(installed.next, std::vector<std::uint8_t>(chosen.begin(), chosen.end()));
    EXPECT_EQ(installed.image, body);
    EXPECT_EQ(ui.lastSerial, kIssuedSerial) << "the serial from the key-file's own header";
    EXPECT_TRUE(ui.lastPolicy.inForce);
    EXPECT_EQ(ui.lastPolicy.minimumLength, 10u);

    const auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].ok()) << records[0].problem;
    EXPECT_EQ(records[0].replyStatus, 3u);
    EXPECT_EQ(category(records[0]), 3u);
    EXPECT_EQ(command(records[0]), 18u);
    EXPECT_EQ(status(records[0]), 0u);
    const auto reply = data(records[0]);
    ASSERT_GT(reply.size(), 720u);
    EXPECT_EQ(loadLe32(reply.data()), kEnrolmentReplyMagic);
    EXPECT_EQ(loadLe32(reply.data() + 8), reply.size());
    // The narrow name fills bytes 16 to 30 with no terminator, so exactly 15 characters are
    // compared; the wide name follows directly at 16 + 15 = 31.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 16), 15), "ws-7-with-a-lon");
    EXPECT_EQ(loadLe16(reply.data() + 31), 'w');
    const auto guid = GuidBytes(app.identity.id);
    EXPECT_TRUE(std::equal(guid.begin(), guid.end(), reply.begin() + 671));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 719)), "{\"SystemInformation\":{}}");
    // The registration completes: the schedule starts.
    EXPECT_EQ(ui.countdown, 1800);
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 1u);
}

TEST_F(CheckEnrolment, AFixedLoginIsConvertedAndTheGeneratedPasswordsGoOnlyToTheServer)
{
    reportWithThreeUsers();
    platform::RegistryKey client;
    ASSERT_EQ(client.create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox\\Client"), win::ERROR_SUCCESS);
    // The three counts cover both edges and the ordinary case: 0 and 300 both become 255 in the
    // request, while 9 is passed on unchanged.
    client.writeDword(u"UserRetryCount", 0);
    client.writeDword(u"RecoveryUsesCount", 300);
    client.writeDword(u"AdminRetryCount", 9);
    client.writeDword(u"AdminUserName", 5); // of another type: "admin"
    sessionUser = std::string("Admin");     // named like the administrator
    scriptInitialKeyFile(kCode, 0x4);
    ASSERT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u);
    EXPECT_TRUE(checks->ConversionRequired());
    // The session's "Admin" equals the administrator's "admin" but for letter case, and two
    // pre-boot users may not share a name, so the dialog is opened for "user" instead.
    EXPECT_EQ(ui.preBootUsers, std::vector<std::u16string>{u"user"});

    // Each 20-byte digest lies 20 bytes after its user's name: name at 44 and digest at 64 for the
    // administrator, 96 and 116 for the user. The recovery user's digest is another 52 bytes on,
    // at 168.
    ASSERT_EQ(convertRequest.size(), 216u);
    EXPECT_EQ(loadLe32(convertRequest.data() + 8), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(convertRequest.data() + 44)), "admin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(convertRequest.data() + 96)), "user");
    EXPECT_EQ(loadLe32(convertRequest.data() + 156), 0x1040u);
    EXPECT_EQ(loadLe32(convertRequest.data() + 160), 255u) << "a count of 0 is 255";
    EXPECT_EQ(loadLe32(convertRequest.data() + 204), 255u) << "a count above 255 is 255";
    std::array<std::uint8_t, 20> userDigest{};
    SHA1(reinterpret_cast<const std::uint8_t*>(ui.preBootPassword.data()), ui.preBootPassword.size(),
         userDigest.data());
    EXPECT_TRUE(std::equal(userDigest.begin(), userDigest.end(), convertRequest.begin() + 116));
    // The administrator password went to the recovery data and its digest into the request.
    ASSERT_EQ(recoveryPassword.size(), 8u);
    std::array<std::uint8_t, 20> adminDigest{};
    SHA1(reinterpret_cast<const std::uint8_t*>(recoveryPassword.data()), recoveryPassword.size(), adminDigest.data());
    EXPECT_TRUE(std::equal(adminDigest.begin(), adminDigest.end(), convertRequest.begin() + 64));

    // The server's copy holds the three passwords and the conversion's result; the log none.
    const Json::Value fde = sentReport();
    ASSERT_TRUE(fde.isObject());
    EXPECT_EQ(fde["AutoConvert"].asUInt(), 0u);
    EXPECT_EQ(fde["UserData"]["Users"][0]["auth"].asString(), recoveryPassword);
    EXPECT_EQ(fde["UserData"]["Users"][1]["auth"].asString().size(), 8u);
    EXPECT_EQ(fde["UserData"]["Users"][2]["auth"].asString(), ui.preBootPassword);
    const std::string clientLog = logged();
    EXPECT_EQ(clientLog.find(recoveryPassword), std::string::npos);
    EXPECT_EQ(clientLog.find(ui.preBootPassword), std::string::npos);
    EXPECT_EQ(clientLog.find(fde["UserData"]["Users"][1]["auth"].asString()), std::string::npos);
}

TEST_F(CheckEnrolment, ACancelledPasswordOrAnUnreachableServerInstallsNothing)
{
    // The server not reachable: no request at all.
    auto c = calls();
    // The probe's error must come back unchanged as the enrolment's result, and it must stop the
    // enrolment before the first request.
    c.probe = [] { return 12029u; };
    checks = std::make_unique<ServerChecks>(app, ui, c);
    checks->SetProxyManager(manager.get());
    EXPECT_EQ(checks->StartEnrolment(kCode, 7, 2), 12029u);
    EXPECT_EQ(server().count("CLIENT_GetUpdates.php"), 0u);

    // Back to the plain calls, whose probe lets the enrolment go on; only the cancelled dialog can
    // stop it now.
    checks = std::make_unique<ServerChecks>(app, ui, calls());
    checks->SetProxyManager(manager.get());
    ui.cancelPasswords = true;
    scriptInitialKeyFile(kCode, 0x4);
    EXPECT_EQ(checks->StartEnrolment(kCode, 7, 2), kEsFailed);
    EXPECT_TRUE(installed.image.empty());
    auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(status(records[0]), kEsFailed);
    EXPECT_TRUE(data(records[0]).empty());

    // Without the report asked for: the short record.
    server().clear();
    ui.cancelPasswords = false;
    scriptInitialKeyFile(kCode, 0);
    ASSERT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u);
    records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(data(records[0]).size(), 67u);
    EXPECT_EQ(loadLe32(data(records[0]).data()), kEnrolmentShortMagic);
    EXPECT_EQ(records[0].replyStatus, 1u);
}

// However the conversion ends, the enrolment completes with the key-file installed and the server
// hears the conversion's result. The generated passwords go with it whenever the driver was asked
// to convert: a driver that fails writing the mirror or the system data has already written all
// three users, and the server then holds the only copy of the recovery password. A dialog the user
// closed or a backup that could not be saved leave the users as they were, and send none.
TEST_F(CheckEnrolment, TheGeneratedPasswordsGoToTheServerWheneverTheConversionWasAsked)
{
    const struct
    {
        const char* what;
        bool cancelled;
        bool backupSaved;
        // What the driver returns when asked. In the first two rows it is never asked, and the 0
        // there is what the report must still carry as AutoConvert.
        std::uint32_t converted;
        bool passwordsSent;
        // The four texts differ from one another, so a line logged for one row cannot satisfy the
        // check of another.
        const char* logged;
    } cases[] = {
        {"the pre-boot password dialog cancelled", true, true, 0, false,
         "User managed to avoid FDE password request : 2"},
        {"the administrator password's backup not saved", false, false, 0, false,
         "Unable to save backup of Admin password, conversion has been skipped"},
        {"the users written, the mirror not", false, true, 0xC0010001, true, "ConvertAuto returned 0xC0010001"},
        {"the conversion done", false, true, 0, true, "ConvertAuto returned 0x00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Everything the checks read is reset, or a value from the previous row could pass for
        // this one's. The countdown goes to -1 so that only a registration completed in this row
        // can give the expected seconds.
        server().clear();
        convertRequest.clear();
        recoveryPassword.clear();
        ui.preBootUsers.clear();
        installed = {};
        ui.countdown = -1;
        auto calls = fixedLoginCalls();
        calls.systemReport = [](std::uint32_t, std::uint32_t, std::string& text) {
            text = R"({"SystemInformation":{"ZXPInformation":{"FDE":{"UserData":{"UserCount":3,)"
                   R"("Users":[{"name":"admin"},{"name":"recovery"},{"name":"jo"}]}}}}})";
            return 0u;
        };
        // The callbacks refer to this row and to a local of this pass, so each pass builds its own
        // ServerChecks before it enrols.
        calls.writeRecoveryData = [&](std::u16string_view, std::string_view password) {
            recoveryPassword = std::string(password);
            return c.backupSaved;
        };
        std::string recoveryDigest;
        calls.convertAuto = [&](std::span<std::uint8_t, 216> request) {
            convertRequest.assign(request.begin(), request.end());
            // The recovery user's digest is copied out while the driver call runs; it is compared
            // later with the password the server was sent.
            recoveryDigest.assign(reinterpret_cast<const char*>(request.data() + 168), 20);
            return c.converted;
        };
        checks = std::make_unique<ServerChecks>(app, ui, calls);
        checks->SetProxyManager(manager.get());
        // Only the pre-boot dialog is cancelled. The key-file's own password dialog still
        // succeeds, which is why the installation is expected in every row.
        ui.cancelPreBoot = c.cancelled;
        scriptInitialKeyFile(kCode, 0x4);
        EXPECT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u);
        ui.cancelPreBoot = false;
        EXPECT_EQ(ui.preBootUsers.size(), 1u);
        // The order is dialog, backup, driver: a cancelled dialog leaves both the backup and the
        // request empty, a failed backup leaves only the request empty.
        EXPECT_EQ(convertRequest.empty(), c.cancelled || !c.backupSaved);
        EXPECT_EQ(recoveryPassword.empty(), c.cancelled) << "the backup is tried only for a conversion";
        EXPECT_EQ(installed.image, body) << "the key-file stays installed";
        EXPECT_NE(logged().find(c.logged), std::string::npos) << logged();
        const Json::Value fde = sentReport();
        ASSERT_TRUE(fde.isObject());
        EXPECT_EQ(fde["AutoConvert"].asUInt(), c.converted);
        const Json::Value& users = fde["UserData"]["Users"];
        if (c.passwordsSent) {
            EXPECT_EQ(users[0]["auth"].asString(), recoveryPassword);
            EXPECT_EQ(users[2]["auth"].asString(), ui.preBootPassword);
            // The recovery password sent is the one whose digest the driver was given.
            const std::string recovery = users[1]["auth"].asString();
            std::array<std::uint8_t, 20> digest{};
            SHA1(reinterpret_cast<const std::uint8_t*>(recovery.data()), recovery.size(), digest.data());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()), recoveryDigest);
            EXPECT_EQ(logged().find(recovery), std::string::npos) << "never logged";
        } else {
            // Absence is tested with isMember because a missing "auth" would read as an empty
            // string, just like one sent empty.
            for (Json::ArrayIndex i = 0; i < 3; ++i)
                EXPECT_FALSE(users[i].isMember("auth")) << i;
        }
        EXPECT_EQ(ui.countdown, static_cast<int>(app.settings.checkPeriodMins * 60)) << "the registration completes";
    }
}

TEST_F(CheckEnrolment, AKeyFileThatIsNotInstalledIsReportedWithItsStatusAndNothingFollows)
{
    // With a fixed login a conversion would be due, so the empty dialog list and request below
    // show that the failed installation held it back.
    auto c = fixedLoginCalls();
    c.pokeInitialKeyFile = [](std::span<const std::uint8_t, 20>, std::span<const std::uint8_t, 20>,
                              std::span<std::uint8_t>) { return 0xC01C0003u; };
    int detached = 0;
    c.detachKeyFile = [&detached] { return ++detached, 0u; };
    checks = std::make_unique<ServerChecks>(app, ui, c);
    checks->SetProxyManager(manager.get());
    scriptInitialKeyFile(kCode, 0x4);
    // The driver's status is both returned to the caller and sent to the server, where it takes
    // the place of the reply data.
    EXPECT_EQ(checks->StartEnrolment(kCode, 7, 2), 0xC01C0003u);
    EXPECT_EQ(detached, 0) << "the token is not attached anew";
    EXPECT_TRUE(ui.preBootUsers.empty()) << "no conversion without the key-file";
    EXPECT_TRUE(convertRequest.empty());
    const auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].ok()) << records[0].problem;
    EXPECT_EQ(status(records[0]), 0xC01C0003u);
    // The reply status is 1, as with the short record, although bit 0x4 asked for the full reply.
    EXPECT_EQ(records[0].replyStatus, 1u);
    EXPECT_TRUE(data(records[0]).empty()) << "no identity and no report";
    EXPECT_NE(logged().find("Failed to update key-file : c01c0003"), std::string::npos) << logged();
}

TEST_F(CheckEnrolment, AnAdministratorPasswordThatCannotBeSavedSkipsTheConversion)
{
    auto c = fixedLoginCalls();
    c.systemReport = [](std::uint32_t, std::uint32_t, std::string& text) {
        // The empty user list shows that AutoConvert is added to the report even when there is no
        // entry that could take a password.
        text = R"({"SystemInformation":{"ZXPInformation":{"FDE":{"UserData":{"UserCount":1,"Users":[]}}}}})";
        return 0u;
    };
    c.writeRecoveryData = [](std::u16string_view, std::string_view) { return false; };
    checks = std::make_unique<ServerChecks>(app, ui, c);
    checks->SetProxyManager(manager.get());
    scriptInitialKeyFile(kCode, 0x4);
    EXPECT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u);
    // ConversionRequired tells that the machine needs converting, not that it was converted: it
    // stays true after the skip.
    EXPECT_TRUE(checks->ConversionRequired());
    EXPECT_EQ(ui.preBootUsers.size(), 1u) << "the user was asked first";
    EXPECT_TRUE(convertRequest.empty()) << "no conversion without the administrator password's backup";
    EXPECT_EQ(installed.image, body) << "the key-file stays installed";
    EXPECT_NE(logged().find("Unable to save backup of Admin password, conversion has been skipped"), std::string::npos);

    // The server hears of no conversion: the report says 0, the registration completes.
    const Json::Value fde = sentReport();
    ASSERT_TRUE(fde.isObject());
    EXPECT_EQ(fde["AutoConvert"].asUInt(), 0u);
    EXPECT_EQ(ui.countdown, static_cast<int>(app.settings.checkPeriodMins * 60));
}

TEST_F(CheckEnrolment, TheDeploymentsCodeEnrolsWithTheNextCheckOnce)
{
    platform::RegistryKey user;
    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, kCentralCtrlKey), win::ERROR_SUCCESS);
    // The code is stored in lower case while the server's key-file is scripted for the upper-case
    // kCode; the installation below succeeds only if letter case does not matter.
    user.writeString(u"EnrolmentCode", u"k7qx-2mpl-99az");
    user.writeDword(u"EnterpriseUserId", 7);
    user.writeDword(u"EnrolmentIndex", 2);
    LoadUserEnrolment(*checks);
    scriptInitialKeyFile(kCode, 0);
    server().script("CLIENT_GetWksUpdates.php", 200, zxp::testing::EsAnswerXml(2, ""));
    checks->HandleCheckTimeout(0x07);
    // The check runs on a thread of its own. The wait ends after 2000 * 5 ms = 10 seconds at the
    // latest, and StopAndJoin must follow before the results that thread writes are read.
    for (int i = 0; i < 2000 && checks->CheckRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    checks->StopAndJoin();
    EXPECT_EQ(installed.image, body);
    // Removing the stored code is what makes the enrolment happen once: a later load finds nothing
    // to enrol with.
    EXPECT_FALSE(user.readString(u"EnrolmentCode").has_value());
    // The ordinary workstation poll is not replaced by the enrolment; it follows within the same
    // check.
    EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), 1u);
    const auto requests = server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].endpoint, "CLIENT_GetUpdates.php") << "the enrolment goes first";
}

} // namespace
} // namespace zxp::enterprise::testing
