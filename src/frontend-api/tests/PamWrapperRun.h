#pragma once
// Runs a probe program under PAM's test wrapper (package libpam-wrapper), with the PAM services of
// `serviceDir`, and returns the probe's answer line (the first line starting "= "). The wrapper is
// preloaded into the probe only: the machine's own PAM stack is never asked.
#include "ChildProcess.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zxp::testing {

inline std::string runUnderPamWrapper(const char* wrapperLibrary, const std::string& probeName,
                                      const std::filesystem::path& serviceDir, const std::vector<std::string>& args)
{
    ::setenv("LD_PRELOAD", wrapperLibrary, 1);
    ::setenv("PAM_WRAPPER", "1", 1);
    ::setenv("PAM_WRAPPER_SERVICE_DIR", serviceDir.c_str(), 1);
    // The wrapper binds libpam deeply unless told not to, which the sanitizers cannot follow.
    ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string savedAsan = asan != nullptr ? asan : "";
    ::setenv("ASAN_OPTIONS", (savedAsan + ":verify_asan_link_order=0:detect_leaks=0").c_str(), 1);
    ChildProcess probe;
    const bool started = probe.start(probeName, args);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("PAM_WRAPPER");
    ::unsetenv("PAM_WRAPPER_SERVICE_DIR");
    ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    if (!started)
        return "not started";
    const auto line = probe.readLineStartingWith("= ");
    probe.wait();
    return line.value_or("no answer");
}

} // namespace zxp::testing
