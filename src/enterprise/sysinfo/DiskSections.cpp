// The disk, full-disk and compatibility sections come with the disk model; until then the report
// holds none of their members but the full-disk section's pre-boot user list.
#include "enterprise/sysinfo/Sections.h"

namespace {

constexpr std::uint32_t kFdeItemUsers = 0x4;

} // namespace

namespace zxp::sysinfo {

void addDiskInformation(const SystemSources&, std::uint32_t, Json::Value&) {}

void addFdeInformation(const SystemSources& src, std::uint32_t itemMask, Json::Value& fde)
{
    if ((itemMask & kFdeItemUsers) != 0)
        addFdeUsers(src, fde["UserData"]);
}

void addCompatibility(const SystemSources&, Json::Value&) {}

} // namespace zxp::sysinfo
