// The "Virtual Disks" popup: labels and listing rules as tables, and the mount and unmount flows
// against a stand-in virtual-disk library loaded by name as the real one is.
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "desktop/tray/VirtualDisks.h"
#include "desktop/tray/tests/TrayTestSupport.h"
#include "platform/ipc/MessageBus.h"
#include "platform/registry/RegistryKey.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zxp::tray {
namespace {

using testing::FakeTrayCalls;
using testing::TestSeams;

TEST(VirtualDiskLabelTest, NamesAndLabels)
{
    EXPECT_EQ(virtualDiskName(u"/home/ann/Secret.zvd"), u"Secret");
    // Only the last path component is searched for an extension, so the dot in the folder a.b cuts
    // nothing.
    EXPECT_EQ(virtualDiskName(u"/media/a.b/no-extension"), u"no-extension");
    // A leading dot begins the name instead of an extension; cutting there would leave an empty
    // label.
    EXPECT_EQ(virtualDiskName(u"/srv/.hidden"), u".hidden");
    EXPECT_EQ(virtualDiskLabel(u"Secret", u"/mnt/s", false, u"Read-only"), u"Secret ( /mnt/s )");
    EXPECT_EQ(virtualDiskLabel(u"Secret", u"/mnt/s", true, u"Read-only"), u"Secret ( /mnt/s Read-only )");

    // A name that would overflow the label's room gives way; the mount point stays whole.
    const std::u16string longName(300, u'n');
    // The fixed part " ( /media/ann/Archive Read-only )" takes 33 characters, so 300 more would
    // make 333. With a limit of 259 and one character for the ellipsis, at most 225 of the n's can
    // stay.
    const std::u16string label = virtualDiskLabel(longName, u"/media/ann/Archive", true, u"Read-only");
    EXPECT_LE(label.size(), 259u);
    EXPECT_TRUE(label.ends_with(u"\u2026 ( /media/ann/Archive Read-only )"));
    // Even a mount point longer than the room gives a bounded label.
    EXPECT_LE(virtualDiskLabel(u"x", std::u16string(400, u'm'), false, u"Read-only").size(), 259u);
}

TEST(VirtualDiskListingTest, ListingRules)
{
    VirtualDiskFacts mounted{u"/v/Mounted.zvd", u"/mnt/m", true};
    VirtualDiskFacts readOnly{u"/v/Ro.zvd", u"/mnt/r", true};
    readOnly.readOnly = true;
    VirtualDiskFacts optical{u"/cdrom/Disc.zvd", u"/mnt/d", true};
    optical.optical = true;
    optical.readOnly = true;
    VirtualDiskFacts idle{u"/v/Idle.zvd", u"", false};
    // Idle and without its key, this container must be missing from every row below, even the one
    // that lists idle containers.
    VirtualDiskFacts keyMissing{u"/v/Key.zvd", u"", false};
    keyMissing.protection = kVdProtectedByKey;
    keyMissing.keyPresent = false;
    // Mounted but not listed: its absence from all rows shows that the listed flag outranks the
    // mounted state.
    VirtualDiskFacts hidden{u"/v/Hidden.zvd", u"/mnt/h", true};
    hidden.listed = false;
    const std::vector<VirtualDiskFacts> all{mounted, readOnly, optical, idle, keyMissing, hidden};

    struct Case
    {
        const char* what;
        bool loggedIn;
        bool managerItem;
        std::vector<std::u16string> labels; // "-" for the separator
        std::vector<int> iconSlots;
    };
    // The rows add one condition at a time. Being logged in changes nothing by itself; only
    // together with the manager item do the separator and the mountable containers appear.
    const Case cases[] = {
        {"logged out: mounted only, no separator",
         false,
         false,
         {u"Mounted ( /mnt/m )", u"Ro ( /mnt/r Read-only )", u"Disc ( /mnt/d Read-only )"},
         {11, 12, 13}},
        {"no manager item: mounted only",
         true,
         false,
         {u"Mounted ( /mnt/m )", u"Ro ( /mnt/r Read-only )", u"Disc ( /mnt/d Read-only )"},
         {11, 12, 13}},
        {"with the manager: a separator, then idle containers whose key is present",
         true,
         true,
         {u"-", u"Mounted ( /mnt/m )", u"Ro ( /mnt/r Read-only )", u"Disc ( /mnt/d Read-only )", u"Idle"},
         {-1, 11, 12, 13, 19}},
    };
    for (const Case& c : cases) {
        const VirtualDiskListing listing = listVirtualDisks(all, c.loggedIn, c.managerItem);
        std::vector<std::u16string> labels;
        std::vector<int> iconSlots;
        for (const MenuItem& item : listing.items) {
            // A separator is compared by its kind, not its text, so the table writes it as "-" and
            // gives it icon slot -1.
            labels.push_back(item.kind == MenuItem::Kind::Separator ? u"-" : item.text);
            iconSlots.push_back(item.iconSlot);
        }
        EXPECT_EQ(labels, c.labels) << c.what;
        EXPECT_EQ(iconSlots, c.iconSlots) << c.what;
        // Commands must run on without gaps from kFirstVirtualDiskCommand in listing order,
        // because the command tests below pick a container by adding its index to that base.
        for (std::size_t i = 0; i < listing.entries.size(); ++i)
            EXPECT_EQ(listing.entries[i].command, kFirstVirtualDiskCommand + static_cast<int>(i)) << c.what;
    }
    // The last item is the idle container, whose submenu holds Mount alone. Index 0 is the
    // separator, so index 1 is the first mounted container, which offers Unmount.
    const VirtualDiskListing withManager = listVirtualDisks(all, true, true);
    ASSERT_EQ(withManager.items.back().items.size(), 1u);
    EXPECT_EQ(withManager.items.back().items[0].textId, vdtext::Mount);
    EXPECT_EQ(withManager.items[1].items[0].textId, vdtext::Unmount);
}

// The stand-in library's script calls.
struct FakeLibrary
{
    // Loading the same path again yields the same loaded library, so disks and results set through
    // this handle are the ones the tray code meets. Holding the handle also keeps that state alive
    // between the tray's own uses.
    void* handle = ::dlopen(ZXP_FAKE_VDAPI, RTLD_NOW | RTLD_LOCAL);
    // dlsym gives an untyped address, so F must match the exported function's signature exactly;
    // the compiler cannot check it.
    template <typename F> F call(const char* name) { return reinterpret_cast<F>(::dlsym(handle, name)); }
    void reset() { call<void (*)()>("ZXPVDAPI_Test_Reset")(); }
    void add(const char16_t* path, const char16_t* mountPoint, bool mounted, std::uint32_t protection = 0)
    {
        // Every disk gets the key 7/3, the pair the fixture puts into keysHeld, so a key-protected
        // disk counts as having its key present.
        call<void (*)(const char16_t*, const char16_t*, int, int, std::uint32_t, std::uint32_t, std::uint16_t, int)>(
            "ZXPVDAPI_Test_AddDisk")(path, mountPoint, mounted ? 1 : 0, 1, protection, 7, 3, 0);
    }
    // Results are used up in the order queued, one per mount attempt, so a retry needs a second
    // entry if its result matters.
    void mountResult(std::uint32_t r) { call<void (*)(std::uint32_t)>("ZXPVDAPI_Test_QueueMount")(r); }
    void dismountResult(std::uint32_t r) { call<void (*)(std::uint32_t)>("ZXPVDAPI_Test_QueueDismount")(r); }
    std::string log() { return call<const char* (*)()>("ZXPVDAPI_Test_Log")(); }
    // The handle is null when loading failed. SetUp then stops the test, but this destructor still
    // runs.
    ~FakeLibrary()
    {
        if (handle != nullptr)
            ::dlclose(handle);
    }
};

// Forty hex digits stand for a 20-byte digest, the same length as repeated("5a", 20) further down.
const std::string kZeroDigest(40, '0');

std::string repeated(const std::string& part, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

class VirtualDiskCommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running; each later library call needs a
        // valid handle.
        ASSERT_NE(m_library.handle, nullptr) << ::dlerror();
        // Disks, queued results and the log live in the library and not in the fixture, so they
        // are cleared before the dialog is made.
        m_library.reset();
        m_calls.vdLibraryPath = ZXP_FAKE_VDAPI;
        m_calls.keysHeld = {{7, 3}};
        m_dialog = testing::makeDialog(m_calls, m_seams, 0x1234);
    }

