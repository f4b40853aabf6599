// The INI reader under any bytes: it never fails on them, and every listed name it yields is
// either refused or split into parts that stay below the deployment folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/drive-detector/core/IniDocument.h"
#include "media/drive-detector/core/RoamDeployment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::rdd;
    IniDocument ini;
    ini.parse(std::span<const std::uint8_t>(data, size));
    for (const char16_t* key : {u"File1", u"File2", u"File3", u"file4"}) {
        const auto parts = ConfinedName(ini.value(u"Files", key));
        if (!parts)
            continue;
        for (const std::string& part : *parts)
            if (part.empty() || part == "." || part == ".." || part.find_first_of("/\\:") != std::string::npos)
                std::abort();
    }
    return 0;
}
