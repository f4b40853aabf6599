#include "FeApiTestSupport.h"

#include "frontend-api/Desktop.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"
#include "ui/PromptScript.h"
#include "ui/UiConstants.h"

#include <QLineEdit>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace zxp::feapi::testing {
namespace {

namespace fs = std::filesystem;
using Desktop = FeApiTest;

TEST(DesktopBits, WizardBandFollowsTheScreenResolution)
{
    struct Case
    {
        int dpi, left, height;
    };
    // The heights fit 20 * dpi / 96: 20, 25 and 30. The left edges fit 100 plus 5 * dpi / 96 cut
    // to a whole number: at 120 dpi 6.25 gives 106, at 144 dpi 7.5 gives 107. The width is what
    // remains of 500, for example 395 at 96 dpi.
    for (const Case& c : {Case{96, 105, 20}, Case{144, 107, 30}, Case{120, 106, 25}}) {
        const WizardBand b = wizardBand(500, 100, c.dpi, c.dpi);
        EXPECT_EQ(b.left, c.left) << c.dpi;
        EXPECT_EQ(b.height, c.height) << c.dpi;
        EXPECT_EQ(b.width, 500 - c.left);
    }
}

TEST(DesktopBits, AlgorithmNames)
{
    // Nine places hold the eight letters of "Blowfish" and the terminator. The first text shows
    // that an unknown id leaves the buffer as it was.
    char16_t buffer[9] = u"keep";
    EXPECT_EQ(ZxpFEApi_GetAlgorithmForIDW(4, buffer, 9), FALSE);
    EXPECT_EQ(std::u16string(buffer), u"keep");
    EXPECT_EQ(ZxpFEApi_GetAlgorithmForIDW(1, buffer, 9), TRUE);
    EXPECT_EQ(std::u16string(buffer), u"Blowfish");
    EXPECT_EQ(ZxpFEApi_GetAlgorithmForIDW(2, buffer, 9), TRUE);
    EXPECT_EQ(std::u16string(buffer), u"3DES");
    // The size counts the terminator, so three places take two letters. A cut name still answers
    // TRUE.
    EXPECT_EQ(ZxpFEApi_GetAlgorithmForIDW(3, buffer, 3), TRUE);
    EXPECT_EQ(std::u16string(buffer), u"AE");
}

TEST_F(Desktop, DeletedDocumentsAreShreddedNotJustUnlinked)
{
    const fs::path base = platform::placePath(platform::Place::UserState) / "shred";
    fs::remove_all(base);
    fs::create_directories(base);
    // The word to look for sits behind 10000 other bytes, so overwriting just the start of the
    // file would not be enough to pass.
    std::ofstream(base / "decrypted.doc") << std::string(10000, 's') << "secret";
    // A second name for the same data shows what became of it.
    fs::create_hard_link(base / "decrypted.doc", base / "witness");
    // Even a document marked read-only must be overwritten and removed.
    fs::permissions(base / "decrypted.doc", fs::perms::owner_read);
    ASSERT_TRUE(secureDeleteFile(base / "decrypted.doc"));
    EXPECT_FALSE(fs::exists(base / "decrypted.doc"));
    std::ifstream witness(base / "witness", std::ios::binary);
    // The hard link keeps the data reachable after the first name is gone. Had the file merely
    // been unlinked, "secret" would still be read here.
    const std::string left = zxp::testing::readRest(witness);
    EXPECT_EQ(left.find("secret"), std::string::npos);
    EXPECT_FALSE(secureDeleteFile(base / "missing"));
}

// The file managers' refresh is a new content of the file their extensions watch, each time, in a
// runtime folder made if it is missing.
TEST_F(Desktop, TheFileManagerRefreshRewritesTheWatchedFileEachTime)
{
    const fs::path watched = platform::fileManagerRefreshFile();
    // Takes the whole runtime folder away, so the first call has to make it again.
    fs::remove_all(watched.parent_path());
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ZxpFEApi_ForceWindowsExplorerRefresh(), 0u);
        std::ifstream in(watched, std::ios::binary);
        const std::string content = zxp::testing::readRest(in);
        EXPECT_FALSE(content.empty());
        // A set keeps equal contents once, so three entries at the end mean that all three
        // rewrites differed.
        seen.insert(content);
    }
    EXPECT_EQ(seen.size(), 3u) << "every call must be a change the extensions see";
    // Readable and writable by the owner alone. The mask leaves out the special mode bits, which
    // are not part of this check.
    EXPECT_EQ(fs::status(watched).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Desktop, TreeDeletionDoesNotFollowLinks)
{
    const fs::path base = platform::placePath(platform::Place::UserState) / "tree";
    fs::remove_all(base);
    fs::create_directories(base / "zxp" / "sub");
    fs::create_directories(base / "outside");
    std::ofstream(base / "outside" / "keep.txt") << "keep";
    std::ofstream(base / "zxp" / "sub" / "plain.txt") << "secret";
    // One link to a folder and one to a file, both leading out of the tree. The links must go with
    // the tree while keep.txt, their common target, stays.
    fs::create_directory_symlink(base / "outside", base / "zxp" / "link");
    fs::create_symlink(base / "outside" / "keep.txt", base / "zxp" / "filelink");
    EXPECT_EQ(deleteTree(base / "zxp"), 0);
    EXPECT_FALSE(fs::exists(base / "zxp"));
    EXPECT_TRUE(fs::exists(base / "outside" / "keep.txt"));
    // A tree that is not there is reported as a failure, unlike the 0 for the deletion above.
    EXPECT_EQ(deleteTree(base / "zxp"), -1);

    // The Outlook folders of every Office version are cleared of their zxp sub-folder.
    fs::create_directories(base / "olk" / "zxp");
    std::ofstream(base / "olk" / "zxp" / "a.doc") << "x";
    std::ofstream(base / "olk" / "other.doc") << "x";
    // Without a document the call only clears the Outlook folders. A null and an empty path both
    // ask for that; here there is no Office key to find a folder in.
    EXPECT_EQ(ZxpFEApi_LaunchAndDeleteDocumentOnClose(nullptr), win::ERROR_FILE_NOT_FOUND); // no Office key
    // The trailing slash matters: the match further down must return the folder exactly as the
    // registry holds it.
    const std::u16string folder = platform::toUtf16Lossy((base / "olk").string()) + u"/";
    setText(HKEY_CURRENT_USER, u"Software\\Microsoft\\Office\\16.0\\Outlook\\Security", u"OutlookSecureTempFolder",
            folder);
    EXPECT_EQ(ZxpFEApi_LaunchAndDeleteDocumentOnClose(u""), 0);
    EXPECT_FALSE(fs::exists(base / "olk" / "zxp"));
    EXPECT_TRUE(fs::exists(base / "olk" / "other.doc"));

    char16_t match[512] = {};
    const std::u16string inside = folder + u"zxp/a.doc";
    EXPECT_EQ(ZxpFEApi_IsFileUnderASecureOutlookTempFolder(inside.c_str(), match, 512), TRUE);
    EXPECT_EQ(std::u16string(match), folder);
    EXPECT_EQ(ZxpFEApi_IsFileUnderASecureOutlookTempFolder(u"/elsewhere/a.doc", match, 512), FALSE);

    EXPECT_EQ(ZxpFEApi_IsFolderEncrypted(platform::toUtf16Lossy(base.string()).c_str()), FALSE);
    // The presence of this file marks the folder; it is empty, so its content plays no part.
    std::ofstream(base / "zxkpdir.info") << "";
    EXPECT_EQ(ZxpFEApi_IsFolderEncrypted(platform::toUtf16Lossy(base.string()).c_str()), TRUE);
}

