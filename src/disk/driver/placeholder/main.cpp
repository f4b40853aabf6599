// zxpldrplaceholder <file>: writes the stand-in loader image (see PlaceholderLoader.h).
#include <cstdio>
#include <fstream>

#include "disk/driver/placeholder/PlaceholderLoader.h"
#include "platform/Program.h"

namespace {

// Builds the image in memory and writes it to the one named file, replacing what it held; the exit
// status tells whether that worked.
constexpr zxp::platform::ProgramText kProgram{"zxpldrplaceholder",
                                              "usage: zxpldrplaceholder <file>\n"
                                              "  Writes the stand-in loader image that first set-ups place.\n"};

} // namespace

int main(int argc, char** argv)
{
    // Goes first, or a lone help option would end as a usage error below.
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc != 2 || zxp::platform::isOption(argv[1]))
        return zxp::platform::usageError(kProgram);
    const auto image = zxp::fde::PlaceholderLoaderImage();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Closing before the test flushes the buffer, so one check covers a failed open, write or
    // flush.
    out.close();
    if (!out) {
        std::fprintf(stderr, "zxpldrplaceholder: %s could not be written\n", argv[1]);
        return 1;
    }
    return 0;
}
