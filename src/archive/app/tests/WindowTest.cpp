// The main window offscreen over the real controller, engine and a test key-file's agent.
// The rig first: its key-file header has a member that Qt's keyword macros would rename.
#include "archive/operations/tests/ControllerRig.h"

#include "archive/app/PackProgram.h"
#include "archive/app/windows/ArchiveContents.h"
#include "archive/app/windows/InfoPages.h"
#include "archive/app/windows/MainFrame.h"
#include "archive/app/windows/MemberDrag.h"
#include "archive/app/windows/OptionsPage.h"
#include "archive/app/windows/QtArchivePrompts.h"
#include "archive/app/windows/WorkingDialogs.h"
#include "archive/engine/Names.h"
#include "archive/operations/KeyTransfers.h"
#include "archive/operations/PackTexts.h"
#include "platform/ipc/MessageBus.h"
#include "platform/registry/RegistryKey.h"
#include "testing/TestEnvironment.h"
#include "ui/AnimationLabel.h"
#include "ui/DialogTesting.h"
#include "ui/Prompts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <iomanip>
#include <sstream>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace zxp::archive::app;

namespace {

// Creates the missing parent folders and replaces what the file held. The stream is a temporary,
// so it is flushed and closed at the end of its statement, and the caller can add the file to an
// archive straight away.
void writeFile(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The first column of the top-level rows in their present order, so a comparison with a list of
// names checks the sorting along with the content.
QStringList texts(QTreeWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out << list->topLevelItem(i)->text(0);
    return out;
}

// Walks the tree depth first and indents by two spaces per level: docs below window becomes "
// docs", and deep below that "    deep". Collapsed branches are walked as well, since children are
// counted whether or not they can be seen.
QStringList treeTexts(QTreeWidgetItem* item, const QString& prefix = {})
{
    QStringList out{prefix + item->text(0)};
    for (int i = 0; i < item->childCount(); ++i)
        out << treeTexts(item->child(i), prefix + "  ");
    return out;
}

// Starting point for most window tests: an archive holding top.txt, docs\deep\b.txt with its two
// folders, and one key transfer. It is closed again at the end of SetUp, so a test decides for
// itself whether the window or the controller opens it.
struct WindowTest : ::testing::Test, Fixture
{
    fs::path archive = dir / "window.zpk";

    void SetUp() override
    {
        writeFile(dir / "src" / "top.txt", "top");
        writeFile(dir / "src" / "docs" / "deep" / "b.txt", "bravo");
        // The key choice has to be in place before the next call, which creates the archive; the
        // tests later expect "Archive key" as the name of its key.
        prompts.choice = keyChoice();
        ASSERT_TRUE(controller.openOrCreateForAdd(archive, false));
        ASSERT_TRUE(controller.addPathList({dir / "src" / "top.txt", dir / "src" / "docs"}, std::nullopt));
        // Added past the normal add path, as a raw record of a key update. Several tests count on
        // it: the file list must leave it out, the information page counts it as one key request
        // or update, and a compaction must keep it.
        addRaw("?transfer", updateRecord(serial, keySerial, keyId));
        controller.closeArchive();
    }
};

// All columns of one row, for comparing a complete transfer row in one step.
QStringList rowTexts(QTreeWidgetItem* item)
{
    QStringList out;
    for (int i = 0; i < item->columnCount(); ++i)
        out << item->text(i);
    return out;
}

// Entries in menu order, with " (off)" after the disabled ones, so one comparison covers wording,
// order and state. An expected list therefore changes when an entry is merely enabled or disabled.
QStringList menuTexts(QMenu* menu)
{
    QStringList out;
    for (QAction* entry : menu->actions())
        out << entry->text() + (entry->isEnabled() ? "" : " (off)");
    return out;
}

// The window over the key-transfer operations, as the program runs it.
struct TransferWindowTest : WindowTest
{
    KeyTransfers transfers{controller};
    static constexpr std::uint32_t kOtherToken = 0x0BADF00D, kRequester = 0xABCDEF01;

    // A constructor runs before SetUp, so the hooks are set while the fixture's archive is being
    // built and stay set for the archives a test opens later.
    TransferWindowTest() { controller.setTransferHooks(&transfers); }

    // An update of this key-file's key addressed to another key-file, and a request by Alice.
    void storeTransfers()
    {
        // Opened through the controller just to add the two records and closed again below, so
        // that a window opened afterwards has to find the transfers in the archive file.
        ASSERT_TRUE(controller.openArchive(archive, false));
        addRaw(toStoredName(makeKeyUpdateMemberName(kOtherToken, keySerial, keyId)),
               updateRecord(kOtherToken, keySerial, keyId));
        ZpkMemberKeyInfo request{};
        request.recordSize = kRequestRecordSize;
        request.kind = kind::KeyRequest;
        request.flags = 1;
        // Copies the five letters without a terminator. The end of the name depends on the record
        // having been brace-initialised above, so that initialiser has to stay.
        std::memcpy(request.request.requesterName, "Alice", 5);
        request.request.requesterSerial = kRequester;
        addRaw(toStoredName(makeKeyRequestMemberName(kRequester)), makeTransferMemberRecord(request));
        controller.closeArchive();
    }
};

} // namespace

TEST(FramePanesTest, KeySizeAndTitleTexts)
{
    // The password flag wins: serial, id and name are all given here and none of them is shown.
    EXPECT_EQ(keyPaneText(0x12345678, 0xABCD, "Mine", true), "Uses Password");
    EXPECT_EQ(keyPaneText(0, 0, "", false), "");
    // The serial takes eight hex digits and the id four, joined without a separator: F43C3C0A and
    // 7857 become F43C3C0A7857.
    EXPECT_EQ(keyPaneText(0xF43C3C0A, 0x7857, "Archive key", false), "Encryption Key : Archive key : F43C3C0A7857");
    // A negative size stands for no size and leaves the pane empty. The change of unit lies just
    // above 1048576 bytes: that value is still 1024.0 KB with one decimal, while one byte more is
    // shown in megabytes with two decimals, 1.00 MB.
    EXPECT_EQ(sizePaneText(-1), "");
    EXPECT_EQ(sizePaneText(1048576), "Archive Size : 1024.0 KB");
    EXPECT_EQ(sizePaneText(1048577), "Archive Size : 1.00 MB");
    EXPECT_EQ(frameTitle("", false), "Zentrox+ Archiver");
    EXPECT_EQ(frameTitle("a", true), "Zentrox+ Archive : a (READONLY)");
}

TEST_F(WindowTest, ShowsFoldersAndMembersAndTakesDroppedFiles)
{
    // A window without an archive still has a root node, labelled "New Archive". Opening an
    // archive replaces that label with the file name without its extension.
    MainFrame frame(controller);
    EXPECT_EQ(treeTexts(frame.tree()->topLevelItem(0)), QStringList{"New Archive"});
    ASSERT_TRUE(frame.openArchive(archive));
    EXPECT_EQ(frame.windowTitle(), "Zentrox+ Archive : window");
    EXPECT_EQ(treeTexts(frame.tree()->topLevelItem(0)), (QStringList{"window", "  docs", "    deep"}));
    // Folders first, then files; the key transfer is no row.
    EXPECT_EQ(texts(frame.list()), (QStringList{"docs", "top.txt"}));
    EXPECT_TRUE(frame.keyPane()->text().startsWith("Encryption Key : Archive key : "));
    EXPECT_TRUE(frame.sizePane()->text().startsWith("Archive Size : "));
    EXPECT_EQ(frame.keyPane()->focusPolicy(), Qt::NoFocus);
    // Actions are matched by their full text, with the ampersand and the tabbed shortcut, so a
    // changed caption has to be changed here too if its icon is to stay checked.
    for (QAction* action : frame.findChildren<QAction*>()) {
        if (action->text() == "&Extract Files" || action->text() == "&Delete File\tDel") {
            EXPECT_FALSE(action->icon().isNull()) << action->text().toStdString();
        }
    }

    frame.showFolder("docs\\deep");
    EXPECT_EQ(texts(frame.list()), QStringList{"b.txt"});
    writeFile(dir / "dropped.txt", "dropped");
    // Dropped files go into the folder shown and not into the root, which is why the member is
    // read back as docs\deep\dropped.txt. The view must stay on that folder after the list is
    // rebuilt.
    ASSERT_TRUE(frame.dropPaths({dir / "dropped.txt"}));
    EXPECT_EQ(frame.shownFolder(), "docs\\deep");
    EXPECT_EQ(texts(frame.list()), (QStringList{"b.txt", "dropped.txt"}));
    EXPECT_EQ(content("docs\\deep\\dropped.txt"), "dropped");

    // Closing has to clear both panes and the title as well as the rows, or they would go on
    // describing an archive that is no longer open.
    frame.closeArchive();
    EXPECT_EQ(frame.keyPane()->text(), "");
    EXPECT_EQ(frame.sizePane()->text(), "");
    EXPECT_EQ(frame.windowTitle(), "Zentrox+ Archiver");
    // One archive dropped on a window with none open is opened.
    ASSERT_TRUE(frame.dropPaths({archive}));
    EXPECT_EQ(texts(frame.list()), (QStringList{"docs", "top.txt"}));
}

TEST_F(WindowTest, DraggedMembersAreWrittenOnlyWhenTheDropAsksAndOnlyInThePrivateFolder)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    ASSERT_TRUE(controller.openArchive(archive, false));
    // Under the archive's own key, so that its name is what is refused.
    ZpkKeyContext unused{};
    // The record is valid for this key-file and the name is the one thing wrong with it. With a
    // foreign key the member could be refused for the key, and the test would say nothing about
    // names.
    addRaw("evil\\..\\..\\escape.txt", *makeFileMemberRecord(keySerial, keyId, unused), "hostile");
    frame.refresh();
    const fs::path privateFolder = zxp::archive::ops::ViewerCopies::folderOf(::getpid());

    std::unique_ptr<QMimeData> data(frame.dragData({{"docs", true}, {"top.txt", false}}));
    EXPECT_TRUE(data->hasUrls());
    EXPECT_FALSE(fs::exists(privateFolder)); // nothing written before the drop target asks
    // Asking for the URLs is what makes the data object extract the members. They come in the
    // order of the rows passed to dragData, so the first is docs and the second top.txt.
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 2);
    const fs::path docs = urls[0].toLocalFile().toStdString();
    // Going up twice from docs leads to the private folder, so there is one more folder in
    // between, and the drag's files do not lie directly in the private folder.
    EXPECT_EQ(docs.parent_path().parent_path(), privateFolder);
    // A folder two levels deep keeps both levels below the folder dropped.
    EXPECT_EQ(textOf(docs / "deep" / "b.txt"), "bravo");
    EXPECT_EQ(textOf(urls[1].toLocalFile().toStdString()), "top");
    // The mask drops the file type and keeps the permission bits. Exactly read, write and search
    // for the owner must remain, with nothing for group or others.
    EXPECT_EQ(fs::status(privateFolder).permissions() & fs::perms::all, fs::perms::owner_all);

    // A name that would leave the folder is refused and offers nothing.
    prompts.messages.clear();
    std::unique_ptr<QMimeData> hostile(frame.dragData({{"evil", true}}));
    EXPECT_TRUE(hostile->urls().isEmpty());
    // Extraction starts one folder below the private one, so from evil the two ".." steps lead to
    // the private folder itself, where escape.txt would appear. Its parent is checked as well, in
    // case the climb starts one level higher.
    EXPECT_FALSE(fs::exists(privateFolder / "escape.txt"));
    EXPECT_FALSE(fs::exists(privateFolder.parent_path() / "escape.txt"));
    EXPECT_NE(prompts.last().find("could not be extracted"), std::string::npos) << prompts.last();

    // Closing the archive takes the private folder away.
    frame.closeArchive();
    EXPECT_FALSE(fs::exists(privateFolder));
}

