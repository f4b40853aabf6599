/*
 * Loads and saves the user options by walking one table that ties registry names to struct fields,
 * and caches them for the process. A watch on the key tells when the cache is stale:
 * CurrentSettings then reads again and rearms it, while StoreSettings writes first and rearms
 * afterwards. The viewer font, the host version and the editor preference bypass the cache and are
 * read from the registry when asked for.
 */
#include "mail/exchange/ext/ExtensionSettings.h"

#include "mail/host/IntegrationOptions.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <array>
#include <charconv>
#include <memory>

namespace zxp::exch {

namespace {

using platform::RegistryKey;
using platform::RegistryWatch;

// One row ties a registry name to a field. Load and save both walk the rows, so a new option needs
// a row here and a larger array size.
struct Value
{
    std::u16string_view name;
    std::uint32_t ExtensionSettings::*field;
    // An option the add-in has too: read by the rule both integrations share (machine values and
    // locks), not from the user's key alone.
    bool shared = false;
};

// The order in which the values are read and written.
constexpr std::array<Value, 10> kValues{{
    {u"AutoDecrypt", &ExtensionSettings::autoDecrypt, true},
    {u"EncryptAttachments", &ExtensionSettings::encryptAttachments, true},
    {u"ChangeSubject", &ExtensionSettings::changeSubject, true},
    {u"ForceViewer", &ExtensionSettings::forceViewer, true},
    {u"FormatWarning", &ExtensionSettings::formatWarning},
    {u"StartUpWarning", &ExtensionSettings::startUpWarning},
    {u"DeleteWarning", &ExtensionSettings::deleteWarning},
    {u"AutoSave", &ExtensionSettings::autoSave, true},
    {u"ViewerWarning", &ExtensionSettings::viewerWarning},
    {u"PreferEncrypted", &ExtensionSettings::preferEncrypted},
}};

struct Current
{
    ExtensionSettings values;
    RegistryKey key;
    // Null until arm() has opened the key; CurrentSettings treats a null watch as stale and reads
    // the registry again.
    std::unique_ptr<RegistryWatch> watch;
    bool loaded = false;

    // Arms the watch on the key (made when missing) so that a later write anywhere is noticed.
    void arm()
    {
        if (!key.isOpen() && key.create(win::HKEY_CURRENT_USER, kOutlookSettingsKey, win::KEY_READ | win::KEY_NOTIFY) !=
                                 win::ERROR_SUCCESS)
            return;
        if (!watch)
            watch = std::make_unique<RegistryWatch>();
        // The earlier signal is cleared before the next wait starts, or an old change would count
        // as a new one.
        watch->reset();
        (void)watch->arm(key, false);
    }
};

// All callers run on the host's user-interface thread.
Current& current()
{
    static Current c;
    return c;
}

} // namespace

ExtensionSettings LoadExtensionSettings()
{
    ExtensionSettings out;
    RegistryKey key;
    const bool present = key.open(win::HKEY_CURRENT_USER, kOutlookSettingsKey, win::KEY_READ) == win::ERROR_SUCCESS;
    for (const Value& v : kValues) {
        // The default comes from the struct's own initialisers: a missing DeleteWarning, for
        // example, gives 2.
        const std::uint32_t builtIn = ExtensionSettings{}.*v.field;
        if (v.shared)
            out.*v.field =
                static_cast<std::uint32_t>(mail::readIntegrationOption(v.name, static_cast<int>(builtIn)).value);
        else if (present)
            out.*v.field = key.readDword(v.name).value_or(builtIn);
    }
    // Runs after the loop so that the new key receives the complete set, shared options included.
    if (!present)
        SaveExtensionSettings(out);
    return out;
}

void SaveExtensionSettings(const ExtensionSettings& settings)
{
    RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kOutlookSettingsKey) != win::ERROR_SUCCESS)
        return;
    for (const Value& v : kValues)
        (void)key.writeDword(v.name, settings.*v.field);
}

// The reference points into the cache, and a later call may overwrite it; copy the struct to keep
// a fixed state.
const ExtensionSettings& CurrentSettings()
{
    Current& c = current();
    if (!c.loaded || !c.watch || c.watch->signalled()) {
        // Loading comes before arming because a load that finds no key writes one, and an armed
        // watch would report that write.
        c.values = LoadExtensionSettings(); // makes the key with the defaults when it is missing
        c.arm();
        c.loaded = true;
    }
    return c.values;
}

void ForgetCurrentSettings()
{
    Current& c = current();
    // The cached values stay in place but no longer count, since loaded is cleared.
    c.watch.reset();
    c.key.close();
    c.loaded = false;
}

void StoreSettings(const ExtensionSettings& settings)
{
    // Saving comes before arming, so this process's own write is not taken for a foreign change
    // that forces another read.
    SaveExtensionSettings(settings);
    Current& c = current();
    c.arm();
    c.values = settings;
    c.loaded = true;
}

bool ReadViewerFontSettings(ViewerFontSettings& out)
{
    // Reset first, so a false return leaves the defaults and a missing value keeps its own.
    out = ViewerFontSettings{};
    RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kOutlookSettingsKey, win::KEY_READ) != win::ERROR_SUCCESS)
        return false;
    out.size = key.readDword(u"fSize").value_or(out.size);
    out.pitch = key.readDword(u"fPitch").value_or(out.pitch);
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(u"fName", type, data) == win::ERROR_SUCCESS && type == win::REG_SZ) {
        // At most 64 bytes: 31 characters and the terminator.
        data.resize(std::min<std::size_t>(data.size(), 64) & ~std::size_t{1});
        std::u16string name;
        // The text is stored low byte first: 43 00 gives 0x0043, "C". The bound i + 1 keeps the
        // pair inside the data.
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            const auto c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
            if (c == u'\0')
                break;
            name += c;
        }
        // 64 bytes without a terminator give 32 characters, one more than allowed.
        if (name.size() > 31)
            name.resize(31);
        // An empty name keeps the default font.
        if (!name.empty())
            out.name = std::move(name);
    }
    return true;
}

std::uint32_t GetOutlookMajorVersion(std::string_view hostVersion)
{
    std::uint32_t major = 0;
    const auto dot = hostVersion.find('.');
    const std::string_view first = hostVersion.substr(0, dot);
    const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), major);
    // The part before the first dot must be a number throughout: "11.0.8217.0" gives 11, but
    // "11a.0" stops at the "a" and is set back to 0, which leads to the registry value.
    if (ec != std::errc() || end != first.data() + first.size())
        major = 0;
    if (major != 0)
        return major;
    RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kOutlookSettingsKey, win::KEY_READ) != win::ERROR_SUCCESS)
        return 0;
    return key.readDword(u"OutlookVer").value_or(0);
}

bool IsWordMailEditor(std::uint32_t majorVersion)
{
    // Version 11 gives the subkey Office\11.0\Outlook\Options\Mail.
    const std::u16string path = u"Software\\Microsoft\\Office\\" +
                                platform::toUtf16Lossy(std::to_string(majorVersion)) + u".0\\Outlook\\Options\\Mail";
    RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, path, win::KEY_READ) != win::ERROR_SUCCESS)
        return false;
    // Other bits are ignored: 3 counts as true, 2 as false.
    return (key.readDword(u"EditorPreference").value_or(0) & 1) != 0;
}

} // namespace zxp::exch
