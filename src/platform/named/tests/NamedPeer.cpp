// The other process of the cross-process tests: holds named objects on command.
// One command a line on stdin; each answer is one line "= ..." on stdout.
#include "platform/named/NamedObjects.h"
#include "platform/text/Text.h"

#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

using namespace zxp::win;

namespace {

// view stays null unless open-section filled the entry. No command closes a handle, so what was
// opened stays open while this process runs.
struct Held
{
    HANDLE handle = nullptr;
    char* view = nullptr;
};

// Keyed by the name as typed. Looking up a name that is not held makes an entry with a null
// handle, which the command then passes on.
std::map<std::string, Held> g_held;

std::u16string wide(const std::string& s)
{
    return zxp::platform::toUtf16Lossy(s);
}

void answer(const std::string& text)
{
    // endl flushes; an answer left in the buffer would keep the waiting test process hanging.
    std::cout << "= " << text << std::endl;
}

void keep(const std::string& name, HANDLE h)
{
    // A failed create or open leaves the handle of an earlier success in place.
    if (h != nullptr)
        g_held[name].handle = h;
}

} // namespace

int main()
{
    std::string line;
    // The end of the input ends the peer just as "exit" does, so it does not outlive a test that
    // closes its side.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, name;
        in >> cmd >> name;
        if (cmd == "exit")
            return 0;
        if (cmd == "mutex") {
            int own = 0;
            in >> own;
            keep(name, CreateMutexW(nullptr, own, wide(name).c_str()));
            // Answered on success too: creating a name that already exists returns a valid handle,
            // and only the last error tells, with ERROR_ALREADY_EXISTS (183).
            answer(std::to_string(GetLastError()));
        } else if (cmd == "semaphore") {
            LONG initial = 0, maximum = 0;
            in >> initial >> maximum;
            keep(name, CreateSemaphoreW(nullptr, initial, maximum, wide(name).c_str()));
            answer(std::to_string(GetLastError()));
        } else if (cmd == "event") {
            int manual = 0, initial = 0;
            in >> manual >> initial;
            keep(name, CreateEventW(nullptr, manual, initial, wide(name).c_str()));
            answer(std::to_string(GetLastError()));
        } else if (cmd == "open-mutex" || cmd == "open-semaphore" || cmd == "open-event") {
            HANDLE h = cmd == "open-mutex"       ? OpenMutexW(MUTEX_ALL_ACCESS, FALSE, wide(name).c_str())
                       : cmd == "open-semaphore" ? OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, wide(name).c_str())
                                                 : OpenEventW(EVENT_ALL_ACCESS, FALSE, wide(name).c_str());
            keep(name, h);
            // A successful open need not reset the last error, so it is read only for a null
            // handle.
            answer(h != nullptr ? "0" : std::to_string(GetLastError()));
        } else if (cmd == "open-section") {
            HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wide(name).c_str());
            void* view = h != nullptr ? MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
            if (view != nullptr) {
                g_held[name] = Held{h, static_cast<char*>(view)};
                answer("0");
            } else {
                answer(std::to_string(GetLastError()));
            }
        } else if (cmd == "wait") {
            DWORD timeout = 0;
            in >> timeout;
            // The raw wait result: 0 for signalled, 128 for an abandoned mutex, 258 for a timeout.
            // No other command is served until the wait returns.
            answer(std::to_string(WaitForSingleObject(g_held[name].handle, timeout)));
        } else if (cmd == "release-mutex") {
            answer(std::to_string(ReleaseMutex(g_held[name].handle)));
        } else if (cmd == "release-semaphore") {
            // No semaphore has the count -1, so that value in the answer means no previous count
            // was delivered.
            LONG count = 0, previous = -1;
            in >> count;
            BOOL ok = ReleaseSemaphore(g_held[name].handle, count, &previous);
            answer(std::to_string(ok) + " " + std::to_string(previous));
        } else if (cmd == "set") {
            answer(std::to_string(SetEvent(g_held[name].handle)));
        } else if (cmd == "write") {
            std::size_t offset = 0;
            std::string text;
            in >> offset >> text;
            // Needs an earlier open-section of this name, which alone sets view. The text goes in
            // without a terminating zero.
            std::memcpy(g_held[name].view + offset, text.data(), text.size());
            answer("1");
        } else if (cmd == "read") {
            std::size_t offset = 0, length = 0;
            in >> offset >> length;
            answer(std::string(g_held[name].view + offset, length));
        } else if (cmd == "exists") {
            answer(zxp::platform::namedObjectExists(wide(name)) ? "1" : "0");
        } else {
            answer("unknown command");
        }
    }
    return 0;
}
