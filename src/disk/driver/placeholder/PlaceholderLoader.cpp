#include "disk/driver/placeholder/PlaceholderLoader.h"

#include <algorithm>
#include <string_view>

#include "disk/driver/LoaderInstall.h"

namespace zxp::fde {

std::vector<std::uint8_t> PlaceholderLoaderImage()
{
    std::vector<std::uint8_t> image(1024, 0);
    // The header's signature: the host takes a file without it for no loader of ours (a Safe Start
    // whose daisy file lacks it counts as failed).
    std::copy_n(loaderimage::kSignature, 4, image.begin() + loaderimage::kSignatureOffset);
    // The first version whose options the host fills in, so a set-up's options show in the image.
    image[loaderimage::kVersionMajor] = static_cast<std::uint8_t>(loaderimage::kOptionsFromVersion >> 8);
    image[loaderimage::kVersionMinor] = static_cast<std::uint8_t>(loaderimage::kOptionsFromVersion & 0xFF);
    // A reader of the disk sees what it is; the bytes are text behind the header, not code.
    constexpr std::string_view kNote = "Zentrox+ placeholder loader: holds no code";
    std::copy(kNote.begin(), kNote.end(), image.begin() + 64);
    return image;
}

} // namespace zxp::fde
