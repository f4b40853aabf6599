/*
 * Reads the updater's settings from the registry and keeps the user's postponement and skipped
 * version there. ReadUpdaterSettings takes the machine's keys first and the user's last, so that
 * it knows whether the machine is managed before the user's own switch may count. The Postponement
 * methods work directly on the per-user key, so what one of them writes is what the next check
 * reads; times there are FILETIME ticks, compared with the object's clock.
 */
#include "updater/core/Settings.h"

#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "platform/time/Time.h"

#include <optional>
#include <string_view>

namespace zxp::updater {

namespace {

using platform::RegistryKey;

// Opened under both roots: the machine's key holds the installed version, the user's key the
// serial, the postponement and the skipped version.
constexpr std::u16string_view kClient = u"Software\\Zentrox\\Client";
constexpr std::u16string_view kCentral = u"Software\\Zentrox\\Client\\CentralCtrl";
constexpr std::u16string_view kPolicy = u"Software\\Zentrox\\Client\\Policy";
constexpr std::u16string_view kUserSettings = u"Software\\Zentrox\\Client\\Settings";
constexpr win::REGSAM kMachineRead = win::KEY_READ | win::KEY_WOW64_64KEY;
constexpr std::size_t kMaxText = 260;

// A text value counts only as REG_SZ or REG_EXPAND_SZ of even length with its terminator; anything
// else is absent. At most kMaxText characters are kept.
std::optional<std::string> strictText(const RegistryKey& key, std::u16string_view name)
{
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(name, type, data) != win::ERROR_SUCCESS || (type != win::REG_SZ && type != win::REG_EXPAND_SZ) ||
        data.size() % 2 != 0 || data.size() < 2)
        return std::nullopt;
    std::u16string text(data.size() / 2, u'\0');
    // Each character is two bytes, low byte first: 0x41 0x00 becomes 'A'.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    const std::size_t end = text.find(u'\0');
    if (end == std::u16string::npos)
        return std::nullopt;
    text.resize(std::min(end, kMaxText));
    return platform::toUtf8Lossy(text);
}

std::uint32_t dword(const RegistryKey& key, std::u16string_view name, std::uint32_t fallback = 0)
{
    return key.readDword(name).value_or(fallback);
}

} // namespace

std::uint64_t SystemFileTime()
{
    win::FILETIME now{};
    win::GetSystemTimeAsFileTime(&now);
    return now.ticks;
}

// An AllowUpdater policy value decides alone, whichever way it is set. Without one, the updater is
// allowed unless a central deployment is active: DeploymentActive=1 gives false, while a missing
// value or a key that does not open gives true.
bool MachineAllowsUpdater()
{
    RegistryKey policy;
    if (policy.open(win::HKEY_LOCAL_MACHINE, kPolicy, kMachineRead) == win::ERROR_SUCCESS)
        if (const auto allow = policy.readDword(u"AllowUpdater"))
            return *allow != 0;
    RegistryKey central;
    return central.open(win::HKEY_LOCAL_MACHINE, kCentral, kMachineRead) != win::ERROR_SUCCESS ||
           dword(central, u"DeploymentActive") == 0;
}

void ReadUpdaterSettings(UpdaterSettings& s)
{
    RegistryKey client;
    s.installed = {};
    s.installLanguage.clear();
    if (client.open(win::HKEY_LOCAL_MACHINE, kClient, kMachineRead) == win::ERROR_SUCCESS) {
        s.installed = {dword(client, u"InstallVersion"), dword(client, u"InstallBugFix"),
                       dword(client, u"InstallBuild")};
        s.installLanguage = strictText(client, u"InstallLanguage").value_or("");
    }
    RegistryKey central;
    // The key may open while DeploymentActive is 0, so this is kept apart from managed;
    // CheckForUpdate sends mgd=0 in that case.
    s.centralKeyOpens = central.open(win::HKEY_LOCAL_MACHINE, kCentral, kMachineRead) == win::ERROR_SUCCESS;
    s.managed = s.centralKeyOpens && dword(central, u"DeploymentActive") != 0;
    s.companyUid = s.managed ? strictText(central, u"DeploymentCompanyUID").value_or("") : std::string();

    s.allowed = MachineAllowsUpdater();
    // Defaults are set before the policy key is tried, so reading again after a policy was removed
    // does not keep its old values.
    s.forceInstallAtStartup = false;
    s.periodMinutes = kDefaultPeriodMinutes;
    s.maxPostponeOn = false;
    s.maxPostponeMinutes = 0;
    s.maxVersion = {};
    std::optional<std::string> url;
    RegistryKey policy;
    if (policy.open(win::HKEY_LOCAL_MACHINE, kPolicy, kMachineRead) == win::ERROR_SUCCESS) {
        url = strictText(policy, u"UpdaterURL");
        s.maxVersion = {dword(policy, u"UpdaterMaxInstallVersion"), dword(policy, u"UpdaterMaxInstallBugFix"),
                        dword(policy, u"UpdaterMaxInstallBuild")};
        s.forceInstallAtStartup = dword(policy, u"UpdaterForceInstallAtStartup") != 0;
        // A period of 0 counts as not set and leaves the default.
        if (const std::uint32_t period = dword(policy, u"UpdaterPeriod_Mins"); period != 0)
            s.periodMinutes = period;
        s.maxPostponeMinutes = dword(policy, u"MaxPostpone_Mins");
        s.maxPostponeOn = s.maxPostponeMinutes != 0;
        // The policy can only turn logging on; a log flag already set by the caller stays set.
        if (dword(policy, u"UpdaterLog") != 0)
            s.log = true;
        s.caFile = strictText(policy, u"UpdaterCAFile").value_or("");
    }
    // An empty UpdaterURL is treated like a missing one, and the default address is used.
    s.urlSet = url && !url->empty();
    s.baseUrl = s.urlSet ? *url : std::string(kDefaultUpdateUrl);

    RegistryKey user;
    if (user.open(win::HKEY_CURRENT_USER, kClient) == win::ERROR_SUCCESS) {
        s.lastSerial = dword(user, u"LastSerial");
        s.workstationId = strictText(user, u"WorkstationID").value_or("");
    }
    // On a managed machine any skipped version is erased and the user's AllowUpdater is not read.
    // Elsewhere that value can only forbid: 0 turns the updater off, but 1 does not undo a refusal
    // by the machine.
    if (s.managed) {
        Postponement(s).WriteSkipVersion(nullptr);
    } else {
        RegistryKey settings;
        if (settings.open(win::HKEY_CURRENT_USER, kUserSettings) == win::ERROR_SUCCESS &&
            settings.readDword(u"AllowUpdater").value_or(1) == 0)
            s.allowed = false;
    }
}

