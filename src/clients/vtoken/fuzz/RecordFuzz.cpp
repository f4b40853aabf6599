// Virtual token requests of any shape, as the agent decodes them: the record, then the key-file or
// body that came with it, parsed as the operation says. Nothing may read outside the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/VirtualTokenRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zxp::zxpapi;
    vtoken::Request request;
    if (!vtoken::decode(std::span(data, size), request).isOk())
        return 0;
    if (request.operation == vtoken::kInstallInitial) {
        keyfile::Image image;
        (void)keyfile::parse(request.data, image);
    } else {
        auto body = std::make_unique<keyfile::Body>();
        (void)keyfile::decodeBody(request.data, *body);
    }
    return 0;
}
