#pragma once
// The driver's log file as a running driver writes it: a driver started with its log option and
// a boot disk of its own, so that the lines a step under test leaves can be read back. The driver
// is unloaded again at the end, and the random generator's key schedule, which the unload takes
// with the driver's state, made ready for the tests that follow.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "devices/kernel/System.h"
#include "disk/driver/Disk.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverParameters.h"

namespace zxp::fde::test {

class DriverLogCapture
{
public:
    DriverLogCapture()
    {
        std::filesystem::remove(path());
        m_parameters.setDword(u"Flags", kOptionWriteLogFile);
        m_host.parameters = &m_parameters;
        m_host.powerSupplyRoot.clear();
        m_running = DriverEntry(m_host) == kernel::STATUS_SUCCESS;
        EXPECT_TRUE(m_running);
        EXPECT_TRUE(ZxpFdeState().random.allocateKeySchedule());
        m_boot.bootDisk = 1;
        if (m_running) {
            EXPECT_NE(RegisterDiskObject(*ZxpFdeContext(), m_boot, nullptr, nullptr), nullptr);
        }
    }
    ~DriverLogCapture()
    {
        if (m_running)
            ZxpFdeUnload();
        EXPECT_TRUE(ZxpFdeState().random.allocateKeySchedule());
    }
    DriverLogCapture(const DriverLogCapture&) = delete;
    DriverLogCapture& operator=(const DriverLogCapture&) = delete;

    static std::filesystem::path path() { return kernel::systemRootFolder() / "zxp_fde.log"; }
    std::string text() const
    {
        std::ifstream in(path(), std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        return read.str();
    }

private:
    MemoryParameterStore m_parameters;
    DriverHost m_host;
    ZxpFdeDisk m_boot;
    bool m_running = false;
};

} // namespace zxp::fde::test
