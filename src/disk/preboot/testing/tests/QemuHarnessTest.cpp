// The QEMU harness's own waits, against a stand-in for QEMU that writes the serial line as the
// guest's UART delivers it: in pieces, with pauses between them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "disk/preboot/testing/Qemu.h"
#include "testing/TestEnvironment.h"

namespace zxp::boot::testing {
namespace {

using namespace std::chrono_literals;

class QemuHarnessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!FindOvmf())
            GTEST_SKIP() << "missing: OVMF (/usr/share/OVMF/OVMF_CODE_4M.fd)";
        m_folder =
            std::filesystem::temp_directory_path() / ("zxpharness-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder / "bin");
        std::ofstream(m_folder / "disk.img").put('\0');
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // A program named like QEMU, first on PATH, that runs `script` with $serial set to the serial
    // line's output FIFO.
    void standIn(const std::string& script)
    {
        const std::filesystem::path program = m_folder / "bin" / "qemu-system-x86_64";
        std::ofstream(program) << "#!/bin/sh\n"
                                  "for a in \"$@\"; do case \"$a\" in pipe,id=serial0,path=*) "
                                  "serial=\"${a#pipe,id=serial0,path=}.out\" ;; esac; done\n"
                               << script;
        ::chmod(program.c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_path.emplace("PATH", (m_folder / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    std::filesystem::path m_folder;
    std::optional<zxp::testing::ScopedVariable> m_path;
};

TEST_F(QemuHarnessTest, ALineIsReadWholeThoughItsEndArrivesLater)
{
    standIn("printf 'boot noise\\nguest-init: marker written: first half' >\"$serial\"\n"
            "sleep 1\n"
            "printf ' and the second\\r\\nafter\\n' >\"$serial\"\n"
            "exec sleep 30\n");
    QemuMachine vm(m_folder, m_folder / "disk.img", QemuMachine::Display::SerialOnly);
    ASSERT_TRUE(vm.started());
    const std::optional<std::string> line = vm.WaitForLine("guest-init: marker written: ", 60s);
    ASSERT_TRUE(line.has_value()) << vm.Console();
    EXPECT_EQ(*line, "first half and the second");
}

TEST_F(QemuHarnessTest, ALineWhoseEndNeverComesIsNoLine)
{
    // The machine ends in the middle of the line: what came of it is not the whole line.
    standIn("printf 'guest-init: marker written: cut short' >\"$serial\"\n");
    QemuMachine vm(m_folder, m_folder / "disk.img", QemuMachine::Display::SerialOnly);
    ASSERT_TRUE(vm.started());
    EXPECT_FALSE(vm.WaitForLine("guest-init: marker written: ", 60s).has_value()) << vm.Console();
    EXPECT_NE(vm.Console().find("cut short"), std::string::npos) << vm.Console();
}

} // namespace
} // namespace zxp::boot::testing