TEST_F(WindowTest, TheLayoutIsKeptAndAWindowClosedMinimisedComesBackNormal)
{
    {
        // This window lives in a block of its own, so it is closed and destroyed before the second
        // one reads the layout back.
        MainFrame frame(controller);
        frame.show();
        // Set before minimising. The saved layout has to hold this normal size and not the state
        // of the minimised window, as the second window must come up at 640 by 420 and not
        // minimised.
        frame.resize(640, 420);
        frame.showMinimized();
        frame.close(); // saves
    }
    MainFrame again(controller);
    again.restoreLayout();
    again.show();
    EXPECT_EQ(again.size(), QSize(640, 420));
    EXPECT_FALSE(again.windowState() & Qt::WindowMinimized);
    zxp::platform::RegistryKey settings;
    // The setting is read from the registry key itself, not through the window, which shows that
    // closing stored it. A result of 0 from open means success.
    ASSERT_EQ(settings.open(zxp::win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Zentrox+\\Settings"), 0);
    EXPECT_EQ(settings.readDword(u"bXPMode"), std::optional<std::uint32_t>(1)) << "written at the first exit";
}

TEST_F(WindowTest, ALogoutClosesTheArchiveShown)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    ASSERT_FALSE(texts(frame.list()).isEmpty());
    // The event is handed to the window directly, so this covers the handling alone. The way over
    // the message bus has its own test, ALogoutReachesTheWindowOverTheMessageBus.
    frame.onTokenEvent(serial, kTokenLoggedOut);
    EXPECT_FALSE(controller.isOpen());
    EXPECT_TRUE(texts(frame.list()).isEmpty());
    EXPECT_EQ(frame.windowTitle(), "Zentrox+ Archiver");
}

TEST(RowOrderTest, FoldersSizesAndTimesInBothDirections)
{
    // The names are chosen against plain byte order. Zeta sorts after big and still has to come
    // first, because it is a folder; Old sorts before big by bytes, as capitals have lower codes,
    // but has to follow it when case is ignored.
    const MemberRow folder{"Zeta", true, 0, 0, 0, 0, kNoMember};
    const MemberRow big{"big", false, 900, 800, 0x5000, 0, 1};
    const MemberRow old{"Old", false, 10, 5, 0x4000, 0, 2};
    struct Case
    {
        const MemberRow *a, *b;
        int column;
        bool ascending;
        // Expected sign of the comparison: -1 when a comes before b, 1 when it comes after, 0 when
        // the order is open.
        int sign;
    };
    // Ascending does not mean the same for all columns. In both size columns the larger member
    // comes first, 900 before 10 and 800 before 5, while in the modified column the earlier date
    // does, 0x4000 before 0x5000. Turning the direction also moves folders to the end. A column
    // number that does not exist, such as 9, compares as equal.
    const Case cases[] = {
        {&folder, &big, kNameColumn, true, -1},  {&folder, &big, kNameColumn, false, 1},
        {&folder, &old, kSizeColumn, true, -1},  {&folder, &old, kSizeColumn, false, 1},
        {&big, &old, kStoredColumn, true, -1},   {&big, &old, kStoredColumn, false, 1},
        {&big, &old, kSizeColumn, true, -1},     {&old, &big, kModifiedColumn, true, -1},
        {&old, &big, kModifiedColumn, false, 1}, {&big, &old, kNameColumn, true, -1},
        {&big, &big, kNameColumn, true, 0},      {&big, &old, 9, true, 0},
    };
    for (const Case& c : cases) {
        const int got = compareRows(*c.a, *c.b, c.column, c.ascending);
        // Reduces the result to its sign, since a comparison may return any magnitude: -7 gives 0
        // - 1 = -1, and 7 gives 1 - 0 = 1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a->name << " " << c.b->name << " column " << c.column;
    }
}

TEST_F(WindowTest, AHeaderClickSortsAndASecondOneTurnsTheOrder)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    EXPECT_EQ(texts(frame.list()), (QStringList{"docs", "top.txt"}));
    frame.sortBy(kNameColumn); // the column already sorted: now descending, folders last
    EXPECT_EQ(texts(frame.list()), (QStringList{"top.txt", "docs"}));
}

TEST(ProgressWindowsTest, NestedOpensShareOneWindowAndKeyTransfersHaveTheirLabels)
{
    // The stored name's prefix picks the label: "?ZXU" is shown as a key update and "?ZXR" as a
    // key request. Other names, including the same letters in lower case, are shown as they are.
    EXPECT_EQ(addingLabel("?ZXU0001"), "Adding Key Update");
    EXPECT_EQ(addingLabel("?ZXR0001"), "Adding Key Request");
    EXPECT_EQ(addingLabel("?zxu0001"), "?zxu0001"); // case matters
    EXPECT_EQ(addingLabel("docs\\a.txt"), "docs\\a.txt");

    // One instance serves the whole process, so a test that opens the window has to close it as
    // many times, or the next test would start with a nesting count left over.
    ProgressWindows& windows = ProgressWindows::instance();
    windows.openAdd(nullptr, "Adding Files");
    ProgressWindow* first = windows.adding();
    // A second open raises the nesting to 2 and keeps both the window and its first title; the new
    // title is ignored.
    windows.openAdd(nullptr, "Something else");
    EXPECT_EQ(windows.adding(), first);
    EXPECT_EQ(first->itemText(kProgressTitle), "Adding Files");
    windows.addFile("?ZXU42");
    windows.addCount(2, 5);
    EXPECT_EQ(first->itemText(kProgressFile), "Adding Key Update");
    EXPECT_EQ(first->itemText(kProgressCount), "Adding File 2 of 5");
    // Takes the nesting from 2 to 1, so the window has to stay. The second close reaches 0 and
    // removes it, and the third must not make the count negative, as a later open would then start
    // from the wrong level.
    windows.closeAdd();
    EXPECT_NE(windows.adding(), nullptr);
    windows.closeAdd();
    EXPECT_EQ(windows.adding(), nullptr);
    windows.closeAdd(); // one close too many changes nothing
    EXPECT_EQ(windows.addNesting(), 0);
}

TEST_F(WindowTest, DropsOnANewWindowAReadOnlyArchiveAndWithAnArchiveAmongThem)
{
    writeFile(dir / "one.txt", "1");
    writeFile(dir / "two.txt", "2");
    MainFrame frame(controller);
    // Two files on an empty window: one new archive is asked for, once.
    prompts.savePath = dir / "dropped.zpk";
    // The rig counts the save dialogs, so the number before the drop is kept and the difference
    // compared: two files must ask one time, not once per file.
    const int picked = prompts.picked;
    ASSERT_TRUE(frame.dropPaths({dir / "one.txt", dir / "two.txt"}));
    EXPECT_EQ(prompts.picked, picked + 1);
    EXPECT_EQ(texts(frame.list()), (QStringList{"one.txt", "two.txt"}));

    // An archive among other files is left out and named.
    prompts.messages.clear();
    writeFile(dir / "three.txt", "3");
    // The result is still true although the archive was left out, because the other file was
    // added. The message is what tells the user about the part that was not taken.
    EXPECT_TRUE(frame.dropPaths({archive, dir / "three.txt"}));
    EXPECT_EQ(texts(frame.list()), (QStringList{"one.txt", "three.txt", "two.txt"}));
    EXPECT_EQ(prompts.last().rfind("One or more files you tried to add were Zentrox+ Archives.", 0), 0u);

    // A read-only archive takes nothing.
    frame.closeArchive();
    // Without write permission the archive can still be opened, but for reading. The refusal must
    // show in the return value, in the message and in the window title.
    fs::permissions(archive, fs::perms::owner_read);
    ASSERT_TRUE(frame.openArchive(archive));
    EXPECT_FALSE(frame.dropPaths({dir / "three.txt"}));
    EXPECT_EQ(prompts.last(), "This archive is read only. New files can not be added");
    EXPECT_EQ(frame.windowTitle(), "Zentrox+ Archive : window (READONLY)");
}

TEST(OptionsPageTest, ShowsTheSettingsAndKeepsThePeriodWithinOneToThirty)
{
    zxp::archive::ops::ArchiveSettings settings;
    // Both values are outside what the page offers, as they might be read from stored settings. An
    // unknown choice for existing files selects kOptLeave, and 45 lies outside the period's range
    // of 1 to 30.
    settings.exists = 7; // anything else keeps the member
    settings.period = 45;
    zxp::ui::PropertySheet sheet(zxp::ui::DialogTemplate{.id = 1, .caption = u"Options"},
                                 zxp::ui::PropertySheet::Mode::Tabbed);
    auto* page = new OptionsPage(settings); // the sheet owns its pages
    sheet.AddPage(page);
    ASSERT_TRUE(sheet.Create(false));
    EXPECT_TRUE(page->isChecked(kOptLeave));
    EXPECT_TRUE(page->isChecked(kOptPrompt));
    auto* spin = page->control<QSpinBox>(kOptPeriod);
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->value(), 5); // an unusable period shows the default
    // The palette entries are compared, not painted pixels: white while the box is enabled, and
    // the button colour while it is disabled.
    EXPECT_EQ(spin->palette().color(QPalette::Active, QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(spin->palette().color(QPalette::Disabled, QPalette::Base),
              spin->palette().color(QPalette::Active, QPalette::Button));
    // A value set in the spin box is limited to the range, so 99 becomes 30. That differs from a
    // stored value out of range, where 45 was replaced by the default 5 and not by the nearest
    // limit.
    spin->setValue(99);
    EXPECT_EQ(page->chosen().period, 30);
    page->checkRadioButton(kOptReplace, kOptLeave, kOptReplace);
    EXPECT_EQ(page->chosen().exists, zxp::archive::ops::kExistsReplace);
}

// Reports whether a popup menu is visible and closes the ones it finds, so calling it changes the
// state. Without the closing, a menu from one check would still be there for the next.
bool anyMenuShown()
{
    // A menu may be opened by an event that is still queued, so pending events run first;
    // otherwise the search could come too early and report nothing.
    QCoreApplication::processEvents();
    bool shown = false;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMenu*>(w) != nullptr && w->isVisible()) {
            shown = true;
            w->close();
        }
    return shown;
}

// What a user can do to a display-only box: click, double-click and right-click it. It must not be
// entered (a spin box may hold the focus for its arrow keys, never its box), select nothing and
// open no menu.
void expectDisplayOnly(QLineEdit* box, const char* what)
{
    const QPoint middle = box->rect().center();
    QTest::mouseClick(box, Qt::LeftButton, {}, middle);
    // In an ordinary line edit a double click selects the word under the pointer, so this is what
    // gives the selection check below something to catch.
    QTest::mouseDClick(box, Qt::LeftButton, {}, middle);
    EXPECT_NE(QApplication::focusWidget(), box) << what;
    EXPECT_FALSE(box->hasSelectedText()) << what;
    EXPECT_EQ(box->cursor().shape(), Qt::ArrowCursor) << what;
    // A context menu event is sent to the box itself and delivered before sendEvent returns, so
    // any menu it causes can be looked for right after.
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, middle, box->mapToGlobal(middle));
    QApplication::sendEvent(box, &rightClick);
    EXPECT_FALSE(anyMenuShown()) << what;
}

