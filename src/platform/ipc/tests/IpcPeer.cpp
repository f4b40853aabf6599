// The other process of the message bus tests. One command a line on stdin, one answer line "= ..."
// on stdout; what its window receives is reported as lines "got ..." and "copy ...".
// A text argument "~" stands for a null pointer.
#include "platform/ipc/MessageBus.h"
#include "platform/text/Text.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

using namespace zxp::win;

namespace {

// Asks the window named in wParam for a message while the asker is itself waiting for an answer.
constexpr UINT kAskBack = WM_APP + 7;
constexpr UINT kAnswerBack = WM_APP + 8;

zxp::platform::WindowEndpoint g_window;
// While false, main() leaves the window's descriptor out of its poll: messages wait unanswered,
// but commands, "unhang" among them, still run.
bool g_dispatching = true;

void say(const std::string& line)
{
    // std::endl flushes. The parent blocks until it reads the line, so one left in the buffer
    // would stall the test.
    std::cout << line << std::endl;
}

std::uint64_t fnv1a(const unsigned char* data, std::size_t size)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 0x100000001b3ULL;
    return h;
}

// Must stay the same formula as in the tests, which compare the received bytes with it; values
// wrap modulo 256.
std::vector<unsigned char> pattern(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    return bytes;
}

std::optional<std::u16string> text(const std::string& token)
{
    if (token == "~")
        return std::nullopt;
    return zxp::platform::toUtf16Lossy(token);
}

// The pointer borrows from the optional, so the caller must keep that alive for as long as the
// pointer is used.
const char16_t* ptr(const std::optional<std::u16string>& t)
{
    return t ? t->c_str() : nullptr;
}

HWND hwnd(std::uint64_t v)
{
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v));
}

std::string num(HWND h)
{
    return std::to_string(reinterpret_cast<std::uintptr_t>(h));
}

LRESULT onMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // Sixteen hex digits and the terminating zero.
        char hash[17];
        std::snprintf(
            hash, sizeof hash, "%016llx",
            static_cast<unsigned long long>(fnv1a(static_cast<const unsigned char*>(data->lpData), data->cbData)));
        say("copy " + std::to_string(data->dwData) + " " + std::to_string(data->cbData) + " " + hash);
        // One more than the size, so that even an empty payload gives 1, which a failed send's 0
        // cannot be mistaken for.
        return static_cast<LRESULT>(data->cbData) + 1;
    }
    say("got " + std::to_string(message) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
    // Sends from inside a handler while the asker is itself blocked in its send. The added 1 shows
    // that the answer came back through here.
    if (message == kAskBack)
        return SendMessageW(hwnd(wParam), kAnswerBack, 0, lParam) + 1;
    // Must agree with expectedAnswer() in BusWindow.h, which the tests compare it with.
    return static_cast<LRESULT>(message) + static_cast<LRESULT>(wParam) * 2 + lParam * 3;
}

// Each command gives one "= " line, but a handler running during it can print its own lines first,
// so the reader has to pick lines by prefix. Arguments are split at white space and cannot contain
// any.
void run(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "window") {
        std::string cls, title;
        in >> cls >> title;
        LSTATUS s = g_window.create(*text(cls), *text(title), onMessage);
        // Prints the handle in decimal, or "= error " and the status, which the parent tells apart
        // by prefix.
        say("= " + (s == ERROR_SUCCESS ? num(g_window.hwnd()) : "error " + std::to_string(s)));
    } else if (cmd == "title") {
        std::string title;
        in >> title;
        say("= " + std::to_string(g_window.setTitle(*text(title))));
    } else if (cmd == "close") {
        g_window.close();
        say("= 0");
    } else if (cmd == "hang" || cmd == "unhang") {
        g_dispatching = cmd == "unhang";
        say("= 0");
    } else if (cmd == "find") {
        std::string cls, title;
        in >> cls >> title;
        // Named locals, because ptr() returns pointers into them that must last through the call.
        auto c = text(cls), t = text(title);
        say("= " + num(FindWindowW(ptr(c), ptr(t))));
    } else if (cmd == "post" || cmd == "send") {
        std::uint64_t h = 0, w = 0;
        UINT msg = 0;
        LPARAM l = 0;
        in >> h >> msg >> w >> l;
        // Cleared first so that a success reports 0 and not an error left by an earlier command.
        SetLastError(0);
        LRESULT r = cmd == "post" ? PostMessageW(hwnd(h), msg, w, l) : SendMessageW(hwnd(h), msg, w, l);
        say("= " + std::to_string(r) + " " + std::to_string(GetLastError()));
    } else if (cmd == "copy") {
        std::uint64_t h = 0, dwData = 0;
        std::size_t size = 0;
        in >> h >> dwData >> size;
        auto bytes = pattern(size);
        COPYDATASTRUCT data{dwData, static_cast<DWORD>(size), bytes.data()};
        SetLastError(0);
        LRESULT r = SendMessageW(hwnd(h), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        say("= " + std::to_string(r) + " " + std::to_string(GetLastError()));
    } else if (cmd == "register") {
        std::string name;
        in >> name;
        say("= " + std::to_string(RegisterWindowMessageW(text(name)->c_str())));
    } else {
        say("= unknown command");
    }
}

} // namespace

int main()
{
    std::string pending;
    for (;;) {
        // Rebuilt on each turn, since a command may have created or closed the window or changed
        // g_dispatching. poll() skips a negative descriptor and reports no events for it.
        pollfd fds[2] = {{0, POLLIN, 0}, {g_dispatching ? g_window.pollFd() : -1, POLLIN, 0}};
        // A failed poll, as when a signal interrupts it, leaves nothing to trust in revents, so
        // the turn starts again.
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Window messages go before commands when both are ready.
        if (fds[1].revents != 0)
            g_window.dispatchPending();
        if (fds[0].revents == 0)
            continue;
        char chunk[4096];
        ssize_t n = ::read(0, chunk, sizeof chunk);
        // End of input ends the helper too, so it stops when the parent closes the pipe.
        if (n <= 0)
            return 0;
        pending.append(chunk, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one. After "hang\nfi", "hang" runs and "fi"
        // stays in pending until the rest arrives.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Ends without an answer line, and any commands still in pending are dropped.
            if (line == "exit")
                return 0;
            run(line);
        }
    }
}
