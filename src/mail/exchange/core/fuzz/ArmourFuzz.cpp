// The extension's armoured-text readers under any text from mail: the header reader, every header
// field and the whole-text decoder, with nobody logged in (so nothing reaches the token agent and
// every password prompt is cancelled). Nothing may read past the text; whatever decodes must come
// with a valid header.
#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/ExchServices.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

class NoToken : public zxp::exch::ExtensionServices
{
public:
    std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn) override
    {
        serial = 0;
        loggedIn = false;
        return 0;
    }
    std::uint32_t enterPassword(WindowHandle, std::u16string_view, std::span<std::uint8_t, 20>) override
    {
        return 0x401C000A;
    }
    bool askYesNo(WindowHandle, std::u16string_view) override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::exch;
    static NoToken services;
    setServices(&services);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    zxp::maf::ZxpEncHeader header;
    const bool valid = ReadArmouredHeader(text, header);
    for (const std::uint32_t selector : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 512u}) {
        std::vector<std::uint8_t> field;
        if ((ReadArmouredHeaderField(text, selector, field) == 0) != valid)
            std::abort();
    }
    zxp::SecureBuffer out;
    (void)DecodeText(nullptr, text, true, nullptr, false, out);
    return 0;
}