TEST(OptionsPageTest, DefaultsPutEveryChoiceBackAndOnlyTheArrowsChangeThePeriodWhileTheRefreshIsOn)
{
    zxp::archive::ops::ArchiveSettings settings;
    settings.exists = zxp::archive::ops::kExistsReplace;
    settings.toFile = 1;
    settings.prompt = 0;
    // The refresh starts switched off with a valid period of 12, so the spin box has to show the
    // 12 and still be disabled until the refresh box is clicked.
    settings.refresh = 0;
    settings.period = 12;
    zxp::ui::PropertySheet sheet(zxp::ui::DialogTemplate{.id = 1, .caption = u"Options"},
                                 zxp::ui::PropertySheet::Mode::Tabbed);
    auto* page = new OptionsPage(settings);
    sheet.AddPage(page);
    ASSERT_TRUE(sheet.Create());
    auto* spin = page->control<QSpinBox>(kOptPeriod);
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->value(), 12);
    EXPECT_FALSE(spin->isEnabled()) << "no refresh, no period";

    ASSERT_TRUE(zxp::ui::testing::clickControl(page, kOptRefresh));
    EXPECT_TRUE(spin->isEnabled());
    EXPECT_TRUE(sheet.isItemEnabled(zxp::ui::ID_APPLY_NOW)) << "the page has changes";

    // Typed digits change nothing; the arrow keys step within one to thirty.
    spin->setFocus();
    auto* display = spin->findChild<QLineEdit*>();
    ASSERT_NE(display, nullptr);
    // Keys are sent to the spin box and also directly to the line edit inside it, since either may
    // receive them. In an open box End and Backspace would turn "12" into "1", and the 7 would
    // then make it "17".
    for (QWidget* typedInto : {static_cast<QWidget*>(spin), static_cast<QWidget*>(display)}) {
        QTest::keyClick(typedInto, Qt::Key_End);
        QTest::keyClick(typedInto, Qt::Key_Backspace);
        QTest::keyClicks(typedInto, "7"); // "17", were the box open to typing
        // Makes the spin box read its text at once, so a digit that had got in would show in the
        // value and could not wait there unnoticed.
        spin->interpretText();
        EXPECT_EQ(spin->value(), 12);
    }
    QTest::keyClick(spin, Qt::Key_Up);
    EXPECT_EQ(spin->value(), 13);
    // Set to the upper limit so that one more step up has to stay at 30, neither going beyond it
    // nor wrapping round to 1.
    spin->setValue(30);
    QTest::keyClick(spin, Qt::Key_Up);
    EXPECT_EQ(spin->value(), 30);
    EXPECT_FALSE(display->hasSelectedText());
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, spin->rect().center(),
                                 spin->mapToGlobal(spin->rect().center()));
    QApplication::sendEvent(spin, &rightClick);
    EXPECT_FALSE(anyMenuShown()) << "no edit menu on the period";
    expectDisplayOnly(display, "the period");
    EXPECT_EQ(display->palette().color(QPalette::Active, QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(display->palette().color(QPalette::Disabled, QPalette::Base),
              display->palette().color(QPalette::Active, QPalette::Button));

    ASSERT_TRUE(zxp::ui::testing::clickControl(page, kOptDefaults));
    EXPECT_TRUE(page->isChecked(kOptAsk));
    EXPECT_FALSE(page->isChecked(kOptReplace));
    EXPECT_FALSE(page->isChecked(kOptToFile));
    EXPECT_TRUE(page->isChecked(kOptPrompt));
    EXPECT_FALSE(page->isChecked(kOptRefresh));
    EXPECT_FALSE(spin->isEnabled());
    EXPECT_EQ(spin->value(), 5);
    const zxp::archive::ops::ArchiveSettings chosen = page->chosen();
    const zxp::archive::ops::ArchiveSettings defaults;
    // The fields are compared one by one, so a setting added to ArchiveSettings has to be added to
    // both lists here, or Defaults could leave it unchanged without this test noticing.
    EXPECT_EQ(std::tie(chosen.exists, chosen.toFile, chosen.prompt, chosen.refresh, chosen.period),
              std::tie(defaults.exists, defaults.toFile, defaults.prompt, defaults.refresh, defaults.period));
}

// The sheet's Apply keeps the values for the user at once: a Cancel afterwards takes nothing back,
// and whatever the window works with is kept again when it closes.
TEST_F(WindowTest, OptionsAppliedAreKeptThroughACancelAndTheWindowsClose)
{
    namespace ops = zxp::archive::ops;
    using zxp::ui::testing::clickControl;
    // Writes the defaults first, so that the result does not depend on settings stored earlier.
    // The period of 5 expected further down comes from here.
    ASSERT_TRUE(ops::writeSettings(ops::ArchiveSettings{}));
    auto frame = std::make_unique<MainFrame>(controller);
    QStringList groups;
    // Registered before showOptions, because that call stays in the sheet's modal loop until it is
    // closed. The clicks below therefore run while showOptions is still waiting.
    zxp::ui::testing::whenModal([&](QWidget* sheet) {
        // The ids form the outer loop, so the titles are collected in id order, whatever order
        // findChildren returns the boxes in.
        for (const int id : {1158, 1159})
            for (auto* box : sheet->findChildren<QGroupBox*>())
                if (zxp::ui::controlIdOf(box) == id)
                    groups << box->title();
        EXPECT_EQ(zxp::ui::testing::cutTexts(sheet), QStringList());
        EXPECT_TRUE(clickControl(sheet, kOptReplace));
        EXPECT_TRUE(clickControl(sheet, kOptToFile));
        EXPECT_TRUE(clickControl(sheet, zxp::ui::ID_APPLY_NOW));
        EXPECT_TRUE(clickControl(sheet, kOptLeave)); // changed after Apply, then cancelled
        EXPECT_TRUE(clickControl(sheet, zxp::ui::IDCANCEL));
    });
    frame->showOptions();
    EXPECT_EQ(groups, (QStringList{"When File Already Exists", "Key Transfers"}));
    // Apply has to reach both places, the stored settings and those the controller works with. The
    // choice clicked after it must appear in neither, because the sheet was cancelled.
    for (const ops::ArchiveSettings& s : {ops::readSettings(), controller.settings()}) {
        EXPECT_EQ(s.exists, ops::kExistsReplace);
        EXPECT_EQ(s.toFile, 1u);
    }

    ops::ArchiveSettings later = controller.settings();
    later.refresh = 1;
    later.period = 17;
    // With false the window takes over the settings without storing them, so the stored period is
    // still 5. Closing the window is what writes the 17.
    frame->setSettings(later, false);
    EXPECT_EQ(ops::readSettings().period, 5) << "not written before it is asked";
    frame->close();
    // The window is destroyed before the settings are read for the last time, so the values
    // compared come from the store and not from a window still alive.
    frame.reset();
    const ops::ArchiveSettings kept = ops::readSettings();
    EXPECT_EQ(std::tie(kept.exists, kept.toFile, kept.refresh, kept.period),
              std::tie(later.exists, later.toFile, later.refresh, later.period));
}

TEST_F(WindowTest, TheStatusPanesAreForReadingOnly)
{
    ASSERT_TRUE(controller.openArchive(archive, false));
    controller.closeArchive();
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    frame.show();
    // The panes are found by their object names, so these two strings have to match the names
    // given in the window.
    for (const char* name : {"keyinfo", "zpksize"}) {
        auto* pane = frame.findChild<QLineEdit*>(QString::fromLatin1(name));
        ASSERT_NE(pane, nullptr) << name;
        // Text is needed for the next check to mean anything: in an empty box a click or double
        // click could not select anything in any case.
        EXPECT_FALSE(pane->text().isEmpty()) << name;
        expectDisplayOnly(pane, name);
    }
}

TEST_F(WindowTest, TheModifiedColumnShowsItsDatesWholeInALargerFont)
{
    const QFont before = QApplication::font();
    QFont large = before;
    large.setPointSizeF(before.pointSizeF() * 1.6);
    // The application font is changed before the window is built, so the column width is worked
    // out from the larger font. The old font goes back after the inner block, when the window is
    // already gone.
    QApplication::setFont(large);
    {
        MainFrame frame(controller);
        ASSERT_TRUE(frame.openArchive(archive));
        frame.show();
        ASSERT_GT(frame.list()->topLevelItemCount(), 1);
        const QAbstractItemView* view = frame.list(); // where the hint is public
        // The column has to be at least as wide as its contents ask for, and cutTexts confirms
        // separately that no text in the list is cut off.
        EXPECT_GE(frame.list()->columnWidth(kModifiedColumn), view->sizeHintForColumn(kModifiedColumn));
        EXPECT_TRUE(zxp::ui::testing::cutTexts(frame.list()).isEmpty());
    }
    QApplication::setFont(before);
}

TEST_F(WindowTest, InformationPagesDescribeTheArchiveAndItsMembersAndCompact)
{
    ASSERT_TRUE(controller.openArchive(archive, false));
    writeFile(dir / "empty.txt", "");
    writeFile(dir / "kilo.bin", std::string(2048, 'k'));
    // An empty target folder puts both files in the root. They bring the two sizes checked further
    // down: one member of 0 bytes and one of exactly 2 KB.
    ASSERT_TRUE(controller.addPathList({dir / "empty.txt", dir / "kilo.bin"}, std::string()));

    zxp::ui::PropertySheet sheet(zxp::ui::DialogTemplate{.id = 1, .caption = u"Archive Properties"},
                                 zxp::ui::PropertySheet::Mode::Tabbed);
    // The page gets the compaction as a callback and does not run it itself. Its result is
    // dropped, as the page's texts are what show whether it worked.
    auto* page = new ArchiveInfoPage(controller, [this] { (void)controller.compactCommand(); });
    sheet.AddPage(page);
    ASSERT_TRUE(sheet.Create(false));
    EXPECT_EQ(page->itemText(1110), "window");
    EXPECT_EQ(page->itemText(1111).toStdString(), dir.string() + "/");
    // top.txt, docs\, docs\deep\, b.txt, empty.txt and kilo.bin; the transfer apart
    EXPECT_EQ(page->itemText(1112), "6 Files or Folders");
    EXPECT_EQ(page->itemText(1115), "1 Key Requests or Updates");
    EXPECT_EQ(page->itemText(1114), "READ/WRITE");
    // Builds the expected serial and id with leading zeros. The width set by setw holds for one
    // output alone, so it is given twice, while the fill character and hex stay in force.
    EXPECT_EQ(page->itemText(1108).toStdString(),
              (std::ostringstream() << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << keySerial
                                    << std::setw(4) << keyId)
                  .str());
    EXPECT_EQ(page->itemText(1106), "Archive key");
    EXPECT_EQ(page->itemText(1107), "1");
    EXPECT_EQ(page->itemText(1116), "0 bytes");
    EXPECT_FALSE(page->isItemEnabled(kInfoCompact));
    // The page only informs, so the sheet has no OK button, and its Cancel button is captioned
    // "Close".
    EXPECT_FALSE(sheet.isItemShown(zxp::ui::IDOK));
    EXPECT_EQ(sheet.itemText(zxp::ui::IDCANCEL), "Close");
    EXPECT_TRUE(page->itemText(1113).endsWith(" bytes)"));

    // A deleted member is wasted space until Compact removes it.
    prompts.answers = {true};
    ASSERT_EQ(controller.deleteRows("", {{"top.txt", false}}).size(), 1u);
    // Another sheet is created so that its page reads the archive as it is after the deletion,
    // with wasted space to report and Compact enabled.
    zxp::ui::PropertySheet again(zxp::ui::DialogTemplate{.id = 1, .caption = u"Archive Properties"},
                                 zxp::ui::PropertySheet::Mode::Tabbed);
    page = new ArchiveInfoPage(controller, [this] { (void)controller.compactCommand(); });
    again.AddPage(page);
    ASSERT_TRUE(again.Create(false));
    EXPECT_NE(page->itemText(1116), "0 bytes");
    EXPECT_TRUE(page->isItemEnabled(kInfoCompact));
    prompts.answers = {true};
    // Sends the button's command straight to the page. After the callback has run, the same page
    // has to refresh itself: the wasted space returns to 0 bytes and the button is disabled again,
    // without a new sheet.
    page->OnCommand(kInfoCompact, zxp::ui::Notification::Clicked);
    EXPECT_EQ(page->itemText(1116), "0 bytes");
    EXPECT_FALSE(page->isItemEnabled(kInfoCompact));

    // The member page: sizes in the long form, the ratio of an empty member, a folder's key fields.
    const auto memberTexts = [&](const std::string& name) {
        const auto index = engine.findMember(name);
        EXPECT_TRUE(index.has_value()) << name;
        const auto texts = memberInfoTexts(controller, index.value_or(0));
        EXPECT_TRUE(texts.has_value()) << name;
        return texts.value_or(MemberInfoTexts{});
    };
    const MemberInfoTexts kilo = memberTexts("kilo.bin");
    EXPECT_EQ(kilo.fileName, "kilo.bin");
    EXPECT_EQ(kilo.path, "");
    EXPECT_EQ(kilo.uncompressed, "2.0 KB (2048 bytes)");
    EXPECT_EQ(kilo.keyName, "Archive key");
    EXPECT_EQ(kilo.keySlot, "1");
    // An empty member has no original size to divide by, so its ratio has to be given as 0%.
    EXPECT_EQ(memberTexts("empty.txt").ratio, "0%");
    const MemberInfoTexts deep = memberTexts("docs\\deep\\b.txt");
    EXPECT_EQ(deep.fileName, "b.txt");
    EXPECT_EQ(deep.path, "docs\\deep");
    // Folders are members of their own, stored with a trailing backslash. They carry no key, so
    // the serial and the slot show "N/A" and the name field shows "Password".
    const MemberInfoTexts folder = memberTexts("docs\\");
    EXPECT_EQ(std::tie(folder.keySerial, folder.keyName, folder.keySlot), std::tie("N/A", "Password", "N/A"));
}

TEST_F(WindowTest, APasswordArchiveShowsNoKeyOnItsPage)
{
    // Choice and password are both prepared before the archive is created, because the call below
    // may ask for either without a user there to answer.
    prompts.choice = passwordChoice("secret");
    prompts.password = "secret";
    ASSERT_TRUE(controller.openOrCreateForAdd(dir / "pw.zpk", true));
    const ArchiveInfoTexts t = archiveInfoTexts(controller);
    // The same three texts as for a member without a key, although here they describe the whole
    // archive: no serial, "Password" as the key's name, and no slot.
    EXPECT_EQ(std::tie(t.keySerial, t.keyName, t.keySlot), std::tie("N/A", "Password", "N/A"));
    EXPECT_EQ(t.content, "0 Files or Folders");
}

TEST_F(WindowTest, AMemberOfAnUnknownKindIsNotListedAndWarnsOncePerRebuild)
{
    ASSERT_TRUE(controller.openArchive(archive, false));
    zxp::archive::ZpkMemberKeyInfo record{};
    // The record has the size of a file record, so its kind is what sets it apart. Two such
    // members are added so that one warning per member can be told from one per rebuild.
    record.recordSize = zxp::archive::kFileRecordSize;
    record.kind = 7; // written by a newer version
    addRaw("newer.dat", zxp::archive::makeTransferMemberRecord(record));
    addRaw("newer2.dat", zxp::archive::makeTransferMemberRecord(record));
    controller.closeArchive();

    // Counts the messages by their opening words, so the rest of the text may change without
    // touching this test.
    const auto warnings = [&] {
        return std::count_if(prompts.messages.begin(), prompts.messages.end(), [](const std::string& m) {
            return m.starts_with("This archive contains some unknown files.");
        });
    };
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    EXPECT_EQ(texts(frame.list()), (QStringList{"docs", "top.txt"}));
    // Opening may rebuild the list more than once, so at least one warning is asked for here. The
    // exact count is checked on refresh, which has to add a single warning for the two unknown
    // members.
    const auto afterOpen = warnings();
    EXPECT_GE(afterOpen, 1);
    frame.refresh();
    EXPECT_EQ(warnings(), afterOpen + 1) << "once for each rebuild, not once per member";
}

TEST_F(WindowTest, NewFileProposesTheNameAndOpensTheNewArchiveInTheWindow)
{
    const fs::path named = dir / "named" / "Fresh.zpk";
    const CommandLine line = parseCommandLine({"/newfile", named.string()});
    const Decision decision = decide(line, false);
    ASSERT_EQ(decision.action, Action::NewArchive);
    MainFrame frame(controller);

    prompts.savePath = std::nullopt; // the save dialog cancelled: nothing made, the program ends
    EXPECT_FALSE(startWindow(frame, decision.action, line));
    EXPECT_EQ(prompts.savedNames.back(), named.string()) << "the dialog opens in the folder named";

    // The path chosen in the dialog counts, not the one from the command line: the archive is made
    // in dir, while the command line named the folder dir/named.
    prompts.savePath = dir / "Fresh.zpk";
    ASSERT_TRUE(startWindow(frame, decision.action, line));
    EXPECT_TRUE(fs::exists(dir / "Fresh.zpk"));
    EXPECT_EQ(frame.windowTitle(), "Zentrox+ Archive : Fresh");
    EXPECT_TRUE(frame.keyPane()->text().startsWith("Encryption Key : Archive key : "));
    EXPECT_EQ(frame.list()->topLevelItemCount(), 0);
}

// The desktop save dialog of a proposed path opens in its folder and proposes its file name alone.
TEST(ProgressWindowsTest, TheSaveDialogOpensInTheFolderOfAProposedPath)
{
    // Takes the place of the real dialogs and notes what it is asked. It answers as a user who
    // cancels, so saveFile has to return nothing and no window appears.
    struct Recording : zxp::ui::PromptBackend
    {
        std::vector<std::pair<QString, QString>> asked; // folder and file name
        int messageBox(QWidget*, const QString&, const QString&, std::uint32_t) override { return 0; }
        std::optional<QStringList> fileDialog(zxp::ui::PromptKind, const zxp::ui::FileDialogRequest& r) override
        {
            asked.emplace_back(r.folder, r.fileName);
            return std::nullopt;
        }
        std::optional<QString> folderDialog(const zxp::ui::FolderRequest&) override { return std::nullopt; }
        void balloon(const zxp::ui::BalloonRequest&) override {}
    } recording;
    // setBackend returns the backend in use until now, which is put back below before the check.
    // The recorder is a local object and must not stay registered after the test ends.
    zxp::ui::PromptBackend* const before = zxp::ui::PromptService::setBackend(&recording);
    QtArchivePrompts desktop;
    // One name with a folder and one without: "/srv/archives/Fresh.zpk" is split at its last
    // slash, while "New Archive" leaves the folder empty.
    for (const char* proposed : {"/srv/archives/Fresh.zpk", "New Archive"})
        EXPECT_FALSE(desktop.saveFile("Create New Archive", proposed).has_value());
    zxp::ui::PromptService::setBackend(before);
    EXPECT_EQ(recording.asked,
              (std::vector<std::pair<QString, QString>>{{"/srv/archives", "Fresh.zpk"}, {"", "New Archive"}}));
}

// The Open command's dialog offers the read-only choice, and the archive opens as it was ticked; the
// archive shown before is closed first, so the same one can be opened in the other mode.
TEST_F(WindowTest, TheOpenDialogsReadOnlyBoxOpensTheArchiveForReadingOnly)
{
    MainFrame frame(controller);
    frame.show();
    for (const bool ticked : {false, true}) {
        SCOPED_TRACE(ticked);
        QStringList filters;
        // Both start with the value that fails the checks below, so the test cannot pass if the
        // dialog never appears or has no such box.
        bool offered = false, openMeanwhile = true;
        ASSERT_TRUE(frame.openArchive(archive));
        // Registered before the command is triggered, since the dialog is modal and trigger does
        // not come back until it is closed.
        zxp::ui::testing::whenModal([&](QWidget* w) {
            openMeanwhile = controller.isOpen();
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (dialog == nullptr) {
                ADD_FAILURE() << "not the open dialog";
                w->close();
                return;
            }
            filters = dialog->nameFilters();
            for (QCheckBox* box : dialog->findChildren<QCheckBox*>())
                if (box->text() == QStringLiteral("Open as &read-only") && box->isVisible()) {
                    // The box's state is read before it is changed, so offered says whether it
                    // came up unticked. The second round also shows that a tick is not preset.
                    offered = !box->isChecked();
                    box->setChecked(ticked);
                }
            dialog->selectFile(QString::fromStdString(archive.string()));
            // Queued, so the dialog is accepted after this callback has returned. It is called by
            // name because QFileDialog's accept is protected.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        });
        frame.action(command::Open)->trigger();
        EXPECT_TRUE(offered) << "a visible check box, not ticked";
        EXPECT_FALSE(openMeanwhile) << "the archive shown is closed first, so the dialog may pick it again";
        EXPECT_EQ(filters, QStringList{QStringLiteral("Zentrox+ Archives (*.zpk)")});
        ASSERT_TRUE(controller.isOpen());
        EXPECT_EQ(controller.readOnly(), ticked);
        EXPECT_EQ(frame.windowTitle().contains(QStringLiteral("(READONLY)")), ticked)
            << frame.windowTitle().toStdString();
        frame.closeArchive();
    }
}

TEST_F(WindowTest, LabelEditsAndMovesInsideTheWindow)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    ASSERT_TRUE(controller.createFolderMember("", "other"));
    frame.refresh();
    ASSERT_EQ(texts(frame.list()), (QStringList{"docs", "other", "top.txt"}));

    // A folder renamed onto a sibling's name is refused and keeps its old label.
    QTreeWidgetItem* docs = frame.list()->topLevelItem(0);
    // Setting the text stands in for a finished label edit, as both change the item. The window's
    // answer is complete after the pending events have run, so the checks come after
    // processEvents.
    docs->setText(0, QStringLiteral("other"));
    QCoreApplication::processEvents();
    EXPECT_EQ(prompts.last(), "The folder can not be renamed because a folder already exists with that name.\nTo "
                              "merge the folder content please move the items.");
    EXPECT_EQ(texts(frame.list()), (QStringList{"docs", "other", "top.txt"}));

    // An accepted label edit renames the folder with everything under it.
    frame.list()->topLevelItem(0)->setText(0, QStringLiteral("papers"));
    QCoreApplication::processEvents();
    // The rows are sorted anew after the rename, so papers now stands behind other. The member
    // path below it has changed as well, from docs\deep\b.txt to papers\deep\b.txt.
    EXPECT_EQ(texts(frame.list()), (QStringList{"other", "papers", "top.txt"}));
    EXPECT_EQ(content("papers\\deep\\b.txt"), "bravo");

    // A folder dropped on its own child changes nothing; a file moves into a folder.
    EXPECT_FALSE(frame.moveRowsTo("papers\\deep", {{"papers", true}}));
    EXPECT_EQ(content("papers\\deep\\b.txt"), "bravo");
    EXPECT_TRUE(frame.moveRowsTo("other", {{"top.txt", false}}));
    EXPECT_EQ(texts(frame.list()), (QStringList{"other", "papers"}));
    EXPECT_EQ(content("other\\top.txt"), "top");
}

TEST_F(WindowTest, TreeLabelEditsRenameFoldersAndKeepTheFolderShown)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    ASSERT_TRUE(controller.createFolderMember("", "other"));
    frame.refresh();
    frame.showFolder("docs\\deep");
    // Finds a node by its label at any depth. It is called anew at each use because a rename may
    // rebuild the tree and delete its items. The first match is returned, so the labels used here
    // must be unique.
    const auto node = [&frame](const QString& name) -> QTreeWidgetItem* {
        const auto found = frame.tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    };
    ASSERT_NE(node("docs"), nullptr);
    EXPECT_TRUE(node("docs")->flags().testFlag(Qt::ItemIsEditable));
    EXPECT_FALSE(frame.tree()->topLevelItem(0)->flags().testFlag(Qt::ItemIsEditable)); // the archive itself

    // A name a sibling folder has is refused and the node keeps its label.
    node("docs")->setText(0, QStringLiteral("other"));
    QCoreApplication::processEvents();
    EXPECT_EQ(prompts.last(), "The folder can not be renamed because a folder already exists with that name.\nTo "
                              "merge the folder content please move the items.");
    ASSERT_NE(node("docs"), nullptr);
    EXPECT_EQ(frame.shownFolder(), "docs\\deep");

    // An accepted name moves everything under the folder, and the list follows the folder shown.
    node("docs")->setText(0, QStringLiteral("papers"));
    QCoreApplication::processEvents();
    EXPECT_EQ(node("docs"), nullptr);
    ASSERT_NE(node("papers"), nullptr);
    // The folder shown lies below the renamed one, so just the front of its path changes:
    // docs\deep becomes papers\deep. The current node must again be deep, with the same file
    // listed.
    EXPECT_EQ(frame.shownFolder(), "papers\\deep");
    EXPECT_EQ(frame.tree()->currentItem()->text(0), "deep");
    EXPECT_EQ(texts(frame.list()), (QStringList{"b.txt"}));
    EXPECT_EQ(content("papers\\deep\\b.txt"), "bravo");

    // A renamed node that is not shown leaves the folder shown alone.
    node("other")->setText(0, QStringLiteral("more"));
    QCoreApplication::processEvents();
    ASSERT_NE(node("more"), nullptr);
    EXPECT_EQ(frame.shownFolder(), "papers\\deep");
}

TEST_F(WindowTest, RowsDraggedOntoAFolderMoveOnlyWhenTheIndexesAreThisProcesssOwn)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    ASSERT_TRUE(controller.createFolderMember("", "other"));
    frame.refresh();
    ASSERT_EQ(texts(frame.list()), (QStringList{"docs", "other", "top.txt"}));
    std::unique_ptr<QMimeData> dragged(frame.dragData({{"top.txt", false}}));
    ASSERT_TRUE(dragged->hasFormat(rowIndexesFormat()));
    // The 3 is the number of rows in the list, which the indexes have to stay below. top.txt is
    // the third row, so its index is 2.
    EXPECT_EQ(readRowIndexes(*dragged, 3), (std::vector<int>{2}));

    // Another process's indexes, indexes outside the list and text that is no index move nothing.
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid()));
    for (const QByteArray& forged : {QByteArray::number(static_cast<qint64>(::getpid()) + 1) + ":2", pid + ":3",
                                     pid + ":-1", pid + ":2,x", pid + ":", QByteArray("2")}) {
        QMimeData data;
        data.setData(rowIndexesFormat(), forged);
        EXPECT_FALSE(frame.dropRowsOn("other", data)) << forged.constData();
    }
    EXPECT_EQ(texts(frame.list()), (QStringList{"docs", "other", "top.txt"}));

    EXPECT_TRUE(frame.dropRowsOn("other", *dragged));
    EXPECT_EQ(texts(frame.list()), (QStringList{"docs", "other"}));
    EXPECT_EQ(content("other\\top.txt"), "top");
    // A folder dropped below itself stays where it is.
    std::unique_ptr<QMimeData> folder(frame.dragData({{"docs", true}}));
    EXPECT_FALSE(frame.dropRowsOn("docs\\deep", *folder));
    EXPECT_EQ(content("docs\\deep\\b.txt"), "bravo");
}

