// The input is a media block file (both forms are tried) and, read as text, a URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/format/MediaBlock.h"
#include "media/reader/store/StoreUrl.h"

using namespace zxp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    media::MediaBlock block;
    if (media::FindOpticalMediaBlock(bytes, block) == media::kMediaOk) {
        SecureBuffer key;
        (void)media::UnlockMediaBlock(block, "password", key);
        media::CountWrongPassword(block);
    }
    const roam::DeviceIdentity device{"", "Stick", 1, 2};
    (void)media::OpenMediaBlockFile(bytes, device, 3, block);

    const std::string_view url(reinterpret_cast<const char*>(data), size);
    if (const auto mapped = roam::MapUrlToPath(url)) {
        // Nothing mapped may step out of the tree.
        if (!mapped->relative.starts_with("zxpenc") || mapped->relative.find("/../") != std::string::npos ||
            mapped->relative.find('\0') != std::string::npos)
            std::abort();
    }
    (void)roam::UrlEncode(roam::UrlDecode(url, true), true);
    return 0;
}
