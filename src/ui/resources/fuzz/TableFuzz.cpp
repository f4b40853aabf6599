// Feeds arbitrary bytes to the language-table reader and every text it accepts to the formatter,
// as a satellite file crafted by someone else would.
#include "ui/resources/Format.h"
#include "ui/resources/StringTable.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<zxp::ui::res::TableIssue> issues;
    auto table = zxp::ui::res::StringTable::parse(bytes, &issues);
    if (!table)
        return 0;
    for (std::uint32_t id = 0; id < 16; ++id) {
        if (const std::u16string* text = table->string(id))
            (void)zxp::ui::res::formatText(*text, {1, -2, u"three", 0xFFFFFFFFu});
    }
    return 0;
}
