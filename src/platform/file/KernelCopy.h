#pragma once
// Copies between two open files inside the kernel (copy_file_range): the bytes never pass through
// this process's memory, and a file system that shares blocks between files may copy none at all.
#include <cstdint>

namespace zxp::platform {

// Copies as much of [inAt, inAt + size) of `in` to `out` at `outAt` as the kernel copies itself and
// returns how many bytes that was, from the start of the range. It stops early, without saying why,
// where the kernel cannot copy between these files, a read or write fails or the source ends: the
// caller copies the rest its own way, which also tells which side failed. File offsets of the two
// descriptors are left alone.
std::uint64_t copyInKernel(int in, std::uint64_t inAt, int out, std::uint64_t outAt, std::uint64_t size);

} // namespace zxp::platform
