// zovo's start-up refusals with the program's own boxes: each stops before the access filter hears
// anything, and only a start that passes them all runs the wizard.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/optical/BurnWorker.h"
#include "media/optical/DiscRecorder.h"
#include "media/optical/windows/ZovoStart.h"
#include "media/optical/windows/ZovoTexts.h"
#include "ui/PromptScript.h"

namespace zxp::optical {
namespace {

// A disc master whose answers come from its fields, so a case picks the check that is to fail.
// open() gives no recorder, because these tests end before a disc is touched.
struct StartMaster : DiscMaster
{
    bool backend = true;
    // One drive to begin with, so a test that leaves the list alone passes the recorder check.
    std::vector<RecorderInfo> list{{"/dev/sr0", {"/dev/sr0"}, "DVD-RW"}};
    bool refused = false;
    bool available(std::string& error) override
    {
        if (!backend)
            error = "no libburn";
        return backend;
    }
    std::vector<RecorderInfo> recorders() override { return list; }
    bool recordersRefused() override { return refused; }
    std::unique_ptr<Recorder> open(const std::string&, std::string&) override { return nullptr; }
};

// Each refusal case spoils one check and leaves the others passing, so the box that appears shows
// which check fired.
TEST(ZovoStart, EachRefusalShowsItsBoxAndStopsBeforeTheFilter)
{
    const std::u16string refusedText = u"ERROR: User doesn't have permission to use disc recorders.";
    const std::u16string noneText =
        u"ERROR: No disc recorders detected or User doesn't have permission to use disc recorders.";
    struct Case
    {
        const char* name;
        // What openCryptCore returns: 0 lets the start go on, and the 5 of the first case refuses
        // it.
        std::uint32_t cryptCore;
        bool backend;
        bool recorders;
        // Told apart from an empty list alone: both stop the start, but a refusal gives the text
        // that speaks of permission only.
        bool refused;
        std::optional<bool> loggedIn; // nullopt: the token library does not answer
        bool policyAllows;
        std::u16string text; // the box; empty: none, and the wizard runs
        std::uint32_t style;
    };
    const Case cases[] = {
        {"crypto core", 5, true, true, false, true, true, zovoText(txt::CryptCoreFailed), ui::MB_OK | ui::MB_ICONERROR},
        {"backend", 0, false, true, false, true, true, zovoText(txt::BackendMissing), ui::MB_OK | ui::MB_ICONERROR},
        {"drives refused", 0, true, false, true, true, true, refusedText, ui::MB_OK},
        {"no drives", 0, true, false, false, true, true, noneText, ui::MB_OK},
        {"policy", 0, true, true, false, true, false,
         u"ERROR: Zentrox+ Optical Media Encryption has been blocked by removable media policy.", ui::MB_OK},
        // Policy is asked only for a logged-in user.
        {"logged out", 0, true, true, false, false, false, {}, 0},
        {"token library silent", 0, true, true, false, std::nullopt, false, {}, 0},
        {"all well", 0, true, true, false, true, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::ScriptedPrompts prompts;
        StartMaster master;
        master.backend = c.backend;
        master.refused = c.refused;
        if (!c.recorders)
            master.list.clear();
        // Every call's argument in order: empty after a refusal, {true, false} after a wizard that
        // ran and ended.
        std::vector<bool> filter;
        // Optional, so that a wizard that did not run differs from one that ran with false.
        std::optional<bool> wizardLoggedIn;
        int policyAsked = 0;
        ZovoStartCalls calls;
        calls.openCryptCore = [&] { return c.cryptCore; };
        calls.master = &master;
        // With nullopt this writes loggedIn = true yet returns false. A start that ignored the
        // return value would then hand true to the wizard and ask policy, and both are checked
        // below.
        calls.loggedInToken = [&](std::uint32_t& serial, bool& loggedIn) {
            serial = 9;
            loggedIn = c.loggedIn.value_or(true);
            return c.loggedIn.has_value();
        };
        // The 9 shows that the serial from loggedInToken is the one policy is asked about.
        calls.canEncryptRemovable = [&](std::uint32_t serial) {
            ++policyAsked;
            EXPECT_EQ(serial, 9u);
            return c.policyAllows;
        };
        calls.notifyAccessFilter = [&](bool starting) { filter.push_back(starting); };
        calls.runWizard = [&](bool loggedIn, std::uint32_t) {
            wizardLoggedIn = loggedIn;
            // False means not cancelled, which makes the result 0.
            return false;
        };
        const int result = RunZovoChecksAndWizard(calls);
        if (c.text.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(prompts.shown().empty());
            ASSERT_TRUE(wizardLoggedIn.has_value());
            EXPECT_EQ(*wizardLoggedIn, c.loggedIn.value_or(false));
            EXPECT_EQ(filter, (std::vector<bool>{true, false}));
            // Both cases without a login carry policyAllows = false, so asking policy there would
            // show in this count and could also refuse the start.
            EXPECT_EQ(policyAsked, c.loggedIn.value_or(false) ? 1 : 0);
            continue;
        }
        EXPECT_EQ(result, 1);
        // Has to be an ASSERT, since the lines below index the first box.
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text.toStdU16String(), c.text);
        EXPECT_EQ(prompts.shown()[0].caption, QStringLiteral("Zentrox+"));
        EXPECT_EQ(prompts.shown()[0].style, c.style);
        EXPECT_FALSE(wizardLoggedIn.has_value());
        EXPECT_TRUE(filter.empty()) << "the filter heard of a start that was refused";
    }
}

// A cancel gives 1 just as a refusal does, but the filter has been told of the start by then and
// must be told of the end too.
TEST(ZovoStart, ACancelledWizardEndsWithOne)
{
    ui::ScriptedPrompts prompts;
    StartMaster master;
    std::vector<bool> filter;
    ZovoStartCalls calls;
    calls.openCryptCore = [] { return 0u; };
    calls.master = &master;
    calls.loggedInToken = [](std::uint32_t&, bool& loggedIn) {
        loggedIn = false;
        return true;
    };
    calls.canEncryptRemovable = [](std::uint32_t) { return true; };
    calls.notifyAccessFilter = [&](bool starting) { filter.push_back(starting); };
    calls.runWizard = [](bool, std::uint32_t) { return true; };
    EXPECT_EQ(RunZovoChecksAndWizard(calls), 1);
    EXPECT_EQ(filter, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace zxp::optical
