// Loads arbitrary text as a document, then walks what it made: every element's path, a query of
// the store's form and of each language feature, and the writer. None of it may read past the
// text or exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "enterprise/client/xml/XmlDocument.h"

using namespace zxp::enterprise::xml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CXmlDocument doc;
    doc.LoadText(text);
    const CXmlElement* root = doc.Root();
    if (root == nullptr)
        return 0;
    std::vector<CXmlElement*> all;
    root->GetDescendants(all);
    for (const CXmlElement* e : all) {
        (void)e->GetPath();
        for (const auto& t : e->Texts())
            (void)t.GetText();
    }
    std::vector<CXmlElement*> out;
    root->Query(R"(messageid == "A*B?" )", out);
    root->Query("~0 != \"x\" ? == \"update\" status < 5 ", out);
    // The text itself as a query.
    root->Query(text, out);
    std::string written;
    if (all.size() < 4096)
        root->Write(written, 0);
    CXmlDocument again;
    again.LoadText(doc.Serialise());
    return 0;
}
