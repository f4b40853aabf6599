/*
 * Checks the named-object calls within one process: how long a name lives, which kind owns it,
 * which file it maps to, and how waits, releases and section views behave. Handle-based functions
 * and wrapper classes are both used, and some tests mix them on one object through handle().
 * Failures of the handle-based calls are read with GetLastError(), so that check has to come
 * straight after the call it is about. An object lasts as long as something holds it, so a test
 * that reuses a name depends on the earlier holders being closed.
 */
#include "platform/named/NamedObjects.h"
#include "platform/Environment.h"
#include "platform/named/ObjectStore.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace zxp::win;
using zxp::platform::namedObjectExists;

namespace {

// Each kind's Create and Open, so one table can run the same rule over all four.
struct KindCalls
{
    const char* kind;
    std::function<HANDLE(const char16_t*)> create;
    std::function<HANDLE(DWORD, const char16_t*)> open;
    // The rights to ask for when a usable handle is wanted; the tests pass 0 instead to provoke a
    // refusal.
    DWORD fullAccess;
};

// The creation parameters are fixed so that a name is the only input. INVALID_HANDLE_VALUE asks
// for a section with no file of the caller's behind it, which is why a size must be given.
const KindCalls kKinds[] = {
    {"mutex", [](const char16_t* n) { return CreateMutexW(nullptr, FALSE, n); },
     [](DWORD a, const char16_t* n) { return OpenMutexW(a, FALSE, n); }, MUTEX_ALL_ACCESS},
    {"semaphore", [](const char16_t* n) { return CreateSemaphoreW(nullptr, 1, 1000, n); },
     [](DWORD a, const char16_t* n) { return OpenSemaphoreW(a, FALSE, n); }, SEMAPHORE_ALL_ACCESS},
    {"event", [](const char16_t* n) { return CreateEventW(nullptr, TRUE, FALSE, n); },
     [](DWORD a, const char16_t* n) { return OpenEventW(a, FALSE, n); }, EVENT_ALL_ACCESS},
    {"section",
     [](const char16_t* n) { return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n); },
     [](DWORD a, const char16_t* n) { return OpenFileMappingW(a, FALSE, n); }, FILE_MAP_ALL_ACCESS},
};

// The folder of the object files and their lock, worked out apart from the store so that a test
// can look at what is on disk.
std::filesystem::path objectFolder()
{
    return zxp::platform::placePath(zxp::platform::Place::SessionRuntime) / "obj";
}

} // namespace

