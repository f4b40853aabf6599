#pragma once
// The user's programs ask the overlay daemon through here; the daemon is started on demand, as
// the token library starts its agent.
#include <cstdint>
#include <filesystem>
#include <string>

namespace zxp::folderfilter::overlay {

// The request's answer (0 or an errno value); EHOSTUNREACH when the daemon cannot be reached or
// started. `mayStart` false asks only a daemon that already runs.
int overlayRequest(std::uint32_t code, const std::string& first, const std::string& second = {}, bool mayStart = true);

// Shreds the stored file behind `file`, a file of a served encrypted folder: 0 or an errno
// (EHOSTUNREACH with no daemon running; a file below a mounted encrypted folder implies one).
int overlayShredStored(const std::filesystem::path& file);

// True when the file system mounted at `folder` is this user's running overlay daemon serving that
// very folder: the mount's root is the folder, its type is the overlay's, and the daemon says it
// serves it. Anything else mounted there, under whatever name, is not. Never starts the daemon.
bool overlayServesMount(const std::filesystem::path& folder);

} // namespace zxp::folderfilter::overlay
