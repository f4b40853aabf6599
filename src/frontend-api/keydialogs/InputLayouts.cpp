/*
 * Finds out which keyboard layout the session types with, switches it, and gives layouts readable
 * names. Questions about handles and KLIDs pass straight to the ZXPUKILS calls, while reading or
 * changing the active layout opens a short-lived X display connection. A session layout is known
 * there by its position, which is the XKB group number, and the layout tables turn it into the
 * KLID that comparisons use. Callers reach the source through one atomic pointer, which starts at
 * the session-backed object and can be exchanged.
 */
#include "frontend-api/keydialogs/InputLayouts.h"

#include "clients/keyboard/KeyboardLayouts.h"
#include "clients/keyboard/ZxpUkils.h"
#include "frontend-api/Registry.h"
#include "ui/resources/Format.h"

#include <X11/XKBlib.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

namespace zxp::feapi::keys {

namespace {

struct DisplayCloser
{
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openDisplay()
{
    // With no DISPLAY set, no connection is tried; callers test the null pointer as the sign that
    // there is no X server to ask.
    if (std::getenv("DISPLAY") == nullptr)
        return nullptr;
    return DisplayPtr(XOpenDisplay(nullptr));
}

std::uint32_t klidOfSessionLayout(const keyboard::SessionLayout& l)
{
    // A layout the tables do not know gives 0, which activate() can never match because it turns
    // away a wanted KLID of 0 first.
    const keyboard::LayoutInfo* info = keyboard::findLayout(l.layout, l.variant);
    return info != nullptr ? info->klid : 0;
}

// The session's layouts are the X keyboard's groups, in order; without a display the first is the
// one typed with and no other can be chosen.
class SessionInputLayouts final : public InputLayouts
{
public:
    void initialize() override { ZXPUKILS_Initialize(); }
    void uninitialize() override { ZXPUKILS_Uninitialize(); }
    bool isAvailable(LayoutHandle layout) override { return ZXPUKILS_IsKeyboardAvailable(layout) != 0; }
    std::uint32_t klidOf(LayoutHandle layout) override { return ZXPUKILS_GetHKLAsKLID(layout); }
    LayoutHandle fromKlid(std::uint32_t klid) override { return ZXPUKILS_GetHKLFromKLID(klid); }
    std::uint32_t loaderDefaultKlid() override { return ZXPUKILS_GetLoaderDefaultKLID(); }
    LayoutHandle usKeyboard() override { return ZXPUKILS_GetUSKeyboard(); }

    LayoutHandle current() override
    {
        const std::vector<keyboard::SessionLayout> layouts = keyboard::sessionLayouts();
        // Group 0 stands when no display opens or the state query fails, so the first session
        // layout is then the answer.
        unsigned group = 0;
        if (DisplayPtr d = openDisplay()) {
            XkbStateRec state{};
            if (XkbGetState(d.get(), XkbUseCoreKbd, &state) == Success)
                group = state.group;
        }
        // Also covers an empty list: with no layouts even group 0 is out of range and the result
        // is null.
        if (group >= layouts.size())
            return nullptr;
        const std::uint32_t klid = klidOfSessionLayout(layouts[group]);
        return klid != 0 ? ZXPUKILS_GetHKLFromKLID(klid) : nullptr;
    }

    bool activate(LayoutHandle layout) override
    {
        const std::uint32_t wanted = ZXPUKILS_GetHKLAsKLID(layout);
        if (wanted == 0)
            return false;
        // Compared by KLID rather than by handle. When the layout is already in use, true is
        // returned without needing a display.
        if (ZXPUKILS_GetHKLAsKLID(current()) == wanted)
            return true;
        const std::vector<keyboard::SessionLayout> layouts = keyboard::sessionLayouts();
        DisplayPtr d = openDisplay();
        if (d == nullptr)
            return false;
        // XKB groups belong to the keyboard, not to one program: the whole session types with the
        // layout until the dialog gives the old one back.
        for (std::size_t group = 0; group < layouts.size() && group < XkbNumKbdGroups; ++group) {
            if (klidOfSessionLayout(layouts[group]) != wanted)
                continue;
            if (!XkbLockGroup(d.get(), XkbUseCoreKbd, static_cast<unsigned>(group)))
                return false;
            // Waits until the server has processed the lock request, so the new group is in force
            // before the caller goes on.
            XSync(d.get(), False);
            return true;
        }
        return false;
    }
};

SessionInputLayouts g_session;
std::atomic<InputLayouts*> g_layouts{&g_session};

} // namespace

InputLayouts& inputLayouts()
{
    return *g_layouts.load();
}

InputLayouts* setInputLayouts(InputLayouts* layouts)
{
    // One atomic step, so the pointer returned is exactly the one displaced. Ownership stays with
    // the caller, whose object must outlive its time as the source.
    return g_layouts.exchange(layouts != nullptr ? layouts : &g_session);
}

std::optional<std::u16string> keyboardLayoutDisplayName(std::uint32_t klid)
{
    // The entry is named by the KLID as eight hex digits: 0x409 looks under "00000409".
    const std::u16string key =
        u"SYSTEM\\CurrentControlSet\\Control\\Keyboard Layouts\\" + ui::res::formatText(u"%08X", {klid});
    std::u16string name;
    // An indirect resource reference ("@file,-id") names a library this system does not have.
    if (auto display = reg::readText(reg::HKEY_LOCAL_MACHINE, key, u"Layout Display Name");
        display && (display->empty() || display->front() != u'@')) {
        name = std::move(*display);
    } else if (auto text = reg::readText(reg::HKEY_LOCAL_MACHINE, key, u"Layout Text")) {
        name = std::move(*text);
    } else {
        const keyboard::LayoutInfo* info = keyboard::findLayout(klid);
        if (info == nullptr)
            return std::nullopt;
        name.assign(info->displayName.begin(), info->displayName.end());
    }
    if (name.size() > 63)
        name.resize(63);
    return name;
}

} // namespace zxp::feapi::keys
