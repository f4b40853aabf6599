/*
 * Loads and saves the add-in's options and warning switches, and stamps the version, under one
 * per-user registry key. Loading goes option by option through the rule shared with the other
 * integration, while saving writes plain 0 or 1 values. One table drives both directions, so an
 * option missing from it would be neither loaded nor saved. The warning switches pass through
 * fields(), which pairs each member with its value name by position.
 */
#include "mail/addin/AddinSettings.h"

#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <ctime>
#include <optional>

namespace zxp::mail::addin {

namespace {

using platform::RegistryKey;

struct OptionDefault
{
    Option option;
    int builtIn;
};

// Loading order: AutoSave is forced off after AutoDecrypt is known.
constexpr OptionDefault kLoadOrder[] = {
    {Option::AutoDecrypt, 0}, {Option::EncryptAttachments, 1}, {Option::ChangeSubject, 0},
    {Option::ForceViewer, 0}, {Option::AutoSave, 0},           {Option::CreateZXPM, 0},
};

} // namespace

const char16_t* optionName(Option o)
{
    switch (o) {
    case Option::EncryptAttachments:
        return u"EncryptAttachments";
    case Option::ChangeSubject:
        return u"ChangeSubject";
    case Option::ForceViewer:
        return u"ForceViewer";
    case Option::AutoDecrypt:
        return u"AutoDecrypt";
    case Option::AutoSave:
        return u"AutoSave";
    case Option::CreateZXPM:
        return u"CreateZXPM";
    }
    // Reached only by a value outside the enumeration, since each enumerator has its own case.
    return u"";
}

AddinSettings LoadAddinSettings()
{
    AddinSettings settings;
    for (const OptionDefault& d : kLoadOrder) {
        settings[d.option] = readIntegrationOption(optionName(d.option), d.builtIn);
        // Works only because AutoDecrypt comes earlier in the table. With AutoDecrypt 0 and
        // AutoSave 1 stored, AutoSave is loaded as 0; the other parts of the setting stay as read.
        if (d.option == Option::AutoSave && !settings.on(Option::AutoDecrypt))
            settings[Option::AutoSave].value = 0;
    }
    return settings;
}

std::uint32_t SaveAddinSettings(const AddinSettings& settings)
{
    RegistryKey user;
    // A nonzero result from here means that the key could not be had and no value was written.
    if (const auto status = user.create(win::HKEY_CURRENT_USER, kOutlookKey); status != win::ERROR_SUCCESS)
        return static_cast<std::uint32_t>(status);
    for (const OptionDefault& d : kLoadOrder)
        (void)user.writeDword(optionName(d.option), settings.on(d.option) ? 1u : 0u);
    return 0;
}

namespace {
// Same order as the pointers in fields(); swapping names in one list alone would store a switch
// under another's name.
constexpr const char16_t* kWarningNames[] = {u"FormatWarning", u"DeleteWarning", u"ViewerWarning", u"StartUpWarning"};
std::array<std::uint32_t*, 4> fields(WarningSettings& w)
{
    return {&w.formatWarning, &w.deleteWarning, &w.viewerWarning, &w.startUpWarning};
}
} // namespace

WarningSettings ReadWarningSettings()
{
    WarningSettings w;
    RegistryKey user;
    // Without the key, the member initialisers stand and all four warnings are on.
    if (user.open(win::HKEY_CURRENT_USER, kOutlookKey) != win::ERROR_SUCCESS)
        return w;
    const auto f = fields(w);
    // A value that cannot be read counts as 1, so a single missing switch leaves its warning on.
    for (std::size_t i = 0; i < f.size(); ++i)
        *f[i] = user.readDword(kWarningNames[i]).value_or(1u);
    return w;
}

std::uint32_t WriteWarningSettings(const WarningSettings& warnings)
{
    RegistryKey user;
    if (const auto status = user.create(win::HKEY_CURRENT_USER, kOutlookKey); status != win::ERROR_SUCCESS)
        return static_cast<std::uint32_t>(status);
    // fields() hands out pointers for writing and so needs a non-const object; the copy leaves the
    // caller's untouched.
    WarningSettings copy = warnings;
    const auto f = fields(copy);
    for (std::size_t i = 0; i < f.size(); ++i)
        (void)user.writeDword(kWarningNames[i], *f[i]);
    return 0;
}

std::uint32_t ResetWarnings()
{
    // A default-constructed WarningSettings has each switch at 1, so resetting turns the warnings
    // on again.
    return WriteWarningSettings(WarningSettings{});
}

void WriteDiagnosticsStamp(const std::u16string& version)
{
    RegistryKey user;
    if (user.create(win::HKEY_CURRENT_USER, kOutlookKey) != win::ERROR_SUCCESS)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char stamp[220];
    // struct tm counts months from 0 and years from 1900: tm_mon 2 prints as 03 and tm_year 100 as
    // 2000.
    std::snprintf(stamp, sizeof stamp, "v%s %d bit (%02d/%02d/%04d %02d:%02d.%02d)",
                  platform::toUtf8Lossy(version).c_str(), 64, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                  t.tm_min, t.tm_sec);
    std::u16string text = platform::toUtf16Lossy(stamp);
    // The text around the version takes 30 characters, so a version of up to 170 ASCII characters
    // fits whole; a longer one costs the end of the stamp.
    if (text.size() > 200)
        text.resize(200);
    (void)user.writeString(u"Diagnostics", text);
}

} // namespace zxp::mail::addin
