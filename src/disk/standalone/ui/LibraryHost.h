#pragma once
// The standalone tool's host bound to the service client library, the front-end API, the disk
// model and the session's login manager.
#include "common/diskmodel/DiskModel.h"
#include "disk/standalone/ui/ManageDlg.h"
#include "disk/standalone/ui/SdeHost.h"

namespace zxp::sde {

SdeHost& libraryHost();

// The candidate MBR and GPT disks of the model as the disk management lists them.
std::vector<DiskSnapshot> diskSnapshots(const diskmodel::CDiskModel& model);

// 0 when the running system (the volume mounted at the root) lives on the disk the machine starts
// from; the model's own failure, or why the two differ.
std::uint32_t checkSystemOnBootDisk(const diskmodel::CDiskModel& model);

} // namespace zxp::sde
