// zxbtscfa <file>: writes the built-in US scan-code map as the \EFI\Zentrox\scfa.dat file that the
// pre-boot manager reads before falling back to the same built-in table.
#include <cstdio>
#include <fstream>

#include "disk/preboot/core/Keyboard.h"
#include "platform/Program.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxbtscfa", "usage: zxbtscfa <file>\n"
                "  Writes the built-in US scan-code map as the pre-boot manager's scfa.dat.\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc != 2 || zxp::platform::isOption(argv[1]))
        return zxp::platform::usageError(kProgram);
    std::uint8_t map[zxp::boot::kUsScanMapEntries * zxp::boot::kScanMapEntrySize];
    zxp::boot::MakeUsScanCodeMap(map);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(map), sizeof map);
    if (!out.flush()) {
        std::fprintf(stderr, "zxbtscfa: %s could not be written\n", argv[1]);
        return 1;
    }
    return 0;
}
