// The mail window offscreen, on a Maildir fixture in a temporary folder, with the test plug-in
// loaded as the host loads every integration: browsing and its events, the store followed live,
// ribbons, the extensions' menus and toolbar, compose and send through a capture program, the
// options sheet and the safe HTML view.
#include "mail/host/MaildirName.h"
#include "mail/host/MimeMessage.h"
#include "mail/host/plugins/PluginHost.h"
#include "mail/window/ComposeWindow.h"
#include "mail/window/ItemPrinting.h"
#include "mail/window/MainWindow.h"
#include "mail/window/MessagePane.h"
#include "mail/window/OptionsSheet.h"
#include "mail/window/ReadWindow.h"
#include "mail/window/RibbonBar.h"
#include "mail/window/SafeHtmlView.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QProcess>
#include <QStatusBar>
#include <QTcpServer>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

// Switches and counters shared with the loaded plug-in. attachPlugin() casts the plug-in's pointer
// to this type, so the members, their types and their order must match the plug-in's own struct.
struct TestControl
{
    // Makes the plug-in cancel the item's Write, so that the window's save ends in E_ABORT.
    bool cancelWrite = false;
    // Makes the extension take the Save command itself, so that the window stores nothing.
    bool handleSave = false;
    // What the plug-in answers when the toggle button's pressed state is asked for.
    bool pressed = false;
    // Counts the Apply calls the plug-in's options page received.
    int applies = 0;
    // Makes the plug-in replace a message's body in memory when it is read.
    bool changeOnRead = false;
    // A file the plug-in attaches to the item on a button press; an empty path attaches none.
    std::filesystem::path attachOnAction;
    // Makes a button press replace the item's body with "sealed".
    bool sealOnAction = false;
};