TEST(TransferColumnsTest, RowsShowTheirTextsAndReadBackTheirKeys)
{
    const auto names = [](std::uint32_t id) { return "alg" + std::to_string(id); };
    ops::TransferListRow update;
    // In this order: the request flag, the name, the target's serial, and the serial and id of the
    // key. The cases below read the last three back from the texts.
    update.row = {false, "Finance", 0x1234ABCD, 0x00C0FFEE, 0x0102};
    update.groupCode = 0x77;
    update.algorithm = 5;
    // Longer than the column shows: the text is cut after 16 characters, which leaves "Target name
    // long".
    update.targetName = "Target name longer than sixteen";
    // The same row with its numbers missing. A serial or target of 0 and an algorithm of 255 are
    // shown as "Unknown", and a group code of 0 as "None".
    ops::TransferListRow unknownUpdate = update;
    unknownUpdate.row.keySerial = 0;
    unknownUpdate.row.target = 0;
    unknownUpdate.groupCode = 0;
    unknownUpdate.algorithm = 255;
    ops::TransferListRow request;
    request.row = {true, "Alice", 0, 0xABCDEF01, 0};
    request.algorithm = 9;

    // Each row is turned into texts and then back into a key. The algorithm stored is not the id
    // passed to names: 5 asks for 2 and gives "alg2". "Unknown" as the key's text reads back as
    // serial 0 and id 0xFFFF, though the row's id was 0x0102. A request has a serial without an
    // id, which reads back as 0.
    const struct
    {
        const ops::TransferListRow* row;
        TransferColumns texts;
        std::uint32_t target, keySerial;
        std::uint16_t keyId;
    } cases[] = {
        {&update,
         {"Finance", "Update", "00C0FFEE0102", "00000077", "alg2", "1234ABCD", "Target name long"},
         0x1234ABCD,
         0x00C0FFEE,
         0x0102},
        {&unknownUpdate,
         {"Finance", "Update", "Unknown", "None", "Unknown", "Unknown", "Target name long"},
         0,
         0,
         0xFFFF},
        {&request, {"Alice", "Request", "ABCDEF01", "None", "N/A", "N/A", ""}, 0, 0xABCDEF01, 0},
    };
    for (const auto& c : cases) {
        const TransferColumns texts = transferColumns(*c.row, names);
        EXPECT_EQ(texts, c.texts) << c.texts[0] << " " << c.texts[2];
        const auto key = transferRowKey({texts.begin(), texts.end()});
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->target, c.target);
        EXPECT_EQ(key->keySerial, c.keySerial);
        EXPECT_EQ(key->keyId, c.keyId);
    }
    // An algorithm this version has no name for shows nothing; a short row reads back nothing.
    request.row.request = false;
    // An update again, but with an algorithm that is neither known nor 255. It gives an empty text
    // and not "Unknown", which is kept for the missing value.
    request.algorithm = 4;
    EXPECT_EQ(transferColumns(request, names)[4], "");
    EXPECT_FALSE(transferRowKey({"Alice", "Request", "ABCDEF01"}).has_value());
}