// The box that refuses the key-file set-up says what the machine's policy says, or the library's own
// text when the policy says nothing; a policy text too long for its place is cut, never left out.
TEST_F(Desktop, TheSetupRefusalSaysThePolicysWordsOrItsOwn)
{
    // 19 characters and 600 more make 619, well over the 512 that the box is expected to show.
    const std::u16string longText = u"Ask the help desk. " + std::u16string(600, u'x');
    struct Case
    {
        const char* label;
        std::optional<std::u16string> policy;
        QString shown;
    };
    const QString own = QStringLiteral("The policy on this computer prevents the Key-File setup wizard from running.");
    const Case cases[] = {
        {"no policy text", std::nullopt, own},
        {"policy text", u"Key-files are issued by the IT desk, room 4.",
         "Key-files are issued by the IT desk, room 4."},
        {"long policy text", longText, QString::fromStdU16String(longText.substr(0, 512))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this the policy text of the case before would still be set. The prompts object
        // is made anew in each round too, so exactly one box is expected each time.
        clearSettings();
        if (c.policy)
            setText(HKEY_LOCAL_MACHINE, reg::kPolicy, u"SetupRefusalMessage", *c.policy);
        ui::ScriptedPrompts prompts;
        EXPECT_EQ(ZxpFEApi_ShowSetupRefusalMessage(nullptr), 0u);
        ASSERT_EQ(prompts.shown().size(), 1u);
        const ui::Prompt& box = prompts.shown()[0];
        EXPECT_EQ(box.caption, "Key-File setup not permitted");
        EXPECT_EQ(box.icon(), ui::MB_ICONERROR);
        EXPECT_EQ(box.buttons(), ui::MB_OK);
        // A policy text must be the whole message. The library's own text is only checked at its
        // start, since more may follow it.
        if (c.policy)
            EXPECT_EQ(box.text, c.shown);
        else
            EXPECT_TRUE(box.text.startsWith(c.shown)) << box.text.toStdString();
    }
}

TEST_F(Desktop, PasswordEditsFlipBetweenHiddenAndShown)
{
    QLineEdit edit;
    edit.setEchoMode(QLineEdit::Password);
    const WindowHandle h = ui::toHandle(&edit);
    // Fetched while the text is hidden, because a field that shows its text reports 0. The same
    // character is handed back to hide the text again.
    const char16_t current = ZxpFEApi_GetCurrentPasswordCharW(h);
    ASSERT_NE(current, 0);
    EXPECT_EQ(ZxpFEApi_FlipPasswordFlagW(h, TRUE, current), TRUE);
    EXPECT_EQ(edit.echoMode(), QLineEdit::Normal);
    EXPECT_EQ(ZxpFEApi_GetCurrentPasswordCharW(h), 0);
    EXPECT_EQ(ZxpFEApi_FlipPasswordFlagW(h, FALSE, current), TRUE);
    EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
    // A null window is answered with 0 rather than TRUE.
    EXPECT_EQ(ZxpFEApi_FlipPasswordFlagW(nullptr, FALSE, current), 0);
}

std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return zxp::testing::readRest(in);
}

