#pragma once
// An install folder whose key-file backup program (zxtsbk) only writes a line to a log, so tests
// can tell whether a dialog started the backup. The install folder points there while it lives.
#include "platform/Environment.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace zxp::testing {

class FakeBackupProgram
{
public:
    FakeBackupProgram()
    {
        namespace fs = std::filesystem;
        const fs::path install = platform::placePath(platform::Place::UserState) / "install";
        fs::create_directories(install);
        m_log = install / "started.log";
        fs::remove(m_log);
        if (const char* old = std::getenv("ZENTROX_INSTALL_DIR"))
            m_old = old;
        ::setenv("ZENTROX_INSTALL_DIR", install.c_str(), 1);
        const fs::path program = install / "zxtsbk";
        std::ofstream(program) << "#!/bin/sh\necho started >> '" << m_log.string() << "'\n";
        fs::permissions(program, fs::perms::owner_all);
    }
    ~FakeBackupProgram()
    {
        if (m_old)
            ::setenv("ZENTROX_INSTALL_DIR", m_old->c_str(), 1);
        else
            ::unsetenv("ZENTROX_INSTALL_DIR");
    }
    FakeBackupProgram(const FakeBackupProgram&) = delete;
    FakeBackupProgram& operator=(const FakeBackupProgram&) = delete;

    const std::filesystem::path& log() const { return m_log; }

    // The program runs on its own: give it time on a loaded machine.
    bool started() const
    {
        for (int i = 0; i < 600; ++i) {
            if (std::filesystem::exists(m_log))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::filesystem::path m_log;
    std::optional<std::string> m_old;
};

} // namespace zxp::testing