TEST_F(TransferWindowTest, TheTransfersNodeListsTheTransfersAndTheFileViewComesBackAsItWas)
{
    storeTransfers();
    MainFrame frame(controller, &transfers);
    ASSERT_TRUE(frame.openArchive(archive));
    ASSERT_EQ(frame.tree()->topLevelItemCount(), 2);
    EXPECT_EQ(frame.tree()->topLevelItem(1), frame.transfersNode());
    // Counts the two transfers stored above. The fixture's own update, addressed to the key-file
    // logged in, is not among them, as the rows compared below show.
    EXPECT_EQ(frame.transfersNode()->text(0), "Key Transfers <2>");
    // The file view's layout as the user left it.
    frame.list()->setColumnWidth(kNameColumn, 333);
    frame.setViewMode(ViewMode::LargeIcons);

    // Choosing the node is what switches the list over: it gets seven columns of its own and goes
    // to the details view, whatever mode the files were shown in.
    frame.tree()->setCurrentItem(frame.transfersNode());
    ASSERT_TRUE(frame.transfersShown());
    EXPECT_EQ(frame.viewMode(), ViewMode::Details);
    EXPECT_EQ(frame.list()->headerItem()->text(0), "Key Name");
    EXPECT_EQ(frame.list()->columnCount(), 7);
    ASSERT_EQ(frame.list()->topLevelItemCount(), 2);
    char serialText[16];
    // Eight digits for the serial and four for the id make twelve characters, which fit the buffer
    // together with the terminator.
    std::snprintf(serialText, sizeof serialText, "%08X%04X", keySerial, static_cast<unsigned>(keyId));
    EXPECT_EQ(rowTexts(frame.list()->topLevelItem(0)),
              (QStringList{"", "Update", serialText, "None", "", "0BADF00D", ""}));
    EXPECT_EQ(rowTexts(frame.list()->topLevelItem(1)),
              (QStringList{"Alice", "Request", "ABCDEF01", "None", "N/A", "N/A", ""}));
    // The file commands are off here; a transfer command needs a row.
    for (const std::uint32_t id :
         {command::Extract, command::Properties, command::ChangeView, command::ProcessTransfer})
        EXPECT_FALSE(frame.action(id)->isEnabled()) << id;
    frame.list()->topLevelItem(1)->setSelected(true);
    EXPECT_TRUE(frame.action(command::ProcessTransfer)->isEnabled());
    EXPECT_EQ(menuTexts(frame.listMenu()), (QStringList{"Apply Transfer", "Delete Transfer"}));

    // The request deleted: one transfer left, and the list still shows the transfers.
    prompts.answers = {true};
    frame.action(command::DeleteFile)->trigger();
    EXPECT_EQ(prompts.last(), "Are you sure you want to delete the selected key transfer(s)?");
    EXPECT_TRUE(frame.transfersShown());
    EXPECT_EQ(frame.transfersNode()->text(0), "Key Transfers <1>");
    ASSERT_EQ(frame.list()->topLevelItemCount(), 1);
    EXPECT_EQ(frame.list()->topLevelItem(0)->text(1), "Update");
    // Looked up in the engine too, so the request has to be gone from the archive and not merely
    // from the list.
    EXPECT_FALSE(engine.findMember(makeKeyRequestMemberName(kRequester)).has_value());

    // Back to the files: their columns, widths and view mode return.
    frame.tree()->setCurrentItem(frame.tree()->topLevelItem(0));
    EXPECT_FALSE(frame.transfersShown());
    EXPECT_EQ(frame.list()->headerItem()->text(0), "File");
    EXPECT_EQ(frame.list()->columnCount(), 4);
    EXPECT_EQ(frame.list()->columnWidth(kNameColumn), 333);
    EXPECT_EQ(frame.viewMode(), ViewMode::LargeIcons);
    EXPECT_EQ(texts(frame.list()), (QStringList{"docs", "top.txt"}));
    EXPECT_TRUE(frame.action(command::ChangeView)->isEnabled());
}

TEST_F(TransferWindowTest, AnArchiveOpenWithoutItsKeyKeepsTheTreeOnItsTransfers)
{
    // Made for a key serial other than the one of the rig's key-file, so its files stay closed
    // while its transfers can still be reached.
    const fs::path foreign = archiveFor("foreign.zpk", 0x0DEADBEE, 7);
    MainFrame frame(controller, &transfers);
    ASSERT_TRUE(frame.openArchive(foreign));
    // Called on the controller and not on the window, so the window has to learn of it and lock
    // its tree by itself.
    ASSERT_TRUE(controller.openWithoutKey());
    EXPECT_TRUE(frame.locked());
    EXPECT_TRUE(frame.transfersShown());
    EXPECT_EQ(frame.tree()->currentItem(), frame.transfersNode());

    // Another node cannot be chosen, shown or offered a menu; the transfers node keeps its own.
    frame.tree()->setCurrentItem(frame.tree()->topLevelItem(0));
    EXPECT_EQ(frame.tree()->currentItem(), frame.transfersNode());
    frame.showFolder("");
    EXPECT_TRUE(frame.transfersShown());
    EXPECT_EQ(frame.treeMenu(frame.tree()->topLevelItem(0)), nullptr);
    QMenu* menu = frame.treeMenu(frame.transfersNode());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menuTexts(menu),
              (QStringList{"Apply All (off)", "Delete All (off)", "Add Key Request", "Add Key Update"}));

    // Closing the archive lets the tree go.
    frame.closeArchive();
    EXPECT_FALSE(frame.locked());
    // Choosing the same node as before now succeeds, which shows that the lock ended with the
    // archive.
    frame.tree()->setCurrentItem(frame.tree()->topLevelItem(0));
    EXPECT_FALSE(frame.transfersShown());
    EXPECT_EQ(frame.list()->headerItem()->text(0), "File");
}

TEST_F(TransferWindowTest, ViewModesCommandIdsAndTheTreesMenus)
{
    MainFrame frame(controller, &transfers);
    // With no archive: Close is off, Add File makes an archive first and so is on.
    EXPECT_FALSE(frame.action(command::Close)->isEnabled());
    EXPECT_TRUE(frame.action(command::AddFile)->isEnabled());
    ASSERT_TRUE(frame.openArchive(archive));
    for (const std::uint32_t id : {command::New,
                                   command::Open,
                                   command::Close,
                                   command::AddFile,
                                   command::DeleteFile,
                                   command::ExtractFiles,
                                   command::RenameFile,
                                   command::Properties,
                                   command::Refresh,
                                   command::FullRefresh,
                                   command::AddKeyRequest,
                                   command::AnswerRequestFile,
                                   command::ProcessTransfer,
                                   command::EmptyArchive,
                                   command::Compact,
                                   command::UpFolder,
                                   command::FindFiles,
                                   command::ExtractAndDelete,
                                   command::Extract,
                                   command::DeleteFiles,
                                   command::ChangeView,
                                   command::Options}) {
        ASSERT_NE(frame.action(id), nullptr) << id;
        // An action can be found by its command id and also carries that id as its data. Both have
        // to agree, or a handler that reads the data would run another command.
        EXPECT_EQ(frame.action(id)->data().toUInt(), id);
    }

    // "Change view" goes round the four modes; the marks and Arrange follow.
    const ViewMode order[] = {ViewMode::LargeIcons, ViewMode::SmallIcons, ViewMode::List, ViewMode::Details};
    for (const ViewMode mode : order) {
        frame.action(command::ChangeView)->trigger();
        EXPECT_EQ(frame.viewMode(), mode);
        EXPECT_EQ(frame.action(command::Arrange)->isEnabled(),
                  mode == ViewMode::LargeIcons || mode == ViewMode::SmallIcons);
        // The mode's number is added to the SmallIcons command, so the four view commands need
        // consecutive ids in the order of the ViewMode values. Changing one of the two lists means
        // changing the other.
        EXPECT_TRUE(frame.action(command::SmallIcons + static_cast<std::uint32_t>(mode))->isChecked());
    }
    // The icon view shows the same rows and shares the selection.
    frame.action(command::List)->trigger();
    EXPECT_EQ(frame.iconList()->model()->rowCount(), 2);
    // Selects in the icon view and reads the result from the list: row 1 is top.txt in both, since
    // they share one model and one selection.
    frame.iconList()->selectionModel()->select(frame.iconList()->model()->index(1, 0), QItemSelectionModel::Select);
    ASSERT_EQ(frame.list()->selectedItems().size(), 1);
    EXPECT_EQ(frame.list()->selectedItems().front()->text(0), "top.txt");

    // The tree's menu names its commands after the node; Delete Folder asks about the subfolders.
    QTreeWidgetItem* root = frame.tree()->topLevelItem(0);
    EXPECT_EQ(menuTexts(frame.treeMenu(root)), (QStringList{"Create Folder...", "Delete All Files", "Extract Archive",
                                                            "Rename Folder (off)", "Collapse Branch", "Properties"}));
    QTreeWidgetItem* docs = root->child(0);
    ASSERT_EQ(docs->text(0), "docs");
    EXPECT_EQ(menuTexts(frame.treeMenu(docs)),
              (QStringList{"Create Folder...", "Delete Folder", "Extract Folder", "Rename Folder", "Collapse Branch"}));
    // A no to the question, so the folder has to survive. The focus is moved to the list and the
    // key still sent to the tree: the question must be about the tree's folder docs, the node
    // whose menu was asked for last.
    prompts.answers = {false};
    frame.list()->setFocus();
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(frame.tree(), &del);
    EXPECT_EQ(prompts.last(), "Are you sure you want to delete folder 'docs' and all its subfolders ?");
    EXPECT_EQ(content("docs\\deep\\b.txt"), "bravo");
    // Backspace goes up a level.
    ASSERT_TRUE(frame.selectFolder("docs\\deep"));
    QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QCoreApplication::sendEvent(frame.tree(), &back);
    EXPECT_EQ(frame.shownFolder(), "docs");
}

