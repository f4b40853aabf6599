// The bus within one process: senders on other threads, raw bytes on a window's socket.
#include "BusWindow.h"

#include "platform/Environment.h"
#include "platform/ipc/WindowDirectory.h"
#include "platform/ipc/Wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace zxp::win;
using zxp::testing::BusWindow;
using zxp::testing::expectedAnswer;

namespace {

// The directory finds a window by a plain 64-bit id, which is the handle's own pointer value.
std::uint64_t idOf(HWND h)
{
    return reinterpret_cast<std::uintptr_t>(h);
}

// Byte i is (i * 131 + 7) mod 256, so the run starts 7, 138, 13. As 131 is odd, the values repeat
// only after 256 bytes, and a payload shifted by fewer bytes than that no longer compares equal.
std::vector<std::byte> pattern(std::size_t size)
{
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::byte>(i * 131 + 7);
    return bytes;
}

// Writes raw bytes to a window's socket as a misbehaving peer would, then hangs up.
void sendRaw(HWND window, const std::vector<std::byte>& bytes)
{
    // A failed ASSERT returns from this helper only; the calling test records the failure and goes
    // on with its next step.
    zxp::platform::ipc::WindowDirectory dir;
    ASSERT_EQ(dir.open(), ERROR_SUCCESS);
    sockaddr_un address{};
    socklen_t length = 0;
    ASSERT_TRUE(dir.socketAddress(idOf(window), address, length));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    if (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection already closed by the window's side into a failed send;
        // without it SIGPIPE would end the whole test process.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
}

} // namespace

// Finds two windows by class, title or both, then renames one and closes it, and expects each
// search to follow the change.
TEST(MessageBus, FindWindowMatchesClassAndTitle)
{
    BusWindow helper, tray;
    ASSERT_EQ(helper.create(u"MSGAPIHLP", u"ZENTROX_SHELLEXT_MESSAGE_API_HELPER_WINDOW"), ERROR_SUCCESS);
    ASSERT_EQ(tray.create(u"#32770", u"Zentrox+ Frontend Hidden Dlg"), ERROR_SUCCESS);
    ASSERT_NE(helper.hwnd(), tray.hwnd());
    struct Case
    {
        const char16_t* className;
        const char16_t* title;
        HWND expected;
    };
    // A null class or title matches anything, and case is ignored. A title must match whole, so
    // the prefix "Zentrox+ Frontend" finds nothing. An empty title is a value to compare and not a
    // wildcard, and neither window has one. Class and title must belong to the same window, which
    // the fifth row mixes up.
    const Case cases[] = {
        {u"MSGAPIHLP", u"ZENTROX_SHELLEXT_MESSAGE_API_HELPER_WINDOW", helper.hwnd()},
        {u"msgapihlp", nullptr, helper.hwnd()},
        {nullptr, u"zentrox+ frontend hidden dlg", tray.hwnd()},
        {u"#32770", u"Zentrox+ Frontend Hidden Dlg", tray.hwnd()},
        {u"#32770", u"ZENTROX_SHELLEXT_MESSAGE_API_HELPER_WINDOW", nullptr},
        {nullptr, u"Zentrox+ Frontend", nullptr},
        {nullptr, u"", nullptr},
        {nullptr, nullptr, helper.hwnd()}, // the oldest
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindWindowW(c.className, c.title), c.expected);
    EXPECT_EQ(FindWindowA("#32770", "Zentrox+ Frontend Hidden Dlg"), tray.hwnd());

    // The new title has to replace the old one: a search for the old title finds nothing from here
    // on.
    ASSERT_EQ(tray.endpoint.setTitle(u"Zentrox+ Virtual Disk Manager"), ERROR_SUCCESS);
    EXPECT_EQ(FindWindowW(nullptr, u"Zentrox+ Frontend Hidden Dlg"), nullptr);
    EXPECT_EQ(FindWindowW(nullptr, u"Zentrox+ Virtual Disk Manager"), tray.hwnd());

    DWORD pid = 0;
    // The process id stands in for the thread id as well, so the return value and the out
    // parameter are the same number.
    EXPECT_EQ(GetWindowThreadProcessId(tray.hwnd(), &pid), static_cast<DWORD>(::getpid()));
    EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));
    // Copied before the close, so that the check below asks about the old handle whatever the
    // endpoint reports afterwards.
    HWND gone = tray.hwnd();
    tray.endpoint.close();
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_TRUE(IsWindow(helper.hwnd()));
    EXPECT_EQ(FindWindowW(nullptr, u"Zentrox+ Virtual Disk Manager"), nullptr);
}

