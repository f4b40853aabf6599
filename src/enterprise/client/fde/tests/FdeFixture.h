#pragma once
// The full-disk commands over the checks' fixture: dialogs answered as scripted, service calls that
// record what they were given, a start command's JSON built from a few fields, and a way to run one
// command as the dispatch runs it (with the real update store behind the stage counter).
#include "enterprise/client/checks/tests/CheckFixture.h"
#include "enterprise/client/fde/FdeCommands.h"
#include "file-api/Base64.h"
#include "testing/ReadRest.h"

#include <json/writer.h>

#include <fstream>

namespace zxp::enterprise::testing {

// The string is given its full encoded length first, because the encoder writes straight into its
// buffer.
inline std::string base64Of(std::span<const std::uint8_t> bytes)
{
    std::string text(maf::base64EncodedLength(bytes.size()), '\0');
    maf::base64EncodeTo(bytes, text.data());
    return text;
}

// Makes a digest of repeated bytes in the text form the parameters use: 20 bytes become 28
// characters and 32 bytes become 44.
inline std::string digestText(std::size_t length, std::uint8_t fill)
{
    const std::vector<std::uint8_t> bytes(length, fill);
    return base64Of(bytes);
}

// Each dialog adds its name to shown before it answers, so a test can check both which dialogs
// appeared and in what order.
class FakeFdeUi : public FdeUi
{
public:
    int confirmAnswer = kFdeDialogOk;
    int passwordAnswer = kFdeDialogOk;
    int ssoAnswer = kFdeDialogOk;
    int safeStartAnswer = kFdeDialogYes;
    // Differs from the fixture's session keyboard, 0x409, so a test can tell which of the two
    // sources a layout came from.
    std::uint32_t dialogKeyboard = 0x407;
    std::array<std::uint8_t, 20> chosenDigest{};
    std::vector<std::string> shown;
    std::vector<StartConfirmation> confirmations;

    int ConfirmFdeStart(const StartConfirmation& request, std::uint32_t& keyboard) override
    {
        shown.push_back("confirm");
        confirmations.push_back(request);
        // The stored copy outlives the call, so its digest is emptied; tests can examine the other
        // fields only.
        confirmations.back().digest = {};
        // Any other answer leaves the caller's keyboard as it was.
        if (confirmAnswer == kFdeDialogOk)
            keyboard = dialogKeyboard;
        return confirmAnswer;
    }
    int SetPreBootPassword(const PasswordRequest&, SecureBuffer& digest, std::uint32_t& keyboard) override
    {
        shown.push_back("password");
        // A refusal returns before the digest and keyboard are written, so the handler keeps its
        // earlier values.
        if (passwordAnswer != kFdeDialogOk)
            return passwordAnswer;
        digest = SecureBuffer(chosenDigest.data(), chosenDigest.size());
        keyboard = dialogKeyboard;
        return kFdeDialogOk;
    }
    int SetUpSsoUser(const std::u16string&, std::span<const std::uint8_t>, SsoAccount& account,
                     std::uint32_t& keyboard) override
    {
        shown.push_back("sso");
        // The account and keyboard are filled in whatever ssoAnswer is, unlike in the two dialogs
        // above. A test of a refusal thus also covers a handler that has been given account data.
        account = {u"jo", u"CORP", u"Desk-Passw0rd"};
        keyboard = dialogKeyboard;
        return ssoAnswer;
    }
    int SafeStartWarning(bool) override
    {
        shown.push_back("safestart");
        return safeStartAnswer;
    }
    // The user commands' dialogs: these commands never show them.
    int ConfirmAddFdeUser(const std::u16string&, std::span<const std::uint8_t>) override
    {
        shown.push_back("adduser");
        return kFdeDialogPostpone;
    }
    std::uint32_t SetSsoWithFdePassword(const SsoConversion&) override
    {
        shown.push_back("ssoconversion");
        return kFdeUserCancelled;
    }
    int ConfirmSettingsUpdate(const std::u16string&, SecureBuffer&) override
    {
        shown.push_back("settings");
        return kFdeDialogPostpone;
    }
};

class FdeFixture : public CheckFixture
{
protected:
    // The order matters: fdeCalls copies tempFolder into the table, and useReport registers the
    // commands on *context, so both must exist by then. When the base set-up skipped or failed,
    // context stays null.
    void SetUp() override
    {
        CheckFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        tempFolder = folder / "tmp";
        fs::create_directories(tempFolder);
        context = std::make_unique<FdeContext>(FdeContext{fdeUi, fdeCalls()});
        useReport(reportText());
    }

