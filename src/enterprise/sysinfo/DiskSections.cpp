// The disk sections come with the disk model; until then the report holds none of their members.
#include "enterprise/sysinfo/Sections.h"

namespace zxp::sysinfo {

void addDiskInformation(const SystemSources&, std::uint32_t, Json::Value&) {}

} // namespace zxp::sysinfo
