#pragma once
// The real udisksd for tests, on a system bus of the test process's own. The first call moves the
// process's main thread into a mount namespace of its own (so what udisks mounts, its state under
// /run/udisks2 and the udev database are the test's alone and vanish with it), starts dbus-daemon
// with its own configuration and socket in a temporary folder, points DBUS_SYSTEM_BUS_ADDRESS at it,
// starts the udev stand-in and then udisksd, and waits a bounded time for udisks to answer. Qt
// keeps its system-bus connection for the life of the process, so both daemons live as long as
// the process and are killed when it ends (or dies). Loop devices made of images in folder() are
// detached at the end.
#include <filesystem>
#include <optional>
#include <string>

namespace zxp::testing {

// Empty when udisks answers on the private system bus, else what is missing here (the test skips
// naming it). Later calls return the first answer. Call it from the main thread, before the test
// starts threads that should see udisks' mounts.
std::string startPrivateUdisks();

// Where a test puts the images it attaches through udisks.
std::filesystem::path privateUdisksFolder();

// `udisksctl loop-setup` of an image in privateUdisksFolder(): the loop device's node, or nothing
// with udisksctl's complaint in `error`.
std::optional<std::string> udisksLoopSetup(const std::filesystem::path& image, std::string& error);
// `udisksctl loop-delete`; true when udisks detached it.
bool udisksLoopDelete(const std::string& node);
// `udisksctl mount -b`, as the desktop does when a medium arrives: where udisks mounted it, or
// nothing with udisksctl's complaint in `error`.
std::optional<std::filesystem::path> udisksMount(const std::string& node, std::string& error);
// Runs a udisksctl command line ("mount -b /dev/loop3") against the private udisks; its output.
std::string udisksctl(const std::string& arguments, int* status = nullptr);

} // namespace zxp::testing