    // Builds the menu (as an opening does) and runs the command of the container at `index`.
    void run(int index)
    {
        // The command numbers refer to the listing built here, so it has to come before OnCommand.
        // `index` counts containers only, not the separator. A failed ASSERT leaves this helper
        // but not the calling test.
        ASSERT_TRUE(m_dialog->menuInputs().has_value());
        m_dialog->OnCommand(kFirstVirtualDiskCommand + index, ui::Notification::Clicked);
    }

    // Members are destroyed in reverse order, so the dialog goes before the calls and seams it
    // refers to, and the library handle is released last. Keep this order when adding members.
    FakeLibrary m_library;
    FakeTrayCalls m_calls;
    TestSeams m_seams;
    std::unique_ptr<HiddenDialog> m_dialog;
    ui::ScriptedPrompts m_prompts;
};

// One dialog goes through an empty path, a path that does not exist and a good one. The last
// succeeds after two failures, so the library is looked up at each opening and a failure is not
// remembered.
TEST_F(VirtualDiskCommandTest, WithoutTheLibraryThePopupIsGreyed)
{
    m_calls.vdLibraryPath.clear();
    const auto in = m_dialog->menuInputs();
    ASSERT_TRUE(in.has_value());
    EXPECT_FALSE(in->virtualDisksEnumerated);
    m_calls.vdLibraryPath = "/nonexistent/libzxpvdapi.so";
    EXPECT_FALSE(m_dialog->menuInputs()->virtualDisksEnumerated);

    m_calls.vdLibraryPath = ZXP_FAKE_VDAPI;
    // Both disks carry the held key 7/3 and are idle, so the count expected below is one separator
    // plus two containers.
    m_library.add(u"/v/Key.zvd", u"", false, kVdProtectedByKey);
    m_library.add(u"/v/Other.zvd", u"", false, kVdProtectedByKey);
    const auto found = m_dialog->menuInputs();
    EXPECT_TRUE(found->virtualDisksEnumerated);
    // A separator and the one container whose key the key-file holds (both have key 7/3 here).
    EXPECT_EQ(found->virtualDisks.size(), 3u);
}

