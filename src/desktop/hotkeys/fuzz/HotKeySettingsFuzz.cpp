// The hot-key record reader under any stored bytes and type: the copy changes only for the two
// stored forms, and the keys it yields stay readable.
#include "desktop/hotkeys/HotKeySettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::hotkeys;
    if (size < 1)
        return 0;
    // The first byte picks the value's type; the rest is the value.
    const std::uint32_t type = data[0] & 0x0F;
    const std::span<const std::uint8_t> value(data + 1, size - 1);
    HotKeySettings copy;
    copy.bytes.fill(0xA5);
    const HotKeySettings before = copy;
    const bool taken = applyHotKeySettings(copy, type, value);
    const bool form = type == 3 && (value.size() == kHotKeySettingsSize || value.size() == kOldHotKeySettingsSize);
    if (taken != form || (!taken && copy.bytes != before.bytes))
        std::abort();
    for (int entry = -1; entry <= kHotKeyCount; ++entry)
        (void)copy.key(entry);
    if (taken && value.size() == kOldHotKeySettingsSize && (copy.enabled() || copy.key(3) != 0))
        std::abort();
    return 0;
}
