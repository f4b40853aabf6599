// Feeds untrusted text to the base64 decoder: it must accept or refuse without reading outside the
// text, and what it accepts must encode back to text that decodes to the same bytes. Any bytes
// must survive an encode and decode.
#include "file-api/Base64.h"

#include <cstring>
#include <string_view>

using namespace zxp::maf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zxp::SecureBuffer decoded;
    std::size_t length = 0;
    if (Base64DecodeAlloc(text, decoded, length) == kBase64Ok) {
        if (length > text.size())
            __builtin_trap();
        zxp::SecureBuffer encoded;
        std::size_t encodedLength = 0;
        if (Base64EncodeAlloc({decoded.data(), length}, encoded, encodedLength) != kBase64Ok)
            __builtin_trap();
        zxp::SecureBuffer again;
        std::size_t againLength = 0;
        if (Base64DecodeAlloc({reinterpret_cast<const char*>(encoded.data()), encodedLength}, again, againLength) !=
                kBase64Ok ||
            againLength != length || (length != 0 && std::memcmp(again.data(), decoded.data(), length) != 0))
            __builtin_trap();
    }

    zxp::SecureBuffer encoded;
    std::size_t encodedLength = 0;
    if (Base64EncodeAlloc({data, size}, encoded, encodedLength) != kBase64Ok ||
        encodedLength != base64EncodedLength(size))
        __builtin_trap();
    zxp::SecureBuffer back;
    std::size_t backLength = 0;
    if (Base64DecodeAlloc({reinterpret_cast<const char*>(encoded.data()), encodedLength}, back, backLength) !=
            kBase64Ok ||
        backLength != size || (size != 0 && std::memcmp(back.data(), data, size) != 0))
        __builtin_trap();
    return 0;
}
