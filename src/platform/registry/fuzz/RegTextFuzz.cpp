// Feeds registry text to the importer, over hives in a temporary folder. Whatever the text, the
// importer refuses it or applies it; and what it applied must export again, since import refuses
// every name export cannot write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/RegText.h"
#include "platform/registry/Registry.h"
#include "testing/TestEnvironment.h"

using namespace zxp::win;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static zxp::testing::ScopedTestEnvironment places;
    if (size > (64u << 10))
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zxp::platform::RegTextError error;
    if (zxp::platform::importRegText(text, &error) != ERROR_SUCCESS)
        return 0;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        std::string out;
        if (zxp::platform::exportRegText(root, nullptr, out) == ERROR_INVALID_DATA)
            std::abort(); // imported, yet cannot be written back
        // Every run starts from empty hives.
        RegDeleteTreeW(root, nullptr);
    }
    return 0;
}