namespace zxp::mail::window {
namespace {

namespace fs = std::filesystem;
using namespace exchext;

// The process id keeps runs that share a temporary folder apart, and what an earlier use of the
// same name left behind is removed first.
fs::path freshFolder(const std::string& name)
{
    const fs::path base = fs::path(::testing::TempDir()) / ("mailwin-" + std::to_string(::getpid()));
    const fs::path folder = base / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void writeText(const fs::path& path, const std::string& text)
{
    // Binary mode and the immediate close matter: messages are compared byte for byte and read by
    // the session right after.
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Runs the event loop until `done` or the time is up.
bool waitFor(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer timer;
    timer.start();
    // Each round handles events for up to 20 ms. A condition that is never true turns this into a
    // plain wait with a live event loop, which the network tests use.
    while (!done() && timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, so a condition met in the last round still counts.
    return done();
}

// Gives each test its own Maildir with two inbox messages, a capture program in place of sendmail,
// and access to the test plug-in's log. The order is fixed: registerPlugin(), then the session
// that loads the plug-in, then attachPlugin(). The log helpers need attachPlugin() to have run.
class MailWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder is named after the test, so tests in one run don't see each other's mail.
        root = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        maildir = root / "Maildir";
        for (const char* f : {"", ".Drafts", ".Sent", ".Trash"}) {
            for (const char* sub : {"cur", "new", "tmp"})
                fs::create_directories(maildir / f / sub);
        }
        // Flag S makes this message seen; the one below has no flag and is unread. The lists are
        // expected in this order.
        writeText(maildir / "cur" / "1700000001.A.host:2,S",
                  "From: Ann Example <ann@example.org>\nTo: me@example.org\nSubject: First\n"
                  "Date: Mon, 01 Jan 2024 10:00:00 +0000\nMessage-ID: <first@example.org>\n\nHello there.\n");
        writeText(maildir / "cur" / "1700000002.B.host:2,",
                  "From: bob@example.org\nTo: me@example.org\nSubject: Second\n"
                  "Date: Tue, 02 Jan 2024 10:00:00 +0000\n\nSecond body.\n");
        // The transport hands the message to a capture program that keeps what it was given.
        capture = root / "capture";
        // The script writes its standard input to captured.eml and its arguments, one per line, to
        // captured.args. A later send overwrites both.
        writeText(capture, "#!/bin/sh\ncat > \"" + (root / "captured.eml").string() + "\"\nprintf '%s\\n' \"$@\" > \"" +
                               (root / "captured.args").string() + "\"\n");
        // Sets the execute bit, without which the script could not be started.
        fs::permissions(capture, fs::perms::owner_all);
    }

    // The asset bundle registered for the toolbar's bitmaps is let go, as a program's end does. The
    // test plug-in's registrations and controls go too: the registry and the loaded plug-in outlive
    // the test in a run of the whole binary, and a later session would load it with this test's
    // controls still set.
    void TearDown() override
    {
        ui::res::GraphicsAssets::instance().reset();
        std::string why;
        (void)plugins::registerAddin(ZXP_WINDOW_TEST_PLUGIN, "Zxp.WinTestAddin", false, why);
        (void)plugins::registerExtension("ZxpWinTest", ZXP_WINDOW_TEST_PLUGIN, false);
        // control stays null in a test that never attached the plug-in.
        if (control != nullptr)
            *control = TestControl{};
    }

    MailHostSettings settings(const std::string& version = "16.0.0.0") const
    {
        // The version decides which kind of plug-in a test works with, so it has to fit the
        // argument given to registerPlugin().
        MailHostSettings s;
        s.maildir = maildir;
        s.sendmail = capture;
        s.identity = "Me <me@example.org>";
        s.version = version;
        return s;
    }

    // Registers the test plug-in as an add-in (version 12 and later) or as an extension (11).
    void registerPlugin(bool extension)
    {
        // The macro ASSERT_EQ only returns from this function. A failure is recorded, but the
        // calling test goes on.
        std::string why;
        if (extension)
            ASSERT_EQ(plugins::registerExtension("ZxpWinTest", ZXP_WINDOW_TEST_PLUGIN, true), S_OK);
        else
            ASSERT_EQ(plugins::registerAddin(ZXP_WINDOW_TEST_PLUGIN, "Zxp.WinTestAddin", true, why), S_OK) << why;
    }

    // The plug-in's own log and controls, once the session loaded it.
    void attachPlugin()
    {
        // RTLD_NOLOAD gives a handle only when the library is already loaded, so this fails if no
        // session has loaded the plug-in yet.
        void* handle = ::dlopen(ZXP_WINDOW_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        // The log, the controls and the ribbons belong to the plug-in. Closing the handle drops
        // just the reference taken above, and the pointers hold while the host keeps the library
        // loaded.
        log = reinterpret_cast<std::vector<std::string>* (*)()>(::dlsym(handle, "zxpTestLog"))();
        control = reinterpret_cast<TestControl* (*)()>(::dlsym(handle, "zxpTestControl"))();
        ribbons = reinterpret_cast<std::vector<om::IRibbonUI*>* (*)()>(::dlsym(handle, "zxpTestRibbons"))();
        ::dlclose(handle);
    }

    std::size_t logged(const std::string& line) const
    {
        // Counts whole lines: "Read" does not match a line that merely contains it.
        return static_cast<std::size_t>(std::count(log->begin(), log->end(), line));
    }
    std::ptrdiff_t indexOf(const std::string& line, std::size_t from = 0) const
    {
        // The search starts at from, but the result counts from the start of the log, so positions
        // from different searches can be compared. -1 means not found.
        const auto it = std::find(log->begin() + static_cast<std::ptrdiff_t>(from), log->end(), line);
        return it == log->end() ? -1 : it - log->begin();
    }

    std::size_t filesIn(const std::string& folder) const
    {
        // Counts delivered messages and leaves tmp out. An empty folder name counts the inbox.
        std::size_t n = 0;
        for (const char* sub : {"cur", "new"}) {
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(maildir / folder / sub))
                ++n;
        }
        return n;
    }

    // Paths of the running test; SetUp() fills them in.
    fs::path root, maildir, capture;
    // Null until attachPlugin() has run, as are the two pointers below.
    std::vector<std::string>* log = nullptr;
    TestControl* control = nullptr;
    std::vector<om::IRibbonUI*>* ribbons = nullptr;
};

// Checks that a selection raises ItemLoad before Read, and that a message moved by another program
// leaves the list and the pane and turns up in its new folder.
TEST_F(MailWindowTest, BrowsingRaisesEventsInOrderAndFollowsAMoveFromOutside)
{
    registerPlugin(false);
    MailSession session(settings());
    // The window is made before the plug-in's log can be reached, and what was logged meanwhile is
    // still there to check.
    auto* main = new MainWindow(session);
    attachPlugin();
    EXPECT_EQ(logged("OnConnection explorer"), 1u); // the explorer is there when the add-in connects
    main->show();
    const auto ids = main->listedIds();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(main->messageList()->topLevelItem(1)->font(0).bold()); // "2," has no S: unread

    // Events from opening the window are already logged, so the search starts at this mark.
    const std::size_t before = log->size();
    ASSERT_TRUE(main->select(ids[0]));
    const auto load = indexOf("ItemLoad", before), read = indexOf("Read", before);
    // With load known to be found, a read position above it also proves that Read was logged.
    ASSERT_GE(load, 0);
    EXPECT_GT(read, load);
    EXPECT_NE(main->pane()->plainView()->toPlainText().indexOf(QStringLiteral("Hello there.")), -1);

    // Another program moves the message into Trash: it leaves the list and appears there.
    const fs::path file = maildir / "cur" / "1700000001.A.host:2,S";
    // The file keeps its name, so the message is known in Trash by the same unique part.
    ASSERT_EQ(QProcess::execute(QStringLiteral("mv"), {QString::fromStdString(file.string()),
                                                       QString::fromStdString((maildir / ".Trash" / "cur").string())}),
              0);
    // The session notices the move only while events are handled, so the list is polled instead of
    // checked once.
    EXPECT_TRUE(waitFor([&] { return main->listedIds().size() == 1; }));
    EXPECT_EQ(main->pane()->item(), nullptr);
    // Falls back to the first row when there is no Trash; the folder check below then fails, where
    // an index into an empty list would crash.
    main->folderList()->setCurrentRow(
        main->folderList()->findItems(QStringLiteral("Trash"), Qt::MatchExactly).isEmpty()
            ? 0
            : main->folderList()->row(main->folderList()->findItems(QStringLiteral("Trash"), Qt::MatchExactly)[0]));
    EXPECT_EQ(main->shownFolder(), "Trash");
    EXPECT_EQ(logged("FolderSwitch"), 1u);
    ASSERT_EQ(main->listedIds().size(), 1u);
    // The id names the folder as well, so the moved message has a new one. The listed id only has
    // to contain it.
    EXPECT_NE(main->listedIds()[0].find(hexFromBin(entryIdBytes("Trash", "1700000001.A.host"))), std::string::npos);
    // The window was built on the session, which ends with this scope, so the window goes first.
    delete main;
}

// Follows the ribbon from the first drawing through presses to an invalidated control, and checks
// each time how often the add-in was asked.
TEST_F(MailWindowTest, RibbonsRenderAskAgainOnlyWhatWasInvalidatedAndCallBackWithTheWindow)
{
    registerPlugin(false);
    MailSession session(settings());
    auto* main = new MainWindow(session);
    attachPlugin();
    ASSERT_EQ(main->ribbons().size(), 1u);
    QToolButton* options = main->ribbons()[0]->button(u"OptionsButton");
    ASSERT_NE(options, nullptr);
    EXPECT_FALSE(options->icon().isNull());
    options->click();
    // The log line names the window the add-in was given as context: the explorer here, the
    // compose inspector further down.
    EXPECT_EQ(logged("Action OptionsButton explorer"), 1u);

    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(session.app().CreateMailItem(item.put()), S_OK);
    ComposeWindow* compose = ComposeWindow::open(session, item.get());
    ASSERT_NE(compose, nullptr);
    ASSERT_EQ(compose->ribbons().size(), 1u);
    RibbonBar* bar = compose->ribbons()[0];
    QToolButton* encrypt = bar->button(u"EncryptNowButton");
    QToolButton* toggle = bar->button(u"EncryptOnSendButton");
    ASSERT_TRUE(encrypt && toggle);
    EXPECT_EQ(encrypt->toolTip(), QStringLiteral("Encrypt the message now"));
    EXPECT_TRUE(toggle->icon().isNull()); // the add-in has no such image: the label alone
    EXPECT_EQ(toggle->text(), QStringLiteral("Encrypt On Send"));
    // Opening the window asks for the pressed state exactly once.
    EXPECT_EQ(logged("Pressed EncryptOnSendButton"), 1u);
    EXPECT_FALSE(toggle->isChecked());

    // What the add-in's action attaches to the item, the window lists.
    writeText(root / "notes.txt", "notes");
    control->attachOnAction = root / "notes.txt";
    // The button is looked up again by its id. Each press redraws the bar, so the pointers taken
    // above must not be used after the first click.
    bar->button(u"EncryptNowButton")->click();
    // Reset at once, or the next press would attach the file a second time.
    control->attachOnAction.clear();
    EXPECT_EQ(logged("Action EncryptNowButton compose-inspector"), 1u);
    ASSERT_EQ(compose->attachmentList()->count(), 1);
    EXPECT_EQ(compose->attachmentList()->item(0)->text(), QStringLiteral("notes.txt"));
    bar->button(u"EncryptOnSendButton")->click();
    EXPECT_EQ(logged("Toggle EncryptOnSendButton on"), 1u);
    EXPECT_TRUE(bar->button(u"EncryptOnSendButton")->isChecked());

    // The add-in invalidates one control: only its getter is asked again.
    ASSERT_FALSE(ribbons->empty());
    // The compose window's ribbon was loaded last, so it is at the end of the list.
    om::IRibbonUI* ui = ribbons->back();
    const std::size_t askedBefore = log->size();
    // The toggle press above left the state on. Changing it here alone shows nothing until the
    // control is invalidated and asked again.
    control->pressed = false;
    ASSERT_EQ(ui->InvalidateControl(u"EncryptOnSendButton"), S_OK);
    // Called directly, with no event handled in between, so the bar's own timer can't have asked
    // first and emptied the list.
    EXPECT_EQ(bar->refresh(), std::vector<std::u16string>{u"EncryptOnSendButton"});
    // The whole rest of the log is compared, so a getter asked for any other control would fail
    // this.
    EXPECT_EQ(std::vector<std::string>(log->begin() + static_cast<std::ptrdiff_t>(askedBefore), log->end()),
              std::vector<std::string>{"Pressed EncryptOnSendButton"});
    EXPECT_FALSE(bar->button(u"EncryptOnSendButton")->isChecked());

    // A ribbon id the add-in does not know gets an empty ribbon: no bar at all.
    EXPECT_EQ(RibbonBar::create(session.plugins().addins()[0], u"Microsoft.Outlook.Appointment", nullptr, nullptr),
              nullptr);
    // The compose window goes before the main window and the session.
    compose->close();
    delete main;
}

// Walks an extension through menus, toolbar, commands, attaching, sending, selection and the
// options sheet. The steps build on one another and on the same log, so their order matters.
TEST_F(MailWindowTest, ExtensionMenusAndToolbarAndCommandsGoToTheExtensionFirst)
{
    registerPlugin(true);
    // A version 11 host is used because the plug-in is registered as an extension here.
    MailSession session(settings("11.0.8217.0"));
    auto* main = new MainWindow(session);
    attachPlugin();
    // The number is the context the extension is installed for: 2 for the main window here, 6 for
    // the compose window below.
    EXPECT_EQ(logged("Install 2"), 1u);
    EXPECT_EQ(logged("InstallCommands 2"), 1u);

    // The popup sits in Tools before Options; its items keep their ids.
    MenuModel* tools = nullptr;
    std::size_t position = 0;
    tools = main->menuModel().findCommand(EECMDID_ToolsOptions, &position);
    ASSERT_NE(tools, nullptr);
    // Position 1 for Options means that exactly one item, the popup, was put before it.
    ASSERT_EQ(position, 1u);
    const MenuItem& popup = tools->items()[0];
    ASSERT_TRUE(popup.popup);
    EXPECT_EQ(popup.text, u"&Zentrox+");
    // The entries at 0 and 2 get consecutive ids, so the one between them uses up none.
    const std::uint32_t encryptNow = popup.popup->items()[0].id, onSend = popup.popup->items()[2].id;
    EXPECT_EQ(encryptNow, kFirstExtensionCommand);
    EXPECT_EQ(onSend, kFirstExtensionCommand + 1);
    const TBBUTTON* button = main->toolbarModel().button(encryptNow);
    ASSERT_NE(button, nullptr);
    // iBitmap is an index into the toolbar's images; the model leads it back to the plug-in's
    // bitmap resource.
    EXPECT_EQ(main->toolbarModel().bitmapResource(button->iBitmap), 174u);
    bool drawn = false;
    for (QAction* a : main->commandToolbar()->actions())
        drawn = drawn || (a->data().toUInt() == encryptNow && a->toolTip() == QStringLiteral("Encrypt Now"));
    EXPECT_TRUE(drawn);

    // The extension's command, then InitMenu before the Tools menu opens: the check mark follows.
    main->command(onSend);
    // The mark is set after the command, so only what opening the menu logs is looked at.
    const std::size_t before = log->size();
    // Menus are counted from 0, and this one is Tools.
    QMenu* menu = main->openMenu(2);
    ASSERT_NE(menu, nullptr);
    // The position equals the mark, so InitMenu was the very first call and nothing came before
    // it.
    EXPECT_EQ(indexOf("InitMenu", before), static_cast<std::ptrdiff_t>(before));
    QMenu* zentrox = menu->actions()[0]->menu();
    ASSERT_NE(zentrox, nullptr);
    EXPECT_TRUE(zentrox->actions()[2]->isChecked());

    // A window command goes to DoCommand first; the window acts only when the answer is S_FALSE.
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(session.app().CreateMailItem(item.put()), S_OK);
    ComposeWindow* compose = ComposeWindow::open(session, item.get());
    ASSERT_NE(compose, nullptr);
    EXPECT_EQ(logged("Install 6"), 1u);
    compose->subjectEdit()->setText(QStringLiteral("Draft"));
    // Typed through key events, so the editor takes the text as a user's change.
    QTest::keyClicks(compose->plainEditor(), QStringLiteral("text"));
    control->handleSave = true;
    compose->command(EECMDID_FileSave);
    // The extension was asked and took the command, so no draft may appear.
    EXPECT_EQ(logged("DoCommand 13"), 1u);
    EXPECT_EQ(filesIn(".Drafts"), 0u);
    control->handleSave = false;
    compose->command(EECMDID_FileSave);
    // Asked a second time, but now it declines, so the window writes one draft itself.
    EXPECT_EQ(logged("DoCommand 13"), 2u);
    EXPECT_EQ(logged("OnWrite"), 1u);
    EXPECT_EQ(filesIn(".Drafts"), 1u);

    // Its status text is the extension's help text.
    for (QAction* a : main->commandToolbar()->actions()) {
        // Hovering the action is what puts its help text in the status bar.
        if (a->data().toUInt() == encryptNow)
            a->hover();
    }
    EXPECT_EQ(main->statusBar()->currentMessage(), QStringLiteral("Encrypt text in current message now"));

    // Attaching raises the attached-file event; Send runs OnSubmit and the write, then the transport.
    const fs::path notes = root / "notes.txt";
    writeText(notes, "notes");
    compose->attachFiles({notes});
    EXPECT_EQ(logged("OnReadPattFromSzFile notes.txt"), 1u);
    compose->toEdit()->setText(QStringLiteral("ann@example.org"));
    ASSERT_EQ(compose->send(), S_OK);
    // The save above has already logged an OnWrite. The search therefore starts one past OnSubmit,
    // or that older line would be found and the order would look wrong.
    const auto submit = indexOf("OnSubmit"), write = indexOf("OnWrite", static_cast<std::size_t>(submit + 1)),
               complete = indexOf("OnSubmitComplete 0");
    ASSERT_GE(submit, 0);
    EXPECT_GT(write, submit);
    EXPECT_GT(complete, write);
    EXPECT_NE(readText(root / "captured.eml").find("notes.txt"), std::string::npos);
    // Only a send that worked leaves a copy in Sent.
    EXPECT_EQ(filesIn(".Sent"), 1u);

    // Selecting in the main window tells the extension.
    ASSERT_TRUE(main->select(main->listedIds()[0]));
    // At least one, as other changes of the selection may have been logged before.
    EXPECT_GE(logged("OnSelectionChange 1"), 1u);

    // Tools -> Options carries the extension's page of the property-sheet context; the records go
    // back to it when the sheet has ended.
    {
        OptionsSheet sheet(session, main);
        // Page 0 is the sheet's own and page 1 the extension's.
        ASSERT_EQ(sheet.GetPageCount(), 2);
        EXPECT_EQ(sheet.GetPage(1)->title(), QStringLiteral("Zentrox+"));
        // Set up before run(), which doesn't return until the sheet has ended; the callback is
        // what ends it.
        ui::testing::whenModal([&](QWidget*) { ui::testing::clickControl(&sheet, ui::IDCANCEL); });
        sheet.run();
        EXPECT_EQ(logged("FreePages 1 262"), 1u);
    }
    // Still one after the sheet object is gone: its destructor must not hand the records back
    // again.
    EXPECT_EQ(logged("FreePages 1 262"), 1u);
    delete main;
}

// Compares the stored file byte for byte after the plug-in changed the body in memory, once
// through a read window and once through the reading pane.
TEST_F(MailWindowTest, WhatAnIntegrationChangedInMemoryIsNeverSavedByTheWindow)
{
    registerPlugin(false);
    MailSession session(settings());
    auto* main = new MainWindow(session);
    attachPlugin();
    control->changeOnRead = true;
    const fs::path file = maildir / "cur" / "1700000001.A.host:2,S";
    const std::string before = readText(file);
    const std::string id = hexFromBin(entryIdBytes("Inbox", "1700000001.A.host"));
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(session.app().GetItemFromID(platform::toUtf16Lossy(id), item.put()), S_OK);
    // The item is fetched directly instead of through the message list, so the test raises the
    // load event itself.
    session.app().RaiseItemLoad(item.get());
    ReadWindow* read = ReadWindow::open(session, item.get());
    ASSERT_NE(read, nullptr);
    EXPECT_NE(read->pane()->plainView()->toPlainText().indexOf(QStringLiteral("Decrypted in memory")), -1);
    // No answers are queued, and the check after the close shows that no question came up.
    ui::ScriptedPrompts prompts; // nothing may be asked
    // close() answers true only when the window accepted it, that is when the item did not abort.
    EXPECT_TRUE(read->close());
    EXPECT_TRUE(prompts.shown().empty());
    EXPECT_EQ(readText(file), before);
    // The reading pane does not write it either, though it marks the message seen.
    ASSERT_TRUE(main->select(id));
    EXPECT_NE(main->pane()->plainView()->toPlainText().indexOf(QStringLiteral("Decrypted in memory")), -1);
    // Leaving the message means selecting the other one: with this id at place 1 that is place 0,
    // and otherwise place 1.
    ASSERT_TRUE(main->select(main->listedIds()[1] == id ? main->listedIds()[0] : main->listedIds()[1]));
    // The file has the S flag from the start, so marking it seen doesn't change its name and the
    // same path can be read.
    EXPECT_EQ(readText(file), before);
    delete main;
}

// Covers a save that the add-in stops, then a full send whose message and arguments are read back
// from the capture program.
TEST_F(MailWindowTest, ComposeSendsThroughTheTransportAndACancelledWriteLeavesDraftsAlone)
{
    registerPlugin(false);
    MailSession session(settings());
    auto* main = new MainWindow(session);
    attachPlugin();
    ui::ScriptedPrompts prompts;

    // A Write the add-in cancels stores nothing.
    om::ComPtr<om::_MailItem> draft;
    ASSERT_EQ(session.app().CreateMailItem(draft.put()), S_OK);
    ComposeWindow* first = ComposeWindow::open(session, draft.get());
    ASSERT_NE(first, nullptr);
    QTest::keyClicks(first->plainEditor(), QStringLiteral("unsaved words"));
    control->cancelWrite = true;
    EXPECT_EQ(first->save(), E_ABORT);
    EXPECT_EQ(filesIn(".Drafts"), 0u);
    control->cancelWrite = false;
    // The cancelled write left the typed words unsaved, so closing asks and needs an answer.
    prompts.answer(ui::IDNO); // discard on close
    first->close();

    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(session.app().CreateMailItem(item.put()), S_OK);
    // A property for the add-ins on this side; the sent message must not carry it, which is
    // checked below.
    ASSERT_EQ(item->SetUserProperty(u"EncryptOnSend", om::olYesNo, PropertyData{true}), S_OK);
    ComposeWindow* compose = ComposeWindow::open(session, item.get());
    ASSERT_NE(compose, nullptr);
    compose->toEdit()->setText(QStringLiteral("Ann <ann@example.org>"));
    compose->bccEdit()->setText(QStringLiteral("hidden@example.org"));
    compose->subjectEdit()->setText(QStringLiteral("Report"));
    QTest::keyClicks(compose->plainEditor(), QStringLiteral("See the report."));
    const fs::path report = root / "report.pdf";
    writeText(report, "%PDF-1.4 test\n");
    compose->attachFiles({report});
    EXPECT_EQ(compose->attachmentList()->count(), 1);
    // Turns null when the window deletes itself, so its end can be watched without touching a dead
    // pointer.
    const QPointer<ComposeWindow> alive(compose);
    ASSERT_EQ(compose->send(), S_OK);
    EXPECT_EQ(logged("ItemSend"), 1u);

    const std::string sent = readText(root / "captured.eml");
    std::unique_ptr<MimeMessage> message;
    // The captured bytes are parsed again, which also shows that what went out is a well-formed
    // message.
    ASSERT_EQ(MimeMessage::parse(std::vector<std::uint8_t>(sent.begin(), sent.end()), message), S_OK);
    ASSERT_EQ(message->attachments().size(), 1u);
    EXPECT_EQ(message->attachments()[0].fileName, "report.pdf");
    EXPECT_EQ(sent.find("X-Zentrox-Property"), std::string::npos);
    // The Bcc address must not stand in the message, where every recipient could read it. The
    // transport gets it as an argument instead.
    EXPECT_EQ(sent.find("hidden@example.org"), std::string::npos);
    EXPECT_NE(readText(root / "captured.args").find("hidden@example.org"), std::string::npos);
    EXPECT_EQ(filesIn(".Sent"), 1u);
    EXPECT_TRUE(waitFor([&] { return alive.isNull(); })); // a sent message's window closes
    delete main;
}

// A ribbon button that encrypts works on what the user typed, in a plain or an HTML window, and the
// window then shows and sends what the add-in put in the item, never the text it replaced.
TEST_F(MailWindowTest, ARibbonPressSeesTheTypedTextAndTheWindowShowsWhatItPutThere)
{
    // Both passes of the loop share this session and the plug-in's log.
    registerPlugin(false);
    MailSession session(settings());
    auto* main = new MainWindow(session);
    attachPlugin();
    ui::ScriptedPrompts prompts;
    for (const bool html : {false, true}) {
        SCOPED_TRACE(html ? "HTML" : "plain");
        om::ComPtr<om::_MailItem> item;
        ASSERT_EQ(session.app().CreateMailItem(item.put()), S_OK);
        if (html) {
            ASSERT_EQ(item->put_BodyFormat(om::olFormatHTML), S_OK);
        }
        ComposeWindow* compose = ComposeWindow::open(session, item.get());
        ASSERT_NE(compose, nullptr);
        compose->toEdit()->setText(QStringLiteral("ann@example.org"));
        // The two editors have different types, so one is cast to give the expression a common
        // type.
        QWidget* editor = html ? static_cast<QWidget*>(compose->htmlEditor()) : compose->plainEditor();
        ASSERT_NE(editor, nullptr);
        QTest::keyClicks(editor, QStringLiteral("harbour"));
        control->sealOnAction = true;
        compose->ribbons()[0]->button(u"EncryptNowButton")->click();
        control->sealOnAction = false;
        // Searched from the end, because in the second pass the log still holds the first pass's
        // line.
        const auto seen = std::find_if(log->rbegin(), log->rend(),
                                       [](const std::string& line) { return line.rfind("Body ", 0) == 0; });
        ASSERT_NE(seen, log->rend());
        // "Body " is five characters long, so position 5 means that the body the add-in saw starts
        // with the typed word.
        EXPECT_EQ(seen->find("harbour"), 5u) << *seen;
        const QString shown = html ? compose->htmlEditor()->toPlainText() : compose->plainEditor()->toPlainText();
        EXPECT_EQ(shown.trimmed().toStdString(), "sealed");
        const QPointer<ComposeWindow> alive(compose);
        ASSERT_EQ(compose->send(), S_OK);
        // The window of one pass must be gone before the next one opens.
        EXPECT_TRUE(waitFor([&] { return alive.isNull(); }));
        const std::string sent = readText(root / "captured.eml");
        // The typed text must not be anywhere in the message, not just be missing from the body
        // shown.
        EXPECT_EQ(sent.find("harbour"), std::string::npos) << sent;
        EXPECT_NE(sent.find("sealed"), std::string::npos) << sent;
    }
    // Neither pass may have asked the user anything.
    EXPECT_TRUE(prompts.shown().empty());
    delete main;
}

// Needs no plug-in. Two writers meet on one draft, and the later save from the window must give
// way.
TEST_F(MailWindowTest, ADraftChangedFromOutsideIsNotWrittenOverAndTheWindowSaysSo)
{
    MailSession session(settings());
    auto* main = new MainWindow(session);
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(session.app().CreateMailItem(item.put()), S_OK);
    ASSERT_EQ(item->put_Subject(u"Kept"), S_OK);
    ASSERT_EQ(item->put_Body(u"Draft text\r\n"), S_OK);
    // Stored first, so that there is a file for the other client to change.
    ASSERT_EQ(item->Save(), S_OK);
    ComposeWindow* compose = ComposeWindow::open(session, item.get());
    ASSERT_NE(compose, nullptr);
    QTest::keyClicks(compose->plainEditor(), QStringLiteral("mine"));
    // Another client rewrites the draft meanwhile.
    fs::path file;
    // Exactly one draft was saved, so the loop ends up with its path.
    for (const auto& e : fs::directory_iterator(maildir / ".Drafts" / "cur"))
        file = e.path();
    ASSERT_FALSE(file.empty());
    // The name stays the same and only the content changes, so the window can't tell from the
    // name.
    writeText(file, "Subject: theirs\n\nTheir text.\n");
    ui::ScriptedPrompts prompts;
    // The answers are used up in the order in which the questions come.
    prompts.answer(ui::IDYES); // save the changes
    prompts.answer(ui::IDOK);  // the window says the message changed
    // The save failed, so the close is refused and the user's text stays in the window.
    EXPECT_FALSE(compose->close());
    ASSERT_EQ(prompts.shown().size(), 2u);
    EXPECT_NE(prompts.shown()[1].text.indexOf(QStringLiteral("changed")), -1);
    EXPECT_EQ(readText(file), "Subject: theirs\n\nTheir text.\n");
    EXPECT_TRUE(compose->isVisible());
    // Giving up the changes is the way out: the window closes without another save.
    prompts.answer(ui::IDNO);
    EXPECT_TRUE(compose->close());
    delete main;
}

// Runs the sheet twice with the same change on the add-in's page, once ended by OK and once by
// Cancel.
TEST_F(MailWindowTest, AnAddinPageGetsApplyOnOkAndNothingOnCancel)
{
    registerPlugin(false);
    MailSession session(settings());
    auto* main = new MainWindow(session);
    attachPlugin();
    for (const int button : {ui::IDOK, ui::IDCANCEL}) {
        OptionsSheet sheet(session, main);
        ASSERT_EQ(sheet.GetPageCount(), 2);
        ui::testing::whenModal([&](QWidget*) {
            // An ASSERT in this callback returns from the callback only. The sheet would then stay
            // open, as the button is not clicked.
            ASSERT_TRUE(sheet.SetActivePage(1));
            // The box is found by its object name, which the plug-in has to keep.
            auto* box = sheet.findChild<QCheckBox*>(QStringLiteral("testOption"));
            ASSERT_NE(box, nullptr);
            // Changes the page, so that there is something to apply in both rounds.
            box->click();
            ui::testing::clickControl(&sheet, button);
        });
        sheet.run();
    }
    // Each sheet asks for the pages anew, so two rounds give two.
    EXPECT_EQ(logged("OptionsPagesAdd"), 2u);
    EXPECT_EQ(logged("PageAdded"), 2u);
    // Two rounds but one Apply: the one from OK.
    EXPECT_EQ(control->applies, 1);
    delete main;
}

// A local server stands for the remote host, and a single connection to it would fail the test.
TEST_F(MailWindowTest, HtmlMailLoadsNothingFromTheNetwork)
{
    QTcpServer listener;
    // Port 0 lets the system choose a free port, which is read back for the address.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] { ++connections; });
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.serverPort());
    // Four references: a stylesheet, a remote image, a local file and a link. Only the first three
    // are loads; the link is never clicked.
    writeText(maildir / "cur" / "1700000003.C.host:2,S",
              "From: tracker@example.org\nTo: me@example.org\nSubject: Pixel\nMIME-Version: 1.0\n"
              "Content-Type: text/html; charset=utf-8\n\n<html><head><link rel=\"stylesheet\" href=\"" +
                  url + "/style.css\"></head><body><p>Hi</p><img src=\"" + url +
                  "/pixel.png\"><img src=\"file:///etc/hostname\"><a href=\"" + url + "/x\">link</a></body></html>\n");
    MailSession session(settings());
    auto* main = new MainWindow(session);
    om::ComPtr<om::_MailItem> item;
    ASSERT_EQ(session.app().GetItemFromID(
                  platform::toUtf16Lossy(hexFromBin(entryIdBytes("Inbox", "1700000003.C.host"))), item.put()),
              S_OK);
    ReadWindow* read = ReadWindow::open(session, item.get());
    ASSERT_NE(read, nullptr);
    // Asked relative to the read window, so the answer doesn't depend on the window itself being
    // on screen.
    EXPECT_TRUE(read->pane()->htmlView()->isVisibleTo(read));
    EXPECT_NE(read->pane()->htmlView()->toPlainText().indexOf(QStringLiteral("Hi")), -1);
    // Refusals are counted as well, so the test can't pass just because the view never asked for
    // anything.
    EXPECT_GE(read->pane()->htmlView()->refused(), 2);
    // Gives a late request two seconds to show up before the count is checked.
    waitFor([] { return false; }, 2000);
    EXPECT_EQ(connections, 0);
    EXPECT_FALSE(listener.hasPendingConnections());
    // The read window's body is the HTML editor the integrations look for.
    ASSERT_EQ(read->editors().size(), 1u);
    EXPECT_EQ(read->editors()[0]->className(), u"Internet Explorer_Server");
    read->close();
    delete main;
}

// PrintOut prints the working copy as it is in memory, on the printer the window side installed (a
// PDF file here, read back with pdftotext), and leaves the store and the item's unsaved state alone;
// a body's remote references are not fetched for the paper either.
TEST_F(MailWindowTest, PrintOutPrintsTheWorkingCopyAndStoresNothing)
{
    // The printed text can only be checked with this tool, so the test is skipped without it.
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/pdftotext")))
        GTEST_SKIP() << "pdftotext (poppler-utils) is missing";
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] { ++connections; });
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.serverPort());
    writeText(maildir / "cur" / "1700000005.E.host:2,S",
              "From: Html Sender <html@example.org>\nTo: me@example.org\nSubject: Styled\nMIME-Version: 1.0\n"
              "Content-Type: text/html; charset=utf-8\n\n<html><body><p>Printed <b>markup</b></p><img src=\"" +
                  url + "/pixel.png\"></body></html>\n");
    // Turns a file's unique name into the inbox id the object model takes.
    const auto idOf = [](const char* unique) {
        return platform::toUtf16Lossy(hexFromBin(entryIdBytes("Inbox", unique)));
    };
    const fs::path plainFile = maildir / "cur" / "1700000001.A.host:2,S";
    const std::string stored = readText(plainFile);
    const auto pdfText = [&](const fs::path& pdf) {
        QProcess text;
        text.start(QStringLiteral("pdftotext"), {QString::fromStdString(pdf.string()), QStringLiteral("-")});
        // An empty text stands for a tool that didn't finish in time, and the checks on the
        // printed lines then fail.
        return text.waitForFinished(30000) ? QString::fromUtf8(text.readAllStandardOutput()) : QString();
    };

    {
        // No window side: nothing to print on.
        om::ComPtr<om::HostApplication> bare(om::HostApplication::create(settings()));
        om::ComPtr<om::_MailItem> item;
        ASSERT_EQ(bare->GetItemFromID(idOf("1700000001.A.host"), item.put()), S_OK);
        EXPECT_EQ(item->PrintOut(), MAPI_E_NO_SUPPORT);
    }

    MailSession session(settings());
    // The first case prints a body that exists only in memory, the second an HTML body as it is
    // stored.
    const struct
    {
        const char* unique;
        const char* newBody; // put into the working copy first; null keeps the stored body
        std::vector<QString> printed;
    } cases[] = {
        {"1700000001.A.host",
         "Changed in memory only.",
         {QStringLiteral("Subject: First"), QStringLiteral("From: Ann Example <ann@example.org>"),
          QStringLiteral("To: me@example.org"), QStringLiteral("Changed in memory only.")}},
        {"1700000005.E.host", nullptr, {QStringLiteral("Subject: Styled"), QStringLiteral("Printed markup")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unique);
        const fs::path pdf = root / (std::string(c.unique) + ".pdf");
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf.string()));
        // The application gets the address of a printer that ends with this round; the next round
        // installs its own before anything prints.
        installItemPrinter(session.app(), &printer);
        om::ComPtr<om::_MailItem> item;
        ASSERT_EQ(session.app().GetItemFromID(idOf(c.unique), item.put()), S_OK);
        if (c.newBody != nullptr) {
            ASSERT_EQ(item->put_Body(platform::toUtf16Lossy(c.newBody)), S_OK);
        }
        ASSERT_EQ(item->PrintOut(), S_OK);
        const QString text = pdfText(pdf);
        for (const QString& line : c.printed)
            EXPECT_TRUE(text.contains(line)) << line.toStdString() << " not in: " << text.toStdString();
        // Printing must not touch the flag: the item with a new body stays unsaved and the other
        // stays saved.
        EXPECT_EQ(item->Saved(), c.newBody == nullptr);
    }
    EXPECT_EQ(readText(plainFile), stored);
    // Two messages from the fixture and the one written above, so printing added none.
    EXPECT_EQ(filesIn(""), 3u);
    EXPECT_EQ(filesIn(".Drafts"), 0u);
    waitFor([] { return false; }, 500);
    EXPECT_EQ(connections, 0);
    // The last printer no longer exists, so its address is taken out before the session ends.
    installItemPrinter(session.app(), nullptr);
}

