#pragma once
// Points the install folder at a fresh temporary folder for one test and restores it afterwards.
#include "testing/TestEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::ui::testing {

class ScopedInstallDir
{
public:
    ScopedInstallDir()
    {
        if (const char* old = std::getenv("ZENTROX_INSTALL_DIR"))
            m_saved = old;
        std::filesystem::create_directories(path());
        ::setenv("ZENTROX_INSTALL_DIR", path().c_str(), 1);
    }
    ~ScopedInstallDir()
    {
        if (m_saved)
            ::setenv("ZENTROX_INSTALL_DIR", m_saved->c_str(), 1);
        else
            ::unsetenv("ZENTROX_INSTALL_DIR");
    }
    ScopedInstallDir(const ScopedInstallDir&) = delete;
    ScopedInstallDir& operator=(const ScopedInstallDir&) = delete;

    std::filesystem::path path() const { return m_env.root() / "install"; }
    std::filesystem::path langDir() const { return path() / "share" / "zxp" / "lang"; }

    // Writes a language table into the install's language folder.
    void writeSatellite(const std::string& fileName, std::string_view content) const
    {
        std::filesystem::create_directories(langDir());
        std::ofstream(langDir() / fileName, std::ios::binary) << content;
    }

private:
    zxp::testing::ScopedTestEnvironment m_env;
    std::optional<std::string> m_saved;
};

} // namespace zxp::ui::testing