    // The lambdas capture this and read the result members on each call, so the table must not
    // outlive the fixture. tempFolder is the exception: it is copied, and changing the member
    // later has no effect on the table.
    FdeCalls fdeCalls()
    {
        FdeCalls c;
        c.enableTestMode = [this](std::uint32_t value, std::uint32_t) {
            testModeValues.push_back(value);
            return testModeResult;
        };
        c.safeStartValue = [this](std::uint32_t& value) {
            // Values are used up from the front, but the last one stays: {1, 0} reads as 1, then 0
            // from then on, and an empty list reads as 0. The value is written even if
            // safeStartKey reports an error.
            value = safeStart.empty() ? 0 : safeStart.front();
            if (safeStart.size() > 1)
                safeStart.erase(safeStart.begin());
            return safeStartKey;
        };
        c.fullDiskAllowed = [this] { return allowed; };
        c.autoLoginAuthorization = [this] { return autoLogin; };
        c.domainMember = [this] { return domain; };
        c.preCheck = [this](std::uint32_t flags, std::uint32_t disk, std::uint32_t mask, std::uint32_t mode,
                            std::uint32_t& verdict) {
            preChecks.push_back({flags, disk, mask, mode});
            // The call itself always succeeds; a test can only steer the verdict.
            verdict = preCheckVerdict;
            return 0u;
        };
        c.driveScheme = [this](std::uint32_t, std::uint32_t& scheme) {
            scheme = knownScheme;
            return driveSchemeResult;
        };
        c.encryptDirect = [this](std::uint32_t flags, std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme,
                                 const std::u16string& admin, std::span<const std::uint8_t, 32> digest, std::uint32_t,
                                 std::uint32_t) {
            // The fourth slot holds the scheme here, not a pre-check mode. The uses and checks
            // arguments are not recorded.
            encrypts.push_back({flags, disk, mask, scheme});
            directAdmin = admin;
            directDigest.assign(digest.begin(), digest.end());
            return encryptResult;
        };
        c.decryptDirect = [this](std::uint32_t disk, std::uint32_t mask, const std::u16string& admin,
                                 std::span<const std::uint8_t, 32> digest, std::uint32_t scheme) {
            // Decryption has no flags argument, so the first slot is a fixed 0 when comparing
            // against an expected DiskCall.
            decrypts.push_back({0, disk, mask, scheme});
            directAdmin = admin;
            directDigest.assign(digest.begin(), digest.end());
            return decryptResult;
        };
        c.queryProgress = [this](std::uint32_t, FdeProgress& p) {
            p = progress;
            return progressResult;
        };
        c.commenceManagedStart = [this](std::span<const std::uint8_t> record) {
            // The bytes are copied because CommitStartFde wipes its record before it returns.
            managedStarts.emplace_back(record.begin(), record.end());
            // The handler clears the message id after this call, so the value in force during the
            // start has to be kept separately.
            commandIdAtStart = commandId;
            return commenceResult;
        };
        c.setCommandMessageId = [this](const std::string& id) { return commandId = id, 0u; };
        c.defaultKeyboard = [this] { return sessionKeyboard; };
        c.makeKeyboardFile = [this](const fs::path& file, std::uint32_t klid, std::uint32_t first) {
            keyboardFile = file;
            keyboardMaps.emplace_back(klid, first);
            if (keyboardResult == 0)
                std::ofstream(file, std::ios::app) << klid << '\n';
            return keyboardResult;
        };
        c.installKeyboardMap = [this](const fs::path& file) {
            std::ifstream in(file);
            // The content has to be read during the call, as the handler deletes the file when it
            // returns.
            installedMaps = zxp::testing::readRest(in);
            return 0u;
        };
        // Counts up on open and down on close; 0 after a command means the two were balanced.
        c.keyboardLibrary = [this](bool open) { keyboardSessions += open ? 1 : -1; };
        c.tempFolder = tempFolder;
        c.setUserAuthParams = [this](std::u16string_view user, std::span<const std::uint8_t, 20> credential,
                                     std::span<const std::uint8_t, 20>, std::uint32_t, std::uint32_t,
                                     std::span<const std::uint8_t>) {
            ssoUser = std::u16string(user);
            ssoCredential.assign(credential.begin(), credential.end());
            return 0u;
        };
        c.startProgram = [this](std::string_view program, std::span<const std::string> args, const fs::path&) {
            std::vector<std::string> line{std::string(program)};
            line.insert(line.end(), args.begin(), args.end());
            started.push_back(line);
            return 0u;
        };
        c.updateBootLoaderLanguage = [this](const common::BootLanguageOptions& o) {
            languages.push_back(o.langId);
            // Without a refusal only the language id is recorded and the real update step is not
            // run.
            if (languageRefusal == 0)
                return;
            // The real step, with the service refusing the language: its lines reach the log the
            // handler gave it.
            common::BootLanguageOptions refused = o;
            // Both setters are replaced in a copy of the options, so the real step runs with
            // everything else as the handler gave it and meets the refusal at either one.
            refused.updateEfiBootLang = [this](const char16_t*) { return languageRefusal; };
            refused.setBootloaderLanguage = [this](std::uint32_t, const void*, std::uint32_t) {
                return languageRefusal;
            };
            common::UpdateBootLoaderLanguage(refused);
        };
        c.clientLanguage = [] { return std::uint16_t{0}; };
        return c;
    }

