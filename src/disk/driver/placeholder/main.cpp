// zxpldrplaceholder <file>: writes the stand-in loader image (see PlaceholderLoader.h).
#include <cstdio>
#include <fstream>

#include "disk/driver/placeholder/PlaceholderLoader.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zxpldrplaceholder <file>\n");
        return 2;
    }
    const auto image = zxp::fde::PlaceholderLoaderImage();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "zxpldrplaceholder: %s could not be written\n", argv[1]);
        return 1;
    }
    return 0;
}