TEST_F(WindowTest, RowsDroppedOnAFolderRowOfTheListMoveIntoIt)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    // The positions of the rows are known once the window has been laid out, so it is shown before
    // their rectangles are read.
    frame.show();
    ASSERT_EQ(texts(frame.list()), (QStringList{"docs", "top.txt"}));
    const auto centre = [&frame](int row) {
        return frame.list()->visualItemRect(frame.list()->topLevelItem(row)).center();
    };
    // The viewport passed along says which view the point belongs to, because the list and the
    // icon view place the same row at different positions. The folder's path comes back, or
    // nothing where no folder lies under the point.
    EXPECT_EQ(frame.dropFolderAt(frame.list()->viewport(), centre(0)), std::optional<std::string>("docs"));
    EXPECT_EQ(frame.dropFolderAt(frame.list()->viewport(), centre(1)), std::nullopt) << "a file row is no target";
    frame.setViewMode(ViewMode::LargeIcons);
    const QPoint icon = frame.iconList()->visualRect(frame.iconList()->model()->index(0, 0)).center();
    EXPECT_EQ(frame.dropFolderAt(frame.iconList()->viewport(), icon), std::optional<std::string>("docs"));

    std::unique_ptr<QMimeData> dragged(frame.dragData({{"top.txt", false}}));
    ASSERT_TRUE(frame.dropRowsOn("docs", *dragged));
    EXPECT_EQ(texts(frame.list()), QStringList{"docs"});
    EXPECT_EQ(content("docs\\top.txt"), "top");
}

TEST_F(WindowTest, TheMemberPageSaysWhenNoKeyFileIsLoggedIn)
{
    ASSERT_TRUE(controller.openArchive(archive, false));
    const auto index = engine.findMember("top.txt");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(memberInfoTexts(controller, *index).value().keyName, "Archive key");
    // Logged out behind the archive's back: the page cannot ask the key-file about the key.
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    const MemberInfoTexts t = memberInfoTexts(controller, *index).value();
    EXPECT_EQ(std::tie(t.keyName, t.keySlot), std::tie("Zentrox+ Not Active", "Zentrox+ Not Active"));
    EXPECT_EQ(t.fileName, "top.txt");
}

// Each member's page names the key of its own record, whatever key the archive has now.
TEST_F(WindowTest, TheMemberPageShowsTheMembersOwnKeyRecord)
{
    ASSERT_TRUE(controller.openArchive(archive, false));
    constexpr std::uint32_t kOtherSerial = 0x0BADF00D;
    constexpr std::uint16_t kOtherId = 0x1234;
    ZpkKeyContext unused{};
    // Three kinds of key record besides the archive's own: a valid one for a key this key-file
    // lacks, none at all, which counts as a password, and seven bytes that do not form a record,
    // for which there is no page.
    addRaw("other.txt", *makeFileMemberRecord(kOtherSerial, kOtherId, unused));
    addRaw("plain.txt", {});
    addRaw("garbled.txt", {1, 2, 3, 4, 5, 6, 7});
    // Returns the three key texts, or nothing if the member has no page. That case is part of the
    // table, so it must not be replaced by empty texts as elsewhere.
    const auto keyOf = [&](const char* name) -> std::optional<std::tuple<std::string, std::string, std::string>> {
        const auto index = engine.findMember(name);
        EXPECT_TRUE(index.has_value()) << name;
        const auto t = memberInfoTexts(controller, index.value_or(0));
        if (!t)
            return std::nullopt;
        return std::tuple(t->keySerial, t->keyName, t->keySlot);
    };
    const std::string own = (std::ostringstream() << std::uppercase << std::hex << std::setw(8) << std::setfill('0')
                                                  << keySerial << std::setw(4) << keyId)
                                .str();
    // In the second row the text is made from the serial 0BADF00D and the id 1234. A missing key
    // still shows both, since they come from the record; just its name and slot are unknown.
    const struct
    {
        const char* member;
        std::optional<std::tuple<std::string, std::string, std::string>> key;
    } cases[] = {
        {"top.txt", std::tuple(own, "Archive key", "1")},
        {"other.txt", std::tuple("0BADF00D1234", "UNKNOWN", "NOT PRESENT")},
        {"plain.txt", std::tuple("N/A", "Password", "N/A")},
        {"garbled.txt", std::nullopt}, // no page at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyOf(c.member), c.key) << c.member;
}

// The pages' numbered texts come from the satellite, so a translation reaches every one of them.
TEST_F(WindowTest, TheInformationPagesTakeTheirTextsFromTheSatellite)
{
    const fs::path install = dir / "install";
    // The last part of the word is a string literal of its own, because a hex escape takes in all
    // hex digits that follow: written together, the e after \x9f would be read as part of the
    // number.
    writeFile(install / "share" / "zxp" / "lang" / "zxpack.1033",
              "1213=Dateien oder Ordner\n1214=Schl\xc3\xbcsselanfragen\n1216=k. A.\n1217=Schlie\xc3\x9f"
              "en\n1352=UNBEKANNT\n1353=FEHLT\n1354=Zentrox+ ruht\n");
    // Local objects are destroyed in reverse order. The guard is declared before the variable, so
    // the variable is restored first and the reload then finds the usual folder again; the other
    // way round it would load this satellite once more.
    const auto builtIn = qScopeGuard([] { packTexts().reload(); }); // after the folder is put back
    const zxp::testing::ScopedVariable installDir("ZENTROX_INSTALL_DIR", install.string());
    packTexts().reload();

    ASSERT_TRUE(controller.openArchive(archive, false));
    ZpkKeyContext unused{};
    addRaw("other.txt", *makeFileMemberRecord(0x0BADF00D, 0x1234, unused));
    zxp::ui::PropertySheet sheet(zxp::ui::DialogTemplate{.id = 1, .caption = u"Archive Properties"},
                                 zxp::ui::PropertySheet::Mode::Tabbed);
    auto* page = new ArchiveInfoPage(controller, [] {});
    sheet.AddPage(page);
    ASSERT_TRUE(sheet.Create(false));
    // The five are top.txt, docs\, docs\deep\, b.txt and other.txt. The key transfer is counted in
    // the line after this one.
    EXPECT_EQ(page->itemText(1112), "5 Dateien oder Ordner");
    EXPECT_EQ(page->itemText(1115), "1 Schl\xc3\xbcsselanfragen");
    EXPECT_EQ(sheet.itemText(zxp::ui::IDCANCEL), "Schlie\xc3\x9f"
                                                 "en");

    const auto keyOf = [&](const char* name) {
        const auto index = engine.findMember(name);
        EXPECT_TRUE(index.has_value()) << name;
        const MemberInfoTexts t = memberInfoTexts(controller, index.value_or(0)).value_or(MemberInfoTexts{});
        return std::tuple(t.keySerial, t.keyName, t.keySlot);
    };
    EXPECT_EQ(keyOf("other.txt"), std::tuple("0BADF00D1234", "UNBEKANNT", "FEHLT"));
    // The satellite has no text for "Password", so that one stays the program's own between two
    // translated ones.
    EXPECT_EQ(keyOf("docs\\"), std::tuple("k. A.", "Password", "k. A."));
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    // After the logout the serial and id still come from the member's record, while the name and
    // the slot both change to the translated text for an inactive program.
    EXPECT_EQ(keyOf("other.txt"), std::tuple("0BADF00D1234", "Zentrox+ ruht", "Zentrox+ ruht"));
}

TEST_F(WindowTest, ALogoutReachesTheWindowOverTheMessageBus)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    // Looks for the window by its class name on the bus. If it were not registered, the event
    // could not arrive, and the test would fail here at once and not after the wait below.
    ASSERT_NE(zxp::win::FindWindowW(u"ZXPACK", nullptr), nullptr) << "the window is on the bus";
    ASSERT_EQ(Zxp_Logout(serial), 0u);
    QElapsedTimer waited;
    waited.start();
    // The event comes in at a time of its own, so the loop keeps handling events in slices of up
    // to 50 ms until the archive is closed or ten seconds have passed.
    while (controller.isOpen() && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(controller.isOpen()) << "the token event never arrived";
    EXPECT_TRUE(texts(frame.list()).isEmpty());
}

TEST_F(WindowTest, TreeFoldersDragOutMoveOntoOtherFoldersAndOpenUnderAHoveringDrag)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    ASSERT_TRUE(controller.createFolderMember("", "other"));
    frame.refresh();
    const auto node = [&frame](const QString& name) -> QTreeWidgetItem* {
        const auto found = frame.tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    };
    ASSERT_NE(node("deep"), nullptr);

    // A folder node leaves as that folder; the root offers nothing; the transfers node nothing at all.
    std::unique_ptr<QMimeData> deep(frame.folderDragData(node("deep")));
    ASSERT_NE(deep, nullptr);
    const QList<QUrl> urls = deep->urls();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(fs::path(urls[0].toLocalFile().toStdString()).filename(), "deep");
    EXPECT_EQ(textOf(fs::path(urls[0].toLocalFile().toStdString()) / "b.txt"), "bravo");
    // Besides the URLs the data carries the folder's path in the archive, which lets a drop inside
    // the window move the folder without extracting it.
    EXPECT_EQ(readDraggedFolder(*deep), std::optional<std::string>("docs\\deep"));
    // The format's name ends in the process id as eight upper-case hex digits padded with zeros:
    // an id of 255 would end in 000000FF.
    EXPECT_TRUE(deep->hasFormat(QStringLiteral("application/x-ZXPACK_6A2BC9D6-3ADA-436f-9014-25F947D41E67-%1")
                                    .arg(QString::number(::getpid(), 16).toUpper().rightJustified(8, '0'))));
    // The root still gives a data object, but one without URLs, while the transfers node gives
    // none. A caller therefore has to check for both a null pointer and an empty list.
    std::unique_ptr<QMimeData> root(frame.folderDragData(frame.tree()->topLevelItem(0)));
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->urls().isEmpty());
    EXPECT_EQ(frame.folderDragData(frame.transfersNode()), nullptr);
    // A folder of another process is no folder of this tree.
    QMimeData forged;
    forged.setData(folderFormat(), QByteArray::number(static_cast<qint64>(::getpid()) + 1) + ":docs");
    EXPECT_EQ(readDraggedFolder(forged), std::nullopt);

    // Onto itself, below itself or onto its own parent: nothing moves.
    EXPECT_FALSE(frame.moveFolderTo("docs", "docs"));
    EXPECT_FALSE(frame.moveFolderTo("docs", "docs\\deep"));
    EXPECT_FALSE(frame.moveFolderTo("docs\\deep", "docs"));
    EXPECT_EQ(content("docs\\deep\\b.txt"), "bravo");
    // Onto another folder it moves with everything under it, and a folder shown inside follows.
    ASSERT_TRUE(frame.selectFolder("docs\\deep"));
    EXPECT_TRUE(frame.moveFolderTo("docs", "other"));
    EXPECT_EQ(content("other\\docs\\deep\\b.txt"), "bravo");
    // The folder shown was docs\deep. The moved folder's new parent is put in front of it, and the
    // view stays on the same content.
    EXPECT_EQ(frame.shownFolder(), "other\\docs\\deep");

    // A drag resting on a collapsed folder opens it at the timer's next tick, not as it passes.
    node("docs")->setExpanded(false);
    // Starts the hover as a drag over the node would. One round of events must not open it yet;
    // the loop below then waits up to five seconds for the timer.
    frame.dragHover(node("docs"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(node("docs")->isExpanded()) << "a drag passing over a folder does not open it";
    QElapsedTimer waited;
    waited.start();
    while (!node("docs")->isExpanded() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(node("docs")->isExpanded());
    frame.endDragHover();
}

TEST_F(WindowTest, FolderNamesThatDifferOnlyInCaseAreOneFolderAndUpGoesToTheParent)
{
    ASSERT_TRUE(controller.openArchive(archive, false));
    // Differs from the existing folder in case and uses forward slashes as well. It must still be
    // listed under docs\deep and not make a second folder in the tree.
    addRaw("DOCS/Deep/c.txt", {}, "charlie");
    controller.closeArchive();
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    EXPECT_EQ(treeTexts(frame.tree()->topLevelItem(0)), (QStringList{"window", "  docs", "    deep"}));
    ASSERT_TRUE(frame.selectFolder("docs\\deep"));
    EXPECT_EQ(texts(frame.list()), (QStringList{"b.txt", "c.txt"}));

    // Up: a folder's parent, the root from a top folder and from the transfers node, nothing at the root.
    const struct
    {
        QTreeWidgetItem* from;
        std::string shown;
    } cases[] = {{nullptr, "docs"},
                 {frame.tree()->topLevelItem(0)->child(0), ""},
                 {frame.transfersNode(), ""},
                 {frame.tree()->topLevelItem(0), ""}};
    for (const auto& c : cases) {
        if (c.from != nullptr)
            frame.tree()->setCurrentItem(c.from);
        frame.upOneLevel();
        EXPECT_EQ(frame.shownFolder(), c.shown);
        EXPECT_EQ(frame.tree()->currentItem(),
                  c.shown.empty() ? frame.tree()->topLevelItem(0) : frame.tree()->topLevelItem(0)->child(0));
    }
}

TEST(ProgressWindowsTest, AnAddReportedFromItsWorkerShowsTheMemberAndItsBytesAndCancelStopsIt)
{
    int aborted = 0;
    QtArchivePrompts desktop;
    // Giving an abort function is what makes the add one that can be stopped, and so brings the
    // Cancel button into the window.
    desktop.setAbort([&aborted] { ++aborted; });
    // Seven, eighty and four characters make 91, more than the window shows. The text has to come
    // out at 70 characters with the end of the name kept.
    const std::string longName = "folder\\" + std::string(80, 'n') + ".txt";
    // The calls come from another thread, where no widget may be touched. Their effect is looked
    // at after the join and after processEvents has run on this thread, which owns the windows.
    std::thread worker([&] {
        desktop.addProgress(1, 2);
        desktop.addFileProgress(longName, 0, 0);
        desktop.addFileProgress(longName, 0, 3 * 65535);
        desktop.addFileProgress(longName, 65535, 3 * 65535);
    });
    worker.join();
    QCoreApplication::processEvents();
    ProgressWindow* window = ProgressWindows::instance().adding();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->itemText(kProgressTitle), "Adding Files");
    EXPECT_EQ(window->itemText(kProgressFile).size(), 70);
    EXPECT_TRUE(window->itemText(kProgressFile).endsWith("nnn.txt"));
    EXPECT_EQ(window->itemText(kProgressCount), "Adding File 1 of 2");
    auto* bytes = window->control<QProgressBar>(kProgressFileBar);
    ASSERT_NE(bytes, nullptr);
    EXPECT_FALSE(bytes->isHidden());
    // The bar counts in steps of 65535 bytes, so 65535 of 3 * 65535 bytes gives 1 of 3.
    EXPECT_EQ(std::pair(bytes->value(), bytes->maximum()), std::pair(1, 3));
    EXPECT_NE(dynamic_cast<zxp::ui::AnimationLabel*>(window->item(kProgressAnimation)), nullptr);

    // Cancel stops the add once and says so; the window stays until the worker has ended.
    ASSERT_TRUE(window->isItemShown(kProgressCancel));
    // Clicked twice on purpose: the second click must not call the abort function again, so
    // aborted stays at 1.
    window->control<QPushButton>(kProgressCancel)->click();
    window->control<QPushButton>(kProgressCancel)->click();
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(window->itemText(kProgressFile), "Aborting, Please Wait...");
    // The signal is set in advance, so waitForWorker finds the worker finished. Ending that wait
    // is what closes the window, not the Cancel.
    zxp::archive::ops::OperationSignal done;
    done.set();
    desktop.waitForWorker(done);
    EXPECT_EQ(ProgressWindows::instance().adding(), nullptr);

    // An add that cannot be stopped shows no Cancel.
    ProgressWindows::instance().openAdd(nullptr, "Adding Files");
    EXPECT_FALSE(ProgressWindows::instance().adding()->isItemShown(kProgressCancel));
    ProgressWindows::instance().closeAdd();
}

// A worker's count reaches the working window's bar, which stays hidden until a count arrives.
TEST(ProgressWindowsTest, TheWorkingWindowsBarShowsTheCountAWorkerReports)
{
    QtArchivePrompts desktop;
    desktop.showWorking("Extracting Files");
    ProgressWindow* window = ProgressWindows::instance().working();
    ASSERT_NE(window, nullptr);
    auto* bar = window->control<QProgressBar>(kWorkingBar);
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isHidden());
    // Three reports are made before this thread handles any event. The bar must end at the last
    // one, 3 of 4, and become visible through them.
    std::thread worker([&] {
        desktop.workingProgress(0, 4);
        desktop.workingProgress(1, 4);
        desktop.workingProgress(3, 4);
    });
    worker.join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(bar->isHidden());
    EXPECT_EQ(std::pair(bar->value(), bar->maximum()), std::pair(3, 4));
    EXPECT_EQ(window->itemText(kWorkingText), "Extracting Files");
    desktop.closeWorking();
    EXPECT_EQ(ProgressWindows::instance().working(), nullptr);
}