    // A start command's parameters: every member the handler reads, each replaceable.
    Json::Value startParams()
    {
        // The defaults fit the default report: disk 0 exists there and the hash is the same 4242.
        // The three digests use different fill bytes, 0xAD, 0x11 and 0x5E, so a mix-up shows in
        // the recorded data.
        Json::Value p;
        p["Flags"] = 0;
        p["Disk"]["DiskNumber"] = 0;
        p["Disk"]["DiskInfoHash"] = 4242;
        p["Disk"]["Partitions"] = Json::Value(Json::arrayValue);
        p["Administrator"]["Username"] = "admin";
        p["Administrator"]["Password"]["Hash64"] = digestText(20, 0xAD);
        // Zero exercises the replacement: the managed start record gets 255 for the
        // administrator's retries.
        p["Administrator"]["Password"]["Retries"] = 0;
        Json::Value u;
        u["Username"] = "jo";
        u["Password"]["Hash64"] = digestText(20, 0x11);
        u["Password"]["Retries"] = 5;
        u["UserType"] = 0;
        u["UserRights"] = 0x21;
        u["Recovery"]["Hash64"] = digestText(20, 0x5E);
        // Zero here leads to 0 recovery retries but 255 recovery uses in the record.
        u["Recovery"]["RecoveryUses"] = 0;
        u["PasswordStrength"] = 3;
        u["PasswordConfig"] = 0x14;
        p["Users"].append(u);
        p["StartFDEMode"] = 4;
        p["RebootCount"] = 0;
        return p;
    }
    static std::vector<std::uint8_t> jsonArea(const Json::Value& v)
    {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        const std::string text = Json::writeString(b, v);
        std::vector<std::uint8_t> area(text.begin(), text.end());
        // The area ends with a zero byte after the JSON text.
        area.push_back(0);
        return area;
    }

    // The system report as the handlers ask for it: one disk with this scheme.
    std::string reportText(std::int32_t partitionScheme = 0, const char* extra = "")
    {
        // The extra text is inserted between two members, so unless it is empty it must be whole
        // members with a trailing comma, such as "ProcessingDisk":0, for a running conversion.
        return std::string(R"({"SystemInformation":{"DiskInformation":{"DiskInfoHash":4242,)") + extra +
               R"("Disk":[{"DiskNumber":0,"PartitionScheme":)" + std::to_string(partitionScheme) + "}]}}}";
    }
    void useReport(std::string text)
    {
        // The old checks go before new ones are built on the same app and ui. Since the command
        // table belongs to the checks, the commands have to be registered again at the end.
        checks.reset();
        CheckCalls c = calls();
        // The text is captured by value, so a new report needs another useReport call; the
        // requested sections and format are recorded but do not change the answer.
        c.systemReport = [this, text](std::uint32_t sections, std::uint32_t format, std::string& out) {
            reports.emplace_back(sections, format);
            out = text;
            return 0u;
        };
        c.checkUninstallConditions = [this] { return fdeInUse ? kFdeInUseAnswer : 0u; };
        c.currentSerial = [this] { return serial; };
        checks = std::make_unique<ServerChecks>(app, ui, std::move(c));
        checks->SetProxyManager(manager.get());
        RegisterFdeCommands(checks->Commands(), *context);
    }

