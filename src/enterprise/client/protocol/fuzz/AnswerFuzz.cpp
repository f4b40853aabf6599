// A server answer of any content through the classification of its result and through both
// answer routines, with a callback that handles nothing and a store in a scratch folder: no input
// may read past a payload or reach the callback with a payload too short for its fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "enterprise/client/protocol/EsTransport.h"
#include "enterprise/client/protocol/ProxyManager.h"

using namespace zxp::enterprise;

namespace {

std::uint32_t callback(CEnterpriseProxyCallbackItem& item)
{
    if ((item.kind == 2 || item.kind == 3) && item.payload.size() < 193)
        std::abort();
    if (item.messageId.size() > 36)
        std::abort();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;
    static const std::filesystem::path folder = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zxpesanswer-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp"));
    }();
    static CZXPEnterpriseProxyManager manager(folder / "zxploy_upd_db.xml");
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)ClassifyAnswer(text);
    for (std::uint32_t kind : {1u, 2u, 3u}) {
        CEnterpriseProxyWorkItem item;
        item.kind = kind;
        item.answer = text;
        item.manager = &manager;
        item.callback = &callback;
        item.enrolmentCode = "CODE";
        if (kind == 1)
            manager.ProcessSingleUpdate(item);
        else
            manager.ProcessUpdate(item);
    }
    return 0;
}
