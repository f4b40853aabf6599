#pragma once
// The session's keyboard layouts for tests of the pre-boot password dialogs.
#include "enterprise/dialogs/KeyboardGuard.h"

#include <map>
#include <set>
#include <vector>

namespace zxp::enterprise::dialogs::testing {

// Layouts by id: the handle is the id; `loader` lists what the pre-boot loader has maps for.
struct FakeLayouts : KeyboardLayouts
{
    std::set<std::uint32_t> session{0x409, 0x407, 0x40C, 0x419};
    std::set<std::uint32_t> loader{0x409, 0x407};
    std::uint32_t loaderDefault = 0x407;
    LayoutHandle activeLayout = 0x409;
    std::vector<LayoutHandle> activated;

    LayoutHandle usKeyboard() override { return 0x409; }
    std::uint32_t loaderDefaultKlid() override { return loaderDefault; }
    LayoutHandle fromKlid(std::uint32_t klid) override { return session.count(klid) ? klid : 0; }
    bool availableToLoader(LayoutHandle l) override { return loader.count(static_cast<std::uint32_t>(l)) != 0; }
    std::uint32_t klidOf(LayoutHandle l) override { return static_cast<std::uint32_t>(l); }
    LayoutHandle active() override { return activeLayout; }
    void activate(LayoutHandle l) override
    {
        activeLayout = l;
        activated.push_back(l);
    }
    QString displayName(std::uint32_t klid) override
    {
        static const std::map<std::uint32_t, QString> names = {
            {0x409, "United States"}, {0x407, "German"}, {0x40C, "French"}, {0x419, "Russian"}};
        auto it = names.find(klid);
        return it != names.end() ? it->second : QString();
    }
};

} // namespace zxp::enterprise::dialogs::testing
