#pragma once
// The read watch: while a read window shows a message decrypted in the store, it keeps the body
// snapshot as stored and writes it back when it goes, following the message through moves and
// letting go when it is deleted.
#include "mail/host/mapi/MapiMessage.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zxp::exch {

class ReadWatch
{
public:
    ReadWatch() = default;
    ~ReadWatch() = default;
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // Forgets the saved snapshot: the decrypted text stays in the store.
    void dropSnapshot() { m_snapshot.reset(); }

private:
    std::optional<std::vector<std::uint8_t>> m_snapshot;
};

} // namespace zxp::exch