    // Runs one command as the dispatch does; `item` carries the message id between deliveries.
    std::uint32_t run(std::uint32_t code, std::vector<std::uint8_t> params, std::uint32_t flags = 1,
                      std::vector<std::uint8_t>* reply = nullptr, const std::string& id = messageId(1))
    {
        std::vector<std::uint8_t> block = commandBlock(code, params, flags);
        item = CEnterpriseProxyCallbackItem{};
        item.messageId = id;
        item.handled = 1;
        std::array<std::uint8_t, 85> header{};
        std::span<std::uint8_t> all(block);
        // The parameters are a view into the block, not a copy, so a handler that writes to them,
        // as CommandSendFdeStatus2 does, changes the block itself.
        CommandCall call{*checks, item, all, all.subspan(kBlockParams), header, {}, {}};
        // An unregistered code returns early, leaving reply and postProcess as they were.
        const CommandEntry* entry = checks->Commands().Find(code);
        if (entry == nullptr)
            return kNotEsCommand;
        const std::uint32_t status = entry->handler(call);
        if (reply != nullptr)
            *reply = call.reply;
        // Copied out because the call object ends with this function; a test can then run the step
        // on the item, which is a fixture member for that reason.
        postProcess = call.postProcess;
        return status;
    }
    std::uint32_t start(const Json::Value& params, std::uint32_t flags = 1, const std::string& id = messageId(1))
    {
        return run(1, jsonArea(params), flags, nullptr, id);
    }
    std::int32_t stage(const std::string& id = messageId(1))
    {
        // A missing update and one at stage 0 both give 0; stageExists tells them apart.
        std::int32_t value = 0;
        return manager->Store().FindPendedUpdate(id, &value) != nullptr ? value : 0;
    }
    bool stageExists(const std::string& id = messageId(1)) { return manager->Store().FindPendedUpdate(id) != nullptr; }
    // True after a command only if the temporary keyboard file has been removed again.
    bool tempFolderEmpty() const { return fs::is_empty(tempFolder); }

    // Shared by the pre-check, encryption and decryption records; for the latter two, mode carries
    // the scheme. The defaulted comparison lets a test match a whole call at once.
    struct DiskCall
    {
        std::uint32_t flags, disk, mask, mode;
        bool operator==(const DiskCall&) const = default;
    };

    FakeFdeUi fdeUi;
    std::unique_ptr<FdeContext> context;
    fs::path tempFolder;
    CEnterpriseProxyCallbackItem item;
    std::function<std::uint32_t(CEnterpriseProxyCallbackItem&)> postProcess;

    bool fdeInUse = false;
    std::vector<std::uint32_t> safeStart;
    std::uint32_t safeStartKey = 0;
    std::uint32_t testModeResult = 0;
    std::vector<std::uint32_t> testModeValues;
    std::uint32_t allowed = 0;
    std::uint32_t autoLogin = 0;
    bool domain = true;
    std::vector<DiskCall> preChecks;
    std::uint32_t preCheckVerdict = 0;
    std::uint32_t knownScheme = 0;
    // By default the service doesn't know the disk, which sends EncryptAdditionalDisks to the
    // report for the scheme and through the pre-check. Set it to 0 to have knownScheme used
    // instead.
    std::uint32_t driveSchemeResult = kFdeNotInUse;
    std::vector<DiskCall> encrypts;
    std::vector<DiskCall> decrypts;
    std::uint32_t encryptResult = 0;
    std::uint32_t decryptResult = 0;
    std::u16string directAdmin;
    std::vector<std::uint8_t> directDigest;
    FdeProgress progress;
    std::uint32_t progressResult = 0;
    std::vector<std::vector<std::uint8_t>> managedStarts;
    std::uint32_t commenceResult = 0;
    std::string commandId;
    std::string commandIdAtStart;
    std::uint32_t sessionKeyboard = 0x409;
    fs::path keyboardFile;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyboardMaps;
    std::uint32_t keyboardResult = 0;
    std::string installedMaps;
    int keyboardSessions = 0;
    std::u16string ssoUser;
    std::vector<std::uint8_t> ssoCredential;
    std::vector<std::vector<std::string>> started;
    std::vector<std::uint32_t> languages;
    std::uint32_t languageRefusal = 0;
};

} // namespace zxp::enterprise::testing
