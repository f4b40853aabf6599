/*
 * Collects the client's configuration from the registry and the user's environment into plain
 * structures and simple answers. No state is kept between calls; a function that needs a registry
 * value opens the key anew. ReadEnterpriseSettings does the largest share: it picks the identity
 * mode through IsRoamingMode and the callbacks in SettingsSources, has the identity established,
 * and then reads the server, the messages and the expiry values. Numbers come either through
 * fourBytes, which ignores the stored type, or through RegistryKey::readDword, and the two are not
 * interchangeable.
 */
#include "enterprise/client/core/ClientSettings.h"

#include "clients/zxpapi/zxpapi.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "platform/Environment.h"
#include "platform/file/FolderMedium.h"
#include "platform/registry/RegistryKey.h"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::enterprise {

namespace {

using platform::RegistryKey;

constexpr std::u16string_view kPolicyKey = u"Software\\Zentrox\\Client\\Policy";
// Both limits count UTF-16 units without the terminator; this one bounds the company id as well as
// the server.
constexpr std::size_t kMaxServerText = 260;
constexpr std::size_t kMaxMessageText = 512;

// A text within `limit` characters, REG_SZ or REG_EXPAND_SZ, of even length, whose last unit is a
// terminator; the text ends at the first terminator.
std::optional<std::u16string> strictText(const RegistryKey& key, std::u16string_view name, std::size_t limit)
{
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(name, type, data) != win::ERROR_SUCCESS || (type != win::REG_SZ && type != win::REG_EXPAND_SZ) ||
        data.size() % 2 != 0 || data.size() < 2 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0)
        return std::nullopt;
    // The last unit is known to be a terminator and is left out. Eight bytes holding a, NUL, b,
    // NUL give three units, which the resize below cuts to the one-character text "a"; two zero
    // bytes give a valid empty text.
    std::u16string text(data.size() / 2 - 1, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // find gives npos when there is no inner terminator, and min then keeps the whole text. The
    // limit is tested after this cut, so units behind the first terminator do not count.
    text.resize(std::min(text.size(), text.find(u'\0')));
    if (text.size() > limit)
        return std::nullopt;
    return text;
}

// Four bytes of any type.
std::optional<std::uint32_t> fourBytes(const RegistryKey& key, std::u16string_view name)
{
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(name, type, data) != win::ERROR_SUCCESS || data.size() != 4)
        return std::nullopt;
    // Least significant byte first: the bytes 01 02 00 00 give 513.
    return static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
}

// HOME counts only as an absolute path; otherwise the password database decides. An empty path
// means neither gave a folder, and callers must test for it.
std::filesystem::path homeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return {};
}

// Splits at the first slash: "host/a/b" gives the server "host" and the path "a/b/", "host/" gives
// the path "/", and "host" alone an empty path.
void splitServer(const std::u16string& text, EnterpriseSettings& out)
{
    const std::size_t slash = text.find(u'/');
    if (slash == std::u16string::npos) {
        out.server = text;
        out.serverPath.clear();
        return;
    }
    out.server = text.substr(0, slash);
    out.serverPath = text.substr(slash + 1);
    if (out.serverPath.empty() || out.serverPath.back() != u'/')
        out.serverPath += u'/';
}

} // namespace

bool GetProfileType(std::uint32_t& type)
{
    // Set before any check, so a false return leaves 0 and not the caller's old value.
    type = 0;
    const std::filesystem::path home = homeFolder();
    std::error_code ec;
    if (home.empty() || !std::filesystem::is_directory(home, ec))
        return false;
    if (platform::folderMedium(home) == platform::FolderMedium::Network)
        type = kProfileRoaming;
    return true;
}

bool ReadDeploymentActive()
{
    RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey) != win::ERROR_SUCCESS)
        return false;
    return fourBytes(key, u"DeploymentActive").value_or(0) != 0;
}

bool TokenLibraryRemoteSession()
{
    return Zxp_IsTerminalServerSession() != 0;
}

