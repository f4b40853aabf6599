// The zxploy2 program itself: on an unmanaged machine it ends at once with its log lines only, a
// second client of the session leaves no trace, and its autostart entry is a valid desktop entry.
#include "platform/Environment.h"
#include "platform/named/NamedObjects.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

using namespace zxp;

// Gives the command's exit code, or -1 if it did not end by itself, for example by a signal. The
// raw status of std::system() is no exit code and must be taken apart first.
int run(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path logFile()
{
    return platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+" / "zxploy2.log";
}

// A missing file gives an empty string, so a search in it fails the test with a plain expectation.
std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Needs no display, and a client that hangs is ended after 60 seconds with a status other than 0.
const std::string kProgram = std::string("QT_QPA_PLATFORM=offscreen timeout 60 ") + ZXP_CLIENT_PROGRAM;

TEST(Zxploy2Program, AnUnmanagedMachineEndsWithItsLogLinesOnly)
{
    // Lines left from an earlier run would satisfy the searches below.
    std::filesystem::remove(logFile());
    EXPECT_EQ(run(kProgram), 0);
    const std::string text = readAll(logFile());
    EXPECT_NE(text.find("Initializing ZXPLoy2 - Version"), std::string::npos) << text;
    EXPECT_NE(text.find("This machine is not configured for Enterprise Server deployment."), std::string::npos);
    EXPECT_NE(text.find("Exited ZXPLoy2"), std::string::npos);

    platform::RegistryKey central;
    ASSERT_EQ(central.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    // A value of 0 must count the same as no key at all: the program again ends with 0.
    ASSERT_EQ(central.writeDword(u"DeploymentActive", 0), win::ERROR_SUCCESS);
    EXPECT_EQ(run(kProgram), 0);
    EXPECT_EQ(run(kProgram + " --bogus 2>/dev/null"), 2);
}

TEST(Zxploy2Program, ASecondClientOfTheSessionLeavesNoTrace)
{
    std::filesystem::remove(logFile());
    // Holding the client's mutex makes this test the first client, so the program started next
    // finds itself second.
    win::HANDLE first = win::CreateMutexW(nullptr, FALSE, u"{6756BC15-E2E4-4339-9B36-5FEEDFBAA6A6}");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(run(kProgram), 0);
    EXPECT_FALSE(std::filesystem::exists(logFile()));
    win::CloseHandle(first);
}

TEST(Zxploy2Program, TheAutostartEntryIsValid)
{
    if (run("command -v desktop-file-validate >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
    EXPECT_EQ(run(std::string("desktop-file-validate ") + ZXP_CLIENT_AUTOSTART), 0);
    const std::string entry = readAll(ZXP_CLIENT_AUTOSTART);
    // The line break in the search makes sure that no arguments follow the program's name.
    EXPECT_NE(entry.find("Exec=zxploy2\n"), std::string::npos);
}

} // namespace
