/*
 * Runs the detector's start as a chain of gates, each able to end it before later steps are
 * reached. An offline standalone, a detector already running or a refused remote session returns
 * 0, while a failed step is reported and returns 1. A hidden start silences only the
 * second-instance and remote-session notices; error reports still go out.
 */
#include "media/drive-detector/app/DetectorStart.h"

#include <algorithm>
#include <cctype>

namespace zxp::rdd {

namespace {

constexpr int kExitFailed = 1;

std::string lowered(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

bool isHiddenStart(const std::vector<std::string>& args)
{
    // Joining first means that extra arguments defeat the match: "-HIDE" alone becomes "-hide" and
    // matches, while "-hide" and "x" become "-hide x" and do not.
    std::string line;
    for (const std::string& a : args) {
        if (!line.empty())
            line += ' ';
        line += a;
    }
    line = lowered(line);
    return line == "-hide" || line == "hide";
}

int runDetectorStart(const std::vector<std::string>& args, const StartCalls& calls)
{
    if (calls.offlineStandalone())
        return 0;
    if (calls.runningAsRoot()) {
        calls.errorReport(0, kNotAsRoot, 0);
        return kExitFailed;
    }
    if (calls.saveDiagLog())
        if (const auto file = calls.chooseDiagLog())
            calls.startDiagLog(*file);

    const bool hidden = isHiddenStart(args);
    if (!calls.takeSingleInstance()) {
        if (!hidden)
            calls.bringFirstForward();
        return 0;
    }
    if (!calls.bypassRemoteCheck() && calls.remoteSession()) {
        if (!hidden)
            calls.remoteRefused();
        return 0;
    }

    if (const std::uint32_t status = calls.waitForService(); status != 0) {
        calls.errorReport(starttext::ServiceUnreachable, {}, status);
        return kExitFailed;
    }
    if (const std::uint32_t status = calls.startServiceSession(); status != 0) {
        calls.errorReport(starttext::ServiceApiFailed, {}, status);
        return kExitFailed;
    }
    if (const std::uint32_t status = calls.startCryptoCore(calls.forceFips()); status != 0) {
        calls.errorReport(0, kCryptoCoreFailed, status);
        return kExitFailed;
    }
    if (!calls.openFilter()) {
        calls.errorReport(starttext::FilterUnreachable, {}, 0);
        // The core is already running here, and this return bypasses the shared teardown below.
        calls.stopCryptoCore();
        return kExitFailed;
    }
    calls.attach();
    const std::optional<int> code = calls.runWindow(hidden);
    calls.detach();
    calls.closeFilter();
    calls.stopCryptoCore();
    // An empty result becomes 1, but only after the same teardown as a normal end.
    return code.value_or(kExitFailed);
}

} // namespace zxp::rdd