bool IsRoamingMode(const std::function<bool()>& remoteSession)
{
    // A set ForceRoamingMode decides alone and remoteSession is not called. An empty callback
    // counts as no remote session.
    RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey) == win::ERROR_SUCCESS &&
        key.readDword(u"ForceRoamingMode").value_or(0) != 0)
        return true;
    return remoteSession && remoteSession();
}

std::filesystem::path GetLogFilePath()
{
    const std::filesystem::path user = platform::placePath(platform::Place::UserState);
    if (user.empty())
        return "zxploy2.log";
    std::error_code ec;
    std::filesystem::path folder = user;
    platform::ensurePlace(platform::Place::UserState, ec);
    // mkdir makes one level only, so the outer folder comes first. A folder that is already there
    // is no failure.
    for (const char* part : {"Zenkey", "Zentrox+"}) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            break;
    }
    return folder / "zxploy2.log";
}

PolicyWords ReadPolicyWords()
{
    // All words start at 0, so a key that does not open and a value that is missing or not four
    // bytes long both read as 0.
    PolicyWords words;
    RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kPolicyKey) != win::ERROR_SUCCESS)
        return words;
    words.config1 = fourBytes(key, u"PolicyConfig1").value_or(0);
    words.config2 = fourBytes(key, u"PolicyConfig2").value_or(0);
    words.configOptions = fourBytes(key, u"PolicyConfigOptions").value_or(0);
    words.useWindowsPassword = fourBytes(key, u"UseWindowsPassword").value_or(0);
    return words;
}

std::u16string UnescapeMessage(std::u16string text)
{
    // One pass over the text for each escape. No replacement is a backslash, so a pass cannot
    // create an escape for a later one.
    for (const auto& [escape, replacement] :
         {std::pair{u"\\n", u'\n'}, std::pair{u"\\r", u'\r'}, std::pair{u"\\t", u'\t'}, std::pair{u"\\\"", u'"'}}) {
        const std::u16string_view from(escape);
        std::u16string result;
        result.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            if (std::u16string_view(text).substr(i, 2) == from) {
                result += replacement;
                // Steps past the whole pair, and the output is not scanned again in this pass: two
                // backslashes and a quote become one backslash and a quote.
                i += 2;
            } else {
                result += text[i++];
            }
        }
        text = std::move(result);
    }
    return text;
}

