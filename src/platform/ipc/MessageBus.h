#pragma once
// Window messages between the programs of one session.
//
// A top-level window that other programs address owns a WindowEndpoint: it is registered under its
// class and title in <session runtime>/wnd/ with a listening Unix-domain socket (folder 0700, and
// each side checks that the other runs as the same user). FindWindowW finds it, PostMessageW and
// SendMessageW reach it, and its handler runs on the thread that owns the endpoint, whenever that
// thread dispatches: from a Qt event loop through a QSocketNotifier on pollFd(), or from a plain
// loop. A window whose process died is noticed by its released lock and cleared away; messages to
// it fail with ERROR_INVALID_WINDOW_HANDLE.
//
// As with the system's own windows: posted messages from one thread arrive in order; a thread
// blocked in SendMessageW still answers messages sent to its own windows (so two windows may send
// to each other); a message sent to a window of the calling thread calls its handler directly.
// Parameters cross as 64-bit values; a pointer in lParam means something only to its own process,
// except for WM_COPYDATA, whose COPYDATASTRUCT and bytes are carried over (at most
// kMaxCopyDataBytes, 64 MiB; larger ones are refused with ERROR_INVALID_PARAMETER).
#include "platform/WinError.h"
#include "platform/WinTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace zxp::win {

inline const HWND HWND_BROADCAST = reinterpret_cast<HWND>(0xFFFF);

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

struct COPYDATASTRUCT
{
    ULONG_PTR dwData;
    DWORD cbData;
    void* lpData;
};

// A live window whose class and title both match (null = any; compared without regard to ASCII
// case); the oldest when several do. NULL with ERROR_FILE_NOT_FOUND when none does.
HWND FindWindowW(const char16_t* className, const char16_t* windowName);
HWND FindWindowA(const char* className, const char* windowName);
BOOL IsWindow(HWND window);
// The owning process's id, which also stands for its thread; 0 for a window that is gone.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

// Queues the message and returns. HWND_BROADCAST posts to every live window. WM_COPYDATA cannot be
// posted (ERROR_MESSAGE_SYNC_ONLY).
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Returns the handler's result; 0 with the last error set when the window is gone.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// FALSE with ERROR_TIMEOUT when no answer came within the time; the flags are accepted and ignored.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result);

// The same id (0xC000..0xFFFF) for the same name (ASCII case aside) in every process of the
// session; 0 with the last error set on failure.
UINT RegisterWindowMessageW(const char16_t* name);
UINT RegisterWindowMessageA(const char* name);

} // namespace zxp::win

namespace zxp::platform {

class WindowEndpoint
{
public:
    // For WM_COPYDATA, lParam points to a COPYDATASTRUCT whose bytes stay valid during the call
    // (lpData is null when cbData is 0); wParam is what the sender passed.
    using Handler =
        std::function<win::LRESULT(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam)>;

    WindowEndpoint();
    ~WindowEndpoint();
    WindowEndpoint(WindowEndpoint&&) noexcept;
    WindowEndpoint& operator=(WindowEndpoint&&) noexcept;
    WindowEndpoint(const WindowEndpoint&) = delete;
    WindowEndpoint& operator=(const WindowEndpoint&) = delete;

    // Registers the window; the calling thread becomes its owner, which dispatches its messages.
    [[nodiscard]] win::LSTATUS create(std::u16string_view className, std::u16string_view title, Handler handler);
    [[nodiscard]] win::LSTATUS setTitle(std::u16string_view title);
    // Unregisters the window; senders waiting on it get ERROR_INVALID_WINDOW_HANDLE. A handler may
    // close its own window.
    void close();
    bool isOpen() const;
    win::HWND hwnd() const;

    // Readable while messages wait; -1 when closed.
    int pollFd() const;
    // Delivers what has arrived to the handler, on the calling thread; returns how many. Work is
    // bounded per call; pollFd() stays readable when more is left.
    int dispatchPending();
    // Waits up to timeoutMs (INFINITE allowed) for something to arrive, then dispatches it.
    int waitAndDispatch(std::uint32_t timeoutMs);

    class Core;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace zxp::platform