// Three handles are open at the peak; closing two leaves the name alive and closing the third ends
// it. All kinds use the same name in turn, so an object left behind by one pass would fail the
// first open of the next with ERROR_INVALID_HANDLE.
TEST(NamedObjects, CreateOpenAndLastCloseFollowTheHolders)
{
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.kind);
        const char16_t* name = u"Local\\{D48C0964-5F8B-11E0-B41B-8015E0D72085}";
        EXPECT_EQ(k.open(k.fullAccess, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

        HANDLE first = k.create(name);
        ASSERT_NE(first, nullptr);
        // Success sets the last error as well, because that is how a caller tells a new object
        // from one that was already there.
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        HANDLE second = k.create(name);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        HANDLE opened = k.open(k.fullAccess, name);
        EXPECT_NE(opened, nullptr);

        // Asking for no rights is how the system's programs test for an object without holding it.
        EXPECT_EQ(k.open(0, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

        EXPECT_TRUE(CloseHandle(first));
        EXPECT_TRUE(CloseHandle(second));
        EXPECT_TRUE(namedObjectExists(name));
        EXPECT_TRUE(CloseHandle(opened));
        EXPECT_FALSE(namedObjectExists(name));
        // The same call was refused for its rights while the object lived, so existence is decided
        // before rights.
        EXPECT_EQ(k.open(0, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}

TEST(NamedObjects, ANameBelongsToOneKind)
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"shared-name");
    ASSERT_NE(mutex, nullptr);
    for (const auto& k : kKinds) {
        // Made a std::string to compare the text; == on two char pointers would compare addresses.
        if (std::string(k.kind) == "mutex")
            continue;
        SCOPED_TRACE(k.kind);
        EXPECT_EQ(k.create(u"shared-name"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // Full rights are asked for, so the refusal can only come from the kind.
        EXPECT_EQ(k.open(k.fullAccess, u"shared-name"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(mutex);
}

TEST(NamedObjects, NamespacesAndCase)
{
    struct Case
    {
        const char16_t* created;
        const char16_t* probed;
        bool same;
    };
    const Case cases[] = {
        {u"{A3AB2564-F48F-45be-BB89-1365FD6462F0}", u"Local\\{A3AB2564-F48F-45be-BB89-1365FD6462F0}", true},
        {u"Local\\x", u"x", true},
        {u"Global\\x", u"x", false},
        {u"Global\\x", u"Global\\x", true},
        {u"ZXPShred_Invoke_Wait_Event", u"zxpshred_invoke_wait_event", false},
        {u"Rizsuo\\676A3BY3", u"Rizsuo\\676A3BY3", true},
        {u"Rizsuo\\676A3BY3", u"676A3BY3", false},
    };
    for (const auto& c : cases) {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, c.created);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(namedObjectExists(c.probed), c.same);
        // Closed before the next row: if Local\x from the second row were still held, the probe
        // for x in the third would find it and wrongly report a match with Global\x.
        CloseHandle(h);
    }
}

TEST(NamedObjects, NamesCannotLeaveTheObjectFolder)
{
    // Parent steps, an absolute path, the lock file's own name, a lone surrogate and non-ASCII
    // letters: names that would escape, collide or fail to convert if they were used as file names
    // directly.
    const char16_t* names[] = {u"..",    u"../escape",   u"/tmp/escape", u"a/../../b",    u"\\..\\..",
                               u".lock", u"Local\\../x", u"名前\xD800",  u"\u00e9t\u00e9"};
    // Held together so that two names landing on one file would show up as ERROR_ALREADY_EXISTS,
    // and kept until the folder is walked because the last close unlinks the file.
    std::vector<HANDLE> held;
    for (const char16_t* n : names) {
        HANDLE h = CreateMutexW(nullptr, FALSE, n);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "each name is its own object";
        held.push_back(h);
    }
    auto runtime = zxp::platform::placePath(zxp::platform::Place::SessionRuntime);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime)) {
        auto name = entry.path().filename().string();
        if (entry.is_directory()) {
            EXPECT_EQ(entry.path(), objectFolder());
            continue;
        }
        EXPECT_EQ(entry.path().parent_path(), objectFolder());
        // An object file is named by 64 lowercase hex digits, whatever the object's name was. Even
        // the mutex called ".lock" gets such a file, so the one real .lock is the store's.
        bool digest = name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
        EXPECT_TRUE(digest || name == ".lock") << name;
    }
    for (HANDLE h : held)
        CloseHandle(h);
}

TEST(NamedObjects, BadNamesAndParameters)
{
    // The limit counts characters and is inclusive: 260 passes, 261 does not.
    std::u16string longest(260, u'n'), tooLong(261, u'n');
    ASSERT_NE(CreateMutexW(nullptr, FALSE, longest.c_str()), nullptr);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    // With the prefix taken off nothing is left, and that is an error rather than a request for an
    // unnamed object.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Local\\"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // C0 AF is an overlong form of '/', which UTF-8 forbids, so the conversion must refuse it
    // instead of yielding a slash.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "bad\xC0\xAF"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

    struct SemaphoreCase
    {
        LONG initial, maximum;
    };
    // A negative start, a start above the maximum, and a maximum of zero.
    for (auto c : {SemaphoreCase{-1, 1}, SemaphoreCase{2, 1}, SemaphoreCase{0, 0}}) {
        EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, u"s"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, u"m"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    zxp::platform::NamedMutex m;
    // The length is passed because a pointer alone would end the name at "a". The handle-based
    // calls take such pointers, so only the wrapper can be given a name with a zero inside.
    EXPECT_EQ(m.create(std::u16string(u"a\0b", 3)), ERROR_INVALID_NAME);

    HANDLE bogus = reinterpret_cast<HANDLE>(0x1234567);
    EXPECT_FALSE(CloseHandle(bogus));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(bogus));
}

TEST(NamedObjects, MutexIsRecursiveAndOwnedByAThread)
{
    HANDLE m = CreateMutexW(nullptr, TRUE, u"recursive");
    ASSERT_NE(m, nullptr);
    // Creation already gave this thread the mutex, so this wait raises its depth to 2 and two
    // releases are needed.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);

    auto other = [m] {
        DWORD waited = WaitForSingleObject(m, 0);
        BOOL released = ReleaseMutex(m);
        // The error is read inside the lambda, on the thread whose release failed.
        return std::make_pair(waited, released ? ERROR_SUCCESS : GetLastError());
    };
    // The async policy matters: a deferred task would run inside get() on this thread, which owns
    // the mutex, and its wait would succeed.
    auto r = std::async(std::launch::async, other).get();
    EXPECT_EQ(r.first, WAIT_TIMEOUT);
    EXPECT_EQ(r.second, ERROR_NOT_OWNER);

    EXPECT_TRUE(ReleaseMutex(m));
    // One release has brought the depth from 2 to 1, so other threads are still kept out. The
    // second release frees the mutex, and the third finds no owner.
    EXPECT_EQ(std::async(std::launch::async, [m] { return WaitForSingleObject(m, 0); }).get(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(m);
}

TEST(NamedObjects, MutexOfAnEndedThreadIsAbandoned)
{
    HANDLE m = CreateMutexW(nullptr, FALSE, u"abandoned-by-thread");
    ASSERT_NE(m, nullptr);
    // The thread ends while it owns the mutex, and join() makes sure it is gone before the next
    // wait.
    std::thread([m] { EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0); }).join();
    // An abandoned result still grants ownership, hence the release that follows.
    EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "abandonment is reported once";
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST(NamedObjects, WaitingThreadGetsTheMutexOnRelease)
{
    zxp::platform::NamedMutex m;
    ASSERT_EQ(m.create(u"handover", true), ERROR_SUCCESS);
    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
        // This shows only that the thread is running, not that it is blocked; the wait must
        // succeed whether it starts before or after the release.
        started.set_value();
        DWORD r = WaitForSingleObject(m.handle(), 60000);
        ReleaseMutex(m.handle());
        return r;
    });
    started.get_future().wait();
    EXPECT_EQ(m.release(), ERROR_SUCCESS);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
}

TEST(NamedObjects, SemaphoreCountsWithinItsMaximum)
{
    zxp::platform::NamedSemaphore s;
    ASSERT_EQ(s.create(u"Local\\59691B1C-BF08-79AC-D17A-1EEA9038BA34", 1, 3), ERROR_SUCCESS);
    EXPECT_EQ(s.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(s.wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(s.wait(10), WAIT_TIMEOUT);
    std::int32_t previous = -1;
    // The count goes from 0 to the maximum of 3. One more would make 4 and is refused without
    // changing anything, so exactly three waits succeed afterwards.
    EXPECT_EQ(s.release(3, &previous), ERROR_SUCCESS);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(s.release(1, &previous), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(s.release(0), ERROR_INVALID_PARAMETER);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(s.wait(0), WAIT_TIMEOUT);
}

TEST(NamedObjects, AutoResetEventLetsOneWaiterThrough)
{
    zxp::platform::NamedEvent e;
    ASSERT_EQ(e.create(u"auto", zxp::platform::NamedEvent::Reset::Automatic), ERROR_SUCCESS);
    std::mutex lock;
    std::condition_variable changed;
    int through = 0;
    // Waits for at least count but accepts only an exact match, so one set that let both threads
    // through fails the check.
    auto waitFor = [&](int count) {
        std::unique_lock l(lock);
        return changed.wait_for(l, std::chrono::seconds(60), [&] { return through >= count; }) && through == count;
    };
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            DWORD r = WaitForSingleObject(e.handle(), 60000);
            std::lock_guard l(lock);
            // A failed wait adds 100, which pushes the total past the expected 1 or 2 and cannot
            // be mistaken for a success.
            through += r == WAIT_OBJECT_0 ? 1 : 100;
            changed.notify_all();
        });
    }
    EXPECT_EQ(e.set(), ERROR_SUCCESS);
    EXPECT_TRUE(waitFor(1));
    // The second set has to come after the first was taken: setting an event that is already set
    // leaves a single signal, and one waiter would be left over.
    EXPECT_EQ(e.set(), ERROR_SUCCESS);
    EXPECT_TRUE(waitFor(2));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(e.wait(0), WAIT_TIMEOUT) << "each set was taken by exactly one waiter";
}

TEST(NamedObjects, ManualResetEventStaysSetUntilReset)
{
    zxp::platform::NamedEvent e;
    ASSERT_EQ(e.create(u"manual", zxp::platform::NamedEvent::Reset::Manual, true), ERROR_SUCCESS);
    EXPECT_EQ(e.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.reset(), ERROR_SUCCESS);
    EXPECT_EQ(e.wait(0), WAIT_TIMEOUT);

    // A creation that finds the event keeps its state and kind.
    zxp::platform::NamedEvent again;
    EXPECT_EQ(again.create(u"manual", zxp::platform::NamedEvent::Reset::Automatic, true), ERROR_ALREADY_EXISTS);
    // The request to start set is ignored for an existing event, so it stays reset.
    EXPECT_EQ(again.wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(e.set(), ERROR_SUCCESS);
    EXPECT_EQ(again.wait(0), WAIT_OBJECT_0);
    // A second success shows that the event is still manual; an automatic one would have been
    // cleared by the wait before.
    EXPECT_EQ(again.wait(0), WAIT_OBJECT_0);

    // Once nobody holds it, the next creation starts afresh.
    e.close();
    again.close();
    ASSERT_EQ(e.create(u"manual", zxp::platform::NamedEvent::Reset::Automatic, false), ERROR_SUCCESS);
    EXPECT_EQ(e.wait(0), WAIT_TIMEOUT);
}

TEST(NamedObjects, UnnamedObjectsAreIndependent)
{
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two unnamed events share no state, so setting a must leave b unset.
    EXPECT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u""), nullptr);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(NamedObjects, SectionViewsShareBytesAndOutliveTheHandle)
{
    // The size of one hand-over block: a path of 10 characters, its terminator and the closing one.
    const DWORD size = 2 * (10 + 1) + 2;
    // The size is 2 * 11 + 2 = 24 bytes, far below a page, so the region size checked later has to
    // come out rounded up.
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, u"ZXPShred_Invoke_Memory");
    ASSERT_NE(h, nullptr);
    auto* writer = static_cast<char16_t*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer[0], 0) << "a new section starts zeroed";
    // Copies the 10 characters without a terminator; the zeroed bytes after them end the string
    // when it is read back through the other view.
    std::memcpy(writer, u"C:\\a\\b.txt", 20);

    HANDLE reader = OpenFileMappingW(FILE_MAP_READ, FALSE, u"ZXPShred_Invoke_Memory");
    ASSERT_NE(reader, nullptr);
    // A view cannot have more rights than its handle, and this one was opened for reading only.
    EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    auto* view = static_cast<const char16_t*>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    CloseHandle(reader);
    CloseHandle(h);
    // Both handles and the writing view are gone now, leaving the reader's view as the sole
    // holder.
    UnmapViewOfFile(writer);

    // The reader's view still holds the block after both handles are gone.
    EXPECT_TRUE(namedObjectExists(u"ZXPShred_Invoke_Memory"));
    EXPECT_EQ(std::u16string(view), u"C:\\a\\b.txt");
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(view, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.BaseAddress, view);
    EXPECT_EQ(info.State, MEM_COMMIT);
    EXPECT_EQ(info.RegionSize % 4096, 0u);
    EXPECT_GE(info.RegionSize, size);
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(namedObjectExists(u"ZXPShred_Invoke_Memory"));
    // The first unmap removed the view, so the same address is no longer known.
    EXPECT_FALSE(UnmapViewOfFile(view));
}

TEST(NamedObjects, SectionViewBounds)
{
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 4096, u"bounds");
    ASSERT_NE(h, nullptr);
    struct Case
    {
        DWORD offset;
        SIZE_T bytes;
        LSTATUS error; // ERROR_SUCCESS: the view is made
    };
    // The section ends at 12288. A length of 0 means up to the end, and 8192 + 4096 just fits,
    // while 8192 + 4097 is one byte over. Offset 12288 leaves nothing to map, and 100 is not at an
    // allowed boundary.
    const Case cases[] = {
        {0, 0, ERROR_SUCCESS},           {4096, 0, ERROR_SUCCESS},
        {8192, 4096, ERROR_SUCCESS},     {100, 0, ERROR_INVALID_PARAMETER},
        {12288, 0, ERROR_ACCESS_DENIED}, {8192, 4097, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        void* p = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, c.offset, c.bytes);
        EXPECT_EQ(p != nullptr, c.error == ERROR_SUCCESS) << c.offset << "+" << c.bytes;
        if (p != nullptr)
            UnmapViewOfFile(p);
        else
            EXPECT_EQ(GetLastError(), c.error);
    }
    zxp::platform::SharedMemory existing;
    // The requested size of 1 is ignored because the section is still held by h.
    EXPECT_EQ(existing.create(u"bounds", 1), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(existing.size(), 3u * 4096) << "an existing section keeps its size";
    CloseHandle(h);
}
