#pragma once
// Mounted containers of this session: one zxpvdmount process per container, its mount point
// <session runtime>/vd/<letter>, and a record <letter>.mount beside it naming the process and the
// container. Records of processes that have ended are cleaned away when read. The letter is a slot
// D..Z that neither another mount of the session nor a volume of the machine's drive-slot table
// holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zxp::vdisk {

struct MountRecord
{
    char16_t letter = 0;
    pid_t pid = 0;
    bool readOnly = false;
    std::string container; // UTF-8 path
    std::string mountPoint;
};

// The live mounts, stale records removed on the way.
std::vector<MountRecord> liveMounts();
std::optional<MountRecord> mountOf(const std::string& container);

// Mounts through the helper program. letter 0 or anyAllowed: the first free slot when the letter
// is 0 or taken. Results: Ok, MountedReadOnly (read-only asked), InUseElsewhere, FileReadOnly,
// WrongPassword, KeyNotHeld, NoFreeSlot, MountFailed; an already mounted container answers with its
// mount (Ok or MountedReadOnly).
std::uint32_t mountContainer(const std::string& container, bool readOnly, char16_t letter, const std::uint8_t* digest,
                             MountRecord& mounted);

// FilesOpen when files are open and force is not given; a forced unmount is lazy: open files keep
// working until they are closed, then the helper syncs and ends.
std::uint32_t dismountContainer(const std::string& container, bool force);

} // namespace zxp::vdisk