// A postponement holds while its end lies ahead and the stored maximum, if there is one, has not
// passed. An end one hour away no longer counts once the maximum is behind the clock.
bool Postponement::IsPostponed() const
{
    RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kClient) != win::ERROR_SUCCESS)
        return false;
    const std::uint64_t now = m_clock();
    const auto until = key.readQword(u"UpdaterPostpone");
    const auto maximum = key.readQword(u"UpdaterPostponeMax");
    return until && *until > now && !(maximum && *maximum < now);
}

// Without the policy, or before a first postponement has stored a maximum, the limit is not
// reached.
bool Postponement::IsMaxPostponeReached() const
{
    if (!m_settings.maxPostponeOn)
        return false;
    RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kClient) != win::ERROR_SUCCESS)
        return false;
    const auto maximum = key.readQword(u"UpdaterPostponeMax");
    return maximum && *maximum < m_clock();
}

// Checks the stored end point first, then the length of the request itself. With a limit of 120
// minutes first used at 10:00, the end point is 12:00, so asking for 60 minutes at 11:30 exceeds
// it. With no end point stored, 180 minutes exceeds the limit, while exactly 120 does not.
bool Postponement::WouldExceedMaxPostpone(std::uint32_t minutes) const
{
    if (!m_settings.maxPostponeOn)
        return false;
    RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kClient) == win::ERROR_SUCCESS) {
        const auto maximum = key.readQword(u"UpdaterPostponeMax");
        if (maximum && *maximum < m_clock() + minutes * kFileTimeMinute)
            return true;
    }
    return m_settings.maxPostponeMinutes < minutes;
}

void Postponement::WritePostpone(bool withMaximum, std::uint32_t periodMinutes) const
{
    RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kClient) != win::ERROR_SUCCESS)
        return;
    // Read once, so that the postponement and its maximum count from the same instant. A period of
    // 0 stores 0, which IsPostponed takes as not postponed.
    const std::uint64_t now = m_clock();
    (void)key.writeQword(u"UpdaterPostpone", periodMinutes == 0 ? 0 : now + periodMinutes * kFileTimeMinute);
    if (!withMaximum)
        return;
    if (m_settings.maxPostponeOn) {
        // The maximum counts from the first postponement.
        if (!key.readQword(u"UpdaterPostponeMax"))
            (void)key.writeQword(u"UpdaterPostponeMax", now + m_settings.maxPostponeMinutes * kFileTimeMinute);
    } else {
        (void)key.deleteValue(u"UpdaterPostponeMax");
    }
}

// The maximum is removed together with the postponement, so the next one starts a new limit.
void Postponement::ClearPostpone() const
{
    RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kClient, win::KEY_READ | win::KEY_WRITE) != win::ERROR_SUCCESS)
        return;
    (void)key.deleteValue(u"UpdaterPostpone");
    (void)key.deleteValue(u"UpdaterPostponeMax");
}

void Postponement::WriteSkipVersion(const UpdaterVersion* version) const
{
    RegistryKey key;
    // The key is created only when there is a version to store; erasing from a key that does not
    // exist needs no work.
    if (key.open(win::HKEY_CURRENT_USER, kClient, win::KEY_READ | win::KEY_WRITE) != win::ERROR_SUCCESS &&
        (version == nullptr || key.create(win::HKEY_CURRENT_USER, kClient) != win::ERROR_SUCCESS))
        return;
    const std::pair<std::u16string_view, std::uint32_t> parts[] = {
        {u"UpdaterSkipThisVersion", version ? version->version : 0},
        {u"UpdaterSkipThisBugFix", version ? version->bugFix : 0},
        {u"UpdaterSkipThisBuild", version ? version->build : 0},
    };
    // A part equal to 0 is stored by deleting its value, because a missing value reads back as 0.
    // Deleting also removes what an earlier skipped version left in that part.
    for (const auto& [name, value] : parts) {
        if (value != 0)
            (void)key.writeDword(name, value);
        else
            (void)key.deleteValue(name);
    }
}

bool Postponement::IsSkippedVersion(const UpdaterVersion* version) const
{
    // A managed machine ignores skipping altogether, even if values remain in the key.
    if (m_settings.managed || version == nullptr)
        return false;
    RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kClient) != win::ERROR_SUCCESS)
        return false;
    const UpdaterVersion skipped{dword(key, u"UpdaterSkipThisVersion"), dword(key, u"UpdaterSkipThisBugFix"),
                                 dword(key, u"UpdaterSkipThisBuild")};
    return skipped == *version;
}

} // namespace zxp::updater