TEST_F(VirtualDiskCommandTest, UnmountInUseAsksAndRefreshesTheManagerEitherWay)
{
    // This endpoint plays the manager's window under the class and title given here and counts
    // only RefreshMessage, so other messages cannot disturb the totals.
    platform::WindowEndpoint manager;
    int refreshes = 0;
    ASSERT_EQ(manager.create(u"ZxpVDManClass", u"Zentrox+ ZxpVDMan",
                             [&](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) {
                                 refreshes += message == vd::RefreshMessage ? 1 : 0;
                                 return win::LRESULT{0};
                             }),
              win::ERROR_SUCCESS);
    m_library.add(u"/v/Busy.zvd", u"/mnt/busy", true);

    // The single queued result makes the first dismount fail with files open. Answering No ends it
    // there, so the log has one entry, yet the manager is still told to refresh.
    m_library.dismountResult(vd::FilesOpen);
    m_prompts.answer(ui::IDNO);
    run(0);
    // The handler runs only while the endpoint dispatches, so the count must be read after this
    // call.
    manager.dispatchPending();
    EXPECT_EQ(m_library.log(), "dismount 0;");
    EXPECT_EQ(refreshes, 1);
    ASSERT_EQ(m_prompts.shown().size(), 1u);
    EXPECT_EQ(m_prompts.shown()[0].text, ui::qs(trayString(vdtext::InUse)));

    // Again only the first attempt finds files open. Yes leads to a second attempt logged as
    // "dismount 1", which meets no queued failure. The log is not cleared in between, so it still
    // starts with the entry from the No round.
    m_library.dismountResult(vd::FilesOpen);
    m_prompts.answer(ui::IDYES);
    run(0);
    manager.dispatchPending();
    EXPECT_EQ(m_library.log(), "dismount 0;dismount 0;dismount 1;");
    EXPECT_EQ(refreshes, 2);

    // A failing dismount is reported and refreshes nothing.
    m_library.dismountResult(0xC0240099);
    run(0);
    manager.dispatchPending();
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(m_calls.reports.back(), trayString(vdtext::Unmounting));
    EXPECT_TRUE(m_prompts.allAnswered());
}

