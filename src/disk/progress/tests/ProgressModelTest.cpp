/*
 * Drives ProgressModel against a scripted machine and checks the texts, percentages, disk
 * selection and resume decisions it offers the dialog. The fake holds a table of disk answers and
 * a clock; the model queries them, and counters and an error list record what the model did in
 * return. The fixture ties one fake and one set of power fields to one model, and open() brings
 * that model to its normal running state. A test then changes disks, power or time and refreshes
 * again. Time moves only through advance(), so estimates and countdowns can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <map>

#include "disk/progress/ProgressModel.h"

namespace zxp::epic {
namespace {

// 100,000 seconds in 100 ns units. Divided by kFileTimeSecond it gives the plain seconds that
// lastPowerEvent takes, so a lastPowerEvent of 0 lies 100,000 seconds in the past.
constexpr std::uint64_t kStart = 100'000 * kFileTimeSecond;

class FakeCalls : public ProgressCalls
{
public:
    // Keyed by disk number, with current, total and state as the first three values. Changing an
    // entry between two refreshes moves the conversion on.
    std::map<std::uint32_t, DiskQuery> disks;
    // What fixedDisks() reports, in this order. A number listed here without an entry in `disks`
    // makes its query fail.
    std::vector<std::uint32_t> order;
    std::uint64_t now = kStart;
    std::uint32_t resumeAnswer = 0;
    int resumes = 0, finalizes = 0, enterpriseRuns = 0;
    bool managed = false;
    std::vector<std::u16string> errors;

    std::uint32_t query(std::uint32_t disk, DiskQuery& answer) override
    {
        // Cleared first, so a disk missing from the table yields an error code and an empty answer
        // instead of values left from an earlier query.
        answer = {};
        auto it = disks.find(disk);
        if (it == disks.end())
            return 0xC0010009;
        answer = it->second;
        return 0;
    }
    std::vector<std::uint32_t> fixedDisks() override { return order; }
    std::uint32_t resumeAll() override
    {
        ++resumes;
        return resumeAnswer;
    }
    void finalizeDecrypt() override { ++finalizes; }
    bool isEnterpriseClient() override { return managed; }
    void runEnterpriseClient() override { ++enterpriseRuns; }
    std::uint64_t nowFileTime() override { return now; }
    std::u16string completionText(std::uint64_t completion, std::uint64_t at) override
    {
        // One digit for the whole hours still to go: 9980 s / 3600 gives 2, hence "+2". It is
        // readable only below 10 hours, so tests must keep their estimates under that.
        return u"+" + std::u16string(1, static_cast<char16_t>(u'0' + (completion - at) / kFileTimeSecond / 3600));
    }
    void showResumeError(const std::u16string& text) override { errors.push_back(text); }

    void advance(std::uint64_t seconds) { now += seconds * kFileTimeSecond; }
};

class Model : public ::testing::Test
{
protected:
    // Puts the last power event at the clock's start, so a resume delay counts from there: with a
    // delay of 300 the countdown opens at 5 minutes.
    Model() { power.lastPowerEvent = kStart / kFileTimeSecond; }
    // The dialog's first second: quick scan, first fill, then the full scan, fill and a refresh.
    void open()
    {
        // The clock stands still throughout these steps, so the seconds a test later advances
        // count from the end of open().
        model.quickScan();
        model.fill(true);
        model.rebuild();
        model.fill(false);
        model.refresh(true);
    }
    // Members are built in declaration order: the fake and the power fields must stand before the
    // model that is constructed from them. The model sees later changes to both.
    FakeCalls calls;
    PowerFields power;
    ProgressModel model{calls, power};
};

TEST_F(Model, RowsNameTheirOwnDisksWhenNumbersHaveGaps)
{
    // Listed as 2, 0 but shown as 0, 2: rows go by disk number, and a row's index is not its disk
    // number.
    calls.order = {2, 0};
    calls.disks[0] = {0, 0, StateEncrypted, 0};
    calls.disks[2] = {1024, 4096, StateEncrypting, 0};
    open();
    const auto& rows = model.view().rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, u"Disk 0");
    EXPECT_EQ(rows[0].status, u"Encrypted");
    EXPECT_EQ(rows[1].label, u"Disk 2");
    // 1024 of 4096 sectors is 25%. At 2048 sectors to the megabyte the total is 2MB, and the half
    // megabyte done is cut to 0MB.
    EXPECT_EQ(rows[1].status, u"Encrypted 0MB of 2MB. 25% complete.");
    EXPECT_EQ(model.view().selectedDisk, 2) << "the converting disk is selected first";
    EXPECT_EQ(model.view().status, rows[1].status);

    model.selectDisk(0);
    model.refresh(true);
    EXPECT_EQ(model.view().description, u"This disk is idle");
    model.selectDisk(7); // no such row: the selection stays
    EXPECT_EQ(model.view().selectedDisk, 0);
}

TEST_F(Model, QuickScanShowsPendingUntilTheFullScan)
{
    calls.order = {0};
    calls.disks[0] = {10, 20, StateEncrypting, 0};
    model.quickScan();
    model.fill(true);
    ASSERT_EQ(model.view().rows.size(), 1u);
    // The fake could already report 10 of 20, but the row does not show it before rebuild() has
    // run.
    EXPECT_EQ(model.view().rows[0].status, u"Pending");
    EXPECT_FALSE(model.ready());
}

TEST_F(Model, UntrackedDisksGetNoRow)
{
    calls.order = {0, 1};
    // The last value alone differs between the two disks: 3 keeps disk 0 out of the list, 0 gives
    // disk 1 its row.
    calls.disks[0] = {10, 20, StateEncrypting, 3};
    calls.disks[1] = {10, 20, StateEncrypting, 0};
    open();
    ASSERT_EQ(model.view().rows.size(), 1u);
    EXPECT_EQ(model.view().rows[0].disk, 1u);
}

TEST_F(Model, DecryptionCountsUpFromNothingAndShowsWhatIsDecrypted)
{
    calls.order = {0};
    const std::uint64_t total = 2048 * 100; // 100 MB
    calls.disks[0] = {total, total, StateDecrypting, 0};
    open();
    EXPECT_EQ(model.view().percent, 0u);
    EXPECT_EQ(model.view().status, u"Decrypted 0MB of 100MB. 0% complete.");
    // During decryption `current` is what is still encrypted. A quarter left of 100 MB means 75MB
    // and 75% done.
    calls.disks[0].current = total / 4;
    model.refresh(true);
    EXPECT_EQ(model.view().percent, 75u);
    EXPECT_EQ(model.view().status, u"Decrypted 75MB of 100MB. 75% complete.");
    EXPECT_EQ(model.view().description, u"A disk decryption operation is currently in progress.");
    EXPECT_EQ(model.view().taskbar, TaskbarState::Normal);
}

TEST_F(Model, EstimateWaitsFiveSecondsThenMeasuresTheRate)
{
    calls.order = {0};
    calls.disks[0] = {1000, 1'000'000, StateEncrypting, 0};
    open();
    EXPECT_EQ(model.view().estimate, u"Estimated completion time:Calculating...");
    calls.advance(5);
    calls.disks[0].current = 1500;
    model.refresh(true);
    EXPECT_EQ(model.view().estimate, u"Estimated completion time:Calculating...") << "5 s is not yet enough";
    calls.advance(5); // 10 s, 1000 sectors: 100 a second, 998,000 left = 9980 s
    calls.disks[0].current = 2000;
    model.refresh(true);
    EXPECT_EQ(model.view().estimate, u"Estimated completion time:+2 ( 2 hours )");
}

TEST_F(Model, EstimateClampsWhenThePositionRunsBackOrPastTheTotal)
{
    calls.order = {0};
    calls.disks[0] = {5000, 10'000, StateEncrypting, 0};
    open();
    // The count falls from 5000 to 4000, so there is no forward rate. The estimate must become
    // zero instead of wrapping around in unsigned arithmetic.
    calls.advance(10);
    calls.disks[0].current = 4000; // the driver restarted its count
    model.refresh(true);
    EXPECT_EQ(model.records()[0].estimate, u"+0 ( 0 seconds )");
    calls.advance(10);
    // 12,000 of 10,000 would leave a negative remainder; it counts as nothing left, and the
    // percentage stops at 100.
    calls.disks[0].current = 12'000; // past the total
    model.refresh(true);
    EXPECT_EQ(model.records()[0].estimate, u"+0 ( 0 seconds )");
    EXPECT_EQ(model.view().percent, 100u);
}

TEST_F(Model, PauseReasonsHaveTheirTextsAndResumeRights)
{
    const struct
    {
        std::uint64_t reason;
        std::u16string status;
        // Expected resumeEnabled with the power fields at their defaults: codes 1, 6, 9 and 10
        // allow the button, 4 and 12 do not.
        bool resumeOnAc;
    } cases[] = {
        {1, u"Paused at the users request", true},
        {4, u"System was shutdown", false},
        {6, u"Paused because running on battery - reconnect power to restart", true},
        {9, u"Paused due to a read/write failure (code 9)", true},
        {10, u"Paused due to a verified read/write failure (code 10)", true},
        {12, u"Paused (code 12)", false},
    };
    for (const auto& c : cases) {
        // A new fake and model for each case, so no counter, selection or status carries over from
        // the previous reason.
        FakeCalls fake;
        fake.order = {0};
        // In this state `current` carries the pause reason, not a position.
        fake.disks[0] = {c.reason, 0, StatePausedWithReason, 0};
        PowerFields p;
        p.lastPowerEvent = kStart / kFileTimeSecond;
        ProgressModel m(fake, p);
        m.rebuild();
        m.fill(false);
        m.refresh(true);
        EXPECT_EQ(m.view().status, c.status) << c.reason;
        EXPECT_EQ(m.view().resumeEnabled, c.resumeOnAc) << c.reason;
        EXPECT_EQ(m.records()[0].estimate, u"Unable to determine");
        EXPECT_FALSE(m.view().closeButton) << "a paused disk keeps the program running";
        EXPECT_EQ(fake.resumes, 0) << "only sleep pauses resume by themselves";
    }
}

TEST_F(Model, SleepPauseCountsDownThenResumesUnlessSuspending)
{
    calls.order = {0};
    calls.disks[0] = {2, 0, StatePausedWithReason, 0};
    power.resumeDelay = 300;
    open();
    EXPECT_EQ(calls.resumes, 0);
    EXPECT_EQ(model.view().status, u"System entered Sleep mode");
    EXPECT_EQ(model.view().description, u"This disk is paused, resuming in 5 minutes.");
    EXPECT_EQ(model.view().taskbar, TaskbarState::Paused);
    // 300 - 61 leaves 239 seconds, which is 3 minutes 59 seconds.
    calls.advance(61);
    model.refresh(true);
    EXPECT_EQ(model.view().description, u"This disk is paused, resuming in 3 minutes 59 seconds.");
    // 301 seconds have now passed, so the delay is over and only the suspending flag holds the
    // resume back.
    calls.advance(240);
    power.suspending = true;
    model.refresh(true);
    EXPECT_EQ(calls.resumes, 0) << "never while the machine goes to sleep";
    power.suspending = false;
    model.refresh(true);
    EXPECT_EQ(calls.resumes, 1);
    EXPECT_EQ(model.view().description, u"This disk is paused.");
}

TEST_F(Model, AutomaticResumeOnBatteryIsToldOnceTheUsersPressAlways)
{
    calls.order = {0};
    calls.disks[0] = {0, 0, StatePaused, 0};
    power.onAc = false;
    power.delayWindowActive = false; // after a resume the delay no longer holds the fill back
    power.lastPowerEvent = 0;
    open();
    EXPECT_EQ(calls.resumes, 0) << "on battery the service is not even asked";
    ASSERT_EQ(calls.errors.size(), 1u);
    // The first 28 characters are the fixed opening of the text; the rest is not compared.
    EXPECT_EQ(calls.errors[0].substr(0, 28), u"This machine is reported as ");
    EXPECT_EQ(model.view().rows[0].status, u"Paused because running on battery - reconnect power to restart");
    // The automatic attempt fails again for the same reason, but must not open a second box.
    model.refresh(true);
    EXPECT_EQ(calls.errors.size(), 1u);
    // The button does reach the service although the machine is still on battery, and a failing
    // answer is shown with its code in hexadecimal.
    calls.resumeAnswer = 0xC0010099;
    model.resumeButton();
    EXPECT_EQ(calls.resumes, 1);
    ASSERT_EQ(calls.errors.size(), 2u);
    EXPECT_EQ(calls.errors[1], u"Error 0xC0010099 encountered when attempting to resume full disk operation");
}

TEST_F(Model, CompletedDecryptionIsFinalisedOnceAndTheEnterpriseClientRuns)
{
    calls.order = {0};
    calls.managed = true;
    calls.disks[0] = {100, 200, StateDecrypting, 0};
    open();
    EXPECT_FALSE(model.view().closeButton);
    calls.disks[0] = {0, 0, StateDecrypted, 0};
    model.refresh(true);
    // The second refresh sees the same finished state and must not finalise or start the client
    // again.
    model.refresh(true);
    EXPECT_EQ(calls.finalizes, 1);
    EXPECT_EQ(calls.enterpriseRuns, 1);
    EXPECT_TRUE(model.view().closeButton);
    EXPECT_FALSE(model.running());
    EXPECT_FALSE(model.view().resumeEnabled);
}

TEST_F(Model, HiddenDialogDoesNotAskTheService)
{
    calls.order = {0};
    calls.disks[0] = {100, 200, StateEncrypting, 0};
    open();
    calls.disks[0] = {0, 0, StateEncrypted, 0};
    model.refresh(false);
    // Still the answer from open(): 100 of 200 sectors is 50%, and both counts are below 2048
    // sectors, hence 0MB.
    EXPECT_EQ(model.view().rows[0].status, u"Encrypted 0MB of 0MB. 50% complete.");
}

} // namespace
} // namespace zxp::epic
