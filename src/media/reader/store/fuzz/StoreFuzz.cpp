// The input is a media block file (both forms are tried), a container header with its reader block
// and, read as text, a URL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "formats/media/MediaBlock.h"
#include "media/reader/store/ContainerFormat.h"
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

    // A container: the header from the input's start, its reader block where the header says.
    std::uint8_t header[roam::container::kHeaderSize]{};
    std::memcpy(header, data, std::min(size, sizeof header));
    roam::container::Header parsed;
    if (roam::container::ParseHeader(header, parsed)) {
        std::uint8_t readerBlock[roam::container::kReaderBlockSize]{};
        if (parsed.readerBlockOffset < size)
            std::memcpy(readerBlock, data + parsed.readerBlockOffset,
                        std::min<std::size_t>(size - parsed.readerBlockOffset, sizeof readerBlock));
        (void)roam::container::ReaderBlockCrc(readerBlock);
        SecureBuffer key, seed;
        if (roam::container::UnlockReaderBlock(readerBlock, header, "password", key, seed) &&
            (key.size() != roam::container::kVolumeKeySize || seed.size() != roam::container::kIvSeedSize))
            std::abort();
    }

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
