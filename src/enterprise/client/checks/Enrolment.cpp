// The enrolment: the initial key-file installed under the user's own password, a fixed-login
// workstation converted to pre-boot users, and the server answered with the workstation's identity.
#include "base/ByteOrder.h"
#include "clients/zxpapi/KeyFile.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/core/Generators.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/EsTransport.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <json/json.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>

namespace zxp::enterprise {

namespace {

constexpr std::uint32_t kInitialKeyFileCommand = 18;
constexpr std::uint32_t kFdeInUse = 0xC00C0001;
constexpr std::uint32_t kFixedLoginUser = 7;
// The record's own fields fill the first 1024 bytes, and the key-file image follows them.
constexpr std::size_t kImageAt = 1024;
// The image is the key-file itself: its serial is where the key-file's clear header keeps it.
constexpr std::size_t kImageSerial = zxpapi::keyfile::kSerialOffset;
// This bit and kPolicySet are tested in the record's flag word at 12. The two auto-login bits
// below belong to another word, the configOptions of the client's policy.
constexpr std::uint32_t kReportAsked = 0x4;
constexpr std::uint32_t kPolicySet = 0x1;
constexpr std::uint32_t kPolicyOfferAutoLogin = 0x8;
constexpr std::uint32_t kPolicyAutoLoginTicked = 0x10;
constexpr int kOk = 1;

std::array<std::uint8_t, 20> sha1(std::string_view text)
{
    std::array<std::uint8_t, 20> d{};
    SHA1(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), d.data());
    return d;
}

// 1..255, else 255 (missing, 0, above 255 or of another type).
std::uint32_t countValue(const platform::RegistryKey& key, std::u16string_view name)
{
    const std::uint32_t v = key.readDword(name).value_or(0);
    return v == 0 || v > 255 ? 255 : v;
}

// A pre-boot name: printable ASCII of at most 20 bytes.
bool preBootName(std::string_view name)
{
    // The limit of 20 is also the width of the name fields in the conversion request, where a
    // digest follows directly. A longer name would run into it.
    return !name.empty() && name.size() <= 20 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool sameNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: tolower is undefined for a negative char, which a byte above
               // 0x7F can be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Falls back to the basic generator when GeneratePassword fails, so the caller always gets its
// string from one of the two. The buffer is wiped on both ways, as it may hold the password.
std::string generated(std::uint32_t length, std::uint32_t flags, const char16_t* fallbackLine)
{
    std::array<char, 260> buffer{};
    std::string out;
    if (GeneratePassword(buffer, length, flags))
        out.assign(buffer.data());
    else {
        LogPrintf(fallbackLine);
        GenerateBasicPassword(out);
    }
    secureWipe(buffer.data(), buffer.size());
    return out;
}

void wipeString(std::string& s)
{
    // The wipe has to come before clear, which sets the length to 0 and leaves the bytes in
    // memory.
    secureWipe(s.data(), s.size());
    s.clear();
}

} // namespace

// Takes the first eight letters and digits in upper case and skips everything else, so dashes and
// case don't matter: "ab-12cd-34ef" gives AB12CD34. A shorter code leaves zero bytes at the end,
// and those are hashed with the rest.
std::array<std::uint8_t, 8> InitialKeyFileSecret(std::string_view enrolmentCode)
{
    std::array<std::uint8_t, 8> secret{};
    std::size_t n = 0;
    for (char c : enrolmentCode)
        if (n < secret.size() && std::isalnum(static_cast<unsigned char>(c)))
            secret[n++] = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(c)));
    return secret;
}

// Only stores the enrolment, in place of any earlier one; nothing is sent from here. The user id
// is taken over at once.
void ServerChecks::SetPendingEnrolment(std::string code, std::uint32_t userId, std::uint32_t enrolmentIndex,
                                       std::function<void()> onEnrolled)
{
    m_userId = userId;
    m_pendingEnrolment = PendingEnrolment{std::move(code), userId, enrolmentIndex, std::move(onEnrolled)};
}

