/*
 * Brings mail requests from a sender to the helper's window and serves them there.
 * sendMailRequest() finds the window, or starts the program, and delivers the record by
 * WM_COPYDATA; in the helper, runMailHelperProgram() passes it to MailHelper::receive(), which
 * leads through serveList() or serveFile() to mailAndRemove(). The same window loop calls sweep()
 * to clear old mail folders. Threads serving lists are kept in m_workers under m_mutex until
 * waitIdle() joins them.
 */
#include "desktop/shell/mailhelper/MailHelper.h"

#include "base/ByteOrder.h"
#include "platform/ipc/MessageBus.h"
#include "platform/process/MailFiles.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/UniqueFd.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <iostream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::mail {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char16_t kClientKey[] = u"Software\\Zentrox\\Client\\Client";
constexpr char16_t kRemovalValue[] = u"EnSTmpFileRemoval";

void dropped(const char* why)
{
    std::cerr << "msgapihlp: a mail request was dropped: " << why << "\n" << std::flush;
}

// Removes the named files (every file when `names` is null) of a mail folder and then the folder
// when it is empty. Neither the folder nor a file is followed when it is a link: a link is removed,
// never what it points to.
void removeFromMailFolder(const fs::path& folder, const std::vector<std::string>* names)
{
    // The files are removed relative to this descriptor, so the work stays in the folder that was
    // opened even if its path comes to name something else meanwhile.
    const platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return;
    if (names != nullptr) {
        for (const std::string& n : *names)
            (void)::unlinkat(dir.get(), n.c_str(), 0);
    } else {
        // fdopendir takes over the descriptor it is given and closedir closes it; the duplicate
        // leaves dir open for the unlinkat calls that follow.
        const int listFd = ::dup(dir.get());
        if (listFd < 0)
            return;
        DIR* list = ::fdopendir(listFd);
        if (list == nullptr) {
            ::close(listFd);
            return;
        }
        // The names are collected before the first removal, so the listing is not read while the
        // folder changes.
        std::vector<std::string> all;
        while (const dirent* e = ::readdir(list)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..")
                all.emplace_back(n);
        }
        ::closedir(list);
        // Flag 0 does not remove directories. A subfolder therefore stays, and with it the mail
        // folder, since rmdir takes only an empty one.
        for (const std::string& n : all)
            (void)::unlinkat(dir.get(), n.c_str(), 0);
    }
    (void)::rmdir(folder.c_str());
}

} // namespace

std::vector<std::uint8_t> encodeMailFile(std::u16string_view path)
{
    // One unit more than the text, filled with zeros, gives the NUL: "/a" becomes the six bytes 2F
    // 00 61 00 00 00.
    std::vector<std::uint8_t> out(2 * (path.size() + 1), 0);
    for (std::size_t i = 0; i < path.size(); ++i)
        storeLe16(out.data() + 2 * i, path[i]);
    return out;
}

void startMailHelperIfMissing()
{
    if (win::FindWindowW(kHelperClass, kHelperTitle) == nullptr)
        (void)platform::startProgram("msgapihlp.exe", std::span<const std::string>{});
}

win::HWND reachMailHelper(std::chrono::milliseconds settle)
{
    if (const win::HWND w = win::FindWindowW(kHelperClass, kHelperTitle))
        return w;
    if (platform::startProgram("msgapihlp.exe", std::span<const std::string>{}) != 0)
        return nullptr;
    // A freshly started helper needs a moment to register its window; look a few times within the
    // time a sender grants it rather than once at its end.
    const auto until = std::chrono::steady_clock::now() + settle;
    // The window is looked for before the time is checked, so even a settle of 0 gets one look
    // after the start. The default of 1000 ms allows about twenty.
    for (;;) {
        if (const win::HWND w = win::FindWindowW(kHelperClass, kHelperTitle))
            return w;
        if (std::chrono::steady_clock::now() >= until)
            return nullptr;
        std::this_thread::sleep_for(50ms);
    }
}

