/*
 * Implements global hot keys, window activation and synthetic Ctrl keystrokes on the X11
 * connection that Qt already holds. instance() builds the single object in an X11 session and
 * installs it as a native event filter. From then on key events on the root window are matched
 * against m_grabs, and a press calls onHotKey with the id. registerHotKey and unregisterHotKey
 * change m_grabs together with the server's grabs. Virtual-key codes are turned into a keysym and
 * then into a keycode of the keymap before a request goes out.
 */
#include "platform/desktop/Desktop.h"
#include "platform/desktop/VirtualKeys.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace zxp::platform::desktop {

namespace {

constexpr std::uint16_t kLockMask = XCB_MOD_MASK_LOCK;
// Num Lock has no fixed modifier bit in X, so its key is found by this keysym and its bit is read
// from the modifier map.
constexpr std::uint32_t kNumLockKeysym = 0xff7f;
constexpr std::uint32_t kControlKeysym = 0xffe3;
// The core X error for a key and mask that another client has already grabbed.
constexpr std::uint8_t kBadAccess = 10;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    // Waits for a round trip. The 0 asks the server to create the atom if no client has named it
    // yet, so None comes back only on failure.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

} // namespace

// Owns the key symbol table but not the connection, which belongs to Qt; that is why the
// destructor frees the symbols and does not disconnect.
struct X11Desktop::Connection
{
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t clipboard = XCB_ATOM_NONE;

    ~Connection()
    {
        if (symbols != nullptr)
            xcb_key_symbols_free(symbols);
    }

    // The first keycode that types the keysym in the current keymap; 0 when none does.
    std::uint8_t keycode(std::uint32_t keysym) const
    {
        // The list is allocated by the library and must be freed here; it is null when no key
        // carries the keysym.
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const std::uint8_t code = codes != nullptr ? codes[0] : 0;
        std::free(codes);
        return code;
    }
};

// Wayland is tested first because a program can run on Qt's xcb platform through XWayland: with
// WAYLAND_DISPLAY set and platform "xcb" the answer is Wayland, not X11.
SessionKind sessionKind()
{
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
        QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return SessionKind::Wayland;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return SessionKind::X11;
    return SessionKind::None;
}

X11Desktop* X11Desktop::instance()
{
    // Runs once, and the first answer is kept for the life of the process, null included. A call
    // made before the application object exists would therefore settle on null for good.
    static X11Desktop* const desktop = []() -> X11Desktop* {
        if (sessionKind() != SessionKind::X11 || qApp == nullptr)
            return nullptr;
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 == nullptr || x11->connection() == nullptr)
            return nullptr;
        auto connection = std::make_unique<Connection>();
        connection->c = x11->connection();
        // The root of the first screen; grabs, property reads and activation requests all use this
        // one.
        connection->root = xcb_setup_roots_iterator(xcb_get_setup(connection->c)).data->root;
        connection->symbols = xcb_key_symbols_alloc(connection->c);
        connection->activeWindow = internAtom(connection->c, "_NET_ACTIVE_WINDOW");
        connection->clipboard = internAtom(connection->c, "CLIPBOARD");
        auto* made = new X11Desktop(std::move(connection));
        // Without the filter the server would still deliver grabbed keys, but nothing would pass
        // them to onHotKey.
        qApp->installNativeEventFilter(made);
        return made;
    }();
    return desktop;
}

X11Desktop::X11Desktop(std::unique_ptr<Connection> connection) : m_x(std::move(connection)) {}

X11Desktop::~X11Desktop() = default;

// Finds the modifier bit that Num Lock sits on, or 0 when it has no key or no bit. The map is a
// flat table of eight rows, each keycodes_per_modifier wide, and the row number is the bit number:
// a match in row 4 gives 1 << 4 = 0x10.
std::uint16_t X11Desktop::numLockMask()
{
    const std::uint8_t numLock = m_x->keycode(kNumLockKeysym);
    if (numLock == 0)
        return 0;
    xcb_get_modifier_mapping_reply_t* map =
        xcb_get_modifier_mapping_reply(m_x->c, xcb_get_modifier_mapping(m_x->c), nullptr);
    if (map == nullptr)
        return 0;
    std::uint16_t mask = 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map);
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
        for (int i = 0; i < map->keycodes_per_modifier; ++i) {
            if (codes[modifier * map->keycodes_per_modifier + i] == numLock) {
                mask = static_cast<std::uint16_t>(1u << modifier);
                break;
            }
        }
    }
    std::free(map);
    return mask;
}

