#pragma once
// The session's windows that other programs can address: <session runtime>/wnd/ holds, per window,
// a registration record "<id>.rec" and a listening socket "<id>.sock" (id in 16 hex digits).
// The owner keeps the record open under an exclusive flock for the window's whole life, so a
// record whose lock anyone can take belongs to a dead process and is cleared away by whoever
// finds it.
//
// Record, little-endian: 0 u32 magic "ZXPW"  4 u16 version (1)  6 u16 zero  8 u32 owner pid
// 12 u32 zero  16 u64 id  24 u32 class length  28 u32 title length (UTF-16 units), then the class
// and the title as UTF-16LE.
#include "platform/WinError.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

namespace zxp::platform::ipc {

inline constexpr std::size_t kMaxClassLength = 256;
inline constexpr std::size_t kMaxTitleLength = 4096;

struct WindowRecord
{
    std::uint64_t id = 0;
    std::uint32_t pid = 0;
    std::u16string className;
    std::u16string title;
};

std::vector<std::byte> encodeRecord(const WindowRecord& record);
bool decodeRecord(const std::vector<std::byte>& bytes, WindowRecord& record);

// An open handle on the folder; every call below works relative to it.
class WindowDirectory
{
public:
    WindowDirectory() = default;
    ~WindowDirectory();
    WindowDirectory(const WindowDirectory&) = delete;
    WindowDirectory& operator=(const WindowDirectory&) = delete;

    win::LSTATUS open();
    int fd() const { return m_dir; }

    // A fresh id, never one of a live window, from a counter shared by the session.
    win::LSTATUS allocateId(std::uint64_t& id);
    // Publishing takes two steps so that a window's socket is never seen without its record or
    // reservation: reserve() makes the locked "<id>.tmp" (the descriptor whose exclusive lock then
    // stands for the window's life), commit() writes it and renames it into place.
    int reserve(std::uint64_t id, win::LSTATUS& status);
    win::LSTATUS commit(int reserved, const WindowRecord& record);
    // Replaces a published record (a new title); `held` becomes the new record's descriptor.
    win::LSTATUS republish(const WindowRecord& record, int& held);
    void withdraw(std::uint64_t id);

    // The live record of a window, clearing a dead one away. ERROR_INVALID_WINDOW_HANDLE when none.
    win::LSTATUS find(std::uint64_t id, WindowRecord& record);
    // Every live window, oldest first; dead ones are cleared away on the way.
    std::vector<WindowRecord> live();

    // The address of a window's socket (through /proc/self/fd when the path is too long).
    bool socketAddress(std::uint64_t id, sockaddr_un& address, socklen_t& length) const;
    static std::string recordName(std::uint64_t id);
    static std::string socketName(std::uint64_t id);

private:
    int m_dir = -1;
};

} // namespace zxp::platform::ipc
