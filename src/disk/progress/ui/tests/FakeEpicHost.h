/*
 * Implements the host and tray interfaces in memory, so the indicator's windows run without a
 * service, a desktop or real waiting. Public fields hold the answers and are set before the
 * windows ask. Counters and lists record what the windows did and are read afterwards. Nothing
 * here calls back into the windows: after changing a disk or the clock, the caller has to trigger
 * the next reading itself.
 */
#pragma once
// A machine for the progress indicator's windows: disks with any conversion state, a clock that
// moves when told, a scripted tray and message boxes that answer as set.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "disk/progress/ui/EpicHost.h"

namespace zxp::epic::testing {

// A whole number of seconds, so dividing by kFileTimeSecond gives exactly 100'000 with no
// remainder.
inline constexpr std::uint64_t kStart = 100'000 * kFileTimeSecond;

class FakeTray final : public TrayPort
{
public:
    bool available = true;
    bool shown = false;
    int adds = 0;
    int icon = 0;
    std::u16string tip;
    std::vector<Balloon> balloons;
    // A refused add still counts and still stores the icon and tip, so repeated attempts show in
    // `adds`. Setting `available` to true later lets the next attempt succeed.
    bool add(int i, const std::u16string& t) override
    {
        ++adds;
        icon = i;
        tip = t;
        shown = available;
        return available;
    }
    void modify(int i, const std::u16string& t) override
    {
        icon = i;
        tip = t;
    }
    // Only the visibility changes. The last icon, the tip and the balloons stay readable after the
    // icon is gone.
    void remove() override { shown = false; }
    void balloon(const Balloon& b) override { balloons.push_back(b); }
};

class FakeEpicHost final : public EpicHost
{
public:
    std::map<std::uint32_t, DiskQuery> disks;
    // Lists the disks the machine reports, independently of `disks`. A number listed here without
    // an entry there is a disk whose query fails, which is the state of disk 0 until a test sets
    // it.
    std::vector<std::uint32_t> order{0};
    std::uint64_t now = kStart;
    std::uint32_t resumeAnswer = 0;
    int resumes = 0, finalizes = 0, enterpriseRuns = 0, cleanups = 0;
    bool managed = false;
    bool rebootPending = false;
    bool instanceFree = true;
    bool otherInstanceFound = true;
    int restartRequests = 0;
    std::uint8_t serviceWait = 0;
    bool autoStarts = false;
    std::uint32_t delayMinutes = 0;
    // Left empty, it stands for a machine on which no period is set, which differs from a period
    // of 0.
    std::optional<std::uint32_t> periodMinutes;
    bool mains = true;
    bool answerYes = true;
    std::vector<std::u16string> messages;
    std::vector<std::u16string> captions; // of the message boxes, in step with `messages`
    std::vector<MessageIcon> icons;
    FakeTray trayPort;

    std::uint32_t query(std::uint32_t disk, DiskQuery& answer) override
    {
        // Cleared first, so a failed query leaves no values from an earlier disk in the caller's
        // structure.
        answer = {};
        // find() is used because operator[] would add an empty entry, and an unknown disk would
        // then answer with success.
        const auto it = disks.find(disk);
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
    // Reading the clock does not move it, so two readings without advance() between them are
    // equal.
    std::uint64_t nowFileTime() override { return now; }
    // Unset, every completion reads "later".
    std::function<std::u16string(std::uint64_t, std::uint64_t)> completion;
    std::u16string completionText(std::uint64_t at, std::uint64_t from) override
    {
        return completion ? completion(at, from) : u"later";
    }
    void showResumeError(const std::u16string& text) override { messages.push_back(text); }
    bool installNeedsReboot() override { return rebootPending; }
    bool grabInstance() override { return instanceFree; }
    bool restartOtherInstance() override
    {
        ++restartRequests;
        return otherInstanceFound;
    }
    std::uint8_t waitForService() override { return serviceWait; }
    void bindService() override {}
    bool automaticStart() override { return autoStarts; }
    std::uint32_t cleanupEsp() override
    {
        ++cleanups;
        return 0;
    }
    std::uint32_t startupDelayMinutes() override { return delayMinutes; }
    std::optional<std::uint32_t> deploymentPeriodMinutes() override { return periodMinutes; }
    bool onMains() override { return mains; }
    std::uint32_t drives = 0;                     // bit 0 is A:
    std::map<char16_t, std::uint32_t> driveTypes; // missing: 1
    std::uint32_t driveMask() override { return drives; }
    // Looks only at driveTypes, not at the mask. A test that adds C: sets bit 2 (value 4) in
    // `drives` and gives the type for u'C' separately.
    std::uint32_t driveType(char16_t letter) override
    {
        const auto it = driveTypes.find(letter);
        return it == driveTypes.end() ? 1 : it->second;
    }
    // Not owned: the tray has to live as long as anything that reaches it through tray(). While it
    // is set, trayPort records nothing.
    TrayPort* desktopTray = nullptr; // a real tray instead of the scripted one
    TrayPort& tray() override { return desktopTray ? *desktopTray : trayPort; }
    // Returns at once without showing a box, and gives the same answer to each question until the
    // test changes answerYes.
    bool message(QWidget*, const std::u16string& text, const std::u16string& caption, MessageIcon icon) override
    {
        messages.push_back(text);
        captions.push_back(caption);
        icons.push_back(icon);
        return answerYes;
    }
    // Takes seconds and adds FILETIME units: advance(60) from the start value brings the clock to
    // 100'060 seconds.
    void advance(std::uint64_t seconds) { now += seconds * kFileTimeSecond; }
};

} // namespace zxp::epic::testing