void LoadUserEnrolment(ServerChecks& checks)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kCentralCtrlKey) != win::ERROR_SUCCESS)
        return;
    const std::uint32_t userId = key.readDword(u"EnterpriseUserId").value_or(0);
    // Set before the code is looked at, so a user with no enrolment waiting still gets the id.
    checks.SetEnterpriseUserId(userId);
    const std::optional<std::u16string> code = key.readString(u"EnrolmentCode");
    // A missing, empty or overlong code leaves no pending enrolment and raises no error.
    if (!code || code->empty() || code->size() > 42)
        return;
    // The code stays in the registry until the callback runs, so an enrolment that did not get
    // that far is loaded again by the next call. The callback opens the key anew, with the right
    // to write, because the one above is closed by then.
    checks.SetPendingEnrolment(platform::toUtf8Lossy(*code), userId, key.readDword(u"EnrolmentIndex").value_or(0), [] {
        platform::RegistryKey done;
        if (done.open(win::HKEY_CURRENT_USER, kCentralCtrlKey, win::KEY_READ | win::KEY_SET_VALUE) ==
            win::ERROR_SUCCESS)
            done.deleteValue(u"EnrolmentCode");
    });
}

// Sends the request and gives back how the whole enrolment ended. The answer arrives through
// EPMCallback, which leads to ProcessEnrolmentUpdate, and that leaves its outcome in
// m_enrolmentResult.
std::uint32_t ServerChecks::StartEnrolment(std::string_view enrolmentCode, std::uint32_t userId,
                                           std::uint32_t enrolmentIndex)
{
    if (m_epm == nullptr)
        return kEsFailed;
    const std::uint32_t reached = m_calls.probe
                                      ? m_calls.probe()
                                      : CheckInternetConnectivity(m_epm->Server(), m_app.proxy, m_epm->RequestPrompt());
    if (reached != 0) {
        LogPrintf(u"Enterprise server not reachable for the enrolment : %u\n", reached);
        return reached;
    }
    m_userId = userId;
    // Starts as a failure, so a request that reports success without the callback having run does
    // not count as an enrolment.
    m_enrolmentResult = kEsFailed;
    m_context = Context{0, nullptr, this};
    const std::string company = platform::toUtf8Lossy(m_app.settings.companyUid);
    const std::uint32_t requested = m_epm->GetInitialKeyFile(company, enrolmentCode, userId, enrolmentIndex,
                                                             &m_app.identity.id, &EPMCallback, &m_context);
    return requested != 0 ? requested : m_enrolmentResult;
}

