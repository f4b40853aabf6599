/*
 * Exposes layouts to C callers as opaque handles and passes keyboard files on to the functions
 * that write and install them. The handle functions share one table under one mutex: the session's
 * layouts are read into it when the outermost user initializes, or at the first lookup that needs
 * them. The functions that take a path touch none of this; they turn the path into UTF-8 and
 * return UKILS_E_FILE if that fails.
 */
#include "clients/keyboard/ZxpUkils.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/keyboard/KeyboardFile.h"
#include "clients/keyboard/KeyboardLayouts.h"
#include "platform/text/Text.h"

namespace {
using namespace zxp::keyboard;

// Handles index this table, which only grows, so a handle stays valid for the whole process.
struct Entry
{
    SessionLayout layout;
    std::uint32_t klid = 0;
    bool inSession = false;
};

std::mutex g_lock;
// A push may move the elements, so pointers into the table are good only while the lock is held;
// handles carry positions instead.
std::vector<Entry> g_entries;
int g_users = 0;
bool g_loaded = false;

std::size_t entryFor(const SessionLayout& layout)
{
    for (std::size_t i = 0; i < g_entries.size(); ++i)
        if (g_entries[i].layout.layout == layout.layout && g_entries[i].layout.variant == layout.variant)
            return i;
    const LayoutInfo* info = findLayout(layout.layout, layout.variant);
    // A layout without a known KLID is still entered, with KLID 0.
    g_entries.push_back({layout, info != nullptr ? info->klid : 0, false});
    return g_entries.size() - 1;
}

// Needs g_lock held. Marks are cleared first, so a layout gone from the session keeps its entry,
// and with it its handle, but is no longer found by KLID.
void refreshLocked()
{
    for (Entry& e : g_entries)
        e.inSession = false;
    for (const SessionLayout& l : sessionLayouts())
        g_entries[entryFor(l)].inSession = true;
    g_loaded = true;
}

void ensureLoadedLocked()
{
    if (!g_loaded)
        refreshLocked();
}

// Index 0 becomes handle value 1, so that NULL never names a layout.
ZXP_HKL handleOf(std::size_t index)
{
    return reinterpret_cast<ZXP_HKL>(static_cast<std::uintptr_t>(index + 1));
}

const Entry* entryOf(ZXP_HKL handle)
{
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    return (value == 0 || value > g_entries.size()) ? nullptr : &g_entries[value - 1];
}

std::optional<std::filesystem::path> pathOf(const char16_t* text)
{
    if (text == nullptr)
        return std::nullopt;
    std::u16string_view view(text, zxp::platform::boundedLength(text, 32768));
    // A bare prefix leaves nothing and is refused by the empty check below.
    if (view.rfind(u"\\??\\", 0) == 0)
        view.remove_prefix(4);
    auto utf8 = zxp::platform::toUtf8(view);
    if (!utf8 || utf8->empty())
        return std::nullopt;
    return std::filesystem::path(*utf8);
}

} // namespace

ZXPUKILS64_API void ZXPUKILS_Initialize()
{
    std::lock_guard guard(g_lock);
    // The outermost user sees the session as it is now; inner users share that view.
    if (g_users++ == 0)
        refreshLocked();
}

ZXPUKILS64_API void ZXPUKILS_Uninitialize()
{
    std::lock_guard guard(g_lock);
    // An extra call must not bring the count below zero, or the next Initialize would not refresh.
    if (g_users > 0)
        --g_users;
}

ZXPUKILS64_API int ZXPUKILS_IsKeyboardAvailable(ZXP_HKL layout)
{
    std::lock_guard guard(g_lock);
    const Entry* e = entryOf(layout);
    const LayoutInfo* info = e != nullptr ? findLayout(e->klid) : nullptr;
    return info != nullptr && info->preboot ? 1 : 0;
}

ZXPUKILS64_API std::uint32_t ZXPUKILS_GetHKLAsKLID(ZXP_HKL layout)
{
    std::lock_guard guard(g_lock);
    const Entry* e = entryOf(layout);
    return e != nullptr ? e->klid : 0;
}

ZXPUKILS64_API ZXP_HKL ZXPUKILS_GetHKLFromKLID(std::uint32_t klid)
{
    std::lock_guard guard(g_lock);
    ensureLoadedLocked();
    // The zero check matters because unknown layouts carry KLID 0 and would otherwise be found by
    // it.
    for (std::size_t i = 0; i < g_entries.size(); ++i)
        if (klid != 0 && g_entries[i].klid == klid && g_entries[i].inSession)
            return handleOf(i);
    return nullptr;
}

// May add an entry, but does not mark it as in the session: a lookup of 0x409 still gives NULL
// when the session lacks US English.
ZXPUKILS64_API ZXP_HKL ZXPUKILS_GetUSKeyboard()
{
    std::lock_guard guard(g_lock);
    ensureLoadedLocked();
    // US English can always be had, whether or not the session lists it.
    return handleOf(entryFor({"us", ""}));
}

ZXPUKILS64_API std::uint32_t ZXPUKILS_GetLoaderDefaultKLID()
{
    return loaderDefaultKlid();
}

ZXPUKILS64_API std::uint32_t ZXPUKILS_MakeKeyboardFile(const char16_t* path, std::uint32_t klid, std::uint32_t flag)
{
    const auto p = pathOf(path);
    return p ? makeKeyboardFile(*p, klid, flag != 0) : UKILS_E_FILE;
}

ZXPUKILS64_API std::uint32_t ZXPUKILS_InstallKeyboardMap(const char16_t* ntPath)
{
    const auto p = pathOf(ntPath);
    return p ? installKeyboardFile(*p) : UKILS_E_FILE;
}

ZXPUKILS64_API std::uint32_t ZXPUKILS_InstallKeyboardsForUpgrade(const char16_t* keymapPath, std::uint32_t klid)
{
    const auto p = pathOf(keymapPath);
    return p ? makeUpgradeKeyboardFile(*p, klid) : UKILS_E_FILE;
}
