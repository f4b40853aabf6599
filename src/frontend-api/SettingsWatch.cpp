// The settings-change test: five registry watches that running programs poll to learn that
// settings changed, in this process or any other.
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ZxpFEApi.h"

#include <array>
#include <memory>
#include <mutex>

namespace zxp::feapi {

namespace {

using platform::RegistryKey;
using platform::RegistryWatch;

struct WatchedKey
{
    HKEY root;
    std::u16string_view path;
    bool create; // the user's keys are made when missing, the machine's are only opened
};

const std::array<WatchedKey, 5> kWatched{{
    {win::HKEY_LOCAL_MACHINE, reg::kPolicy, false},
    {win::HKEY_LOCAL_MACHINE, reg::kSettings, false},
    {win::HKEY_CURRENT_USER, reg::kClient, true},
    {win::HKEY_CURRENT_USER, reg::kSettings, true},
    {win::HKEY_CURRENT_USER, reg::kTools, true},
}};

struct Watch
{
    std::unique_ptr<RegistryWatch> event;
    RegistryKey key;

    void close()
    {
        event.reset();
        key.close();
    }
};

// The tray program polls from one thread; the lock only keeps a careless second caller harmless.
std::mutex g_mutex;
std::array<Watch, 5> g_watches;

} // namespace

std::uint32_t haveSettingsChanged(bool reset)
{
    std::lock_guard lock(g_mutex);
    if (reset) {
        for (auto& w : g_watches)
            w.close();
        return code::Ok;
    }
    bool changed = false;
    for (std::size_t i = 0; i < kWatched.size(); ++i) {
        Watch& w = g_watches[i];
        const WatchedKey& k = kWatched[i];
        if (w.event && w.event->signalled()) {
            w.close();
            changed = true;
        }
        if (!w.event)
            w.event = std::make_unique<RegistryWatch>();
        if (!w.key.isOpen()) {
            const win::LSTATUS opened =
                k.create ? w.key.create(k.root, k.path, reg::kWrite) : w.key.open(k.root, k.path, reg::kRead);
            // Arming a watch counts as a change: whatever happened while it was not armed is unknown.
            if (opened == win::ERROR_SUCCESS &&
                w.event->arm(w.key, true, win::REG_NOTIFY_CHANGE_LAST_SET) == win::ERROR_SUCCESS) {
                changed = true;
            } else {
                w.close();
            }
        }
    }
    return changed ? code::Ok : code::NotFound;
}

} // namespace zxp::feapi

extern "C" std::uint32_t ZxpFEApi_Test_HaveSettingsChanged(BOOL reset)
{
    return zxp::feapi::haveSettingsChanged(reset != FALSE);
}
