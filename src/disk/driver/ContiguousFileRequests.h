#pragma once
// The control requests that create or delete a contiguous file on a disk's volume. Both serve only
// administrators, whatever the dispatch table admits, and both confine the name to a plain file
// name in the volume's root (one leading backslash is taken as the root): no separators, no "..",
// no drive letters. Anything else is refused with 0xC0010002 before the volume is touched. The
// placed loader file is left to the loader requests (0xC0010018).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// The plain root file name a request names, or nothing.
std::optional<std::string> VolumeRootFileName(std::u16string_view requested);

// IOCTL_ZXPFDE_CREATECONTIGUOUSFILE: path 520 (wide), sectors 1040, disk choice 1052
// (0xFFFFFFFF the boot disk, else the disk number at 10); out first sector 1044.
std::uint32_t HandleCreateContiguousFile(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                                         RequestRecord& record);
// IOCTL_ZXPFDE_PUB_CONTIGUOUSFILE: operation 520 (1 check, 2 create, 3 delete), volume index 524,
// path 528 (wide), sectors 1048; out first sector 1052.
std::uint32_t HandlePublicContiguousFile(CZXPFDE_Driver& context, const kernel::ControlPeer& peer,
                                         RequestRecord& record);

} // namespace zxp::fde