TEST(MessageBus, PostedMessagesArriveInOrderOnTheOwnersThread)
{
    BusWindow window;
    ASSERT_EQ(window.create(u"#32770", u"order"), ERROR_SUCCESS);
    const auto owner = std::this_thread::get_id();
    // Starts true and can only turn false, because each handler call combines it with its previous
    // value; one call on a wrong thread is enough to fail the test. Atomic, since such a call
    // would write it from that thread.
    std::atomic<bool> onOwner{true};
    window.onMessage = [&](const auto&) { onOwner = onOwner && std::this_thread::get_id() == owner; };
    constexpr int kCount = 300;
    std::thread sender([h = window.hwnd()] {
        // wParam counts up from 0 to 299 while lParam counts down to -299, so a lost or swapped
        // message shows at its index and a lost sign shows in lParam.
        for (int i = 0; i < kCount; ++i)
            EXPECT_TRUE(PostMessageW(h, WM_APP + 0x33, static_cast<WPARAM>(i), -i)) << GetLastError();
    });
    // This thread owns the window, so it has to pump here while the sender is still posting.
    ASSERT_TRUE(window.pumpUntilReceived(kCount)) << window.received.size() << " arrived";
    sender.join();
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(window.received[i].message, WM_APP + 0x33);
        EXPECT_EQ(window.received[i].wParam, static_cast<WPARAM>(i));
        EXPECT_EQ(window.received[i].lParam, -i);
    }
    EXPECT_TRUE(onOwner);
}

