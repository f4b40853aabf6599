/*
 * Loads and stores the archive settings as 32-bit registry values under one key of the current
 * user. Reading starts from the struct's defaults and overwrites only what the registry supplies.
 * Writing attempts all the values even after one fails. The period is checked on the way in but
 * written as given.
 */
#include "archive/operations/Settings.h"

#include "platform/registry/RegistryKey.h"

namespace zxp::archive::ops {

std::uint8_t usablePeriod(std::uint32_t minutes)
{
    return minutes == 0 || minutes > 30 ? 5 : static_cast<std::uint8_t>(minutes);
}

ArchiveSettings readSettings()
{
    ArchiveSettings s;
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_READ) != win::ERROR_SUCCESS)
        return s;
    const auto read = [&](std::u16string_view name, std::uint32_t& into) {
        if (const auto v = key.readDword(name))
            into = *v;
    };
    read(u"Exists", s.exists);
    read(u"ToFile", s.toFile);
    read(u"Prompt", s.prompt);
    read(u"ShowAll", s.showAll);
    read(u"Refresh", s.refresh);
    // Read at full width and checked before it is narrowed: a stored 266 would shrink to 10 in
    // eight bits, but here becomes 5.
    std::uint32_t period = s.period;
    read(u"Period", period);
    s.period = usablePeriod(period);
    return s;
}

bool writeSettings(const ArchiveSettings& s)
{
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_READ | win::KEY_WRITE) != win::ERROR_SUCCESS)
        return false;
    // The write stands left of `&& ok`, so an earlier failure does not skip the later values.
    bool ok = true;
    for (const auto& [name, value] : {std::pair<std::u16string_view, std::uint32_t>{u"Exists", s.exists},
                                      {u"ToFile", s.toFile},
                                      {u"Prompt", s.prompt},
                                      {u"ShowAll", s.showAll},
                                      {u"Refresh", s.refresh},
                                      {u"Period", s.period}})
        ok = key.writeDword(name, value) == win::ERROR_SUCCESS && ok;
    return ok;
}

} // namespace zxp::archive::ops
