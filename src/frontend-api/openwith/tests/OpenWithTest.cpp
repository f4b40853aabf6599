/*
 * Checks how programs are found for a document and how the chooser offers them. The fixture's
 * tests write desktop entries and association lists into a private folder tree, then compare the
 * ids that installedApplications and applicationsFor return, order included. The command cases
 * turn one Exec line into an argument list, with no files on disk. The dialog tests pass in
 * application lists built in memory and a start callback, so no real program runs, and drive the
 * chooser through its commands.
 */
#include "frontend-api/Applications.h"
#include "frontend-api/openwith/OpenWithDialog.h"
#include "platform/Environment.h"
#include "ui/PromptScript.h"
#include "ui/UiConstants.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zxp::feapi {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A desktop's folders of the test's own: a user's data and config, one system data folder.
class Applications : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder carries the running test's name, so tests do not share one. What an earlier
        // run left there is removed before the folders are made, since a stale entry would show up
        // in the lists.
        m_root = platform::placePath(platform::Place::UserState) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_root);
        folders.configHome = m_root / "config";
        folders.dataHome = m_root / "data";
        folders.dataDirs = {m_root / "system"};
        folders.desktops = {"testdesk"};
        for (const fs::path& p :
             {folders.configHome, folders.dataHome / "applications", folders.dataDirs[0] / "applications"})
            fs::create_directories(p);
    }
    static void entry(const fs::path& folder, const std::string& id, const std::string& body)
    {
        // An id may hold a sub-folder, as "vendor/pager.desktop" does, so the parent is made
        // first. The body brings its own Name and Exec lines; a MimeType line is optional.
        fs::create_directories((folder / id).parent_path());
        std::ofstream(folder / id) << "[Desktop Entry]\nType=Application\n" << body;
    }
    fs::path user() const { return folders.dataHome / "applications"; }
    fs::path system() const { return folders.dataDirs[0] / "applications"; }
    static Strings ids(const std::vector<DesktopApplication>& apps)
    {
        Strings out;
        for (const auto& a : apps)
            out.push_back(a.id);
        return out;
    }

    DesktopFolders folders;
    fs::path m_root;
};

