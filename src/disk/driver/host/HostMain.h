#pragma once
// The driver host's whole run (zxpfde): its command line, the driver's start, the attached disk,
// re-initialisation and the wait for the stop signal. A test host runs the same with a seam.
#include <functional>
#include <memory>

#include "devices/kernel/Io.h"

namespace zxp::fde {

struct HostSeams
{
    // Put between the attached image's device and the driver (a device that fails on purpose).
    std::function<std::unique_ptr<kernel::DeviceObject>(kernel::DeviceObject& image)> wrapLower;
};

// Answers the process's exit code.
int RunDriverHost(int argc, char** argv, const HostSeams& seams = {});

} // namespace zxp::fde