TEST_F(VirtualDiskCommandTest, MountResults)
{
    m_library.add(u"/v/Plain.zvd", u"/mnt/p", false);
    // The container is unprotected, so both requests carry the zero digest; they differ in the
    // number before it, 40 for the first attempt and 1 for the read-only one.
    const std::string interactive = "mount 40 " + kZeroDigest + ";";
    const std::string readOnly = "mount 1 " + kZeroDigest + ";";
    struct Case
    {
        const char* what;
        std::vector<std::uint32_t> results;
        std::vector<int> answers;
        std::string log;
        std::size_t prompts;
        std::u16string report; // empty: none
    };
    // In the third row the first mount takes InUseElsewhere, Yes is answered, and the second
    // mount, logged with 1, takes the 0. A wrong password prompts once without a retry, a cancel
    // stays silent, and an unknown failure goes to the report instead of a prompt.
    const Case cases[] = {
        {"mounted", {0}, {}, interactive, 0, u""},
        {"mounted read-only", {vd::MountedReadOnly}, {}, interactive, 0, u""},
        {"in use elsewhere, read-only accepted", {vd::InUseElsewhere, 0}, {ui::IDYES}, interactive + readOnly, 1, u""},
        {"in use elsewhere, declined", {vd::InUseElsewhere}, {ui::IDNO}, interactive, 1, u""},
        {"wrong password", {vd::WrongPassword}, {ui::IDOK}, interactive, 1, u""},
        {"cancelled", {vd::Cancelled}, {}, interactive, 0, u""},
        {"other failure", {0xC0240077}, {}, interactive, 0, trayString(vdtext::Mounting)},
    };
    // Library, prompts and reports are all cleared for each row, since the log and the prompt
    // count are compared as totals.
    for (const Case& c : cases) {
        m_library.reset();
        m_library.add(u"/v/Plain.zvd", u"/mnt/p", false);
        for (std::uint32_t r : c.results)
            m_library.mountResult(r);
        m_prompts.clear();
        for (int a : c.answers)
            m_prompts.answer(a);
        m_calls.reports.clear();
        run(0);
        EXPECT_EQ(m_library.log(), c.log) << c.what;
        EXPECT_EQ(m_prompts.shown().size(), c.prompts) << c.what;
        EXPECT_EQ(m_calls.reports.empty() ? std::u16string() : m_calls.reports.back(), c.report) << c.what;
        // Catches a row whose scripted answer was never asked for, which the prompt count alone
        // would not explain.
        EXPECT_TRUE(m_prompts.allAnswered()) << c.what;
    }
}

TEST_F(VirtualDiskCommandTest, AReadOnlyFileIsNoticedUntilTheUserSwitchesTheNoticeOff)
{
    m_library.add(u"/v/Ro file.zvd", u"/mnt/ro", false);
    m_library.mountResult(vd::FileReadOnly);
    // The tick is scripted before the answer because both belong to the one notice that run(0)
    // brings up.
    m_prompts.tickDontShowAgain();
    m_prompts.answer(ui::IDOK);
    run(0);
    ASSERT_EQ(m_prompts.shown().size(), 1u);
    EXPECT_TRUE(m_prompts.shown()[0].checkBox);
    EXPECT_EQ(m_library.log(), "mount 40 " + kZeroDigest + ";mount 1 " + kZeroDigest + ";");
    platform::RegistryKey remembered;
    ASSERT_EQ(remembered.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\DontShowAgain"), win::ERROR_SUCCESS);
    // The value name ends in the container's full path, so switching the notice off for one
    // container leaves it on for others.
    EXPECT_TRUE(remembered.readDword(u"ZXP_VDMAN_RO_/v/Ro file.zvd").has_value());

    // The next time the notice stays away and the read-only mount follows all the same.
    m_library.mountResult(vd::FileReadOnly);
    // No answer is scripted this time, and the prompt count stays at 1. The log grows from two
    // entries to four: the first attempt and the read-only mount, once per run.
    run(0);
    EXPECT_EQ(m_prompts.shown().size(), 1u);
    EXPECT_EQ(m_library.log(), "mount 40 " + kZeroDigest + ";mount 1 " + kZeroDigest + ";mount 40 " + kZeroDigest +
                                   ";mount 1 " + kZeroDigest + ";");
}

TEST_F(VirtualDiskCommandTest, TheDigestIsZeroUnlessAPasswordWasAsked)
{
    m_library.add(u"/v/Key.zvd", u"/mnt/k", false, kVdProtectedByKey);
    m_library.add(u"/v/Pw.zvd", u"/mnt/w", false, kVdProtectedByPassword);
    run(0);
    EXPECT_EQ(m_library.log(), "mount 40 " + kZeroDigest + ";");
    run(1);
    EXPECT_EQ(m_library.log(), "mount 40 " + kZeroDigest + ";mount 40 " + repeated("5a", 20) + ";");
    // A cancelled password mounts nothing.
    m_calls.passwordResult = vd::Cancelled;
    run(1);
    const std::string log = m_library.log();
    // Each log entry ends in a semicolon, so two of them mean only the earlier mounts are there
    // and the cancelled one never reached the library.
    EXPECT_EQ(std::count(log.begin(), log.end(), ';'), 2);
}

TEST_F(VirtualDiskCommandTest, AMountedContainerOpensOnceWhenItsMountPointAppears)
{
    // /proc is mounted wherever the test runs, so it "appears" at once.
    m_library.add(u"/v/Proc.zvd", u"/proc", false);
    run(0);
    // Opening waits for a mount change after the mount command. The first notice finds /proc and
    // opens it; the second must find nothing left to open, so the list holds one path.
    m_dialog->mountsChanged();
    m_dialog->mountsChanged();
    EXPECT_EQ(m_calls.opened, std::vector<std::string>{"/proc"});
}

} // namespace
} // namespace zxp::tray
