// Input: one byte n, n bytes of address (UTF-16LE), then the install file.
#include "keyfile/KeyFileInstall.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t n = std::min<std::size_t>(data[0], size - 1) & ~std::size_t{1};
    std::u16string address;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        address.push_back(static_cast<char16_t>(data[1 + i] | (data[2 + i] << 8)));
    const std::span<const std::uint8_t> file(data + 1 + n, size - 1 - n);
    const auto header = zxp::keyfile::install::readHeader(file);
    const auto verdict = zxp::keyfile::install::check(file, address);
    // A file the reader accepts is exactly as long as its header says.
    if (verdict == zxp::keyfile::install::Check::Ok && (!header || header->fileSize != file.size()))
        __builtin_trap();
    (void)zxp::keyfile::isKeyFileHead(zxp::keyfile::install::body(file));
    return 0;
}
