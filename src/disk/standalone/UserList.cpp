/*
 * Reads a binary user list into display rows and counts. The tag and the size of the head are
 * checked first; without them the view has no rows and only its limits are set. One pass over the
 * entries then fills the rows, and the remaining places are worked out last, from the final count
 * of rows.
 */
#include "disk/standalone/UserList.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"

namespace zxp::sde {

UserListView readUserList(std::span<const std::uint8_t> buffer, std::uint32_t limit)
{
    UserListView view;
    view.shownLimit = limit == kDefaultUserLimit ? 127 : limit;
    if (buffer.size() >= kUserListHead && loadLe32(buffer.data()) == kUserListTag) {
        view.tagged = true;
        const std::size_t fits = (buffer.size() - kUserListHead) / kUserEntrySize;
        // With 5 in the head, a limit of 10 and room for 3 whole entries, only 3 are read.
        const std::size_t count = std::min<std::size_t>({loadLe32(buffer.data() + 8), limit, fits});
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = buffer.data() + kUserListHead + i * kUserEntrySize;
            if (loadLe32(entry) == 0)
                continue;
            ++view.inUse;
            const std::uint32_t kind = loadLe32(entry + 32);
            const char* name = reinterpret_cast<const char*>(entry + 4);
            const std::string text(name, ::strnlen(name, kUserNameShown));
            if (i == 0)
                view.adminName = text;
            // A hidden user is counted in `inUse` but gets no row or number, so the shown numbers
            // have no gaps.
            if (kind == static_cast<std::uint32_t>(UserKind::Hidden))
                continue;
            ++view.shown;
            UserRow row;
            row.number = view.shown;
            row.name = text;
            row.kind = kind;
            row.administrator = i == 0;
            row.managed = !row.administrator && kind == static_cast<std::uint32_t>(UserKind::Normal) &&
                          entry[52] != 0 && entry[52] != 0xFF;
            view.rows.push_back(std::move(row));
        }
    }
    // With the default limit up to 254 entries can be read though 127 are offered. Raising the
    // limit to the rows shown keeps the unsigned subtraction below from wrapping: 130 shown leaves
    // 0 remaining.
    view.shownLimit = std::max(view.shownLimit, view.shown);
    view.remaining = view.shownLimit - view.shown;
    return view;
}

} // namespace zxp::sde