win::LSTATUS X11Desktop::registerHotKey(int id, std::uint32_t modifiers, std::uint32_t vk)
{
    if (m_grabs.count(id) != 0)
        return ERROR_HOTKEY_ALREADY_REGISTERED;
    const std::uint32_t keysym = keysymOfVirtualKey(vk);
    const std::uint8_t keycode = keysym != 0 ? m_x->keycode(keysym) : 0;
    if (keycode == 0)
        return win::ERROR_INVALID_PARAMETER;
    const std::uint16_t mask = x11ModifierMask(modifiers);
    // The server accepts a repeated grab from the same client, so a second id for the same key and
    // mask has to be caught here; the event filter would only ever report the first match.
    for (const auto& [other, grab] : m_grabs) {
        if (grab.keycode == keycode && grab.mask == mask)
            return ERROR_HOTKEY_ALREADY_REGISTERED;
    }
    // The same key with Caps Lock and Num Lock on: otherwise either lock silently disables it.
    const std::uint16_t numLock = numLockMask();
    // With Num Lock on 0x10 the extra bits are 0, 0x2, 0x10 and 0x12. With no Num Lock bit the
    // third is 0 and is skipped, and the fourth repeats the Caps Lock grab, which does no harm.
    const std::array<std::uint16_t, 4> variants{0, kLockMask, numLock, static_cast<std::uint16_t>(kLockMask | numLock)};
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0 && variants[i] == 0)
            continue;
        xcb_void_cookie_t cookie = xcb_grab_key_checked(m_x->c, 1, m_x->root, mask | variants[i], keycode,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // Waits for the server's verdict, so a conflict becomes this method's return value instead
        // of a later error event.
        xcb_generic_error_t* error = xcb_request_check(m_x->c, cookie);
        if (error != nullptr) {
            const bool taken = error->error_code == kBadAccess;
            std::free(error);
            // The variants before i were granted; they are released so that a failed registration
            // leaves no partial grab behind.
            for (std::size_t j = 0; j < i; ++j)
                xcb_ungrab_key(m_x->c, keycode, m_x->root, mask | variants[j]);
            xcb_flush(m_x->c);
            return taken ? ERROR_HOTKEY_ALREADY_REGISTERED : win::ERROR_INVALID_PARAMETER;
        }
    }
    // Recorded only after the whole set of grabs succeeded, so an id in the map means the key was
    // grabbed.
    m_grabs[id] = Grab{keycode, mask};
    return win::ERROR_SUCCESS;
}

win::LSTATUS X11Desktop::unregisterHotKey(int id)
{
    const auto it = m_grabs.find(id);
    if (it == m_grabs.end())
        return ERROR_HOTKEY_NOT_REGISTERED;
    const std::uint16_t numLock = numLockMask();
    // When there is no Num Lock bit the list repeats itself; releasing a combination that is not
    // grabbed has no effect.
    for (std::uint16_t extra : {std::uint16_t{0}, kLockMask, numLock, static_cast<std::uint16_t>(kLockMask | numLock)})
        xcb_ungrab_key(m_x->c, it->second.keycode, m_x->root, it->second.mask | extra);
    xcb_flush(m_x->c);
    m_grabs.erase(it);
    return win::ERROR_SUCCESS;
}

