#pragma once
// Changes to the entries of folders, as the kernel reports them (inotify): an entry made, written,
// removed, renamed in or out. One descriptor for all folders, to poll or hand to an event loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zxp {

enum class FolderChange
{
    Created, // a new entry (also a rename into the folder: MovedIn)
    MovedIn,
    MovedOut,
    Removed,
    Written, // a file closed after writing
};

struct FolderEvent
{
    int watch = -1;   // what add() gave for the folder
    std::string name; // the entry's name
    FolderChange kind = FolderChange::Created;
    std::uint32_t cookie = 0; // pairs a MovedOut with its MovedIn
};

class FolderWatch
{
public:
    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool valid() const { return m_fd >= 0; }
    // Readable when events wait.
    int fd() const { return m_fd; }
    // Watches the folder (not what is below it, not through a symbolic link); its id, or -1.
    int add(const std::filesystem::path& folder);
    // The events that come within `wait` (none: what is there now); an overflow of the kernel's queue
    // sets `overflowed`, and the caller must look at the folders again.
    std::vector<FolderEvent> read(std::chrono::milliseconds wait, bool* overflowed = nullptr);

private:
    int m_fd = -1;
};

} // namespace zxp
