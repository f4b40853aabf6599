#pragma once
// Small descriptor helpers shared by the named-object and message-bus layers.
#include <cstddef>

#include <sys/types.h>

#include "platform/sys/UniqueFd.h"

namespace zxp::platform {

// flock() that carries on through signals.
int flockRetry(int fd, int operation);
// Writes all of the bytes (at `offset`, or at the file position when offset is -1).
bool writeAll(int fd, const void* data, std::size_t size, off_t offset = -1);

} // namespace zxp::platform
