// zxbtscfa <file>: writes the built-in US scan-code map as the \EFI\Zentrox\scfa.dat file that the
// pre-boot manager reads before falling back to the same built-in table.
#include <cstdio>
#include <fstream>

#include "disk/preboot/core/Keyboard.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zxbtscfa <file>\n");
        return 2;
    }
    std::uint8_t map[zxp::boot::kUsScanMapEntries * zxp::boot::kScanMapEntrySize];
    zxp::boot::MakeUsScanCodeMap(map);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(map), sizeof map);
    return out.flush() ? 0 : 1;
}