// A desktop whose opener writes down what it was given, one argument a line.
struct RecordingOpener
{
    // Puts its own bin folder at the front of PATH, so its xdg-open is found before the machine's.
    // The rest of PATH stays, as the script itself needs mv.
    explicit RecordingOpener(const fs::path& folder)
        : record(folder / "opened"), path("PATH", (folder / "bin").string() + ":" +
                                                      std::string(std::getenv("PATH") ? std::getenv("PATH") : "/bin"))
    {
        fs::create_directories(folder / "bin");
        // A record from an earlier run would end the wait at once with the wrong answer.
        fs::remove(record);
        // The script writes to a ".part" file and then renames it. The record thus appears
        // complete in one step, and the waiting test cannot read half a line.
        std::ofstream(folder / "bin" / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << record.string() << ".part\" && mv \"" << record.string()
            << ".part\" \"" << record.string() << "\"\n";
        fs::permissions(folder / "bin" / "xdg-open", fs::perms::owner_all);
    }
    // Waits up to 400 times 25 ms, ten seconds, since the opener runs as a process of its own. The
    // final line break is dropped so that the result can be used as a path; an empty result means
    // that nothing was opened.
    std::string awaitOpened() const
    {
        for (int i = 0; i < 400 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::string line = readAll(record);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }
    fs::path record;
    zxp::testing::ScopedVariable path;
};

TEST_F(Desktop, HelpOpensTheHelpPageMadeFromTheDocumentation)
{
    const fs::path page = ZXP_HELP_PAGE;
    // The page lies three folders below the install folder, so four steps up from the file lead to
    // it.
    const zxp::testing::ScopedVariable install("ZENTROX_INSTALL_DIR",
                                               page.parent_path().parent_path().parent_path().parent_path().string());
    const RecordingOpener opener(platform::placePath(platform::Place::UserState) / "help");
    EXPECT_EQ(ZxpFEApi_ShowHelpFile(nullptr), 0u);
    const std::string opened = opener.awaitOpened();
    ASSERT_FALSE(opened.empty()) << "Help opened nothing";
    ASSERT_TRUE(fs::is_regular_file(opened)) << opened;
    // Compares the files themselves, so a differently spelled path to the same page passes.
    EXPECT_TRUE(fs::equivalent(opened, page)) << opened;

    // Every page of the users' documentation is in it under its own title, the developers' pages are not,
    // and every link inside it leads somewhere in it.
    const std::string html = readAll(page);
    // The page's text without its markup.
    std::string visible = std::regex_replace(html, std::regex("<[^>]*>"), "");
    // The ampersand comes last. Done first, it would turn "&amp;lt;" into "&lt;" and then into
    // "<", although the reader sees "&lt;".
    for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""},
                                    std::pair{"&#39;", "'"}, std::pair{"&amp;", "&"}})
        visible = std::regex_replace(visible, std::regex(entity), c);
    const std::set<std::string> developersPages{"ARCHITECTURE.md", "developing.md"};
    std::vector<fs::path> sources{fs::path(ZXP_DOCUMENTATION_DIR) / "README.md"};
    for (const auto& entry : fs::directory_iterator(fs::path(ZXP_DOCUMENTATION_DIR) / "docs")) {
        if (entry.path().extension() != ".md")
            continue;
        if (developersPages.count(entry.path().filename().string()) != 0) {
            // Anchors are the file name in lower case without its extension: ARCHITECTURE.md would
            // be "architecture".
            std::string anchor = entry.path().stem().string();
            std::transform(anchor.begin(), anchor.end(), anchor.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            EXPECT_FALSE(std::regex_search(html, std::regex("<a name=\"" + anchor + "\"")))
                << entry.path() << " is for developers, not a page of the users' help";
            continue;
        }
        sources.push_back(entry.path());
    }
    for (const fs::path& source : sources) {
        std::smatch title;
        const std::string text = readAll(source);
        // The title is the first line that starts with a single # and a space. A page without one
        // ends the test, as there would be nothing to search for.
        ASSERT_TRUE(std::regex_search(text, title, std::regex("^# (.+)$", std::regex::multiline))) << source;
        // The title as a reader sees it: links as their text, no code marks.
        std::string shown = std::regex_replace(title[1].str(), std::regex("\\[([^\\]]*)\\]\\([^)]*\\)"), "$1");
        // By now a link such as "[Setup](setup.md)" has become "Setup". Removing the backquotes
        // leaves the text that the stripped page should contain.
        std::erase(shown, '`');
        EXPECT_NE(visible.find(shown), std::string::npos) << source << " is missing from the help page";
        // Each page opens a section of its own under its heading.
        if (source.filename() != "README.md") {
            std::string anchor = source.stem().string();
            std::transform(anchor.begin(), anchor.end(), anchor.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            EXPECT_TRUE(std::regex_search(html, std::regex("<h1[^>]*><a name=\"" + anchor + "\"")))
                << source << " has no section of its own";
        }
    }
    // All names are gathered before any link is checked, because a link may point to a section
    // further down the page.
    std::set<std::string> names;
    const std::regex name("<a name=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), name); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1].str());
    const std::regex href("href=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), href); it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1].str();
        // Web and mail addresses may lead out of the page and are not followed. What is left must
        // be a # and the name of an anchor.
        if (target.rfind("http", 0) == 0 || target.rfind("mailto:", 0) == 0)
            continue;
        ASSERT_FALSE(target.empty());
        EXPECT_EQ(target[0], '#') << target << " leads out of the help page";
        EXPECT_TRUE(names.count(target.substr(1))) << target << " leads nowhere";
    }
}

// A desktop of the test's own: applications, associations and the generic opener, with none of the
// machine's in sight. The viewer it can register holds the document open until it is told to let go.
struct PrivateDesktop
{
    // root is declared first and so is initialised first: its comma expression clears the folder,
    // makes the empty one and yields the path, all before the variables point there. The system
    // data and config folders are set to that empty folder, which keeps the machine's own programs
    // and associations out.
    explicit PrivateDesktop(const fs::path& at)
        : root((fs::remove_all(at), fs::create_directories(at / "empty"), at)),
          dataHome("XDG_DATA_HOME", (at / "data").string()), configHome("XDG_CONFIG_HOME", (at / "config").string()),
          dataDirs("XDG_DATA_DIRS", (at / "empty").string()), configDirs("XDG_CONFIG_DIRS", (at / "empty").string()),
          desktop("XDG_CURRENT_DESKTOP", "X-Generic"), display("DISPLAY", ":zxp-private"),
          install("ZENTROX_INSTALL_DIR", (at / "install").string())
    {
        fs::create_directories(at / "data" / "applications");
        fs::create_directories(at / "config");
        fs::create_directories(at / "install");
        // The suite's chooser, as a stand-in that writes down what it was given.
        writeScript(at / "install" / "zxpopenwith", "printf '%s\\n' \"$@\" > \"" + (at / "chooser.part").string() +
                                                        "\" && mv \"" + (at / "chooser.part").string() + "\" \"" +
                                                        (at / "chooser").string() + "\"\n");
    }
    // The owner's execute right is needed, since these scripts are started as programs.
    static void writeScript(const fs::path& file, const std::string& body)
    {
        std::ofstream(file) << "#!/bin/sh\n" << body;
        fs::permissions(file, fs::perms::owner_all);
    }
    // The viewer opens the document on descriptor 3, reports the path it was given and then sleeps
    // in short steps until the "release" file exists. Each sleep runs with descriptor 3 closed, so
    // the script alone holds the document, and letting go takes effect as soon as the loop ends.
    void registerViewer(const std::string& type) const
    {
        const fs::path record = root / "viewed", release = root / "release";
        writeScript(root / "viewer", "exec 3<\"$1\"\nprintf '%s\\n' \"$1\" > \"" + record.string() +
                                         ".part\" && mv \"" + record.string() + ".part\" \"" + record.string() +
                                         "\"\nwhile [ ! -e \"" + release.string() +
                                         "\" ]; do sleep 0.05 3<&-; done\nexec 3<&-\n");
        // The entry claims only an unrelated type. The default written to mimeapps.list is thus
        // the one thing that ties the viewer to the requested type.
        std::ofstream(root / "data" / "applications" / "zxp-test-viewer.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test Viewer\nExec=" << (root / "viewer").string()
            << " %f\nMimeType=application/x-zxp-test-unrelated;\n";
        std::ofstream(root / "config" / "mimeapps.list") << "[Default Applications]\n"
                                                         << type << "=zxp-test-viewer.desktop\n";
    }
    // What a stand-in wrote, once it has (empty after the wait).
    std::string awaitLines(const char* name) const
    {
        const fs::path file = root / name;
        for (int i = 0; i < 1200 && !fs::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return readAll(file);
    }
    // The viewer's loop tests only that the file exists, so an empty one will do.
    void releaseViewer() const { std::ofstream(root / "release") << ""; }

    fs::path root;
    zxp::testing::ScopedVariable dataHome, configHome, dataDirs, configDirs, desktop, display, install;
};

fs::path binaryDocument(const fs::path& folder)
{
    const fs::path doc = folder / "statement.zxptest";
    std::string bytes;
    // 37 is odd, so 256 steps in a row reach each byte value once, starting 11, 48, 85, and 512
    // steps reach each twice. With its unusual extension the file passes for plain binary data,
    // which is why the viewer test registers application/octet-stream.
    for (int i = 0; i < 512; ++i)
        bytes += static_cast<char>((i * 37 + 11) % 256);
    std::ofstream(doc, std::ios::binary) << bytes;
    return doc;
}

TEST_F(Desktop, ADocumentIsDeletedOnceItsViewerHasEnded)
{
    const PrivateDesktop desk(platform::placePath(platform::Place::UserState) / "desk-viewer");
    desk.registerViewer("application/octet-stream");
    const fs::path doc = binaryDocument(desk.root);
    // The call returns while the viewer is still running; the deletion comes later, without a
    // further call from the test.
    EXPECT_EQ(ZxpFEApi_LaunchAndDeleteDocumentOnClose(platform::toUtf16Lossy(doc.string()).c_str()), TRUE);
    ASSERT_EQ(desk.awaitLines("viewed"), doc.string() + "\n") << "the viewer was not given the document";
    // While the viewer runs the document stays, even after a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(fs::exists(doc)) << "deleted while its viewer still had it";
    // With a program registered for the type, the chooser must not be asked as well.
    EXPECT_FALSE(fs::exists(desk.root / "chooser"));
    desk.releaseViewer();
    // Deletion follows the viewer's end with some delay, so the file is polled for up to thirty
    // seconds, 600 steps of 50 ms.
    for (int i = 0; i < 600 && fs::exists(doc); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(doc)) << "the document outlived its viewer";
}

TEST_F(Desktop, ADocumentWithoutAProgramGoesToTheChooserAndStays)
{
    const PrivateDesktop desk(platform::placePath(platform::Place::UserState) / "desk-chooser");
    const fs::path doc = binaryDocument(desk.root);
    // No viewer is registered on this desktop, so the document goes to the suite's chooser. The
    // call still answers TRUE.
    EXPECT_EQ(ZxpFEApi_LaunchAndDeleteDocumentOnClose(platform::toUtf16Lossy(doc.string()).c_str()), TRUE);
    // The "--" ahead of the path ends the options, so a document whose name starts with a dash
    // would not be read as one.
    EXPECT_EQ(desk.awaitLines("chooser"), "--\n" + doc.string() + "\n");
    EXPECT_TRUE(fs::exists(doc));

    // A chooser that cannot be started is the call's answer.
    fs::remove(desk.root / "install" / "zxpopenwith");
    // With the chooser's script gone the call answers 2 instead of TRUE, and the document is kept,
    // since no program has had it.
    EXPECT_EQ(ZxpFEApi_LaunchAndDeleteDocumentOnClose(platform::toUtf16Lossy(doc.string()).c_str()), 2);
    EXPECT_TRUE(fs::exists(doc));
}

} // namespace
} // namespace zxp::feapi::testing