// The attachment's name climbs out of its folder, and the target of Save As is a link; neither may
// lead a write elsewhere.
TEST_F(MailWindowTest, AttachmentsAreSavedWithoutFollowingLinksAndOpenedCopiesAreShredded)
{
    writeText(maildir / "cur" / "1700000004.D.host:2,S",
              "From: a@example.org\nTo: me@example.org\nSubject: Files\nMIME-Version: 1.0\n"
              "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nBody\n--b\n"
              "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"../../evil.txt\"\n"
              "\nDATA\n--b--\n");
    // Declared outside the block, because it is checked after the session has ended.
    fs::path opened;
    {
        MailSession session(settings());
        auto* main = new MainWindow(session);
        ASSERT_TRUE(main->select(hexFromBin(entryIdBytes("Inbox", "1700000004.D.host"))));
        MessagePane* pane = main->pane();
        // Attachments are numbered from 1 in the calls below.
        ASSERT_EQ(pane->attachmentList()->count(), 1);
        // Save As onto a link: asked first, then the link is replaced and its target left alone.
        const fs::path target = root / "target.txt", link = root / "link.txt";
        writeText(target, "precious");
        fs::create_symlink(target, link);
        ui::ScriptedPrompts prompts;
        // Yes lets the save go ahead; the No further down makes the same call answer E_ABORT.
        prompts.answer(ui::IDYES);
        EXPECT_EQ(pane->saveAttachmentTo(1, link), S_OK);
        EXPECT_EQ(readText(target), "precious");
        // The link was replaced by an ordinary file, so the data went to the new file and not
        // through the link.
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(readText(link), "DATA");
        prompts.answer(ui::IDNO);
        EXPECT_EQ(pane->saveAttachmentTo(1, link), E_ABORT);

        // Opening writes into the secure temporary folder under the reduced name only and hands the
        // file to the desktop's handler (a stand-in that records what it was given).
        const fs::path bin = root / "bin";
        fs::create_directories(bin);
        writeText(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (root / "handed").string() + "\"\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const std::string savedPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
        opened = pane->openAttachment(1);
        ::setenv("PATH", savedPath.c_str(), 1);
        ASSERT_FALSE(opened.empty());
        // The handler is a program of its own and may still be running when openAttachment()
        // returns, so its record is waited for.
        EXPECT_TRUE(waitFor([&] { return readText(root / "handed") == opened.string(); }));
        // "../../evil.txt" was reduced to its last part.
        EXPECT_EQ(opened.filename(), "evil.txt");
        // Two levels up is the session's folder: each opened file lies in a subfolder of it.
        EXPECT_EQ(opened.parent_path().parent_path(), session.tempFolder());
        EXPECT_EQ(readText(opened), "DATA");
        delete main;
    }
    // Looked at after the session's end, which has to have removed the opened copy.
    EXPECT_FALSE(fs::exists(opened));
}

TEST(MailWindowRoutes, OpenedAttachmentsGoWhereTheirKindBelongs)
{
    // Case doesn't matter, and only the last extension counts, so notes.zxp.txt goes to the
    // desktop. A bare ".zxp" has no name before the dot and goes there too.
    const std::pair<const char*, OpenRoute> cases[] = {
        {"letter.zxp", OpenRoute::EncryptedFile},
        {"LETTER.ZXP", OpenRoute::EncryptedFile},
        {"Encrypted Message.Zentrox", OpenRoute::Bundle},
        {".zxp", OpenRoute::Desktop},
        {"notes.zxp.txt", OpenRoute::Desktop},
        {"photo.png", OpenRoute::Desktop},
    };
    for (const auto& [name, route] : cases)
        EXPECT_EQ(openRouteOf(name), route) << name;
}

} // namespace
} // namespace zxp::mail::window