bool sendMailRequest(std::uint32_t kind, std::span<const std::uint8_t> record, std::chrono::milliseconds settle)
{
    const win::HWND helper = reachMailHelper(settle);
    if (helper == nullptr)
        return false;
    // The structure wants a pointer to non-const data, hence the cast; the helper's handler reads
    // the bytes as const.
    win::COPYDATASTRUCT data{kind, static_cast<win::DWORD>(record.size()), const_cast<std::uint8_t*>(record.data())};
    // Clears what an earlier call may have left, which the test below would otherwise take for a
    // failed delivery.
    win::SetLastError(0);
    (void)win::SendMessageW(helper, win::WM_COPYDATA, 0, reinterpret_cast<win::LPARAM>(&data));
    // The helper answers FALSE as a window does by default; only a delivery failure sets an error.
    return win::GetLastError() == 0;
}

HelperCalls linkedHelperCalls()
{
    HelperCalls c;
    c.root = mailRoot();
    // Waits for the mail program and returns its exit code. A failed start and a failed wait both
    // give -1, and mailAndRemove() counts any code but 0 as a refusal.
    c.mail = [](const std::vector<fs::path>& files) {
        platform::StartedProcess process;
        if (platform::mailFiles(files, &process) != 0)
            return -1;
        int code = -1;
        if (process.wait(std::nullopt, &code) != 0)
            return -1;
        return code;
    };
    // A key that cannot be opened gives nullopt, which leaves the value decided so far in force.
    // The key is opened anew on each call, so a changed setting counts without a restart.
    c.removalValue = [](bool machine) -> std::optional<std::uint32_t> {
        platform::RegistryKey key;
        if (key.open(machine ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER, kClientKey,
                     win::KEY_READ | win::KEY_WOW64_64KEY) != 0)
            return std::nullopt;
        return key.readDword(kRemovalValue);
    };
    c.now = [] { return std::chrono::system_clock::now(); };
    return c;
}

MailHelper::MailHelper(HelperCalls calls) : m_calls(std::move(calls)) {}

MailHelper::~MailHelper()
{
    // The workers use this object, and destroying a std::thread that is still joinable would end
    // the program.
    waitIdle();
}

bool MailHelper::removalOn(std::uint32_t requestDefault) const
{
    return removeAfterMailing(requestDefault, m_calls.removalValue(true), m_calls.removalValue(false));
}

void MailHelper::receive(std::uint32_t kind, std::span<const std::uint8_t> bytes)
{
    if (kind == kMailFile) {
        const auto path = decodeMailFile(bytes);
        if (!path)
            return dropped("the path does not end inside the request");
        (void)serveFile(*path);
        return;
    }
    if (kind != kMailFileList)
        return;
    auto list = decodeMailFileList(bytes);
    if (!list)
        return dropped("the list record does not fit what was received");
    // Held from before the thread starts until it is stored, so waitIdle() cannot take the list in
    // between and miss a running worker.
    const std::lock_guard lock(m_mutex);
    // A system out of threads serves nothing: the files stay in their mail folder, unmailed and
    // not removed, and the request is said to be dropped.
    std::thread worker;
    if (!platform::startWorker(worker, [this, list = std::move(*list)] { (void)serveList(list); }))
        return dropped("no thread could be started to serve it");
    // A worker that has finished stays in the list until waitIdle() joins it.
    m_workers.push_back(std::move(worker));
}

Served MailHelper::serveList(const MailFileList& list)
{
    if (!acceptedList(list, m_calls.root)) {
        dropped("the files do not lie in one of this account's mail folders");
        return Served::Dropped;
    }
    std::vector<std::string> names;
    for (const std::u16string& n : list.names)
        names.push_back(platform::toUtf8Lossy(n));
    // folderPath() can be dereferenced unchecked because acceptedList() has already turned the
    // same text into a path.
    return mailAndRemove(*folderPath(list.folder), names, list.removeAfter);
}

Served MailHelper::serveFile(std::u16string_view path)
{
    if (!acceptedFile(path, m_calls.root)) {
        dropped("the file does not lie in one of this account's mail folders");
        return Served::Dropped;
    }
    const fs::path file = *folderPath(path);
    // A single-file request has no removal field, so 1 (remove) is the default that the machine's
    // and the user's values may replace.
    return mailAndRemove(file.parent_path(), {file.filename().string()}, 1);
}

