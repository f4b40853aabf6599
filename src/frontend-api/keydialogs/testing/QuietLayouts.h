#pragma once
// For tests of windows that check the session's keyboard against the pre-boot side: a session whose
// one layout (US, 0x409) the pre-boot side knows, so the check stays quiet. Installed for the
// object's life, the previous layouts put back after.
#include "frontend-api/keydialogs/InputLayouts.h"

#include <cstdint>

namespace zxp::feapi::keys::testing {

class QuietLayouts final : public InputLayouts
{
public:
    QuietLayouts() : m_previous(setInputLayouts(this)) {}
    ~QuietLayouts() override { setInputLayouts(m_previous); }
    QuietLayouts(const QuietLayouts&) = delete;
    QuietLayouts& operator=(const QuietLayouts&) = delete;

    bool isAvailable(LayoutHandle) override { return true; }
    std::uint32_t klidOf(LayoutHandle) override { return 0x409; }
    LayoutHandle fromKlid(std::uint32_t) override { return usKeyboard(); }
    std::uint32_t loaderDefaultKlid() override { return 0x409; }
    LayoutHandle usKeyboard() override { return reinterpret_cast<LayoutHandle>(0x409); }
    LayoutHandle current() override { return usKeyboard(); }
    bool activate(LayoutHandle) override { return true; }

private:
    InputLayouts* m_previous;
};

} // namespace zxp::feapi::keys::testing