TEST_F(Applications, TheDesktopsOwnOrderDecidesWhoOpensAType)
{
    entry(user(), "editor.desktop", "Name=Editor\nExec=editor %f\nMimeType=text/plain;\n");
    // No MimeType line here: the viewer can be reached for text/plain only through a list that
    // names it.
    entry(user(), "viewer.desktop", "Name=Viewer\nExec=viewer %U\n");
    // An entry in a sub-folder gets an id with a dash for the slash, vendor-pager.desktop, and the
    // removed association below uses that form.
    entry(user(), "vendor/pager.desktop", "Name=Pager\nExec=pager %F\nMimeType=text/plain;\n");
    entry(user(), "nofile.desktop", "Name=No File\nExec=nofile\nMimeType=text/plain;\n");
    entry(user(), "gone.desktop", "Name=Gone\nExec=gone %f\nHidden=true\n");
    entry(system(), "gone.desktop", "Name=Gone\nExec=gone %f\nMimeType=text/plain;\n");
    // Hidden behind the user's editor.desktop, so its image/png claim must not count either; the
    // image/png case below expects an empty list.
    entry(system(), "editor.desktop", "Name=System Editor\nExec=other %f\nMimeType=image/png;\n");
    entry(system(), "absent.desktop",
          "Name=Absent\nExec=absent %f\nTryExec=/nonexistent/absent\nMimeType=text/plain;\n");
    entry(system(), "csv.desktop", "Name=Sheet\nExec=sheet %f\nMimeType=text/csv;\n");
    // Read because the fixture's desktops list holds "testdesk". Its viewer comes ahead of the
    // editor that the general list names.
    std::ofstream(folders.configHome / "testdesk-mimeapps.list")
        << "[Default Applications]\ntext/plain=viewer.desktop\n";
    // missing.desktop matches no entry and is passed over, which leaves editor.desktop. The
    // removal takes the pager out although its own MimeType names text/plain.
    std::ofstream(folders.configHome / "mimeapps.list")
        << "[Default Applications]\ntext/plain=missing.desktop;editor.desktop\n"
        << "[Removed Associations]\ntext/plain=vendor-pager.desktop;\n";
    std::ofstream(system() / "mimeapps.list") << "[Added Associations]\ntext/csv=editor.desktop;\n";

    // The user's entry hides the system's of the same id; Hidden hides it everywhere; an entry that
    // takes no document or whose program is missing is no application for documents.
    EXPECT_EQ(ids(installedApplications(folders)),
              (Strings{"editor.desktop", "vendor-pager.desktop", "viewer.desktop", "csv.desktop"}));
    struct Case
    {
        // The document's own type first, then the type it inherits from. For text/csv then
        // text/plain the editor comes from the added association, the sheet from its MimeType and
        // the viewer from the text/plain default; the editor, a default there too, is not listed
        // twice.
        Strings types;
        Strings expected;
    };
    const Case cases[] = {
        // The desktop's own list first, then the general one; removed associations never.
        {{"text/plain"}, {"viewer.desktop", "editor.desktop"}},
        // Added associations come after the defaults, entries naming the type last; a type that
        // inherits from another is opened by that type's programs after its own.
        {{"text/csv", "text/plain"}, {"editor.desktop", "csv.desktop", "viewer.desktop"}},
        {{"image/png"}, {}},
        {{"application/x-zxp-nothing"}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids(applicationsFor(c.types, folders)), c.expected) << c.types.front();
}

TEST(OpenWithCommand, TheExecLineIsSplitAndFilledAsTheDesktopDoes)
{
    // Spaces in both the folder and the file name show that the path stays one argument and that
    // the URL form escapes them as %20.
    const fs::path doc = "/home/u/My Files/a b.txt";
    struct Case
    {
        const char* exec;
        // No value means that the line gives no command at all: it has no place for a document,
        // leaves a quote open or is empty.
        std::optional<Strings> expected;
    };
    // In the fourth case the quoted part loses its escapes and becomes a"b\c, %% gives a single
    // percent sign, %i gives two arguments and %k the entry's path. In the fifth, %d vanishes and
    // the second %f adds nothing, so the document is passed once.
    const Case cases[] = {
        {"viewer %f", Strings{"viewer", doc.string()}},
        {"viewer --new-window %U", Strings{"viewer", "--new-window", "file:///home/u/My%20Files/a%20b.txt"}},
        {"\"/opt/My Viewer/run\" \"--title=%c\" %F", Strings{"/opt/My Viewer/run", "--title=Viewer", doc.string()}},
        {"viewer \"a\\\"b\\\\c\" %% %i %k %f",
         Strings{"viewer", "a\"b\\c", "%", "--icon", "viewer-icon", "/e/v.desktop", doc.string()}},
        {"viewer %d %f %f", Strings{"viewer", doc.string()}},
        {"viewer", std::nullopt},
        {"viewer \"%f", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        DesktopApplication app;
        app.name = "Viewer";
        app.icon = "viewer-icon";
        app.entry = "/e/v.desktop";
        app.exec = c.exec;
        EXPECT_EQ(commandFor(app, doc), c.expected) << c.exec;
    }
}

DesktopApplication app(const std::string& id, const std::string& name, bool noDisplay = false, bool terminal = false)
{
    DesktopApplication a;
    a.id = id;
    a.name = name;
    // The command begins with the id, which lets a test tell from the recorded arguments which
    // program was started.
    a.exec = id + " %f";
    a.noDisplay = noDisplay;
    a.terminal = terminal;
    return a;
}

TEST(OpenWithDialogTest, TheChosenProgramOpensTheDocument)
{
    // "reg" is both registered and installed, and must be listed once: of five installed programs
    // three remain after the hidden and the terminal one drop out.
    const std::vector<DesktopApplication> installed{app("zed", "Zed"), app("hidden", "Hidden", true),
                                                    app("term", "Term", false, true), app("alpha", "Alpha"),
                                                    app("reg", "Registered")};
    std::vector<Strings> started;
    win::LSTATUS answer = win::ERROR_FILE_NOT_FOUND;
    // Both variables are captured by reference: a later change of answer reaches the dialog, and
    // an attempt is recorded even when it fails. That is why two starts are expected at the end.
    OpenWithDialog dialog("/tmp/doc.bin", {app("reg", "Registered")}, installed, [&](const Strings& command) {
        started.push_back(command);
        return answer;
    });
    ui::ScriptedPrompts prompts;
    ASSERT_TRUE(dialog.Create(false));
    // The registered program first; the others by name, none that the desktop keeps out of its menus
    // or that needs a terminal.
    ASSERT_EQ(dialog.count(OpenWithDialog::kPrograms), 3);
    EXPECT_EQ(dialog.entryText(OpenWithDialog::kPrograms, 0), "Registered");
    EXPECT_EQ(dialog.entryText(OpenWithDialog::kPrograms, 1), "Alpha");
    EXPECT_EQ(dialog.entryText(OpenWithDialog::kPrograms, 2), "Zed");
    EXPECT_EQ(dialog.itemText(OpenWithDialog::kDocument), "doc.bin");

    // A program that does not start is said, and the user may choose again.
    dialog.setCurSel(OpenWithDialog::kPrograms, 2);
    dialog.OnCommand(ui::IDOK, ui::Notification::Clicked);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.contains("Zed")) << prompts.shown()[0].text.toStdString();
    // The end code stays -1 while the dialog is open; a successful start sets it to IDOK.
    EXPECT_EQ(dialog.endCode(), -1) << "the chooser closed";

    answer = win::ERROR_SUCCESS;
    dialog.setCurSel(OpenWithDialog::kPrograms, 1);
    // A double click on the list does the same as choosing the row and pressing OK.
    dialog.OnCommand(OpenWithDialog::kPrograms, ui::Notification::DoubleClicked);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1], (Strings{"alpha", "/tmp/doc.bin"}));
    EXPECT_EQ(dialog.endCode(), ui::IDOK);
}

TEST(OpenWithDialogTest, WithNoProgramAtAllNothingCanBeChosen)
{
    // The only installed program is kept out of menus, so the list is empty and the kNone item
    // shows instead. OK must then neither start anything nor close the dialog.
    OpenWithDialog dialog("/tmp/doc.bin", {}, {app("hidden", "Hidden", true)}, [](const Strings&) {
        ADD_FAILURE() << "nothing may start";
        return win::ERROR_SUCCESS;
    });
    ASSERT_TRUE(dialog.Create(false));
    EXPECT_EQ(dialog.count(OpenWithDialog::kPrograms), 0);
    EXPECT_TRUE(dialog.isItemShown(OpenWithDialog::kNone));
    dialog.OnCommand(ui::IDOK, ui::Notification::Clicked);
    EXPECT_EQ(dialog.endCode(), -1) << "the chooser closed";
}

} // namespace
} // namespace zxp::feapi
