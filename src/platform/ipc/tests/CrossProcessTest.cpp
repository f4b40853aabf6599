// The bus between this process and a helper process.
#include "BusWindow.h"
#include "ChildProcess.h"

#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

using namespace zxp::win;
using zxp::testing::BusWindow;
using zxp::testing::ChildProcess;
using zxp::testing::expectedAnswer;

namespace {

// Handles cross the pipe as decimal numbers, the form the helper reads and prints.
std::string str(HWND h)
{
    return std::to_string(reinterpret_cast<std::uintptr_t>(h));
}

HWND parseHwnd(const std::string& answer)
{
    // Skips the leading "= ", so "= 42" gives handle 42. std::stoull throws when no digits follow,
    // so error answers must be sorted out before this call.
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(answer.substr(2))));
}

// Hashes the test pattern without building it: byte i is i * 131 + 7 modulo 256, so 7, 138, 13 and
// so on. The pattern and the hash must match the helper's pattern() and fnv1a(), or the copy
// checks fail.
std::string fnv1a(std::size_t size)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ static_cast<unsigned char>(i * 131 + 7)) * 0x100000001b3ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// A helper process with a window of the given class and title.
HWND startWithWindow(ChildProcess& child, const std::string& className, const std::string& title)
{
    if (!child.start("zxp_ipc_peer"))
        return nullptr;
    // The helper splits its line at white space, so neither the class nor the title may contain a
    // space.
    std::string answer = child.ask("window " + className + " " + title);
    // Shorter than three characters means there is no digit after "= ". An answer of "= 0" passes
    // here and becomes a null handle, which the callers assert against.
    if (answer.rfind("= error", 0) == 0 || answer.size() < 3)
        return nullptr;
    return parseHwnd(answer);
}

} // namespace

TEST(MessageBusAcrossProcesses, APostedMessageReachesTheOtherProcess)
{
    ChildProcess child;
    HWND peer = startWithWindow(child, "ZxpLoy2", "Zentrox+_Enterprise_Client");
    ASSERT_NE(peer, nullptr);
    // A null class matches any class, so the title alone has to find the window.
    EXPECT_EQ(FindWindowW(nullptr, u"Zentrox+_Enterprise_Client"), peer);
    UINT checkEs = RegisterWindowMessageW(u"ZXP_MSG_Deploy_CheckES");
    ASSERT_NE(checkEs, 0u);
    ASSERT_TRUE(PostMessageW(peer, checkEs, 7, 0));
    // The post returns without the handler's result, so delivery is proved by the line the helper
    // prints from its handler.
    EXPECT_EQ(child.readLineStartingWith("got "), "got " + std::to_string(checkEs) + " 7 0");

    // And back: the helper posts to a window of this process.
    BusWindow window;
    ASSERT_EQ(window.create(u"#32770", u"Zentrox+ Frontend Hidden Dlg"), ERROR_SUCCESS);
    // Only a lone "~" means null to the helper. Here it is an ordinary last character of the
    // title, so no window matches.
    EXPECT_EQ(child.ask("find #32770 Zentrox+~"), "= 0");
    // 32819 is 0x8033, the value checked below. The answer holds the call's result, then the last
    // error. A post needs no help from this thread, so ask() can wait for it before the window is
    // pumped.
    EXPECT_EQ(child.ask("post " + str(window.hwnd()) + " 32819 0 0"), "= 1 0");
    ASSERT_TRUE(window.pumpUntilReceived(1));
    EXPECT_EQ(window.received[0].message, 0x8033u);
}

TEST(MessageBusAcrossProcesses, SendReturnsTheOtherHandlersResult)
{
    ChildProcess child;
    HWND peer = startWithWindow(child, "c", "t");
    ASSERT_NE(peer, nullptr);
    // The negative lParam checks that the sign survives the trip through an unsigned field: 1033 +
    // 200 - 21 = 1212.
    EXPECT_EQ(SendMessageW(peer, WM_USER + 9, 100, -7), expectedAnswer(WM_USER + 9, 100, -7));
    DWORD_PTR result = 0;
    // The return value tells only whether the send succeeded; the handler's answer, 32768 + 2 + 3
    // = 32773, arrives through result.
    EXPECT_NE(SendMessageTimeoutW(peer, WM_APP, 1, 1, SMTO_ABORTIFHUNG, 60000, &result), 0);
    EXPECT_EQ(static_cast<LRESULT>(result), expectedAnswer(WM_APP, 1, 1));
}

