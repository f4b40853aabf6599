// Registry text of any bytes, as the server's command carries it: the parser stays within its
// limits and hands on only values of a supported root with a name.
#include "enterprise/client/protocol/RegistryCommand.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::enterprise;
    ProcessRegistryChange(std::span(data, size), [](const RegistryParseState& s) {
        if (s.subKey.size() > kRegistryMaxSubKey || s.name.size() > kRegistryMaxName || s.name.empty() ||
            s.root == RegistryRoot::None)
            std::abort();
        return 0u;
    });
    return 0;
}