// Checks the record, installs the key-file in it, converts a fixed login if there is one, then
// answers the server. Steps after a failure are skipped but the reply is still sent, with the
// failure in its header. The generated passwords live until the reply is built, because it may
// have to carry them.
std::uint32_t ServerChecks::ProcessEnrolmentUpdate(CEnterpriseProxyCallbackItem& item)
{
    m_ui.AddLogItem(item.itemId, 1, u"Initial KeyFile", item.result);
    m_conversionRequired = false;
    if (m_calls.checkUninstallConditions() == kFdeInUse) {
        // A list that can't be read is only logged: the enrolment goes on and no conversion is
        // made.
        if (const std::uint32_t listed = RefreshFDEUserList(); listed != 0) {
            LogPrintf(u"Tried to query FDE user list, but got error : %08X\n", listed);
        } else {
            std::lock_guard guard(m_listLock);
            const auto users = FdeUserListEntries(m_userList.bytes, m_userList.limit);
            if (!users.empty() && users[0].authType == kFixedLoginUser) {
                LogPrintf(u"Slot 0 is a fixed login: it is converted to pre-boot users\n");
                m_conversionRequired = true;
            }
        }
    }
    const std::string workstationName = platform::toUtf8Lossy(m_app.identity.name);
    // A failed request starts with its own error here and so goes straight to the reply.
    std::uint32_t status = item.result;
    SecureBuffer record(item.payload.data(), item.payload.size());
    std::uint32_t flags = 0;
    std::string adminPassword, recoveryPassword;
    SecureBuffer userPassword;
    std::uint32_t conversion = 0;
    bool conversionCalled = false;
    // The size test stands first so that the length word at 8 is read only when it is there. That
    // length must then fit what arrived and reach past the image's serial. Without the lower bound
    // a length of 1000 would wrap when the 1024 before the image are taken off below.
    if (status == 0 && (record.size() < kImageAt + kImageSerial + 4 || loadLe32(record.data() + 8) > record.size() ||
                        loadLe32(record.data() + 8) < kImageAt + kImageSerial + 4))
        status = kBadLength;
    if (status == 0) {
        flags = loadLe32(record.data() + 12);
        // The request's secret opens what the server sent; it is not kept.
        std::string& code = item.item->enrolmentCode;
        std::array<std::uint8_t, 8> secret = InitialKeyFileSecret(code);
        std::array<std::uint8_t, 20> current{};
        SHA1(secret.data(), secret.size(), current.data());
        secureWipe(secret.data(), secret.size());
        // Overwrites the code in place, keeping its length. It has to come after the secret was
        // derived from it.
        GenerateRandomBytes(std::span(reinterpret_cast<std::uint8_t*>(code.data()), code.size()));
        // The record's own length decides where the image ends, so bytes that arrived beyond it
        // are left out.
        const std::size_t total = loadLe32(record.data() + 8);
        const std::span<std::uint8_t> image(record.data() + kImageAt, total - kImageAt);
        const std::uint32_t serial = loadLe32(image.data() + kImageSerial);

        CheckUi::PasswordPolicy policy;
        policy.inForce = (flags & kPolicySet) != 0;
        policy.flags = loadLe32(record.data() + 208);
        policy.minimumLength = loadLe32(record.data() + 212);
        // A policy marked as set but with no rule and no minimum length is treated as not set.
        if (policy.inForce && policy.flags == 0 && policy.minimumLength == 0) {
            LogPrintf(u"Use password policy set but values look wrong : %x %x\n", 0u, 0u);
            policy.inForce = false;
        }
        m_calls.attachKeyFile();

        // 20 bytes, the size of a SHA-1 digest: the key-file is given a digest and not the
        // password's text.
        SecureBuffer next(20);
        if (m_app.policy.useWindowsPassword != 0) {
            // The key-file opens with the session's login alone: a password no one knows.
            GenerateRandomBytes(std::span(next.data(), next.size()));
            if (m_calls.updateAutoLogin(serial, next.data()) == 0)
                m_calls.enableAutoLogin(
                    (m_app.policy.configOptions & (kPolicyOfferAutoLogin | kPolicyAutoLoginTicked)) ==
                    (kPolicyOfferAutoLogin | kPolicyAutoLoginTicked));
        } else {
            SecureBuffer digest;
            const int answered = m_ui.KeyFilePasswordDialog(
                serial, (m_app.policy.configOptions & kPolicyOfferAutoLogin) != 0, policy, digest);
            // A cancelled dialog, or a digest of the wrong size, ends the installation but not the
            // method: the server is told kEsFailed.
            if (answered != kOk || digest.size() != 20) {
                LogPrintf(u"Key-File password dialog did not return IDOK (returned %d)\n", answered);
                status = kEsFailed;
            } else {
                std::memcpy(next.data(), digest.data(), 20);
            }
        }
        if (const std::uint32_t token = m_calls.currentSerial(); token != 0 && m_calls.tokenSetUp(token)) {
            LogPrintf(u"Existing key-file found in setup state, backup. %x\n", token);
            if (m_calls.tokenLoggedIn(token)) {
                LogPrintf(u"Key-file %08X is logged in so force logout so we can replace.\n", token);
                // A failed logout is only logged, and the installation is tried all the same.
                if (const std::uint32_t out = m_calls.logout(token); out != 0)
                    LogPrintf(u"Failed to logout Key-file %08X : 0x%x.\n", token, out);
            }
        }
        if (status == 0)
            status = m_calls.pokeInitialKeyFile(current, std::span<const std::uint8_t, 20>(next.data(), 20), image);
        // The digest of the enrolment secret has had its last use in the call above.
        secureWipe(current.data(), current.size());
        if (status != 0) {
            LogPrintf(u"Failed to update key-file : %x\n", status);
        } else {
            LogPrintf(u"Updated key-file\n");
            m_calls.detachKeyFile();
            m_calls.attachKeyFile();
        }

        // Comes only after the key-file is in place. Nothing that goes wrong in the conversion
        // changes status, so the enrolment itself still counts as done.
        if (status == 0 && m_conversionRequired) {
            LogPrintf(u"Conversion is required\n");
            LogPrintf(u"Requesting user input\n");
            platform::RegistryKey client;
            client.open(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox\\Client");
            std::string adminName = platform::toUtf8Lossy(client.readString(u"AdminUserName").value_or(u""));
            if (!preBootName(adminName))
                adminName = "admin";
            std::string userName = m_calls.userName().value_or("user");
            // Cut to the field's 20 bytes before the checks. If the cut splits a UTF-8 character,
            // the bytes left over fail preBootName and the name becomes "user".
            userName = userName.substr(0, 20);
            LogPrintf(u"Prospective Username is '%S'\n", userName.c_str());
            // The two accounts need different names, and case does not tell them apart: "Admin"
            // beside "admin" becomes "user".
            if (sameNoCase(userName, adminName)) {
                LogPrintf(u"Prospective name can not be admin, resetting to Default\n");
                userName = "user";
            } else if (!preBootName(userName)) {
                LogPrintf(u"Conversion required Default Chars, result would be '%S'\n", userName.c_str());
                userName = "user";
            }
            const int answered = m_ui.PreBootPasswordDialog(platform::toUtf16Lossy(userName), policy, userPassword);
            if (answered != kOk) {
                LogPrintf(u"User managed to avoid FDE password request : %u\n", static_cast<unsigned>(answered));
            } else {
                adminPassword = generated(8, kGenDefaultFlags, u"Forced to get basic admin password\n");
                std::uint32_t length = 8, classes = kGenDefaultFlags;
                if (policy.inForce) {
                    const std::uint32_t f = policy.flags;
                    // Only the low half of the word is the length, and it is never taken below 8:
                    // 0x0001000C gives 12, and 5 gives 8.
                    length = std::max<std::uint32_t>(policy.minimumLength & 0xFFFF, 8);
                    // Rules beyond the two lowest bits replace the default classes. Flags of 0x1C,
                    // for example, give 2 and 1 for bits 4 and 8, 0x83 for having both, and 0x24
                    // for bit 16, together 0xA7.
                    if ((f & ~3u) != 0) {
                        classes = ((f & 4) ? 2u : 0u) | ((f & 8) ? 1u : 0u);
                        if ((f & 12) == 12)
                            classes |= 0x83;
                        if (f & 16)
                            classes |= 0x24;
                        if (f & 32)
                            classes |= 0x48;
                    }
                }
                recoveryPassword = generated(length, classes, u"Forced to get basic recovery password\n");
                // One block for three users: administrator, user, recovery. The names start at 44
                // and 96 and their digests at 64 and 116, so a name of 20 bytes ends just where
                // its digest begins. Passwords go in as SHA-1 digests only.
                std::array<std::uint8_t, 216> request{};
                storeLe32(request.data() + 8, countValue(client, u"AdminRetryCount"));
                std::memcpy(request.data() + 44, adminName.data(), adminName.size());
                auto digest = sha1(adminPassword);
                std::memcpy(request.data() + 64, digest.data(), 20);
                std::memcpy(request.data() + 96, userName.data(), userName.size());
                digest = sha1({reinterpret_cast<const char*>(userPassword.data()), userPassword.size()});
                std::memcpy(request.data() + 116, digest.data(), 20);
                storeLe32(request.data() + 156, 0x1040);
                storeLe32(request.data() + 160, countValue(client, u"UserRetryCount"));
                storeLe32(request.data() + 164, countValue(client, u"UserUsesCount"));
                digest = sha1(recoveryPassword);
                std::memcpy(request.data() + 168, digest.data(), 20);
                secureWipe(digest.data(), digest.size());
                storeLe32(request.data() + 200, countValue(client, u"RecoveryRetryCount"));
                storeLe32(request.data() + 204, countValue(client, u"RecoveryUsesCount"));
                storeLe32(request.data() + 208, policy.minimumLength);
                storeLe32(request.data() + 212, policy.flags);
                // The administrator password is saved before the driver is asked for anything. If
                // that fails, the conversion is left out, as its password would have no backup.
                if (!m_calls.writeRecoveryData(m_app.identity.idText, adminPassword)) {
                    LogPrintf(u"Unable to save backup of Admin password, conversion has been skipped\n");
                } else {
                    conversion = m_calls.convertAuto(request);
                    // Set whatever the driver answered, since it decides below whether the
                    // passwords go to the server.
                    conversionCalled = true;
                    LogPrintf(u"ConvertAuto returned 0x%08X\n", conversion);
                }
                secureWipe(request.data(), request.size());
            }
        }
    }

    // The answer: the workstation's identity, and its report when the server asked for one.
    std::array<std::uint8_t, 85> header{};
    FillReplyHeader(header, item.messageId, 3, kInitialKeyFileCommand, status);
    item.handled = 1;
    std::vector<std::uint8_t> reply;
    std::uint32_t replyState = 1;
    // 15 bytes is the room both records have for the name: 16 to 31 in the long one and 4 to 19 in
    // the short one.
    const std::string narrowName = workstationName.substr(0, 15);
    const auto guid = GuidBytes(m_app.identity.id);
    if (status == 0 && (flags & kReportAsked) != 0) {
        LogPrintf(u"Generating system report\n");
        std::string report;
        if (m_calls.systemReport(4095, 16, report) != 0)
            report.clear();
        LogPrintf(u"System report complete\n");
        Json::Value doc;
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream in(report);
        // The report is amended only when a conversion was needed and the text parses as an
        // object. Otherwise it goes out as it was made.
        if (m_conversionRequired && !report.empty() && Json::parseFromStream(reader, in, &doc, &errors) &&
            doc.isObject()) {
            Json::Value& fde = doc["SystemInformation"]["ZXPInformation"]["FDE"];
            Json::Value& users = fde["UserData"];
            // The generated passwords are escrowed with the server in the encrypted reply whenever
            // the driver was asked to convert, whatever it answered: it can fail on the mirror or
            // the system data after all three users are written, and the server's copy is then the
            // only one of the recovery password. AutoConvert beside them tells the server how the
            // conversion ended. Only a cancelled dialog or a backup that could not be saved, which
            // leave the machine's users as they were, withhold them.
            if (conversionCalled && users.isObject() && users["UserCount"].isIntegral() &&
                users["UserCount"].asInt() == 3 && users["Users"].isArray() && users["Users"].size() >= 3) {
                // The report lists the recovery user second and the ordinary user third, unlike
                // the conversion request, where the ordinary user comes second.
                users["Users"][0]["auth"] = adminPassword;
                users["Users"][1]["auth"] = recoveryPassword;
                users["Users"][2]["auth"] =
                    std::string(reinterpret_cast<const char*>(userPassword.data()), userPassword.size());
            }
            fde["AutoConvert"] = Json::UInt(conversion);
            Json::StreamWriterBuilder writer;
            std::string amended = Json::writeString(writer, doc);
            // Wiped before the amended text takes its place, as the assignment alone would leave
            // the old bytes in freed memory.
            wipeString(report);
            report = std::move(amended);
        }
        // 719 bytes of fields, the report and a closing NUL, so a report of 1000 bytes makes a
        // record of 1720, the number stored at 8.
        reply.assign(719 + report.size() + 1, 0);
        storeLe32(reply.data(), kEnrolmentReplyMagic);
        storeLe32(reply.data() + 4, 0x00010000);
        storeLe32(reply.data() + 8, static_cast<std::uint32_t>(reply.size()));
        std::memcpy(reply.data() + 16, narrowName.data(), narrowName.size());
        // The cut at 320 keeps the name in its field: 320 units of two bytes from 31 end at 671,
        // where the GUID begins.
        const std::string computer = m_calls.computerName().substr(0, 320);
        const std::u16string wide = platform::toUtf16Lossy(computer);
        for (std::size_t i = 0; i < wide.size() && i < 320; ++i)
            storeLe16(reply.data() + 31 + 2 * i, static_cast<std::uint16_t>(wide[i]));
        std::memcpy(reply.data() + 671, guid.data(), guid.size());
        std::memcpy(reply.data() + 719, report.data(), report.size());
        wipeString(report);
        replyState = 3;
    } else if (status == 0) {
        // Success without a report asked for gets the short record. After a failure neither is
        // built and the header goes alone.
        reply.assign(67, 0);
        storeLe32(reply.data(), kEnrolmentShortMagic);
        std::memcpy(reply.data() + 4, narrowName.data(), narrowName.size());
        std::memcpy(reply.data() + 19, guid.data(), guid.size());
    }
    wipeString(adminPassword);
    wipeString(recoveryPassword);
    // The workstation key goes in at 687 (35 in the short record) inside the service.
    const std::uint32_t sent = SendReply(item, header, reply, replyState, true);
    // The reply may hold the three passwords in clear, so it is wiped whether or not it was sent.
    secureWipe(reply.data(), reply.size());
    if (sent != 0) {
        LogPrintf(u"Failed to send status for initial keyfile : %x\n", sent);
    } else {
        if (m_app.policy.useWindowsPassword != 0) {
            SuppressPopup(10);
            m_ui.HidePopupNow();
        }
        CompleteRegistration(item);
    }
    // The enrolment's own failure comes before that of the sending. If the key-file was not
    // installed but the reply arrived, the method returns 0 while StartEnrolment still reports the
    // failure.
    m_enrolmentResult = status != 0 ? status : sent;
    return sent;
}

} // namespace zxp::enterprise