// Sees native events before Qt does; answering true keeps an event from Qt. Only key events that
// match a grab are held back.
bool X11Desktop::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result)
{
    (void)result;
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client rather than produced by the server; it is
    // cleared to leave the plain type.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
        // Counts requests for CLIPBOARD only; the primary selection arrives as the same event type
        // and is passed over.
        if (reinterpret_cast<const xcb_selection_request_event_t*>(event)->selection == m_x->clipboard)
            ++m_clipboardRequests;
        return false; // Qt answers it
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    // A grab made on the root window reports the root as its event window. Keys typed into the
    // program's own windows name those windows and go on to Qt.
    if (key->event != m_x->root)
        return false;
    // Drops the lock bits before comparing: Ctrl with Caps Lock and Num Lock on 0x10 gives state
    // 0x16, and 0x16 & 0x4d leaves 0x4, the mask stored for Ctrl alone.
    constexpr std::uint16_t kRelevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    for (const auto& [id, grab] : m_grabs) {
        if (grab.keycode == key->detail && grab.mask == (key->state & kRelevant)) {
            // The release is swallowed as well but calls nothing. The loop ends right after the
            // callback, so it never steps on through a map the callback may have changed.
            if (type == XCB_KEY_PRESS && onHotKey)
                onHotKey(id);
            return true;
        }
    }
    return false;
}

WindowId X11Desktop::activeWindow()
{
    if (m_x->activeWindow != XCB_ATOM_NONE) {
        // The length of 1 counts 32-bit units, which is why a valid answer holds exactly 4 bytes.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_x->c, xcb_get_property(m_x->c, 0, m_x->root, m_x->activeWindow, XCB_ATOM_WINDOW, 0, 1), nullptr);
        WindowId window = 0;
        const bool kept =
            reply != nullptr && reply->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(reply) == 4;
        if (kept)
            std::memcpy(&window, xcb_get_property_value(reply), 4);
        std::free(reply);
        // A property that holds 0 is an answer too, meaning no active window; the input focus is
        // asked only when the property is missing or malformed.
        if (kept)
            return window;
    }
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(m_x->c, xcb_get_input_focus(m_x->c), nullptr);
    WindowId window = focus != nullptr ? focus->focus : 0;
    std::free(focus);
    // None and PointerRoot name no window.
    return window > 1 ? window : 0;
}

// True means the request was sent, not that the window came to the front; a window manager may
// still decline.
bool X11Desktop::activate(WindowId window)
{
    if (window == 0)
        return false;
    // The property on the root window is taken as the sign of a window manager that handles
    // activation requests.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        m_x->c, xcb_get_property(m_x->c, 0, m_x->root, m_x->activeWindow, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool managed = reply != nullptr && reply->type == XCB_ATOM_WINDOW;
    std::free(reply);
    if (managed) {
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = window;
        request.type = m_x->activeWindow;
        request.data.data32[0] = 2; // from a pager-like tool: the window manager need not doubt it
        request.data.data32[1] = XCB_CURRENT_TIME;
        // Window managers listen on the root window with these two masks, so the message reaches
        // them there and not through the target window.
        xcb_send_event(m_x->c, 0, m_x->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&request));
    } else {
        // With no such window manager the window is raised and given the focus directly.
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(m_x->c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(m_x->c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    xcb_flush(m_x->c);
    return true;
}

bool X11Desktop::sendCtrlKey(std::uint32_t vk)
{
    const std::uint8_t control = m_x->keycode(kControlKeysym);
    const std::uint32_t keysym = keysymOfVirtualKey(vk);
    const std::uint8_t key = keysym != 0 ? m_x->keycode(keysym) : 0;
    // Both keycodes are checked before the first event, so a missing key cannot leave Ctrl held
    // down.
    if (control == 0 || key == 0)
        return false;
    const auto fake = [this](std::uint8_t type, std::uint8_t code) {
        xcb_test_fake_input(m_x->c, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    // Ctrl goes down first and comes up last, so the other key is pressed and released under it.
    // The server treats these like real keystrokes, and they go to whichever window has the focus.
    fake(XCB_KEY_PRESS, control);
    fake(XCB_KEY_PRESS, key);
    fake(XCB_KEY_RELEASE, key);
    fake(XCB_KEY_RELEASE, control);
    xcb_flush(m_x->c);
    return true;
}

bool X11Desktop::ownWindow(WindowId window)
{
    if (window == 0)
        return false;
    for (QWindow* mine : QGuiApplication::allWindows()) {
        // handle() is tested first because winId() would create a native window for a QWindow that
        // has none yet.
        if (mine->handle() != nullptr && mine->winId() == window)
            return true;
    }
    return false;
}

} // namespace zxp::platform::desktop