TEST_F(WindowTest, ADisabledMainWindowTakesNoInputButItsWorkingWindowAndBoxesDo)
{
    MainFrame frame(controller);
    frame.show();
    QtArchivePrompts desktop(&frame);
    QWidget* statusBar = frame.statusBar();
    // Gives one of the three parts a state of its own. Enabling the window again has to restore
    // what was there before and not simply switch everything on.
    statusBar->setEnabled(false); // disabled before: stays so
    // The states of the central widget, the menu bar and the status bar, in that order, as the
    // lists below expect them.
    const auto parts = [&] {
        std::vector<bool> enabled;
        for (QWidget* part : {frame.centralWidget(), static_cast<QWidget*>(frame.menuBar()), statusBar})
            enabled.push_back(part->isEnabled());
        return enabled;
    };
    desktop.enableMainWindow(false);
    desktop.enableMainWindow(false); // nested
    desktop.showWorking("Converting Key Updates");
    EXPECT_EQ(parts(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(frame.isEnabled()) << "the window itself stays, or its boxes would go with it";
    ProgressWindow* working = ProgressWindows::instance().working();
    ASSERT_NE(working, nullptr);
    EXPECT_TRUE(working->isEnabled());
    EXPECT_EQ(working->itemText(kWorkingText), "Converting Key Updates");
    // Two calls switched the window off, so the first one back lowers the count from 2 to 1 and
    // changes nothing that can be seen. The second restores the parts, with the status bar still
    // off.
    desktop.enableMainWindow(true);
    EXPECT_FALSE(frame.centralWidget()->isEnabled()) << "until the outer call ends";
    desktop.enableMainWindow(true);
    desktop.closeWorking();
    EXPECT_EQ(parts(), (std::vector<bool>{true, true, false}));
    desktop.enableMainWindow(true); // one too many changes nothing
    EXPECT_EQ(parts(), (std::vector<bool>{true, true, false}));
}

// While a worker holds the archive (an add, a compaction), what the user does in the window -
// Close, Delete, files dropped for another add, closing the window - reaches nothing, and the
// window is disabled meanwhile.
TEST_F(WindowTest, InputWhileAWorkerHoldsTheArchiveReachesNothing)
{
    MainFrame frame(controller);
    frame.show();
    ASSERT_TRUE(frame.openArchive(archive));
    writeFile(dir / "new" / "one.txt", "one");
    writeFile(dir / "other.txt", "other");
    const auto selectRow = [&](const QString& name) {
        for (int i = 0; i < frame.list()->topLevelItemCount(); ++i)
            frame.list()->topLevelItem(i)->setSelected(frame.list()->topLevelItem(i)->text(0) == name);
    };
    std::vector<std::pair<bool, bool>> held; // busy, and the main window disabled, as each worker ran
    // Runs while the worker has the archive and plays the user. It also notes the state it finds,
    // so the test can prove later that it was really called.
    prompts.whileWorking = [&] {
        held.emplace_back(controller.busy(), prompts.mainDisabled > 0);
        // With docs selected, Delete has something to delete; without a selection it would do
        // nothing anyway and prove nothing.
        selectRow("docs");
        for (const std::uint32_t id : {command::Close, command::DeleteFile, command::AddFile, command::Compact})
            frame.action(id)->trigger();
        EXPECT_FALSE(frame.dropPaths({dir / "other.txt"}));
        EXPECT_FALSE(frame.close()) << "the window stays until the worker is done";
        EXPECT_TRUE(controller.isOpen());
    };
    // A yes is ready for a Delete that got through: it must never be asked.
    prompts.answers = {true};
    ASSERT_TRUE(frame.dropPaths({dir / "new" / "one.txt"}));
    // The answer prepared above must still be there. Had a Delete got through, its question would
    // have used it up.
    EXPECT_EQ(prompts.answers.size(), 1u);
    EXPECT_EQ(prompts.working.front(), "Please Wait, Constructing File List");

    // Switched off for the deletion in between, which just prepares dead space for the compaction.
    // Its answer replaces the one left over.
    prompts.whileWorking = nullptr;
    prompts.answers = {true};
    ASSERT_EQ(controller.deleteRows("", {{"top.txt", false}}).size(), 1u);
    prompts.whileWorking = [&] {
        held.emplace_back(controller.busy(), prompts.mainDisabled > 0);
        EXPECT_EQ(prompts.workingOpen, 1) << "the working window says what holds the archive";
        selectRow("docs");
        for (const std::uint32_t id : {command::Close, command::DeleteFile, command::EmptyArchive})
            frame.action(id)->trigger();
        EXPECT_FALSE(frame.dropPaths({dir / "other.txt"}));
        EXPECT_FALSE(frame.close());
        EXPECT_TRUE(controller.isOpen());
    };
    prompts.answers = {true, true}; // the compaction's question, and one for any question that got through
    frame.action(command::Compact)->trigger();
    // Two answers were ready and the compaction's own question takes one. A single one left means
    // that no other command asked anything.
    EXPECT_EQ(prompts.answers.size(), 1u);
    // Two entries, one for the add and one for the compaction, both found busy with the main
    // window disabled. A callback that had not run, or had run twice, would show here.
    EXPECT_EQ(held, (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}}));
    EXPECT_FALSE(controller.busy());
    EXPECT_EQ(prompts.mainDisabled, 0);
    EXPECT_EQ(prompts.workingOpen, 0);

    prompts.whileWorking = nullptr;
    EXPECT_TRUE(frame.isVisible());
    // Neither other.txt nor a change to docs appears, so none of the attempts reached the archive.
    // What did change is the file added and top.txt deleted.
    EXPECT_EQ(live(),
              (std::vector<std::string>{"?transfer", "docs\\", "docs\\deep\\", "docs\\deep\\b.txt", "one.txt"}));
    EXPECT_EQ(content("one.txt"), "one");
    EXPECT_EQ(engine.memberCount(), 5u) << "the dead member gone for good, the transfer kept";
}

