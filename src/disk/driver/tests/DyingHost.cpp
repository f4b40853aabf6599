// zxpfde_dying: the driver host exactly as zxpfde runs it, over an attached image whose device dies
// at the first write covering a chosen sector, as a machine that loses power there: only the
// write's first sectors reach the image, and nothing after them.
//   zxpfde_dying --die-at-sector <sector> --prefix <sectors> <zxpfde's arguments>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/kernel/testing/DyingDevice.h"
#include "disk/driver/host/HostMain.h"

int main(int argc, char** argv)
{
    if (argc < 5 || std::strcmp(argv[1], "--die-at-sector") != 0 || std::strcmp(argv[3], "--prefix") != 0) {
        std::fputs("usage: zxpfde_dying --die-at-sector <sector> --prefix <sectors> <zxpfde's arguments>\n", stderr);
        return 2;
    }
    const std::uint64_t sector = std::strtoull(argv[2], nullptr, 10);
    const auto prefix = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    std::vector<char*> rest{argv[0]};
    rest.insert(rest.end(), argv + 5, argv + argc);
    rest.push_back(nullptr);
    zxp::fde::HostSeams seams;
    seams.wrapLower = [sector, prefix](zxp::kernel::DeviceObject& image) {
        auto dying = std::make_unique<zxp::kernel::testing::DyingDevice>(image);
        dying->dieAtWriteCovering(sector * 512, prefix);
        return std::unique_ptr<zxp::kernel::DeviceObject>(std::move(dying));
    };
    return zxp::fde::RunDriverHost(static_cast<int>(rest.size() - 1), rest.data(), seams);
}