TEST(MessageBusAcrossProcesses, CopyDataBytesArriveIntactBothWays)
{
    ChildProcess child;
    HWND peer = startWithWindow(child, "MSGAPIHLP", "ZENTROX_SHELLEXT_MESSAGE_API_HELPER_WINDOW");
    ASSERT_NE(peer, nullptr);
    BusWindow window;
    ASSERT_EQ(window.create(u"VDMan", u"Zentrox+ Virtual Disk Manager"), ERROR_SUCCESS);
    // Covers an empty payload, a single byte, and 1 MiB, which is exactly one growth step of the
    // frame reader.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1) << 20}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>(i * 131 + 7);
        COPYDATASTRUCT data{0x67EAC2DA, static_cast<DWORD>(size), bytes.data()};
        EXPECT_EQ(SendMessageW(peer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), static_cast<LRESULT>(size) + 1);
        // The helper prints dwData in decimal; 1743438554 is 0x67EAC2DA.
        EXPECT_EQ(child.readLineStartingWith("copy "), "copy 1743438554 " + std::to_string(size) + " " + fnv1a(size));

        std::size_t before = window.received.size();
        // writeLine() and not ask(): the helper's send is answered only when this thread
        // dispatches, so waiting for its answer line before pumping would leave both sides stuck.
        ASSERT_TRUE(child.writeLine("copy " + str(window.hwnd()) + " 0 " + std::to_string(size)));
        ASSERT_TRUE(window.pumpUntilReceived(before + 1));
        EXPECT_EQ(child.readLineStartingWith("= "), "= " + std::to_string(size + 1) + " 0");
        const auto& got = window.received.back();
        ASSERT_EQ(got.bytes.size(), size);
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), bytes.begin(),
                               [](std::byte a, unsigned char b) { return a == std::byte{b}; }));
    }
}

TEST(MessageBusAcrossProcesses, AWindowOfAKilledProcessDisappears)
{
    ChildProcess child;
    HWND peer = startWithWindow(child, "ZxpLoy2", "doomed");
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(FindWindowW(u"ZxpLoy2", u"doomed"), peer);
    // SIGKILL leaves the helper no chance to withdraw its window, so the record and socket stay
    // behind. wait() makes sure the process is gone, and its lock with it, before the lookups
    // start.
    child.kill(SIGKILL);
    child.wait();

    EXPECT_FALSE(PostMessageW(peer, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(peer, WM_USER, 0, 0), 0);
    // A handler may answer 0 too, so only the last error shows that the send failed.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(FindWindowW(u"ZxpLoy2", u"doomed"), nullptr);
    EXPECT_FALSE(IsWindow(peer));
    // The lookups above must also have cleared the dead window's files away, leaving just the
    // folder's own two entries.
    auto wnd = zxp::platform::placePath(zxp::platform::Place::SessionRuntime) / "wnd";
    for (const auto& e : std::filesystem::directory_iterator(wnd))
        EXPECT_TRUE(e.path().filename() == ".lock" || e.path().filename() == "messages") << e.path();
}

TEST(MessageBusAcrossProcesses, ADeathDuringASendEndsTheWait)
{
    ChildProcess child;
    HWND peer = startWithWindow(child, "c", "hung");
    ASSERT_NE(peer, nullptr);
    // The helper stops serving its window but still reads commands, so the window is alive and
    // merely silent.
    ASSERT_EQ(child.ask("hang"), "= 0");
    DWORD_PTR result = 0;
    EXPECT_EQ(SendMessageTimeoutW(peer, WM_USER, 0, 0, SMTO_NORMAL, 200, &result), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);

    auto waiting = std::async(std::launch::async, [peer] {
        LRESULT r = SendMessageW(peer, WM_USER, 0, 0);
        // The last error belongs to the calling thread, so it has to be read here and carried back
        // with the result.
        return std::make_pair(r, GetLastError());
    });
    // Still waiting after 100 ms shows that the send did not fail at once, so it is the kill that
    // ends it.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    child.kill(SIGKILL);
    child.wait();
    auto [answer, error] = waiting.get();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
}

TEST(MessageBusAcrossProcesses, WindowsThatSendToEachOtherDoNotDeadlock)
{
    ChildProcess child;
    HWND peer = startWithWindow(child, "c", "asker");
    ASSERT_NE(peer, nullptr);
    BusWindow window;
    ASSERT_EQ(window.create(u"c", u"answerer"), ERROR_SUCCESS);
    // The helper's handler sends WM_APP + 8 back to this window while this thread waits in SendMessageW.
    LRESULT r = SendMessageW(peer, WM_APP + 7, reinterpret_cast<WPARAM>(window.hwnd()), 5);
    // Nothing pumps the window in this test, so the message must have been dispatched inside
    // SendMessageW.
    ASSERT_EQ(window.received.size(), 1u);
    EXPECT_EQ(window.received[0].message, WM_APP + 8);
    // This window answers 32776 + 0 + 15 = 32791 and the helper's handler adds 1, so 32792 shows
    // that both handlers ran.
    EXPECT_EQ(r, expectedAnswer(WM_APP + 8, 0, 5) + 1);
}

TEST(MessageBusAcrossProcesses, RegisteredMessagesHaveOneIdInTheSession)
{
    ChildProcess child;
    ASSERT_TRUE(child.start("zxp_ipc_peer"));
    UINT here = RegisterWindowMessageW(u"ZXP_MSG_Deploy_RefreshFDE");
    ASSERT_GE(here, 0xC000u);
    EXPECT_EQ(child.ask("register ZXP_MSG_Deploy_RefreshFDE"), "= " + std::to_string(here));
    std::string other = child.ask("register Screen_Saver_Starting");
    UINT there = static_cast<UINT>(std::stoul(other.substr(2)));
    EXPECT_GE(there, 0xC000u);
    EXPECT_NE(there, here);
    // Names are matched without regard to case, and the A and W forms share one set of ids.
    EXPECT_EQ(RegisterWindowMessageA("screen_saver_starting"), there);
}
