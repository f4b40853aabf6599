/*
 * Checks toggleMount against a scripted set of calls: a mounted entry is dismounted, an unmounted
 * one is mounted, and the return value says whether the change took place. Each table row gives
 * FakeMount the statuses and the user's reply, then compares a single text log with the expected
 * sequence, so the order and number of calls are tested along with the entry's final state. The
 * fake and the entry are built anew for every row, so nothing carries over between cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "media/containers/windows/MountToggle.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"

namespace zxp::vdman {
namespace {

std::string hex(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// The library answers from a queue; every call and prompt is logged in order.
struct FakeMount
{
    // Consumed from the front, one status per mount or dismount call; the password and message
    // callbacks do not draw from it.
    std::deque<std::uint32_t> answers;
    std::uint32_t passwordStatus = 0;
    int reply = ui::IDYES;
    std::vector<std::string> log;
    std::vector<std::uint8_t> lastDigest;

    // The callbacks capture this object by pointer, so it must stay in place for as long as the
    // returned calls are in use.
    MountCalls calls()
    {
        MountCalls c;
        c.enterPassword = [this](SecureBuffer& digest) {
            log.push_back("password");
            if (passwordStatus == 0)
                std::fill(digest.data(), digest.data() + digest.size(), 0xA5);
            return passwordStatus;
        };
        c.mount = [this](std::uint32_t flags, const ListEntry&, char16_t* mountPoint, const std::uint8_t* digest) {
            // Only the last two of the eight hex digits are logged, so 0x00000060 becomes 60. The
            // mount point is logged before it is overwritten below, which shows what the caller
            // passed in; an empty one leaves the space before the semicolon in "mount 60 ; ".
            log.push_back("mount " + hex(flags).substr(6) + " " + platform::toUtf8Lossy(mountPoint));
            // Twenty bytes are read on every mount, so the caller must supply a full digest even
            // for an entry that needs no password.
            lastDigest.assign(digest, digest + 20);
            const std::uint32_t status = next();
            if (status == 0 || status == 0x40240013)
                setField(mountPoint, u"/run/vd/E");
            return status;
        };
        c.dismount = [this](const ListEntry&, std::uint32_t force) {
            log.push_back("dismount " + std::to_string(force));
            return next();
        };
        c.message = [this](std::uint32_t id, std::uint32_t) {
            log.push_back("box " + std::to_string(id));
            return reply;
        };
        c.notice = [this](std::uint32_t id, std::uint32_t, const std::u16string& key) {
            log.push_back("notice " + std::to_string(id) + " " + platform::toUtf8Lossy(key));
        };
        c.errorReport = [this](std::uint32_t status, std::uint32_t id) {
            log.push_back("error " + hex(status) + " " + std::to_string(id));
        };
        return c;
    }
    std::uint32_t next()
    {
        // A call beyond the script gets a non-zero status that no table row uses, so it cannot
        // pass for a success.
        const std::uint32_t s = answers.empty() ? 0xDEAD : answers.front();
        if (!answers.empty())
            answers.pop_front();
        return s;
    }
};

std::string join(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v)
        out += s + "; ";
    return out;
}

TEST(MountToggle, FlagsRetriesAndWhatEachResultShows)
{
    struct Case
    {
        const char* name;
        std::u16string preferred;
        std::uint32_t protection;
        std::vector<std::uint32_t> answers;
        int reply;
        std::uint32_t passwordStatus;
        std::string log;
        bool mounted, readOnly;
    };
    // Without a preferred letter the first flags are 60, with one they are 40. A read-only retry
    // drops 40 and adds 01, so 60 turns into 21 and 40 into 01. Status 0xC0240014 asks through box
    // 146 before retrying, while 0xC0240015 gives notice 147 and retries at once; 0x40240013
    // counts as mounted, but read-only.
    const Case cases[] = {
        {"any slot", u"", 1, {0}, ui::IDYES, 0, "mount 60 ; ", true, false},
        {"its letter", u"E:\\", 1, {0}, ui::IDYES, 0, "mount 40 E:\\; ", true, false},
        {"read-only asked back", u"", 1, {0x40240013}, ui::IDYES, 0, "mount 60 ; ", true, true},
        {"in use, read-only accepted",
         u"",
         1,
         {0xC0240014, 0x40240013},
         ui::IDYES,
         0,
         "mount 60 ; box 146; mount 21 ; ",
         true,
         true},
        {"in use, declined", u"E:\\", 1, {0xC0240014}, ui::IDNO, 0, "mount 40 E:\\; box 146; ", false, false},
        {"read-only file",
         u"E:\\",
         1,
         {0xC0240015, 0x40240013},
         ui::IDYES,
         0,
         "mount 40 E:\\; notice 147 ZXP_VDMAN_RO_/d/c.zxpvdisk; mount 01 E:\\; ",
         true,
         true},
        {"wrong password", u"", 2, {0xC00A0003}, ui::IDYES, 0, "password; mount 60 ; box 148; ", false, false},
        {"password cancelled", u"", 2, {}, ui::IDYES, 0x401C000A, "password; ", false, false},
        {"password box failed", u"", 2, {}, ui::IDYES, 0xC01C0001, "password; error C01C0001 151; ", false, false},
        {"cancelled by the library", u"", 1, {0x401C000A}, ui::IDYES, 0, "mount 60 ; ", false, false},
        {"other failure", u"", 1, {0xC0240010}, ui::IDYES, 0, "mount 60 ; error C0240010 149; ", false, false},
    };
    for (const Case& c : cases) {
        FakeMount fake;
        fake.answers.assign(c.answers.begin(), c.answers.end());
        fake.reply = c.reply;
        fake.passwordStatus = c.passwordStatus;
        ListEntry entry;
        setField(entry.info.path, u"/d/c.zxpvdisk");
        setField(entry.info.preferredDrive, c.preferred);
        entry.info.protection = c.protection;
        EXPECT_EQ(toggleMount(entry, fake.calls()), c.mounted) << c.name;
        EXPECT_EQ(join(fake.log), c.log) << c.name;
        EXPECT_EQ(entry.info.mounted != 0, c.mounted) << c.name;
        EXPECT_EQ(entry.readOnly, c.readOnly) << c.name;
        EXPECT_EQ(entry.openOnArrival, c.mounted) << c.name;
        EXPECT_EQ(std::u16string(entry.info.mountPoint), c.mounted ? u"/run/vd/E" : u"") << c.name;
        EXPECT_EQ(std::u16string(entry.info.preferredDrive), c.preferred) << c.name; // the letter stays
        // Stays empty when the password step ended the attempt before any mount call.
        if (!fake.lastDigest.empty()) {
            EXPECT_EQ(fake.lastDigest[0], c.protection == 2 ? 0xA5 : 0x00) << c.name;
        }
    }
}

TEST(MountToggle, UnmountAsksBeforeForcing)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint32_t> answers;
        int reply;
        std::string log;
        bool unmounted;
    };
    // Status 0xC024000C leads to question 150, and a yes repeats the dismount with force 1. A
    // second busy answer ends the attempt without another question, whereas 0xC0240010 is reported
    // as an error straight away.
    const Case cases[] = {
        {"plain", {0}, ui::IDYES, "dismount 0; ", true},
        {"busy, kept", {0xC024000C}, ui::IDNO, "dismount 0; box 150; ", false},
        {"busy, forced", {0xC024000C, 0}, ui::IDYES, "dismount 0; box 150; dismount 1; ", true},
        {"busy even forced", {0xC024000C, 0xC024000C}, ui::IDYES, "dismount 0; box 150; dismount 1; ", false},
        {"failure", {0xC0240010}, ui::IDYES, "dismount 0; error C0240010 152; ", false},
    };
    for (const Case& c : cases) {
        FakeMount fake;
        fake.answers.assign(c.answers.begin(), c.answers.end());
        fake.reply = c.reply;
        ListEntry entry;
        entry.info.mounted = 1;
        entry.readOnly = true;
        setField(entry.info.mountPoint, u"/run/vd/E");
        EXPECT_EQ(toggleMount(entry, fake.calls()), c.unmounted) << c.name;
        EXPECT_EQ(join(fake.log), c.log) << c.name;
        EXPECT_EQ(entry.info.mounted == 0, c.unmounted) << c.name;
        // The read-only mark goes away with a successful dismount and has to survive a failed one,
        // because the entry then still counts as mounted.
        EXPECT_EQ(entry.readOnly, !c.unmounted) << c.name;
    }
}

} // namespace
} // namespace zxp::vdman
