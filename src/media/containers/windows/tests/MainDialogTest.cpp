/*
 * Drives the manager's window over a FakeLibrary and checks the cells, the buttons, the prompts
 * and the order of calls in the library's log. FakeLibrary::calls() gives MainDialog lambdas over
 * a map of containers, and scripted prompts answer in the user's place. A click that opens a modal
 * dialog returns only when that dialog has closed, so its handler is registered before the click.
 * After Create() the events have to be served by settle() before the list is filled. Token events
 * and other programs' messages come from threads of their own.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "media/containers/ManagerSettings.h"
#include "media/containers/VdManTexts.h"
#include "media/containers/windows/CreateWizard.h"
#include "media/containers/windows/MainDialog.h"
#include "media/containers/windows/OptionsDialog.h"
#include "media/containers/windows/tests/FakeDisk.h"
#include "platform/text/Text.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::vdman {
namespace {

using ui::testing::clickControl;
using ui::testing::whenModal;

std::u16string textOf(const char16_t* field)
{
    return std::u16string(field);
}

// Eight capital digits with leading zeros: 0x60 becomes 00000060, of which the mount call logs the
// last two.
std::string hex(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// The library's records in memory, the file system as a set of paths; every call is logged.
struct FakeLibrary
{
    struct Container
    {
        VirtualDiskInfo info{};
        VirtualDiskMountSettings settings{};
        // Goes into the enumerated record and is also what files.exists answers, so false plays a
        // record whose file is gone.
        bool valid = true;
        // False hides the container from enumerate while information still finds it by path: a
        // file on disk that the manager does not list yet. addToDatabase leaves this alone, so
        // reading the whole list again would not deliver a container added that way.
        bool listed = true;
    };
    std::map<std::u16string, Container> containers;
    std::uint32_t enumerateStatus = 0;
    int enumerations = 0;
    std::vector<std::string> log;
    std::vector<std::string> opened;
    std::function<void(std::uint32_t, std::uint32_t)> tokenCallback;
    // True from the moment the manager subscribes to token events until it drops the handle it was
    // given.
    std::shared_ptr<bool> subscribed;
    bool keyHeld = true;
    bool policyOff = false;
    std::uint32_t addStatus = 0;
    std::u16string mountAt = u"/proc"; // where a mount puts the container

    // The reference stays valid while further containers are added, because a std::map does not
    // move its elements; tests use it to set mounted, valid or listed. Adding the same path twice
    // reuses the one record.
    Container& add(const std::u16string& path, std::uint32_t protection, std::uint64_t megabytes)
    {
        Container& c = containers[path];
        setField(c.info.path, path);
        setField(c.settings.path, path);
        c.info.protection = protection;
        c.info.volumeBytes = megabytes << 20;
        c.info.containerId = 0x1122;
        return c;
    }

    ManagerCalls calls()
    {
        ManagerCalls m;
        m.enumerate = [this](std::vector<VirtualDiskEnumRecord>& records) {
            ++enumerations;
            // The map is ordered by path, code unit by code unit, so records arrive in that order
            // whatever order the test added them in; the order on screen comes from the window's
            // own sorting.
            for (const auto& [path, c] : containers) {
                if (!c.listed)
                    continue;
                VirtualDiskEnumRecord r{};
                setField(r.path, path);
                r.valid = c.valid ? 1 : 0;
                r.mounted = c.info.mounted;
                records.push_back(r);
            }
            // The status is returned after the records have been handed over, so a failing
            // enumeration still delivers its rows.
            return enumerateStatus;
        };
        m.mountInformation = [this](const VirtualDiskEnumRecord& r, VirtualDiskMountSettings& s) {
            s = containers.at(textOf(r.path)).settings;
            return 0u;
        };
        m.information = [this](const void* container, VirtualDiskInfo& info) {
            // The pointer is read as the start of a zero-ended UTF-16 path, so whatever the
            // manager passes has to begin with its path. A path not in the map gives 0xC0240001,
            // the status a test expects for a missing file.
            const auto it = containers.find(textOf(static_cast<const char16_t*>(container)));
            if (it == containers.end())
                return 0xC0240001u;
            info = it->second.info;
            return 0u;
        };
        m.diskStateFlag = [](const VirtualDiskEnumRecord&) { return std::uint8_t{0}; };
        m.addToDatabase = [this](const VirtualDiskMountSettings& s) {
            // The four digits are automount, automatic unmount, forced unmount and password
            // protection, in this order: 0111 is everything but automount.
            log.push_back("add " + platform::toUtf8Lossy(textOf(s.path)) + " " + std::to_string(s.automount) +
                          std::to_string(s.autoUnmount) + std::to_string(s.forceUnmount) +
                          std::to_string(s.passwordProtected));
            return addStatus;
        };
        m.setPreferredDrive = [this](const VirtualDiskInfo&, const char16_t* root) {
            log.push_back("preferred " + platform::toUtf8Lossy(textOf(root)));
            return 0u;
        };
        m.mount.enterPassword = [](SecureBuffer&) { return 0u; };
        m.mount.mount = [this](std::uint32_t flags, const ListEntry&, char16_t* mountPoint, const std::uint8_t*) {
            log.push_back("mount " + hex(flags).substr(6));
            // Writes the caller's buffer and leaves the container's own info unmounted, so a mount
            // point seen in the list afterwards is what the manager kept of this answer.
            setField(mountPoint, mountAt);
            return 0u;
        };
        m.mount.dismount = [this](const ListEntry&, std::uint32_t force) {
            log.push_back("dismount " + std::to_string(force));
            return 0u;
        };
        m.files.exists = [this](const std::string& p) {
            const auto it = containers.find(platform::toUtf16Lossy(p));
            return it != containers.end() && it->second.valid;
        };
        m.files.renameNoReplace = [this](const std::string& from, const std::string& to) {
            // Logged but not carried out: the map keeps the old path, as it does after removeFile
            // and removeFromDatabase. Tests of these therefore look at the log and the rows, not
            // at the containers.
            log.push_back("rename " + from + " " + to);
            return 0;
        };
        m.files.removeFile = [this](const std::string& p) {
            log.push_back("unlink " + p);
            return 0;
        };
        m.files.inUse = [](const std::string&) { return false; };
        m.files.removeFromDatabase = [this](const VirtualDiskInfo& info) {
            log.push_back("forget " + platform::toUtf8Lossy(textOf(info.path)));
            return 0u;
        };
        // This and the next assignment copy functions set above; moved before them, they would
        // copy empty ones.
        m.files.addToDatabase = m.addToDatabase;
        m.facts.exists = m.files.exists;
        m.facts.sparse = [](const std::string&) { return false; };
        // Paths that begin with /media/ answer 2, which makes the manager refuse to edit their
        // options.
        m.facts.driveType = [](const std::string& p) { return p.find("/media/") == 0 ? 2 : 3; };
        m.facts.keyName = [](std::uint32_t, std::uint16_t, std::u16string& name, std::uint32_t&) {
            name = u"Team key";
            return 0u;
        };
        m.keyHeld = [this](std::uint32_t, std::uint32_t, std::uint16_t) { return keyHeld; };
        // Answers for a mask of exactly 4; a query with any other mask reads as off, even when
        // policyOff is set.
        m.policyFlag = [this](std::uint32_t, std::uint32_t mask) { return mask == 4 && policyOff; };
        m.errorReport = [this](QWidget*, std::uint32_t status, std::uint32_t textId) {
            log.push_back("error " + hex(status) + " " + std::to_string(textId));
        };
        m.tokenEvents = [this](std::function<void(std::uint32_t, std::uint32_t)> onEvent) -> std::shared_ptr<void> {
            tokenCallback = std::move(onEvent);
            subscribed = std::make_shared<bool>(true);
            std::weak_ptr<bool> alive = subscribed;
            // The int has no meaning; the handle exists for its deleter, which clears the flag
            // when the manager lets go. The weak pointer keeps the deleter from writing to a flag
            // that is already gone.
            return std::shared_ptr<void>(new int(0), [this, alive](void* p) {
                if (auto flag = alive.lock())
                    *flag = false;
                delete static_cast<int*>(p);
            });
        };
        m.openFolder = [this](const std::string& folder) { opened.push_back(folder); };
        m.saveLastPath = [this](std::u16string_view path) {
            log.push_back("last " + platform::toUtf8Lossy(std::u16string(path)));
            // Returns the folder part, so /d/first/a.zxpvdisk gives /d/first/, and an empty text
            // when the path has no folder to give.
            return lastPathFolder(path).value_or(std::u16string());
        };
        m.lettersInUse = [] { return DriveMask{1u << 4}; };
        return m;
    }
};

void settle()
{
    // Several passes, because handling one event can post another.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// Runs `send` on a thread of its own, as another program would, with this one's events served.
void fromAnotherProgram(const std::function<void()>& send)
{
    std::atomic<bool> done{false};
    std::thread sender([&] {
        send();
        done = true;
    });
    // Events have to be served while the sender runs: it may be waiting for an answer from the
    // window on this thread, and joining at once would then block both. The rounds add up to about
    // four seconds, after which join waits without serving events.
    for (int i = 0; i < 2000 && !done; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sender.join();
    settle();
}

// The row has to exist, because topLevelItem returns null beyond the last one and the result is
// used unchecked.
std::string cell(MainDialog& d, int row, int column)
{
    return d.list()->topLevelItem(row)->text(column).toStdString();
}

// The order of the members matters: dialog comes last and is therefore destroyed first, while the
// library its calls point into and the prompts are still there.
struct Opened
{
    FakeLibrary library;
    ui::ScriptedPrompts prompts;
    std::unique_ptr<MainDialog> dialog;

    // Containers that should be listed from the start, and the enumeration status, have to be set
    // before this call. A failed ASSERT here leaves open() but does not stop the test that called
    // it.
    void open(ManagerStart start = {})
    {
        dialog = std::make_unique<MainDialog>(start, library.calls());
        ASSERT_TRUE(dialog->Create());
        settle(); // the deferred start fills the list
    }
};

TEST(MainDialog, ListsSortsAndSetsTheButtonsForEachKindOfRow)
{
    Opened o;
    o.library.add(u"/d/big.zxpvdisk", 2, 900);
    auto& mounted = o.library.add(u"/d/Mounted.zxpvdisk", 1, 100);
    mounted.info.mounted = 1;
    setField(mounted.info.mountPoint, u"/run/vd/E");
    o.library.add(u"/d/gone.zxpvdisk", 1, 0).valid = false;
    o.library.enumerateStatus = 0xC0240002;
    o.open();
    MainDialog& d = *o.dialog;
    ASSERT_EQ(d.rowCount(), 3);
    EXPECT_EQ(o.library.log, (std::vector<std::string>{"error C0240002 56"})) << "delivered rows stay listed";
    // By size first: the unreadable one (size unknown) first, the biggest last.
    EXPECT_EQ(cell(d, 0, ColumnName), "gone");
    EXPECT_EQ(cell(d, 0, ColumnSize), "Unknown");
    EXPECT_EQ(cell(d, 0, ColumnEncryption), "File Not Found");
    EXPECT_EQ(cell(d, 1, ColumnMounted), "/run/vd/E");
    EXPECT_EQ(cell(d, 2, ColumnSize), "900 MB");
    EXPECT_EQ(cell(d, 2, ColumnEncryption), "Password");

    struct Expect
    {
        int row;
        std::string mountText;
        bool mount, options, del, rename;
    };
    // A mounted container can be unmounted and have its options edited, but not be deleted or
    // renamed; an unmounted one allows all four. Row -1 stands for no selection.
    const Expect cases[] = {
        {-1, "Mount", false, false, false, false},
        {0, "Mount", false, false, true, false}, // unusable: only Delete
        {1, "Unmount", true, true, false, false},
        {2, "Mount", true, true, true, true},
    };
    for (const Expect& c : cases) {
        // Cleared each time, so that the buttons answer to this case alone and not to the row
        // selected before.
        d.list()->clearSelection();
        if (c.row >= 0)
            d.selectRow(c.row);
        SCOPED_TRACE(c.row);
        EXPECT_EQ(d.itemText(mainid::Mount).toStdString(), c.mountText);
        EXPECT_EQ(d.isItemEnabled(mainid::Mount), c.mount);
        EXPECT_EQ(d.isItemEnabled(mainid::Options), c.options);
        EXPECT_EQ(d.isItemEnabled(mainid::Delete), c.del);
        EXPECT_EQ(d.isItemEnabled(mainid::Rename), c.rename);
        EXPECT_TRUE(d.isItemEnabled(mainid::Create) && d.isItemEnabled(mainid::Import) &&
                    d.isItemEnabled(mainid::Refresh) && d.isItemEnabled(ui::IDOK));
    }

    d.sortBy(ColumnMounted); // mount points first, then the rest
    EXPECT_EQ(cell(d, 0, ColumnName), "Mounted");
    d.sortBy(ColumnName); // unit by unit: capitals first
    EXPECT_EQ(cell(d, 0, ColumnName), "Mounted");
    EXPECT_EQ(cell(d, 1, ColumnName), "big");
    EXPECT_EQ(d.sortColumn(), ColumnName);
    // The failed enumeration went through errorReport into the log, so no message box is expected.
    EXPECT_TRUE(o.prompts.shown().empty());
}

TEST(MainDialog, MountingOpensTheFolderOnceWhenItArrivesButNotForOthersMounts)
{
    Opened o;
    o.library.add(u"/d/a.zxpvdisk", 1, 10);
    auto& other = o.library.add(u"/d/b.zxpvdisk", 1, 20);
    other.info.mounted = 1;
    setField(other.info.mountPoint, u"/"); // mounted by the tray: in the table, never opened
    o.open();
    MainDialog& d = *o.dialog;
    // By size, a with its 10 MB is row 0 and b with 20 MB is row 1.
    d.selectRow(0);
    ASSERT_TRUE(clickControl(&d, mainid::Mount));
    EXPECT_EQ(o.library.log, (std::vector<std::string>{"mount 60"}));
    EXPECT_EQ(cell(d, 0, ColumnMounted), "/proc");
    EXPECT_EQ(d.itemText(mainid::Mount).toStdString(), "Unmount");
    // /proc is a mount point on Linux, so it can be found in the real mount table. The first
    // notice opens it, the second must not open it again, and the / of the other container must
    // not be opened at all.
    d.mountTableChanged();
    d.mountTableChanged();
    EXPECT_EQ(o.library.opened, (std::vector<std::string>{"/proc"}));

    // The same button now dismounts; the 0 in the log is the force argument.
    ASSERT_TRUE(clickControl(&d, mainid::Mount));
    EXPECT_EQ(o.library.log.back(), "dismount 0");
    EXPECT_EQ(cell(d, 0, ColumnMounted), "");
    EXPECT_TRUE(d.isItemEnabled(mainid::Rename));
}

// A container mounted from the window shows its whole folder, however long, not the few letters
// that fit below the column's title.
TEST(MainDialog, AMountedContainersFolderShowsWholeInItsColumn)
{
    Opened o;
    o.library.add(u"/d/a.zxpvdisk", 1, 10);
    o.library.mountAt = u"/run/user/1000/zentrox/vd/E";
    o.open();
    MainDialog& d = *o.dialog;
    // Shown and settled before the mount, so the column already has its first width and has to
    // grow when the longer text arrives.
    d.show();
    settle();
    d.selectRow(0);
    ASSERT_TRUE(clickControl(&d, mainid::Mount));
    settle();
    ASSERT_EQ(cell(d, 0, ColumnMounted), "/run/user/1000/zentrox/vd/E");
    QTreeWidget* list = d.list();
    const int textWidth = list->fontMetrics().horizontalAdvance(QStringLiteral("/run/user/1000/zentrox/vd/E"));
    // Icon and text share the cell, so the column needs at least the sum of both widths.
    EXPECT_GE(list->columnWidth(ColumnMounted), textWidth + list->iconSize().width());
}

TEST(MainDialog, OtherProgramsRefreshAndHandOverThroughTheMessageBus)
{
    Opened o;
    o.library.add(u"/d/a.zxpvdisk", 1, 10);
    auto& handed = o.library.add(u"/d/new.zxpvdisk", 2, 5);
    handed.listed = false;
    o.open();
    MainDialog& d = *o.dialog;
    ASSERT_EQ(d.rowCount(), 1);
    const std::u16string title = managerText(txt::WindowTitle);

    const int before = o.library.enumerations;
    fromAnotherProgram([&] {
        const win::HWND window = win::FindWindowW(nullptr, title.c_str());
        // An ASSERT in this lambda returns from the lambda only, so the sender still finishes and
        // fromAnotherProgram does not wait for it in vain.
        ASSERT_NE(window, nullptr);
        win::PostMessageW(window, kRefreshMessage, 7, 9);
    });
    // One message means exactly one more reading of the list, not a reading per event served.
    EXPECT_EQ(o.library.enumerations, before + 1);

    HandOverResult result{};
    fromAnotherProgram([&] { result = handOverToManager(title, true, u"/d/new.zxpvdisk"); });
    EXPECT_EQ(result, HandOverResult::PathSent);
    ASSERT_EQ(d.rowCount(), 2);
    ASSERT_GE(d.selectedRow(), 0);
    EXPECT_EQ(cell(d, d.selectedRow(), ColumnName), "new");
    // The last digit is set because the container was added with protection 2; those with
    // protection 1 are logged as 0000.
    EXPECT_EQ(o.library.log, (std::vector<std::string>{"add /d/new.zxpvdisk 0001"}));

    // A path that cannot be read is reported; an identical add is not.
    o.library.addStatus = kAlreadyListed;
    fromAnotherProgram([&] { (void)handOverToManager(title, true, u"/d/new.zxpvdisk"); });
    // This path is not in the map, so information answers 0xC0240001, which is reported with text
    // 140. The call before it ended in kAlreadyListed and must leave no error and no second row.
    fromAnotherProgram([&] { (void)handOverToManager(title, true, u"/d/missing.zxpvdisk"); });
    EXPECT_EQ(o.library.log.back(), "error C0240001 140");
    EXPECT_EQ(d.rowCount(), 2);

    // While the options dialog is open, a handed path is added without taking the selection.
    o.library.addStatus = 0;
    o.library.add(u"/d/third.zxpvdisk", 1, 1).listed = false;
    d.selectRow(0);
    // The entry is remembered instead of the row number, because a new container of 1 MB can sort
    // in above it and move it down. Entries must therefore keep their address while others are
    // added.
    const ListEntry* selected = d.entryAt(d.selectedRow());
    bool checked = false;
    whenModal([&](QWidget* modal) {
        EXPECT_EQ(d.activeModal(), modal);
        fromAnotherProgram([&] { (void)handOverToManager(title, true, u"/d/third.zxpvdisk"); });
        EXPECT_EQ(d.rowCount(), 3);
        EXPECT_EQ(d.entryAt(d.selectedRow()), selected);
        // Shows after the click that the handler really ran; without it the test would pass if no
        // dialog had opened.
        checked = true;
        clickControl(modal, ui::IDCANCEL);
    });
    ASSERT_TRUE(clickControl(&d, mainid::Options));
    EXPECT_TRUE(checked);
}

TEST(MainDialog, TokenEventsFromAnotherThreadCloseOrRefreshTheManager)
{
    struct Case
    {
        const char* name;
        std::uint32_t event;
        bool policyOff;
        std::uint32_t textShown; // 0: none, the list is read again
        bool ends;
    };
    const Case cases[] = {
        {"logout", 4, false, txt::LoggedOut, true},
        {"policy switches virtual disks off", 12, true, txt::PolicyChanged, true},
        {"keys changed", 5, false, 0, false},
        {"arrival", 1, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o;
        o.library.policyOff = c.policyOff;
        o.open();
        ASSERT_TRUE(o.library.tokenCallback);
        const int before = o.library.enumerations;
        // The thread is joined before any event is served, so the callback has to return without
        // waiting for the window's thread; otherwise this line would hang. The effect on the
        // window appears in settle().
        std::thread(o.library.tokenCallback, 7u, c.event).join();
        settle();
        if (c.textShown != 0) {
            ASSERT_EQ(o.prompts.shown().size(), 1u);
            EXPECT_EQ(o.prompts.shown()[0].text.toStdU16String(), managerText(c.textShown));
            // Of the two messages, the one for logout carries a check box and the one for the
            // policy does not.
            EXPECT_EQ(o.prompts.shown()[0].checkBox, c.event == 4);
        } else {
            EXPECT_TRUE(o.prompts.shown().empty());
        }
        // An end code of -1 means that the window is still open.
        EXPECT_EQ(o.dialog->endCode(), c.ends ? ui::IDCANCEL : -1);
        EXPECT_EQ(o.library.enumerations, before + (c.event == 5 ? 1 : 0));
        auto subscribed = o.library.subscribed;
        // Destroying the window drops the handle from tokenEvents, whose deleter clears the flag.
        // The shared pointer copied above lets the test read it.
        o.dialog.reset();
        EXPECT_FALSE(*subscribed) << "the callback is removed with the window";
    }
}

TEST(MainDialog, ImportAddsTheContainerAndOffersItsOptions)
{
    Opened o;
    o.library.add(u"/d/imp.zxpvdisk", 1, 10).listed = false;
    o.open();
    MainDialog& d = *o.dialog;
    o.prompts.answerPath(QStringLiteral("/d/imp.zxpvdisk"));
    whenModal([](QWidget* modal) {
        auto* options = dynamic_cast<OptionsDialog*>(modal);
        ASSERT_NE(options, nullptr);
        options->setCurSel(optid::DriveList, 3); // F:
        options->setCheckState(optid::Automount, ui::BST_CHECKED);
        clickControl(modal, ui::IDOK);
    });
    ASSERT_TRUE(clickControl(&d, mainid::Import));
    ASSERT_EQ(o.prompts.shown(ui::PromptKind::OpenFile).size(), 1u);
    EXPECT_EQ(o.prompts.shown()[0].caption.toStdString(), "Import Virtual Disk File");
    // The first add carries none of the dialog's choices. OK then stores the preferred drive and
    // adds the container again, now with the automount digit set: 0000 becomes 1000.
    EXPECT_EQ(o.library.log, (std::vector<std::string>{"last /d/imp.zxpvdisk", "add /d/imp.zxpvdisk 0000",
                                                       "preferred F:\\", "add /d/imp.zxpvdisk 1000"}));
    ASSERT_EQ(d.rowCount(), 1);
    EXPECT_EQ(d.selectedRow(), 0);

    // A key container whose key is not held: no options window, no message.
    o.library.keyHeld = false;
    EXPECT_FALSE(d.editMountOptions(*d.entryAt(0)));
    EXPECT_EQ(d.activeModal(), nullptr);
}

// The scripted prompts, also noting the folder each file dialog opens in.
struct FolderNotingPrompts : ui::ScriptedPrompts
{
    std::vector<QString> folders;
    std::optional<QStringList> fileDialog(ui::PromptKind kind, const ui::FileDialogRequest& request) override
    {
        // Noted before the script answers, so a dialog that is then cancelled still leaves its
        // folder here.
        folders.push_back(request.folder);
        return ScriptedPrompts::fileDialog(kind, request);
    }
};

// A second Import opens in the folder the first one ended in, also when that could not be stored.
TEST(MainDialog, ImportOpensWhereTheLastImportEnded)
{
    FakeLibrary library;
    FolderNotingPrompts prompts;
    library.add(u"/d/first/a.zxpvdisk", 1, 10).listed = false;
    ManagerStart start;
    start.lastPath = u"/home/u/Documents/";
    MainDialog d(start, library.calls());
    ASSERT_TRUE(d.Create());
    settle();
    prompts.answerPath(QStringLiteral("/d/first/a.zxpvdisk"));
    // Cancels the options window that follows the first import. The second import is cancelled in
    // its file dialog and needs no handler.
    whenModal([](QWidget* modal) { clickControl(modal, ui::IDCANCEL); });
    ASSERT_TRUE(clickControl(&d, mainid::Import));
    prompts.answerCancel();
    ASSERT_TRUE(clickControl(&d, mainid::Import));
    // The library's saveLastPath stores nothing, and start.lastPath still names the old folder, so
    // the second folder can only come from what the window remembers.
    EXPECT_EQ(prompts.folders,
              (std::vector<QString>{QStringLiteral("/home/u/Documents/"), QStringLiteral("/d/first/")}));
}

// The wizard starts from the manager's last folder and moves it: the next Import opens where the
// wizard's file went, also when the wizard was left with Cancel after that.
TEST(MainDialog, TheWizardSharesTheFolderImportOpensIn)
{
    FakeLibrary library;
    FolderNotingPrompts prompts;
    testing::FakeDisk disk;
    // The wizard gets past its file page only with a path whose folder exists on the fake disk.
    disk.folders.insert("/d/made/");
    std::vector<std::string> stored;
    std::string proposed;
    ManagerCalls calls = library.calls();
    calls.runWizard = [&](QWidget* owner, std::uint32_t serial, std::u16string& lastFolder, CreatedContainer&,
                          const std::function<void(QWidget*)>&) {
        WizardCalls wizard = disk.calls();
        wizard.lastPath = [] { return std::u16string(u"/stored/"); }; // what the settings hold
        wizard.saveLastPath = [&](std::u16string_view path) { stored.push_back(platform::toUtf8Lossy(path)); };
        // Has to come after the two assignments above, since it builds on them: the proposed path
        // comes from lastFolder, /docs/, and not from /stored/, while a saved path still reaches
        // the function set here.
        shareLastFolder(wizard, lastFolder);
        CreateSheet sheet(serial, std::move(wizard), owner);
        if (!sheet.Create())
            return false;
        settle();
        proposed = sheet.filePage.itemText(wizid::Path).toStdString();
        sheet.filePage.setItemText(wizid::Path, QStringLiteral("/d/made/x.mnt"));
        // Next accepts the typed path and saves it; the Cancel further down comes after that and
        // does not take the folder back.
        sheet.PressButton(ui::PSBTN_NEXT);
        settle();
        EXPECT_EQ(sheet.GetActivePage(), &sheet.sizePage);
        sheet.EndDialog(ui::IDCANCEL);
        return false;
    };
    ManagerStart start;
    start.lastPath = u"/docs/";
    MainDialog d(start, std::move(calls));
    ASSERT_TRUE(d.Create());
    settle();
    ASSERT_TRUE(clickControl(&d, mainid::Create));
    EXPECT_EQ(proposed, "/docs/New Virtual Disk.mnt");
    EXPECT_EQ(stored, (std::vector<std::string>{"/d/made/x.mnt"}));
    prompts.answerCancel();
    ASSERT_TRUE(clickControl(&d, mainid::Import));
    EXPECT_EQ(prompts.folders, (std::vector<QString>{QStringLiteral("/d/made/")}));
}

// Logout closes the manager while Import's file dialog is open: what is picked there is not added.
TEST(MainDialog, APickAfterLogoutIsNotImported)
{
    Opened o;
    o.library.add(u"/d/late.zxpvdisk", 1, 10).listed = false;
    o.open();
    MainDialog& d = *o.dialog;
    // Runs while Import waits for its file dialog: the logout is sent and handled by settle()
    // first, and only then does the dialog return a path, as if the user had picked it too late.
    o.prompts.answerWith([&](const ui::Prompt&) {
        std::thread(o.library.tokenCallback, 7u, 4u).join();
        settle();
        return ui::PromptAnswer{ui::IDOK, {QStringLiteral("/d/late.zxpvdisk")}};
    });
    ASSERT_TRUE(clickControl(&d, mainid::Import));
    settle();
    EXPECT_EQ(d.endCode(), ui::IDCANCEL);
    EXPECT_EQ(d.rowCount(), 0);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty log.
    EXPECT_TRUE(o.library.log.empty()) << o.library.log.front();
}

// Message boxes from the script, file dialogs real: the manager has to close those itself.
struct RealBackend
{
    ui::PromptBackend* real = &ui::PromptService::backend();
};
// Bases are built in the order listed, so RealBackend notes the current backend before
// ScriptedPrompts puts itself in its place. Swapped, real would point at this object and
// fileDialog would call itself.
struct RealFileDialogs : RealBackend, ui::ScriptedPrompts
{
    std::vector<QString> titles;
    std::optional<QStringList> fileDialog(ui::PromptKind kind, const ui::FileDialogRequest& request) override
    {
        titles.push_back(request.title);
        return real->fileDialog(kind, request);
    }
};

// Runs `action` on the next modal window; one still open five seconds later is closed and noted, so
// that a window the manager failed to close ends the test rather than hanging it.
void onNextModal(std::function<void(QWidget*)> action, std::vector<QString>& leftOpen)
{
    // leftOpen is held by reference up to the timer's end, so the caller's vector has to outlive
    // the dialog.
    whenModal([action = std::move(action), &leftOpen](QWidget* modal) {
        // With modal as its context, the timer dies with the window and cannot touch one that is
        // already destroyed. It starts before action runs, so the five seconds also cover dialogs
        // that action opens.
        QTimer::singleShot(5000, modal, [modal, &leftOpen] {
            leftOpen.push_back(modal->windowTitle());
            modal->close();
        });
        action(modal);
    });
}

// The creation wizard over a fake disk, run as the manager runs it: modal over the manager.
bool runFakeWizard(testing::FakeDisk& disk, QWidget* owner, std::uint32_t serial,
                   const std::function<void(QWidget*)>& running)
{
    CreateSheet sheet(serial, disk.calls(), owner);
    // Tells the manager which window is open above it, so that it can close it at logout or bring
    // it forward. The null afterwards has to come before sheet is destroyed, or the manager would
    // keep a pointer to a dead window.
    running(&sheet);
    const int ended = sheet.DoModal();
    running(nullptr);
    return ended == ui::ID_WIZFINISH;
}

// At logout the manager closes what is open over it, the topmost first: Import's file dialog; the
// wizard's Browse dialog and then the wizard; the wizard while it creates (its worker stopped). Then
// the manager itself; nothing picked or made is added.
TEST(MainDialog, LogoutClosesTheOpenDialogsTopmostFirst)
{
    enum class Open
    {
        Import,
        WizardBrowse,
        WizardCreating,
    };
    struct Case
    {
        const char* name;
        Open open;
        std::vector<QString> fileDialogs;
    };
    const Case cases[] = {
        {"import", Open::Import, {QString::fromStdU16String(managerText(txt::ImportTitle))}},
        {"browse", Open::WizardBrowse, {QString::fromStdU16String(managerText(txt::BrowseTitle))}},
        {"creating", Open::WizardCreating, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLibrary library;
        RealFileDialogs prompts;
        testing::FakeDisk disk;
        // With a fixed number of steps the creation could end by itself before the logout arrives,
        // and stopping the worker would go untested.
        disk.steps = -1; // a creation runs until stopped
        std::vector<QString> leftOpen;
        bool wizardEnded = false;
        ManagerCalls calls = library.calls();
        calls.runWizard = [&](QWidget* owner, std::uint32_t serial, std::u16string&, CreatedContainer&,
                              const std::function<void(QWidget*)>& running) {
            const bool finished = runFakeWizard(disk, owner, serial, running);
            wizardEnded = true;
            return finished;
        };
        ManagerStart start;
        start.lastPath = u"/";
        MainDialog d(start, std::move(calls));
        ASSERT_TRUE(d.Create());
        settle();
        // Sends token event 4, the logout, from another thread and waits for the callback alone;
        // the closing happens once the open dialog's event loop gets to it.
        const auto logout = [&] { std::thread(library.tokenCallback, 7u, 4u).join(); };
        if (c.open == Open::Import) {
            onNextModal([&](QWidget*) { logout(); }, leftOpen);
            ASSERT_TRUE(clickControl(&d, mainid::Import));
        } else {
            onNextModal(
                [&](QWidget* wizard) {
                    auto* sheet = dynamic_cast<CreateSheet*>(wizard);
                    ASSERT_NE(sheet, nullptr);
                    if (c.open == Open::WizardBrowse) {
                        // Registered inside the wizard's own handler, because the file dialog is
                        // the second modal window. The click below returns once that dialog has
                        // closed.
                        onNextModal([&](QWidget*) { logout(); }, leftOpen);
                        clickControl(sheet->filePage.hostWidget(), wizid::Browse);
                        return;
                    }
                    // Jumps straight to the summary, so the earlier pages need no input; Next from
                    // there starts the creation.
                    sheet->SetActivePage(&sheet->summaryPage);
                    sheet->PressButton(ui::PSBTN_NEXT);
                    // Waits until two reports are counted, so that the logout meets a creation
                    // already under way. The limit keeps a creation that never starts from
                    // blocking the test, and the ASSERT below then fails.
                    for (int i = 0; i < 2000 && disk.progressReports < 2; ++i) {
                        settle();
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    ASSERT_TRUE(sheet->createPage.running());
                    logout();
                },
                leftOpen);
            ASSERT_TRUE(clickControl(&d, mainid::Create));
            // The wizard has to come back through runWizard in the normal way, not be left running
            // behind a closed manager.
            EXPECT_TRUE(wizardEnded);
            EXPECT_EQ(std::count(disk.log.begin(), disk.log.end(), "dismount"), 0) << "nothing was made";
        }
        settle();
        EXPECT_TRUE(leftOpen.empty()) << leftOpen.front().toStdString();
        // Shows that the real file dialog was opened in the cases that need one, so the logout had
        // something to close.
        EXPECT_EQ(prompts.titles, c.fileDialogs);
        // Exactly one message, however many dialogs were closed on the way.
        ASSERT_EQ(prompts.shown(ui::PromptKind::MessageBox).size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text.toStdU16String(), managerText(txt::LoggedOut));
        EXPECT_EQ(d.endCode(), ui::IDCANCEL);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(d.rowCount(), 0);
        EXPECT_TRUE(library.log.empty()) << library.log.front();
    }
}

// A container handed over by another program while a dialog is open over the manager brings that
// dialog to the front (a file dialog above the wizard first) and is listed without being selected.
TEST(MainDialog, AHandOverBringsTheTopmostDialogForward)
{
    enum class Open
    {
        Import,
        Wizard,
        WizardBrowse,
    };
    for (const Open open : {Open::Import, Open::Wizard, Open::WizardBrowse}) {
        SCOPED_TRACE(static_cast<int>(open));
        FakeLibrary library;
        library.add(u"/d/a.zxpvdisk", 1, 10);
        library.add(u"/d/handed.zxpvdisk", 1, 5).listed = false;
        RealFileDialogs prompts;
        testing::FakeDisk disk;
        std::vector<QString> leftOpen;
        ManagerCalls calls = library.calls();
        calls.runWizard = [&](QWidget* owner, std::uint32_t serial, std::u16string&, CreatedContainer&,
                              const std::function<void(QWidget*)>& running) {
            return runFakeWizard(disk, owner, serial, running);
        };
        ManagerStart start;
        start.lastPath = u"/";
        MainDialog d(start, std::move(calls));
        ASSERT_TRUE(d.Create());
        d.show();
        settle();
        d.selectRow(0);
        const ListEntry* selected = d.entryAt(0);
        QWidget elsewhere; // the window the user was in when the other program handed the path over
        QWidget* broughtForward = nullptr;
        QWidget* expected = nullptr;
        const auto handOver = [&](QWidget* top) {
            expected = top;
            elsewhere.show();
            elsewhere.activateWindow();
            settle();
            // If the dialog were still active here, the check after the hand-over would pass
            // without the manager having done anything.
            ASSERT_NE(QApplication::activeWindow(), top);
            fromAnotherProgram(
                [] { (void)handOverToManager(managerText(txt::WindowTitle), true, u"/d/handed.zxpvdisk"); });
            // Read before the dialog is closed, since closing it hands the activation to another
            // window.
            broughtForward = QApplication::activeWindow();
            top->close();
        };
        if (open == Open::Import) {
            onNextModal(handOver, leftOpen);
            ASSERT_TRUE(clickControl(&d, mainid::Import));
        } else {
            onNextModal(
                [&](QWidget* wizard) {
                    auto* sheet = dynamic_cast<CreateSheet*>(wizard);
                    ASSERT_NE(sheet, nullptr);
                    if (open == Open::WizardBrowse) {
                        onNextModal(handOver, leftOpen);
                        clickControl(sheet->filePage.hostWidget(), wizid::Browse);
                        // The hand-over closed only the file dialog, so the wizard has to be ended
                        // here for the Create click to return.
                        sheet->EndDialog(ui::IDCANCEL);
                        return;
                    }
                    handOver(wizard);
                },
                leftOpen);
            ASSERT_TRUE(clickControl(&d, mainid::Create));
        }
        settle();
        EXPECT_TRUE(leftOpen.empty()) << leftOpen.front().toStdString();
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(broughtForward, expected);
        ASSERT_EQ(d.rowCount(), 2);
        // The handed container is smaller, 5 MB against 10, and can sort in above the selected
        // one, so the entry is compared and not the row number.
        EXPECT_EQ(d.entryAt(d.selectedRow()), selected);
        EXPECT_EQ(library.log, (std::vector<std::string>{"add /d/handed.zxpvdisk 0000"}));
    }
}

TEST(MainDialog, DeleteAsksWithItsOwnButtonsAndOptionsRefuseRemovableMedia)
{
    Opened o;
    o.library.add(u"/d/a.zxpvdisk", 1, 10);
    o.library.add(u"/d/gone.zxpvdisk", 1, 20).valid = false;
    o.library.add(u"/media/usb/c.zxpvdisk", 1, 30);
    o.open();
    MainDialog& d = *o.dialog;
    ASSERT_EQ(d.rowCount(), 3);

    // The rows by size are gone, a and the one under /media/usb/. The first has 20 MB in the
    // library but its file is missing, so its size counts as unknown and sorts lowest.
    d.selectRow(2);
    o.prompts.answer(ui::IDOK);
    ASSERT_TRUE(clickControl(&d, mainid::Options));
    ASSERT_EQ(o.prompts.shown().size(), 1u);
    EXPECT_EQ(o.prompts.shown()[0].text.toStdU16String(), managerText(txt::RemovableMedia));

    d.selectRow(1);
    ASSERT_EQ(cell(d, 1, ColumnName), "a");
    // Cancel has to leave the row and the file alone; the complete log checked after the real
    // deletion shows that nothing was called here.
    o.prompts.answer(ui::IDCANCEL);
    ASSERT_TRUE(clickControl(&d, mainid::Delete));
    const ui::Prompt& ask = o.prompts.shown().back();
    EXPECT_EQ(ask.buttons(), ui::MB_YESNOCANCEL);
    EXPECT_EQ(ask.buttonLabels.at(ui::IDYES).toStdString(), "Delete");
    EXPECT_EQ(ask.buttonLabels.at(ui::IDNO).toStdString(), "Remove");
    EXPECT_EQ(d.rowCount(), 3);

    o.prompts.answer(ui::IDYES);
    ASSERT_TRUE(clickControl(&d, mainid::Delete));
    EXPECT_EQ(d.rowCount(), 2);
    // The file goes first and its record second.
    EXPECT_EQ(o.library.log, (std::vector<std::string>{"unlink /d/a.zxpvdisk", "forget /d/a.zxpvdisk"}));

    d.selectRow(0); // the missing one: Remove or Cancel only
    ASSERT_EQ(cell(d, 0, ColumnName), "gone");
    o.prompts.answer(ui::IDOK);
    ASSERT_TRUE(clickControl(&d, mainid::Delete));
    EXPECT_EQ(o.prompts.shown().back().buttons(), ui::MB_OKCANCEL);
    EXPECT_EQ(d.rowCount(), 1);
    EXPECT_EQ(o.library.log.back(), "forget /d/gone.zxpvdisk");
    // An answer left over would mean that a prompt the test expected never appeared.
    EXPECT_TRUE(o.prompts.allAnswered());
}

TEST(MainDialog, CreateListsTheNewContainerMountsItWhenAskedAndHoldsTheLogoutBlockMeanwhile)
{
    Opened o;
    o.library.add(u"/d/made.zxpvdisk", 2, 64).listed = false;
    struct Run
    {
        bool finish;
        bool mountNow;
    };
    // One entry per click on Create, taken in order by next; a third click would read past the
    // end.
    std::vector<Run> runs = {{false, false}, {true, true}};
    std::size_t next = 0;
    ManagerCalls calls = o.library.calls();
    calls.acquireLogoutBlock = [&] { o.library.log.push_back("block"); };
    calls.releaseLogoutBlock = [&] { o.library.log.push_back("unblock"); };
    calls.runWizard = [&](QWidget*, std::uint32_t, std::u16string&, CreatedContainer& created,
                          const std::function<void(QWidget*)>& running) {
        // An empty widget stands for the wizard's window; running(nullptr) withdraws it before it
        // is destroyed at the end of this function.
        QWidget window;
        running(&window);
        const Run run = runs[next++];
        o.library.log.push_back("wizard");
        // Filled in even for the cancelled run, so the test also shows that the returned false,
        // and not an empty path, keeps the container out of the list.
        created.path = u"/d/made.zxpvdisk";
        created.autoUnmount = true;
        created.forceUnmount = true;
        created.mountNow = run.mountNow;
        running(nullptr);
        return run.finish;
    };
    MainDialog d(ManagerStart{}, std::move(calls));
    ASSERT_TRUE(d.Create());
    settle();
    ASSERT_TRUE(clickControl(&d, mainid::Create)); // cancelled: nothing listed
    EXPECT_EQ(d.rowCount(), 0);
    ASSERT_TRUE(clickControl(&d, mainid::Create));
    // The block is taken before the wizard starts and released after the new container is added
    // and mounted, so a logout cannot come between these steps. A cancelled run releases it too.
    // The digits 0111 are the two unmount choices and the password flag.
    EXPECT_EQ(o.library.log, (std::vector<std::string>{"block", "wizard", "unblock", "block", "wizard",
                                                       "add /d/made.zxpvdisk 0111", "mount 60", "unblock"}));
    ASSERT_EQ(d.rowCount(), 1);
    EXPECT_EQ(d.selectedRow(), 0);
    EXPECT_EQ(cell(d, 0, ColumnMounted), "/proc");
    EXPECT_EQ(d.activeModal(), nullptr);
}

TEST(MainDialog, RenameInPlaceRenamesTheFileAndTheRow)
{
    Opened o;
    o.library.add(u"/d/old.zxpvdisk", 1, 10);
    o.open();
    MainDialog& d = *o.dialog;
    d.selectRow(0);
    ASSERT_TRUE(d.beginRename(0));
    ListEntry* entry = d.entryAt(0);
    // The new name is given without folder or extension; both are taken over from the old path, so
    // fresh becomes /d/fresh.zxpvdisk. The file is renamed before the old record is dropped and
    // the new one added.
    d.endRename(entry, u"fresh");
    EXPECT_EQ(cell(d, 0, ColumnName), "fresh");
    EXPECT_EQ(o.library.log, (std::vector<std::string>{"rename /d/old.zxpvdisk /d/fresh.zxpvdisk",
                                                       "forget /d/old.zxpvdisk", "add /d/fresh.zxpvdisk 0000"}));
    // A name with a dot is refused: the row keeps its name and the log stays at the three calls of
    // the first rename.
    d.endRename(entry, u"with.dot");
    EXPECT_EQ(cell(d, 0, ColumnName), "fresh");
    EXPECT_EQ(o.library.log.size(), 3u);
}

} // namespace
} // namespace zxp::vdman
