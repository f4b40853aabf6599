// Feeds the user-list reader whatever the service might hand back. Input: a 16-bit little-endian
// user limit, then the buffer. The reader must never read past the buffer, show more rows than
// entries it may read, or a name longer than 20 bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/ByteOrder.h"
#include "disk/standalone/UserList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint32_t limit = zxp::loadLe16(data);
    // A copy of exactly the given length, so that the sanitizer sees any read past it.
    const std::vector<std::uint8_t> buffer(data + 2, data + size);
    const zxp::sde::UserListView view = zxp::sde::readUserList(buffer, limit);
    if (view.rows.size() > limit || view.shown > view.shownLimit || view.inUse < view.shown)
        std::abort();
    for (const zxp::sde::UserRow& row : view.rows) {
        if (row.name.size() > zxp::sde::kUserNameShown)
            std::abort();
    }
    return 0;
}
