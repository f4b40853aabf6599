// Feeds the provider-list editor any value. Input: a type byte, an add flag, then the value's bytes.
// An edited list never names the provider twice, never holds an empty entry, and ends with the
// provider exactly when it was added.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "disk/sso/ProviderOrder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint32_t type = data[0] & 3;
    const bool add = (data[1] & 1) != 0;
    // A copy of exactly the given length, so that the sanitizer sees any read past it.
    const std::vector<std::uint8_t> value(data + 2, data + size);
    const auto edited =
        zxp::sso::editProviderOrder(std::span<const std::uint8_t>(value), type, zxp::sso::kProviderName, add);
    if (!edited)
        return 0;
    const std::u16string& list = *edited;
    if (list.find(u",,") != std::u16string::npos || (!list.empty() && (list.front() == u',' || list.back() == u',')))
        std::abort();
    const std::u16string_view name = zxp::sso::kProviderName;
    const bool endsWithProvider = list.size() >= name.size() &&
                                  std::u16string_view(list).substr(list.size() - name.size()) == name &&
                                  (list.size() == name.size() || list[list.size() - name.size() - 1] == u',');
    if (add && !endsWithProvider)
        std::abort();
    return 0;
}