bool ReadEnterpriseSettings(EnterpriseSettings& out, const SettingsSources& sources)
{
    RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey) != win::ERROR_SUCCESS) {
        LogPrintf(u"Failed to Open Enterprise Server Deployment Key\n");
        return false;
    }

    // An identity failure is only remembered here, so the values below are still read into `out`.
    bool result = true;
    IdentityMode mode = IdentityMode::Normal;
    std::uint32_t profile = 0;
    if (IsRoamingMode(sources.remoteSession)) {
        if (sources.profileType && sources.profileType(profile)) {
            LogPrintf(u"User profile type : %x\n", profile);
            // GetProfileType gives only 0 or kProfileRoaming, so with that source bit 0 of
            // AppCompatFlags is the one way to the mandatory profile and its alternative mode.
            if (const std::uint32_t compat = key.readDword(u"AppCompatFlags").value_or(0); (compat & 1) != 0) {
                LogPrintf(u"Override user profile type due to AppCompatFlags : %x\n", compat);
                profile = kProfileMandatory;
            }
            mode = profile == kProfileMandatory ? IdentityMode::RemoteDesktopAlternative
                                                : IdentityMode::RemoteDesktopProtected;
        } else {
            LogPrintf(u"Failed to query user profile type : %x\n", static_cast<unsigned>(errno));
            mode = IdentityMode::RemoteDesktopProtected;
        }
    }
    // A missing callback counts as a failure. This runs before the company id and server are
    // checked, so the identity may be established even when the function then returns false.
    if (!sources.establishIdentity || !sources.establishIdentity(mode, profile))
        result = false;

    std::optional<std::u16string> company = strictText(key, u"DeploymentCompanyUID", kMaxServerText);
    if (!company) {
        LogPrintf(u"Failed to get Enterprise Server Company UID\n");
        return false;
    }
    out.companyUid = std::move(*company);
    std::optional<std::u16string> server = strictText(key, u"Server", kMaxServerText);
    if (!server) {
        LogPrintf(u"Failed to get Enterprise Server Address\n");
        return false;
    }
    // A return before this point leaves the server, port and later fields of `out` as the caller
    // had them.
    splitServer(*server, out);
    out.port = fourBytes(key, u"Port").value_or(0);
    out.secure = key.readDword(u"Secure").value_or(0) != 0;

    // A missing or invalid text falls back to the string table, but a valid empty one is kept. The
    // fallback goes through UnescapeMessage too.
    auto message = [&](std::u16string_view name, std::uint32_t fallback) {
        std::optional<std::u16string> text = strictText(key, name, kMaxMessageText);
        if (!text)
            text = sources.loadString ? sources.loadString(fallback) : std::u16string();
        return UnescapeMessage(std::move(*text));
    };
    out.commsTimeoutWarnMsg = message(u"DeploymentCustomCommsTimeoutWarningMsg", 7);
    out.commsTimeoutMsg = message(u"DeploymentCustomCommsTimeoutMsg", 8);
    out.keyFilePostponeMsg = message(u"DeploymentCustomKeyFilePostponeMsg", 10);

    // The defaults are set first so that a reused `out` keeps no old expiry. The action and
    // warning period count only when DeploymentExpiry_Days exists; a value of 0 days still turns
    // expiry on.
    out.commsExpiry = false;
    out.commsExpiryDays = 0;
    out.commsExpiryAction = 1;
    out.commsExpiryWarnDays = 27;
    if (const std::optional<std::uint32_t> days = key.readDword(u"DeploymentExpiry_Days")) {
        out.commsExpiry = true;
        out.commsExpiryDays = *days;
        out.commsExpiryAction = key.readDword(u"DeploymentExpiry_Action").value_or(1);
        out.commsExpiryWarnDays = key.readDword(u"DeploymentExpiryWarningPeriod_Days").value_or(27);
    }
    out.checkPeriodMins = key.readDword(u"DeploymentPeriod_Mins").value_or(60);
    return result;
}

std::uint32_t CheckFullDiskAllowed()
{
    RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey) != win::ERROR_SUCCESS)
        return 0;
    const std::optional<std::uint32_t> flags = key.readDword(u"Flags");
    // Once the key exists, a missing Flags refuses: Flags 2 gives 0, while Flags 3 or none gives
    // kFullDiskNotAllowed.
    return !flags || (*flags & 1) != 0 ? kFullDiskNotAllowed : 0;
}

bool ReadHideActivityPopup()
{
    std::uint32_t hide = 0;
    // The order gives the user's value the last word: 1 for the machine and 0 for the user reads
    // as false.
    for (win::HKEY root : {win::HKEY_LOCAL_MACHINE, win::HKEY_CURRENT_USER}) {
        RegistryKey key;
        if (key.open(root, kCentralCtrlKey) == win::ERROR_SUCCESS)
            if (const std::optional<std::uint32_t> value = fourBytes(key, u"HideActivityPopup"))
                hide = *value;
    }
    return hide != 0;
}

bool WriteHideActivityPopup(bool hide)
{
    // The machine's value stays as it is; ReadHideActivityPopup reads the user's key last, so the
    // value written here wins.
    RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kCentralCtrlKey, win::KEY_READ | win::KEY_WRITE) != win::ERROR_SUCCESS)
        return false;
    return key.writeDword(u"HideActivityPopup", hide ? 1 : 0) == win::ERROR_SUCCESS;
}

} // namespace zxp::enterprise
