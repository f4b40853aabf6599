#pragma once
// The pre-boot manager's screens as a person meets them on the serial console of a QEMU machine.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "disk/preboot/testing/Qemu.h"

namespace zxp::boot::testing {

// Menu item 1. A key sent while the firmware is still busy drawing the menu can be lost, so it is
// sent again when the login box does not come.
inline bool openLoginBox(QemuMachine& vm)
{
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::size_t mark = vm.Console().size();
        vm.Type("1");
        if (vm.WaitFor("Password:", 15s, mark))
            return true;
    }
    return false;
}

// The menu, item 1, the name and the password typed on the serial console.
inline ::testing::AssertionResult logIn(QemuMachine& vm, const std::string& name, const std::string& password)
{
    using namespace std::chrono_literals;
    if (!vm.WaitFor("Start system", 90s))
        return ::testing::AssertionFailure() << "no menu:\n" << vm.Console();
    if (!openLoginBox(vm))
        return ::testing::AssertionFailure() << "no login box:\n" << vm.Console();
    vm.Type(name + "\r");
    vm.Type(password + "\r");
    return ::testing::AssertionSuccess();
}

} // namespace zxp::boot::testing
