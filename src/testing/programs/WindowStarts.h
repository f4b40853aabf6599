#pragma once
// The programs that open a window, each as a person starts it.
#include <string>
#include <vector>

namespace zxp::testing {

struct WindowStart
{
    std::string program;
    std::vector<std::string> args; // "{file}" stands for a plain file, "{bundle}" for an attachment bundle
    bool sessionBus = false;       // started in a desktop session with its bus
    // What it says on its terminal where it shows no window on a bare X server (empty: it shows one).
    std::string saysInstead = {};
};

const std::vector<WindowStart>& windowStarts();
// Programs that need a display but show nothing where there is nothing to do, as on the test's machine.
const std::vector<std::string>& windowProgramsWithNothingToShow();

} // namespace zxp::testing
