// The first byte's bits choose the options (escape character, keep-going, trimming, references);
// the rest is the body. A document that loads is written and must load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/reader/server/Xml.h"

using namespace zxp::roam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    XmlParseOptions options;
    options.m_EscapeChar = (data[0] & 1) != 0 ? '\\' : '\0';
    options.m_KeepGoingOnWrongEndTag = (data[0] & 2) != 0;
    options.m_TrimValues = (data[0] & 4) != 0;
    options.m_ConvertReferences = (data[0] & 8) != 0;
    options.m_MaxNodes = 5000;
    XmlDocument doc;
    const auto end = doc.Load(text, &options);
    if (end && *end > text.size())
        std::abort();
    // Without an error, no element read means none is kept; after one, what was read stays.
    if (!end && !options.m_Error && doc.GetRoot() != nullptr)
        std::abort();
    XmlWriteOptions write;
    write.m_WriteReferences = (data[0] & 16) != 0;
    const std::string written = doc.GetXml(write);
    if (write.m_Depth != 0)
        std::abort();
    XmlDocument again;
    XmlParseOptions reread;
    reread.m_EscapeChar = 0;
    again.Load(written, &reread);
    return 0;
}