Served MailHelper::mailAndRemove(const fs::path& folder, const std::vector<std::string>& names,
                                 std::uint32_t removeDefault)
{
    // Only this account's own files, never through a link: what is mailed is what gets removed.
    bool present = true;
    std::vector<fs::path> files;
    for (const std::string& n : names) {
        struct stat st
        {};
        const fs::path f = folder / n;
        // One unfit name refuses the whole request: if the second of three files is missing, the
        // mail program is not started for the other two.
        if (::lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            present = false;
        files.push_back(f);
    }
    const bool mailed = present && m_calls.mail(files) == 0;
    // A mailed folder is left for sweep(), as the mail client may still be reading it. After a
    // refusal just the named files go, and the folder stays if it holds others.
    if (!mailed && removalOn(removeDefault))
        removeFromMailFolder(folder, &names);
    return mailed ? Served::Mailed : Served::Refused;
}

int MailHelper::sweep()
{
    // No request supplies a default here, so 1 is used: sweeping is on unless a registry value of
    // 0 turns it off.
    if (!removalOn(1))
        return 0;
    struct stat rootSt
    {};
    // lstat does not follow a link, so a root that is one is not swept. The entries below are
    // tested the same way, which also passes over loose files.
    if (::lstat(m_calls.root.c_str(), &rootSt) != 0 || !S_ISDIR(rootSt.st_mode) || rootSt.st_uid != ::geteuid())
        return 0;
    const auto now = m_calls.now();
    int removed = 0;
    std::error_code ec;
    // With the error code given, a root that cannot be opened yields an empty range instead of an
    // exception.
    for (const fs::directory_entry& e : fs::directory_iterator(m_calls.root, ec)) {
        struct stat st
        {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        // A folder's time moves when entries are added or removed. One last changed at 10:00 is
        // kept at 10:00 the next day, exactly 24 hours later, and goes at a sweep after that.
        if (now - changed <= kKeepMailed)
            continue;
        removeFromMailFolder(e.path(), nullptr);
        ++removed;
    }
    return removed;
}

void MailHelper::waitIdle()
{
    std::list<std::thread> workers;
    {
        const std::lock_guard lock(m_mutex);
        // The list is taken under the lock but joined outside it, so receive() is not held up by a
        // long mailing. Workers added after the swap are not waited for by this call.
        workers.swap(m_workers);
    }
    for (std::thread& t : workers)
        t.join();
}

int runMailHelperProgram()
{
    // Declared before the window and so destroyed after it: the window is gone by the time the
    // helper's destructor waits for its workers.
    MailHelper helper(linkedHelperCalls());
    platform::WindowEndpoint window;
    const auto handler = [&](win::HWND, win::UINT message, win::WPARAM, win::LPARAM lParam) -> win::LRESULT {
        if (message == win::WM_CLOSE) {
            window.close();
            return 0;
        }
        if (message == win::WM_COPYDATA && lParam != 0) {
            const auto* data = reinterpret_cast<const win::COPYDATASTRUCT*>(lParam);
            // The bytes belong to the message and are valid during this call alone; a list is
            // therefore decoded into a copy before its thread starts. A null pointer becomes an
            // empty span whatever size is stated.
            const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data->lpData),
                                                      data->lpData == nullptr ? 0 : data->cbData);
            helper.receive(static_cast<std::uint32_t>(data->dwData), bytes);
        }
        return 0;
    };
    if (window.create(kHelperClass, kHelperTitle, handler) != 0)
        return 0;
    // Starting at the present time makes the first pass of the loop sweep at once; later sweeps
    // follow kSweepEvery apart.
    auto nextSweep = std::chrono::steady_clock::now();
    while (window.isOpen()) {
        if (std::chrono::steady_clock::now() >= nextSweep) {
            (void)helper.sweep();
            nextSweep = std::chrono::steady_clock::now() + kSweepEvery;
        }
        // Worked out anew on each pass, since a message can end the wait early. A sweep time
        // already past gives a negative count, which is raised to 0 because the unsigned cast
        // would turn -5 into 4294967291 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - std::chrono::steady_clock::now());
        (void)window.waitAndDispatch(static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0)));
    }
    return 0;
}

} // namespace zxp::mail
