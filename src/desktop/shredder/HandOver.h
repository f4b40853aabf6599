#pragma once
// How a shred request reaches the shredding program. The sender makes one private socket pair per
// request, starts zxpgrind from the install folder with one end as its standard input, writes the
// path block into it and waits until the program answers with one byte (it has copied the block) or
// ends. Paths never appear on a command line, and two requests at once never meet: each has its own
// channel, and a second program finds the first one's single-instance mutex and ends.
#include "platform/WinError.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace zxp::shredder {

// Held by the running shredding program for its whole life; the kernel drops it when it dies.
inline constexpr char16_t kSingleInstanceMutex[] =
    u"ZXPShred_017016AD-A89F-40e2-8156-3CFFD6E8DD2C_SingleInstanceInhibitor";

inline constexpr std::uint32_t kS_OK = 0;
inline constexpr std::uint32_t kE_FAIL = 0x80004005;

// E_FAIL when the channel cannot be made (the program is not started); S_OK otherwise, with
// notStarted telling whether the program could be started. Returns once the program has taken the
// list or has ended, however long that takes.
std::uint32_t InvokeShredder(std::span<const std::filesystem::path> paths, bool* notStarted);

// Whether a shredding program runs in this session now.
bool shredderRunning();

enum class HandOverStatus
{
    Received,
    NotHandedOver, // standard input is a terminal, or no block came: started by hand
    Unreadable,    // a read failed or the block is larger than kMaxBlockBytes
};

// Reads the whole block from `fd` (the program's standard input).
HandOverStatus receivePathBlock(int fd, std::vector<std::uint8_t>& block);
// Tells the sender the block is taken (one byte back when `fd` is a socket), then puts /dev/null in
// its place so that nothing the program starts later inherits the channel.
void acknowledgeHandOver(int fd);

} // namespace zxp::shredder
