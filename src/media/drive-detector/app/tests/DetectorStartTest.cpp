// The detector's start: each way out, in order, and what was undone.
#include "media/drive-detector/app/DetectorStart.h"

#include <gtest/gtest.h>

namespace zxp::rdd {
namespace {

TEST(DetectorStart, HiddenOnlyWhenTheWholeLineIsTheSwitch)
{
    // Only a single argument counts: the leading dash may be missing and case is ignored, but an
    // extra argument, a slash or a longer word makes the start a visible one.
    const struct
    {
        std::vector<std::string> args;
        bool hidden;
    } cases[] = {
        {{"-hide"}, true},       {{"HIDE"}, true},   {{"-HiDe"}, true},    {{}, false},
        {{"-hide", "x"}, false}, {{"/hide"}, false}, {{"-hidden"}, false},
    };
    // The message guards against an empty list, because taking args[0] of the {} case would be
    // undefined.
    for (const auto& c : cases)
        EXPECT_EQ(isHiddenStart(c.args), c.hidden) << (c.args.empty() ? "" : c.args[0]);
}

// One scripted run of the start. The fields hold the answers to give, and calls() wraps them in
// lambdas that capture this, so a Script must stay in place for as long as its StartCalls is in
// use. The done list then shows which actions ran and in which order.
struct Script
{
    // The defaults describe a start that succeeds, so a test sets just the answer it wants to go
    // wrong.
    bool offline = false, root = false, second = false, remote = false, bypass = false, filterOpens = true;
    std::uint32_t wait = 0, session = 0, crypto = 0;
    // Only actions are noted here. Queries such as the root check, the service session or opening
    // the filter leave no entry, so their outcome shows only in what follows them.
    std::vector<std::string> done;
    std::uint32_t reportText = 0, reportStatus = 0;
    std::u16string reportHeading;

    StartCalls calls()
    {
        StartCalls c;
        c.offlineStandalone = [this] { return offline; };
        c.runningAsRoot = [this] { return root; };
        c.saveDiagLog = [] { return false; };
        c.chooseDiagLog = [] { return std::nullopt; };
        c.startDiagLog = [](const std::filesystem::path&) {};
        c.takeSingleInstance = [this] { return !second; };
        c.bringFirstForward = [this] { done.push_back("forward"); };
        c.bypassRemoteCheck = [this] { return bypass; };
        c.remoteSession = [this] { return remote; };
        c.remoteRefused = [this] { done.push_back("remote refused"); };
        // The heading arrives as a view and is copied into an owned string, so the test can still
        // compare it after the start has returned.
        c.errorReport = [this](std::uint32_t text, std::u16string_view heading, std::uint32_t status) {
            reportText = text;
            reportHeading = heading;
            reportStatus = status;
            done.push_back("report");
        };
        c.waitForService = [this] {
            done.push_back("wait");
            return wait;
        };
        c.startServiceSession = [this] { return session; };
        c.forceFips = [] { return true; };
        // The step is noted before its status is returned, so a failed crypto start also appears
        // in done.
        c.startCryptoCore = [this](bool fips) {
            done.push_back(fips ? "crypto fips" : "crypto");
            return crypto;
        };
        c.stopCryptoCore = [this] { done.push_back("crypto stop"); };
        c.openFilter = [this] { return filterOpens; };
        c.closeFilter = [this] { done.push_back("filter close"); };
        c.attach = [this] { done.push_back("attach"); };
        c.detach = [this] { done.push_back("detach"); };
        c.runWindow = [this](bool hidden) -> std::optional<int> {
            done.push_back(hidden ? "window hidden" : "window");
            return 0;
        };
        return c;
    }
};

using Steps = std::vector<std::string>;

TEST(DetectorStart, SecondStartBringsTheFirstForwardUnlessHidden)
{
    // A visible second start forwards to the first and a hidden one does nothing at all; both exit
    // with 0, so being second is not an error.
    Script s;
    s.second = true;
    EXPECT_EQ(runDetectorStart({}, s.calls()), 0);
    EXPECT_EQ(s.done, Steps{"forward"});
    Script h;
    h.second = true;
    EXPECT_EQ(runDetectorStart({"-HIDE"}, h.calls()), 0);
    EXPECT_TRUE(h.done.empty());
}

TEST(DetectorStart, RemoteSessionRefusedUnlessBypassed)
{
    Script s;
    s.remote = true;
    EXPECT_EQ(runDetectorStart({}, s.calls()), 0);
    EXPECT_EQ(s.done, Steps{"remote refused"});
    Script h;
    h.remote = true;
    EXPECT_EQ(runDetectorStart({"hide"}, h.calls()), 0);
    EXPECT_TRUE(h.done.empty());
    // With the bypass set, the remote session no longer ends the run: it reaches the hidden window
    // and finishes with the crypto core being stopped.
    Script b;
    b.remote = b.bypass = true;
    EXPECT_EQ(runDetectorStart({"hide"}, b.calls()), 0);
    EXPECT_EQ(b.done.back(), "crypto stop");
    EXPECT_NE(std::find(b.done.begin(), b.done.end(), "window hidden"), b.done.end());
}

// Each script breaks one step. Comparing the whole done list, where that is done, also proves that
// no later step ran and that nothing was undone that had never started.
TEST(DetectorStart, EachFailingStepReportsAndUndoesWhatWasStarted)
{
    Script offline;
    offline.offline = true;
    EXPECT_EQ(runDetectorStart({}, offline.calls()), 0);
    EXPECT_TRUE(offline.done.empty());

    // Unlike the second-instance and remote cases, the root refusal is reported even for a hidden
    // start, and it exits with 1.
    Script root;
    root.root = true;
    EXPECT_EQ(runDetectorStart({"-hide"}, root.calls()), 1);
    EXPECT_EQ(root.done, Steps{"report"});
    EXPECT_EQ(root.reportHeading, kNotAsRoot);

    Script wait;
    wait.wait = 0xC02B001B;
    EXPECT_EQ(runDetectorStart({}, wait.calls()), 1);
    EXPECT_EQ(wait.done, (Steps{"wait", "report"}));
    EXPECT_EQ(wait.reportText, starttext::ServiceUnreachable);
    EXPECT_EQ(wait.reportStatus, 0xC02B001Bu);

    Script session;
    session.session = 0xC02B001F;
    EXPECT_EQ(runDetectorStart({}, session.calls()), 1);
    EXPECT_EQ(session.reportText, starttext::ServiceApiFailed);

    // The report being last shows that a crypto core that failed to start is not stopped
    // afterwards.
    Script crypto;
    crypto.crypto = 0xC0000135;
    EXPECT_EQ(runDetectorStart({}, crypto.calls()), 1);
    EXPECT_EQ(crypto.reportHeading, kCryptoCoreFailed);
    EXPECT_EQ(crypto.done.back(), "report");

    // The crypto core was already running, so it is stopped after the report; the filter never
    // opened, so there is no "filter close".
    Script filter;
    filter.filterOpens = false;
    EXPECT_EQ(runDetectorStart({}, filter.calls()), 1);
    EXPECT_EQ(filter.reportText, starttext::FilterUnreachable);
    EXPECT_EQ(filter.done, (Steps{"wait", "crypto fips", "report", "crypto stop"}));

    // The full run undoes its steps in reverse: detach, then close the filter, then stop the
    // crypto core.
    Script ok;
    EXPECT_EQ(runDetectorStart({}, ok.calls()), 0);
    EXPECT_EQ(ok.done, (Steps{"wait", "crypto fips", "attach", "window", "detach", "filter close", "crypto stop"}));
}

} // namespace
} // namespace zxp::rdd