TEST(MessageBus, SendReturnsTheHandlersResult)
{
    BusWindow window;
    ASSERT_EQ(window.create(u"#32770", u"answers"), ERROR_SUCCESS);
    struct Case
    {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // The rows take a message from the WM_USER range, one from the registered range with a
    // negative lParam, and one whose parameters have only bit 40 and bit 50 set, which would
    // become 0 if cut to 32 bits.
    const Case cases[] = {{WM_USER + 1, 0, 0}, {0xC123, 7, -1}, {WM_APP, WPARAM(1) << 40, LPARAM(1) << 50}};
    for (const auto& c : cases) {
        // SendMessageW waits for the handler's answer, so it runs on another thread while this one
        // pumps. Without launch::async the call could be deferred, and its future would then never
        // report ready.
        auto answer = std::async(std::launch::async,
                                 [&, h = window.hwnd()] { return SendMessageW(h, c.message, c.wParam, c.lParam); });
        // A wait of zero seconds only polls the future, so the pump is not held up between
        // messages.
        ASSERT_TRUE(
            window.pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(answer.get(), expectedAnswer(c.message, c.wParam, c.lParam));
    }
    // A window of the calling thread is answered at once, without a dispatch.
    EXPECT_EQ(SendMessageW(window.hwnd(), WM_USER, 1, 2), expectedAnswer(WM_USER, 1, 2));
}

TEST(MessageBus, CopyDataArrivesIntact)
{
    BusWindow window;
    ASSERT_EQ(window.create(u"MSGAPIHLP", u"ZENTROX_SHELLEXT_MESSAGE_API_HELPER_WINDOW"), ERROR_SUCCESS);
    // An empty block, the smallest one and 1 MiB, which is far more than one small read delivers.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1) << 20}) {
        auto bytes = pattern(size);
        auto answer = std::async(std::launch::async, [&, h = window.hwnd()] {
            // The structure and the bytes stay on the sender's side of the call; both outlive it,
            // as SendMessageW returns only after the answer and the loop body waits for it.
            COPYDATASTRUCT data{0x67EAC2DA, static_cast<DWORD>(size), bytes.data()};
            return SendMessageW(h, WM_COPYDATA, 0x1234, reinterpret_cast<LPARAM>(&data));
        });
        ASSERT_TRUE(
            window.pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        // The answer is the size plus one, so an empty block that was handled gives 1 and differs
        // from the 0 of a refused send.
        EXPECT_EQ(answer.get(), static_cast<LRESULT>(size) + 1);
        const auto& got = window.received.back();
        EXPECT_EQ(got.message, WM_COPYDATA);
        EXPECT_EQ(got.wParam, 0x1234u);
        EXPECT_EQ(got.dwData, 0x67EAC2DAu);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not up to a million
        // byte values.
        EXPECT_TRUE(got.bytes == bytes) << size << " bytes";
    }
}

TEST(MessageBus, RequestsThatCannotBeCarriedAreRefused)
{
    BusWindow window;
    ASSERT_EQ(window.create(u"c", u"t"), ERROR_SUCCESS);
    std::byte one{1};
    // One byte over the limit, but with a single real byte behind the pointer: the length has to
    // be refused before the data is read.
    COPYDATASTRUCT tooBig{0, zxp::platform::ipc::kMaxCopyDataBytes + 1, &one};
    COPYDATASTRUCT noBytes{0, 4, nullptr};
    // WM_COPYDATA carries a pointer that is good only while the sender waits, so posting it is
    // refused whatever the structure holds.
    EXPECT_FALSE(PostMessageW(window.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&noBytes)));
    EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
    for (auto* data : {&tooBig, &noBytes, static_cast<COPYDATASTRUCT*>(nullptr)}) {
        EXPECT_EQ(SendMessageW(window.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(data)), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Null, a small value and a large one, none of them a window. Post and send must report the
    // same error.
    for (HWND bogus : {static_cast<HWND>(nullptr), reinterpret_cast<HWND>(0x10), reinterpret_cast<HWND>(0x7FFFFFF0)}) {
        EXPECT_FALSE(PostMessageW(bogus, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_EQ(SendMessageW(bogus, WM_USER, 0, 0), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    }
    // Nothing was pumped above, and no refused request may have reached the handler directly
    // either.
    EXPECT_TRUE(window.received.empty());
}

TEST(MessageBus, MalformedRequestsAreDroppedAndTheWindowCarriesOn)
{
    using namespace zxp::platform::ipc;
    BusWindow window;
    ASSERT_EQ(window.create(u"c", u"t"), ERROR_SUCCESS);
    Frame copy;
    copy.kind = FrameKind::CopyData;
    copy.message = kCopyDataMessage;
    // One header claims a byte more than allowed and the other exactly the limit, so the first is
    // wrong in itself and the second only because no payload follows.
    auto oversized = encodeHeader(copy, kMaxCopyDataBytes + 1);
    auto promised = encodeHeader(copy, kMaxCopyDataBytes);
    Frame post;
    post.message = WM_USER;
    auto header = encodeHeader(post, 0);
    // A copy is changed, because the sound header is still needed for the case that is cut after
    // 20 bytes.
    auto badMagic = header;
    badMagic[0] = std::byte{'X'};

    const std::vector<std::vector<std::byte>> garbage = {
        {},                                                          // connects and hangs up
        std::vector<std::byte>(header.begin(), header.begin() + 20), // cut inside the header
        std::vector<std::byte>(badMagic.begin(), badMagic.end()),
        std::vector<std::byte>(oversized.begin(), oversized.end()),
        std::vector<std::byte>(promised.begin(), promised.end()), // 64 MiB promised, none sent
        std::vector<std::byte>(4096, std::byte{0xFF}),
    };
    // Each entry gets a connection of its own. All are sent before the first pump, so the window
    // meets them together with the sound post.
    for (const auto& bytes : garbage)
        sendRaw(window.hwnd(), bytes);
    // A sound post after the garbage still arrives, and nothing else did.
    std::thread sender([h = window.hwnd()] { EXPECT_TRUE(PostMessageW(h, WM_USER + 5, 1, 2)); });
    ASSERT_TRUE(window.pumpUntilReceived(1));
    sender.join();
    // Exactly one: a piece of garbage taken for a message would have raised the count.
    EXPECT_EQ(window.received.size(), 1u);
    EXPECT_EQ(window.received[0].message, WM_USER + 5);

    // The window must still be able to answer, not only to receive posts.
    auto answer = std::async(std::launch::async, [h = window.hwnd()] { return SendMessageW(h, WM_USER, 3, 4); });
    ASSERT_TRUE(
        window.pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), expectedAnswer(WM_USER, 3, 4));
}

TEST(MessageBus, AHandlerMayCloseItsOwnWindow)
{
    BusWindow window;
    ASSERT_EQ(window.create(u"c", u"closing"), ERROR_SUCCESS);
    // The endpoint is closed from within its own dispatch, while the sender is still waiting for
    // the result.
    window.onMessage = [&](const auto& r) {
        if (r.message == WM_CLOSE)
            window.endpoint.close();
    };
    HWND h = window.hwnd();
    auto answer = std::async(std::launch::async, [h] { return SendMessageW(h, WM_CLOSE, 0, 0); });
    ASSERT_TRUE(
        window.pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), expectedAnswer(WM_CLOSE, 0, 0)) << "the answer given before closing still arrives";
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(MessageBus, BroadcastReachesEveryWindow)
{
    BusWindow a, b;
    ASSERT_EQ(a.create(u"c", u"a"), ERROR_SUCCESS);
    ASSERT_EQ(b.create(u"c", u"b"), ERROR_SUCCESS);
    // Registered messages start at 0xC000, so the id cannot collide with the WM_USER or WM_APP
    // ranges.
    UINT taskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");
    ASSERT_GE(taskbarCreated, 0xC000u);
    EXPECT_TRUE(PostMessageW(HWND_BROADCAST, taskbarCreated, 0, 0));
    // Each window counts its own messages, so one post has to show up in both.
    ASSERT_TRUE(a.pumpUntilReceived(1));
    ASSERT_TRUE(b.pumpUntilReceived(1));
    EXPECT_EQ(a.received[0].message, taskbarCreated);
    EXPECT_EQ(b.received[0].message, taskbarCreated);
}

TEST(MessageBus, WindowFilesStayInTheirFolder)
{
    BusWindow window;
    // Class and title hold path separators and "..", which must not steer where the window's files
    // are created.
    ASSERT_EQ(window.create(u"../../x", u"/etc/passwd"), ERROR_SUCCESS);
    auto wnd = zxp::platform::placePath(zxp::platform::Place::SessionRuntime) / "wnd";
    for (const auto& e : std::filesystem::directory_iterator(wnd)) {
        auto name = e.path().filename().string();
        // Apart from the two fixed names, a file name must have 20 or 21 characters. Both lengths
        // are independent of class and title, so text leaking into a name would show.
        EXPECT_TRUE(name == ".lock" || name == "messages" || name.size() == 16 + 4 || name.size() == 16 + 5) << name;
    }
    // The odd strings are still kept unchanged for searching.
    EXPECT_EQ(FindWindowW(u"../../x", u"/etc/passwd"), window.hwnd());
}
