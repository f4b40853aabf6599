// The mail helper's request readers under any received bytes: nothing is read past what was
// received, and a list that is read back encodes to a record that reads the same.
#include "desktop/shell/mailhelper/MailHandover.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::mail;
    const std::span<const std::uint8_t> received(data, size);
    (void)decodeMailFile(received);
    const auto list = decodeMailFileList(received);
    if (!list)
        return 0;
    (void)acceptedList(*list, "/home/user/.local/state/zentrox/mail");
    const std::vector<std::uint8_t> again = encodeMailFileList(*list);
    if (!again.empty()) {
        const auto back = decodeMailFileList(again);
        if (!back || back->folder != list->folder || back->names != list->names ||
            back->removeAfter != list->removeAfter)
            std::abort();
    }
    return 0;
}