// Every operation that holds the archive on the window's own thread shows its working window, and
// what the user does while it is up - commands, keys, files dropped, labels edited, rows and folders
// dragged in or out, closing the window - reaches nothing.
TEST_F(WindowTest, InputWhileAnOperationShowsItsWorkingWindowReachesNothing)
{
    ASSERT_TRUE(controller.openArchive(archive, false));
    ASSERT_TRUE(controller.createFolderMember("", "other"));
    controller.closeArchive();
    // Some of the cases rename, move or delete members, so each starts from a fresh copy of this
    // file and does not depend on the cases before it.
    const fs::path original = dir / "original.zpk";
    fs::copy_file(archive, original);
    writeFile(dir / "dropped.txt", "dropped");
    const fs::path out = dir / "extracted"; // content() has its own folder

    MainFrame frame(controller);
    frame.show();
    const auto node = [&frame](const QString& name) -> QTreeWidgetItem* {
        const auto found = frame.tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    };
    const auto selectRow = [&](const QString& name) {
        for (int i = 0; i < frame.list()->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = frame.list()->topLevelItem(i);
            row->setSelected(row->text(0) == name);
            if (row->text(0) == name)
                frame.list()->setCurrentItem(row);
        }
    };

    std::vector<std::pair<bool, bool>> held; // busy, and the main window disabled, as each input came
    bool inside = false;                     // an operation that got through must not feed this again
    prompts.whileShowingWork = [&] {
        if (inside)
            return;
        inside = true;
        held.emplace_back(controller.busy(), prompts.mainDisabled > 0);
        // The state before the attempts is kept, so that members, messages, folder questions and
        // working windows can be compared after them.
        const std::vector<std::string> members = live();
        const std::size_t messages = prompts.messages.size(), asked = prompts.captions.size(),
                          working = prompts.working.size();
        // Triggered while the working window is up. Compact and Empty Archive are among them, as
        // they would change the archive under the running operation.
        for (const std::uint32_t id : {command::Close, command::DeleteFile, command::AddFile, command::Compact,
                                       command::Extract, command::ExtractAndDelete, command::EmptyArchive})
            if (QAction* entry = frame.action(id))
                entry->trigger();
        QTest::keyClick(frame.list(), Qt::Key_Delete);
        QTest::keyClick(frame.tree(), Qt::Key_Delete);
        EXPECT_FALSE(frame.dropPaths({dir / "dropped.txt"}));
        EXPECT_FALSE(frame.renameRow({"top.txt", false}, "renamed.txt"));
        EXPECT_FALSE(frame.renameFolder("other", "renamed"));
        EXPECT_FALSE(frame.moveRowsTo("other", {{"top.txt", false}}));
        EXPECT_FALSE(frame.moveFolderTo("docs", "other"));
        // A drag begun now may give no data object or one without files; both are accepted, as
        // long as nothing is extracted.
        const std::unique_ptr<QMimeData> dragged(frame.dragData({{"top.txt", false}}));
        EXPECT_TRUE(dragged == nullptr || dragged->urls().isEmpty()) << "nothing is written for a drag meanwhile";
        EXPECT_FALSE(frame.close()) << "the window stays until the operation is done";
        EXPECT_TRUE(controller.isOpen());
        EXPECT_EQ(live(), members);
        EXPECT_EQ(prompts.messages.size(), messages) << prompts.last();
        EXPECT_EQ(prompts.captions.size(), asked) << "no folder was asked for";
        EXPECT_EQ(prompts.working.size(), working) << "no other operation started";
        inside = false;
    };

    // One operation with a way to start it, the text its working window must show, and a check of
    // its result. The last matters because the input must not stop the operation itself either.
    struct Case
    {
        const char* operation;
        std::function<void()> run;
        const char* working;        // the working window's text
        std::function<bool()> done; // the operation itself went through
    };
    // The lambdas look up nodes and rows when they run, not here, because the archive is closed
    // and opened again before each case.
    const std::vector<Case> cases = {
        {"drag-out",
         [&] {
             // Asking for the URLs starts the extraction and so brings up the working window. The
             // result is checked on the spot, which is why this case's done returns true.
             const std::unique_ptr<QMimeData> data(frame.dragData({{"docs", true}}));
             EXPECT_EQ(data->urls().size(), 1);
         },
         "Extracting Files", [] { return true; }},
        {"Extract",
         [&] {
             selectRow("top.txt");
             frame.action(command::Extract)->trigger();
         },
         "Extracting Files...", [&] { return textOf(out / "top.txt") == "top"; }},
        {"Extract Folder",
         [&] {
             for (QAction* entry : frame.treeMenu(node("docs"))->actions())
                 if (entry->text() == "Extract Folder")
                     entry->trigger();
         },
         "Extracting Files...", [&] { return textOf(out / "docs" / "deep" / "b.txt") == "bravo"; }},
        {"Move",
         [&] {
             selectRow("top.txt");
             frame.action(command::ExtractAndDelete)->trigger();
         },
         "Moving Files ...", [&] { return textOf(out / "top.txt") == "top" && content("top.txt") == "<missing>"; }},
        {"member renamed",
         [&] {
             (void)frame.renameRow({"top.txt", false}, "new.txt");
         },
         "Renaming ...", [&] { return content("new.txt") == "top"; }},
        {"folder renamed by its label",
         [&] {
             // The label edit is taken up by a queued event, so the rename and its working window
             // run inside processEvents.
             node("docs")->setText(0, QStringLiteral("papers"));
             QCoreApplication::processEvents();
         },
         "Renaming ...", [&] { return content("papers\\deep\\b.txt") == "bravo"; }},
        {"rows dragged onto a folder",
         [&] {
             const std::unique_ptr<QMimeData> data(frame.dragData({{"top.txt", false}}));
             (void)frame.dropRowsOn("other", *data);
         },
         "Moving Files ...", [&] { return content("other\\top.txt") == "top"; }},
        {"folder dragged onto a folder", [&] { (void)frame.moveFolderTo("docs", "other"); }, "Moving Files ...",
         [&] { return content("other\\docs\\deep\\b.txt") == "bravo"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // The archive is closed before its file is overwritten, then opened again, so the window
        // does not keep an old state of it.
        frame.closeArchive();
        fs::copy_file(original, archive, fs::copy_options::overwrite_existing);
        fs::remove_all(out);
        fs::create_directories(out);
        prompts.folderAnswer = out;
        ASSERT_TRUE(frame.openArchive(archive));
        // Cleared after opening, so what is compared below comes from this operation alone.
        held.clear();
        prompts.working.clear();
        prompts.messages.clear();
        c.run();
        // Exactly one entry: the operation showed its working window a single time, and the
        // archive was held and the window disabled while it did.
        EXPECT_EQ(held, (std::vector<std::pair<bool, bool>>{{true, true}}));
        EXPECT_EQ(prompts.working, std::vector<std::string>{c.working});
        EXPECT_EQ(prompts.workingOpen, 0);
        EXPECT_EQ(prompts.mainDisabled, 0);
        EXPECT_FALSE(controller.busy());
        EXPECT_TRUE(c.done());
        EXPECT_TRUE(prompts.messages.empty()) << prompts.last();
    }
    prompts.whileShowingWork = nullptr;
    EXPECT_TRUE(frame.isVisible());
}

TEST_F(WindowTest, AnEmptyMemberDragsOutAsAnEmptyFile)
{
    writeFile(dir / "empty.txt", "");
    ASSERT_TRUE(controller.openArchive(archive, false));
    ASSERT_TRUE(controller.addPathList({dir / "empty.txt"}, std::string()));
    controller.closeArchive();
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    std::unique_ptr<QMimeData> data(frame.dragData({{"empty.txt", false}}));
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 1);
    // No data is written for an empty member, so the file has to be created all the same.
    // Otherwise the URL would point to nothing.
    const fs::path written = urls[0].toLocalFile().toStdString();
    EXPECT_TRUE(fs::is_regular_file(written));
    EXPECT_EQ(fs::file_size(written), 0u);
}

TEST_F(WindowTest, ARightClickOnAnotherRowSelectsThatRowAlone)
{
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    frame.show();
    ASSERT_EQ(texts(frame.list()), (QStringList{"docs", "top.txt"}));
    frame.list()->topLevelItem(0)->setSelected(true);
    const QPoint other = frame.list()->visualItemRect(frame.list()->topLevelItem(1)).center();
    // Emits the signal a right click causes, without a mouse. The menu does not block, so the
    // selection can be read directly afterwards.
    emit frame.list()->customContextMenuRequested(other);
    ASSERT_EQ(frame.list()->selectedItems().size(), 1);
    EXPECT_EQ(frame.list()->selectedItems().front()->text(0), "top.txt");
    // With several selected they stay selected.
    frame.list()->topLevelItem(0)->setSelected(true);
    emit frame.list()->customContextMenuRequested(other);
    EXPECT_EQ(frame.list()->selectedItems().size(), 2);
    // Closes the menus opened above. They are top-level widgets, and anyMenuShown would find them
    // in a later test.
    for (QWidget* menu : QApplication::topLevelWidgets())
        if (qobject_cast<QMenu*>(menu) != nullptr)
            menu->close();
}

TEST_F(WindowTest, AnArchiveReadOnlyByFallbackIsReopenedForWritingOnceTheOtherHolderIsGone)
{
    // Another program reading the archive holds a shared lock on it.
    const int other = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // A shared lock lets others read but rules out an exclusive one, so the archive cannot be had
    // for writing while this descriptor is open.
    ASSERT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);
    ArchiveSettings s = controller.settings();
    s.refresh = 1;
    s.period = 3;
    controller.setSettings(s);
    MainFrame frame(controller);
    ASSERT_TRUE(frame.openArchive(archive));
    EXPECT_TRUE(controller.readOnlyByFallback());
    EXPECT_EQ(frame.windowTitle(), "Zentrox+ Archive : window (READONLY)");
    // The period is given in minutes and the timer counts milliseconds: 3 * 60000 = 180000.
    EXPECT_EQ(frame.refreshTimerInterval(), std::optional<int>(3 * 60000));
    auto* timer = frame.findChild<QTimer*>(QStringLiteral("refreshTimer"));
    ASSERT_NE(timer, nullptr);

    // A turn while the other holder is still there: read-only still, the timer running on.
    timer->setInterval(1);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(controller.readOnly());
    EXPECT_TRUE(controller.readOnlyByFallback());
    EXPECT_EQ(frame.refreshTimerInterval(), std::optional<int>(3 * 60000)) << "the period is the setting's again";

    // The holder gone, the next turn opens it for writing and the timer stops.
    ::close(other);
    timer->setInterval(1);
    clock.restart();
    while (controller.readOnly() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(controller.readOnly());
    EXPECT_FALSE(controller.readOnlyByFallback());
    EXPECT_EQ(frame.windowTitle(), "Zentrox+ Archive : window");
    EXPECT_EQ(frame.refreshTimerInterval(), std::nullopt);
    // A drop is tried too, because the title alone would not show that the archive can really be
    // written.
    writeFile(dir / "later.txt", "later");
    EXPECT_TRUE(frame.dropPaths({dir / "later.txt"}));
    EXPECT_TRUE(texts(frame.list()).contains("later.txt"));

    // Refresh off, or an archive read-only for another reason: no timer.
    frame.closeArchive();
    // The lock is taken once more, now with the refresh switched off: the archive is read-only by
    // fallback again, but no timer may run.
    const int again = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(again, LOCK_SH | LOCK_NB), 0);
    s.refresh = 0;
    controller.setSettings(s);
    ASSERT_TRUE(frame.openArchive(archive));
    EXPECT_TRUE(controller.readOnlyByFallback());
    EXPECT_EQ(frame.refreshTimerInterval(), std::nullopt);
    ::close(again);
    frame.closeArchive();
    s.refresh = 1;
    controller.setSettings(s);
    // Now the refresh is on and no lock is held, but the file's permissions forbid writing.
    // Waiting would not change that, so this case has no timer either.
    fs::permissions(archive, fs::perms::owner_read);
    ASSERT_TRUE(frame.openArchive(archive));
    EXPECT_TRUE(controller.readOnly());
    EXPECT_EQ(frame.refreshTimerInterval(), std::nullopt);
}
