/*
 * Builds the fixed-size byte map of one layout from the system's XKB data. It compiles a keymap,
 * asks it for the symbol and character of each scan code under four modifier states, and writes
 * these as entries. On the way it collects dead keys and printable characters, which are then run
 * in pairs through the Compose table, so the key loop has to finish first. A keymap that fails to
 * load gives no map, while a missing Compose table only leaves the composition list empty.
 */
#include "clients/keyboard/KeyboardMap.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include "base/ByteOrder.h"

namespace zxp::keyboard {
namespace {

// Only the system's own XKB and Compose data count: a user's ~/.xkb or ~/.XCompose, or the
// session's XKB_DEFAULT_* variables, must not change the map that the pre-boot side will use.
constexpr const char* kXkbRoot = "/usr/share/X11/xkb";
constexpr const char* kComposeFile = "/usr/share/X11/locale/en_US.UTF-8/Compose";

// The free function is part of the type, so the pointers carry no extra data and each early return
// releases what was made so far.
template <typename T, void (*Free)(T*)> struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using Context = std::unique_ptr<xkb_context, Deleter<xkb_context, xkb_context_unref>>;
using Keymap = std::unique_ptr<xkb_keymap, Deleter<xkb_keymap, xkb_keymap_unref>>;
using State = std::unique_ptr<xkb_state, Deleter<xkb_state, xkb_state_unref>>;
using ComposeTable = std::unique_ptr<xkb_compose_table, Deleter<xkb_compose_table, xkb_compose_table_unref>>;
using ComposeState = std::unique_ptr<xkb_compose_state, Deleter<xkb_compose_state, xkb_compose_state_unref>>;

// The character a dead key stands for when it is typed on its own.
char16_t spacingFormOfDeadKey(xkb_keysym_t sym)
{
    switch (sym) {
    case XKB_KEY_dead_grave:
        return u'`';
    case XKB_KEY_dead_acute:
        return u'\u00B4';
    case XKB_KEY_dead_circumflex:
        return u'^';
    case XKB_KEY_dead_tilde:
        return u'~';
    case XKB_KEY_dead_macron:
        return u'\u00AF';
    case XKB_KEY_dead_breve:
        return u'\u02D8';
    case XKB_KEY_dead_abovedot:
        return u'\u02D9';
    case XKB_KEY_dead_diaeresis:
        return u'\u00A8';
    case XKB_KEY_dead_abovering:
        return u'\u02DA';
    case XKB_KEY_dead_doubleacute:
        return u'\u02DD';
    case XKB_KEY_dead_caron:
        return u'\u02C7';
    case XKB_KEY_dead_cedilla:
        return u'\u00B8';
    case XKB_KEY_dead_ogonek:
        return u'\u02DB';
    default:
        return 0;
    }
}

// The range is wider than the switch above: a dead key in it without a spacing form is written as
// an entry with no character and takes no part in compositions.
bool isDeadKey(xkb_keysym_t sym)
{
    return sym >= XKB_KEY_dead_grave && sym <= XKB_KEY_dead_greek;
}

// Digits are tested first, then case, by whether the symbol changes when lowered or raised: `A`
// changes when lowered, so it is upper; `a` changes when raised; `#` does neither and is a symbol.
// Control characters have no class.
std::uint8_t classOf(xkb_keysym_t sym, char32_t c)
{
    if (c == 0 || c < 0x20 || c == 0x7F)
        return 0;
    if (c >= U'0' && c <= U'9')
        return kClassDigit;
    if (xkb_keysym_to_lower(sym) != sym)
        return kClassUpper;
    if (xkb_keysym_to_upper(sym) != sym)
        return kClassLower;
    return kClassSymbol;
}

// Bytes 3 to 5 and 8 are not written; they keep the zeros the map starts with.
void putEntry(std::uint8_t* e, std::uint8_t state, std::uint8_t flags, char16_t c)
{
    e[0] = state;
    e[1] = flags;
    e[2] = c <= 0xFF ? static_cast<std::uint8_t>(c) : 0; // the 8-bit form, when there is one
    storeLe16(e + 6, c);
}

struct KeyChar
{
    xkb_keysym_t sym;
    char16_t c;
};

} // namespace

std::optional<KeyboardMap> buildKeyboardMap(const LayoutInfo& layout)
{
    Context ctx(xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!ctx || xkb_context_include_path_append(ctx.get(), kXkbRoot) != 1)
        return std::nullopt;
    const std::string layoutName(layout.xkbLayout), variantName(layout.xkbVariant);
    const xkb_rule_names names{"evdev", "pc105", layoutName.c_str(), variantName.c_str(), ""};
    Keymap keymap(xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        return std::nullopt;
    State state(xkb_state_new(keymap.get()));
    if (!state)
        return std::nullopt;

    // A modifier the keymap does not know gives mask 0, so its entries repeat the unmodified
    // characters.
    const auto maskOf = [&](const char* name) -> xkb_mod_mask_t {
        const xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap.get(), name);
        return i == XKB_MOD_INVALID ? 0 : (xkb_mod_mask_t{1} << i);
    };
    // Either Alt key reaches the pre-boot side as "alt"; the characters users expect there are
    // the AltGr ones (third level).
    const std::pair<std::uint8_t, xkb_mod_mask_t> states[4] = {{kStateNone, 0},
                                                               {kStateShift, maskOf(XKB_MOD_NAME_SHIFT)},
                                                               {kStateControl, maskOf(XKB_MOD_NAME_CTRL)},
                                                               {kStateAlt, maskOf("Mod5")}};

    KeyboardMap map{};
    map[mapoff::format] = kMapFormat;
    storeLe32(map.data() + mapoff::klid, layout.klid);
    // One byte is held back so that the name ends in a zero.
    const std::size_t nameLength = std::min(layout.displayName.size(), mapoff::displayNameSize - 1);
    std::copy_n(layout.displayName.begin(), nameLength, map.begin() + mapoff::displayName);

    std::vector<KeyChar> deadKeys, baseKeys;
    for (std::size_t scan = 1; scan < mapoff::keyCount; ++scan) {
        // XKB keycodes of the evdev rules lie 8 above the kernel's key codes, which match the
        // set-1 scan codes for the main keys: scan 30 is keycode 38, the `a` key on a US layout.
        const auto keycode = static_cast<xkb_keycode_t>(scan + 8);
        for (int s = 0; s < 4; ++s) {
            // The call replaces the whole modifier state, so nothing is left over from the
            // previous entry. It must come before both queries below.
            xkb_state_update_mask(state.get(), states[s].second, 0, 0, 0, 0, 0);
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), keycode);
            // For scan 30 with shift this is offset 135 + 30 * 38 + 9 = 1284.
            std::uint8_t* entry =
                map.data() + mapoff::keys + scan * mapoff::keyStride + static_cast<std::size_t>(s) * mapoff::entrySize;
            if (isDeadKey(sym)) {
                const char16_t c = spacingFormOfDeadKey(sym);
                putEntry(entry, states[s].first, c != 0 ? kFlagDeadKey | kClassSymbol : 0, c);
                if (c != 0)
                    deadKeys.push_back({sym, c});
                continue;
            }
            // The character reflects control as well: with control held, `q` gives 0x11. A
            // character above 0xFFFF does not fit the entry and is stored as 0.
            const char32_t c = xkb_state_key_get_utf32(state.get(), keycode);
            const char16_t c16 = c <= 0xFFFF ? static_cast<char16_t>(c) : 0;
            putEntry(entry, states[s].first, classOf(sym, c16), c16);
            if (c16 >= 0x20 && c16 != 0x7F && s != 2)
                baseKeys.push_back({sym, c16});
        }
    }

    // Compositions of every dead key with every character the layout can type.
    ComposeTable table;
    if (std::filesystem::exists(kComposeFile)) {
        if (FILE* f = std::fopen(kComposeFile, "r")) {
            table.reset(xkb_compose_table_new_from_file(ctx.get(), f, "en_US.UTF-8", XKB_COMPOSE_FORMAT_TEXT_V1,
                                                        XKB_COMPOSE_COMPILE_NO_FLAGS));
            std::fclose(f);
        }
    }
    std::size_t count = 0;
    if (table) {
        ComposeState compose(xkb_compose_state_new(table.get(), XKB_COMPOSE_STATE_NO_FLAGS));
        auto byChar = [](const KeyChar& a, const KeyChar& b) { return a.c < b.c; };
        auto sameChar = [](const KeyChar& a, const KeyChar& b) { return a.c == b.c; };
        for (auto* list : {&deadKeys, &baseKeys}) {
            // Two keys can yield the same character. The stable sort keeps them in scan order, so
            // `unique` leaves the symbol of the lowest scan code, and the compositions come out
            // ordered by character.
            std::stable_sort(list->begin(), list->end(), byChar);
            list->erase(std::unique(list->begin(), list->end(), sameChar), list->end());
        }
        for (const KeyChar& dead : deadKeys) {
            for (const KeyChar& base : baseKeys) {
                // The break leaves only the inner loop, but the condition still holds for the next
                // dead key, so nothing more is written. The limit of 255 also keeps the count
                // within its single byte.
                if (!compose || count == kMaxCompositions)
                    break;
                // A pair that began a longer sequence would otherwise run on into the next pair.
                xkb_compose_state_reset(compose.get());
                xkb_compose_state_feed(compose.get(), dead.sym);
                xkb_compose_state_feed(compose.get(), base.sym);
                if (xkb_compose_state_get_status(compose.get()) != XKB_COMPOSE_COMPOSED)
                    continue;
                const xkb_keysym_t resultSym = xkb_compose_state_get_one_sym(compose.get());
                const char32_t result = xkb_keysym_to_utf32(resultSym);
                if (result == 0 || result > 0xFFFF)
                    continue;
                // Dead acute 0xB4 with `e` 0x65 gives 0xE9: bytes B4 00 65 00 E9 00, then class 2
                // and the 8-bit form E9. Bytes 8 to 11 stay zero.
                std::uint8_t* e = map.data() + mapoff::compositions + count * mapoff::compositionSize;
                storeLe16(e, dead.c);
                storeLe16(e + 2, base.c);
                storeLe16(e + 4, static_cast<std::uint16_t>(result));
                e[6] = classOf(resultSym, result);
                e[7] = result <= 0xFF ? static_cast<std::uint8_t>(result) : 0;
                ++count;
            }
        }
    }
    map[mapoff::compositionCount] = static_cast<std::uint8_t>(count);
    return map;
}

} // namespace zxp::keyboard
