// Installing and removing the file-manager integration in temporary XDG folders: the files, the
// shared files' other entries left alone, the actions passing paths unchanged, and the checks of
// the desktop's own tools.
#include "desktop/shell/Integration.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. Passing it to posix_spawnp lets the children see
// the variables that the tests change with setenv.
extern char** environ;

using namespace zxp::shell;

namespace {

// Some checks read a file after its removal and expect no text, so an absent file has to come back
// as an empty string here.
std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return zxp::testing::readRest(in);
}

// Missing parent folders are made first and old content is replaced. The stream is a temporary, so
// the file is flushed and closed when the statement ends and a child process can read it at once.
void writeAll(const fs::path& p, const std::string& s)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// Runs a program with arguments (no shell) and gives its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& args, const fs::path& cwd = {})
{
    int pipeFds[2];
    // Both pipe ends are closed in the child when it executes the program. The copy made on
    // descriptor 1 below does not inherit that flag, so it is the one that stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {-1, {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which outlive the spawn call. The cast is there
    // because the argv type of posix_spawnp is not const; the strings are not written to.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A name without a slash is looked up in PATH, while one with a slash, such as a script's full
    // path, is run as given. Standard input and standard error stay those of the test program.
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    // Reading goes on until end of file, which comes once no process holds the write end; that is
    // why the parent has closed its own copy first. Waiting for the child before reading could
    // hang, because a child with more output than the pipe holds blocks until somebody reads.
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    // A failed spawn is reported only here so that the pipe is closed on this path too. With no
    // child there is no writer left, and the loop above ends at its first read.
    if (err != 0)
        return {-1, {}};
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is given as -1, the same as a program that
    // could not be started.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// This looks in three fixed folders and not in PATH. Where a tool is missing, the tests that ask
// through this function mostly leave out the checks that need it and still pass, so a green run
// does not prove that those checks ran.
bool haveTool(const char* name)
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (::access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// The fixture points HOME and the XDG variables at a temporary tree, so that installing and
// removing never touch the real user's folders. `places` holds the folders worked out from those
// variables, and `host` is a recording script that stands for the installed program.
class IntegrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = fs::path(std::getenv("ZENTROX_USER_DIR")) / "xdg";
        fs::remove_all(m_root);
        // A variable that was not set gets no entry in m_saved, which is how TearDown knows to
        // unset it again. XDG_DATA_DIRS is saved although SetUp leaves it alone, because several
        // tests change it later.
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) {
            if (const char* old = std::getenv(v))
                m_saved[v] = old;
        }
        ::setenv("HOME", (m_root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        fs::create_directories(m_root / "home");
        // This must follow the setenv calls, since the places are read from the environment. It
        // keeps its values afterwards, even when a test changes the variables.
        places = *integrationPlaces();
        // The host stand-in writes each argument it gets, NUL-terminated, to args.bin.
        host = m_root / "bin dir" / "zx'p \"shell\" $x";
        // The script changes to its own folder first, so args.bin lands beside it whatever the
        // working directory was. A copy of the script in the same folder therefore writes to the
        // same args.bin. The file is made executable after writing, as a new file is not.
        writeAll(host,
                 "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > args.bin\n");
        ::chmod(host.c_str(), 0755);
    }
    // The environment belongs to the whole process, so what SetUp and the tests changed has to be
    // put back for the tests that run afterwards.
    void TearDown() override
    {
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) {
            if (auto it = m_saved.find(v); it != m_saved.end())
                ::setenv(v, it->second.c_str(), 1);
            else
                ::unsetenv(v);
        }
    }
    // Splits args.bin at its NUL bytes, which keeps newlines and empty arguments intact: the bytes
    // of "send", NUL, "--", NUL give two entries. Bytes after the last NUL would be dropped, and
    // an absent file gives an empty list.
    std::vector<std::string> hostArgs() const
    {
        std::vector<std::string> out;
        const std::string bytes = readAll(host.parent_path() / "args.bin");
        std::size_t start = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\0') {
                out.push_back(bytes.substr(start, i - start));
                start = i + 1;
            }
        }
        return out;
    }

    fs::path m_root;
    std::map<std::string, std::string> m_saved;
    IntegrationPlaces places;
    fs::path host;
};

TEST_F(IntegrationTest, PlacesComeFromTheXdgVariablesElseHome)
{
    EXPECT_EQ(places.dataHome, m_root / "data");
    EXPECT_EQ(places.configHome, m_root / "config");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_CONFIG_HOME", "relative/not/taken", 1);
    // The changed variables only count for a new call, so `places` cannot be used here. An unset
    // variable and a relative path are both passed over in favour of the default below HOME.
    const auto fallback = integrationPlaces();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->dataHome, m_root / "home" / ".local/share");
    EXPECT_EQ(fallback->configHome, m_root / "home" / ".config");
}

TEST_F(IntegrationTest, InstallWritesEveryFileAndRemoveTakesThemAway)
{
    std::string error;
    ASSERT_EQ(installIntegration(host, places, &error), 0) << error;
    // The same list of files is checked after the installation and after the removal, so a file
    // that is written but not listed by integrationFiles goes unnoticed by these two loops.
    for (const fs::path& f : integrationFiles(places))
        EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_NE(readAll(places.dataHome / "mime/packages/zentrox-zxp.xml").find("type=\"application/x-zxp\""),
              std::string::npos);
    EXPECT_NE(readAll(places.configHome / "mimeapps.list").find("application/x-zxp=zentrox-open.desktop;"),
              std::string::npos);

    ASSERT_EQ(removeIntegration(places, &error), 0) << error;
    for (const fs::path& f : integrationFiles(places))
        EXPECT_FALSE(fs::exists(f)) << f;
    // The scripts folder made for the submenu has to go as well, not just the scripts in it, or
    // Nautilus would keep an empty submenu.
    EXPECT_FALSE(fs::exists(places.dataHome / "nautilus/scripts/Zentrox+"));
    // The two shared files may stay or go at removal. What counts is that no entry of ours is left
    // in them.
    EXPECT_EQ(readAll(places.configHome / "mimeapps.list").find("zentrox"), std::string::npos);
    EXPECT_EQ(readAll(places.configHome / "Thunar/uca.xml").find("zentrox"), std::string::npos);
    // A second removal finds nothing to take away and must still report success.
    EXPECT_EQ(removeIntegration(places, &error), 0) << "removing twice is fine";
}

TEST_F(IntegrationTest, TheUsersOwnEntriesStay)
{
    // The user already has a default program for our own type here. That is the hard case: the
    // installation must put ours in front without losing the old one, and the removal must take
    // out just ours.
    writeAll(places.configHome / "mimeapps.list", "[Default Applications]\n"
                                                  "text/plain=gedit.desktop;\n"
                                                  "application/x-zxp=other.desktop;\n"
                                                  "\n"
                                                  "[Added Associations]\n"
                                                  "image/png=gimp.desktop;\n");
    const std::string uca = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n"
                            "\t<name>Open Terminal Here</name>\n\t<unique-id>1234-1</unique-id>\n"
                            "\t<command>exo-open --launch TerminalEmulator</command>\n</action>\n</actions>\n";
    writeAll(places.configHome / "Thunar/uca.xml", uca);
    // This lies in the same folder as the installed Nemo actions, so the removal may delete its
    // own files there but not the folder.
    writeAll(places.dataHome / "nemo/actions/mine.nemo_action", "[Nemo Action]\n");

    ASSERT_EQ(installIntegration(host, places), 0);
    const std::string list = readAll(places.configHome / "mimeapps.list");
    // The order in the value matters, because the first program that is installed is the default.
    // The old one stays second and takes over again after the removal.
    EXPECT_NE(list.find("application/x-zxp=zentrox-open.desktop;other.desktop;\n"), std::string::npos) << list;
    EXPECT_NE(list.find("text/plain=gedit.desktop;"), std::string::npos);
    const std::string withOurs = readAll(places.configHome / "Thunar/uca.xml");
    EXPECT_NE(withOurs.find("<unique-id>1234-1</unique-id>"), std::string::npos);
    EXPECT_NE(withOurs.find("<unique-id>zentrox-process</unique-id>"), std::string::npos);
    ASSERT_EQ(installIntegration(host, places), 0) << "installing again replaces, never doubles";
    const std::string twice = readAll(places.configHome / "Thunar/uca.xml");
    // The first and the last position are equal when the text occurs once. A second copy of the
    // action would move the last position further down.
    EXPECT_EQ(twice.find("zentrox-process"), twice.rfind("zentrox-process"));

    ASSERT_EQ(removeIntegration(places), 0);
    // The whole text is compared, so a leftover semicolon, an extra blank line or a changed order
    // would fail the test too.
    EXPECT_EQ(readAll(places.configHome / "mimeapps.list"), "[Default Applications]\n"
                                                            "text/plain=gedit.desktop;\n"
                                                            "application/x-zxp=other.desktop;\n"
                                                            "\n"
                                                            "[Added Associations]\n"
                                                            "image/png=gimp.desktop;\n");
    // Thunar's file must also come back byte for byte, tabs and line ends included, after two
    // installations and one removal.
    EXPECT_EQ(readAll(places.configHome / "Thunar/uca.xml"), uca);
    EXPECT_TRUE(fs::exists(places.dataHome / "nemo/actions/mine.nemo_action"));
}

TEST_F(IntegrationTest, AnUnknownThunarFileIsLeftAlone)
{
    writeAll(places.configHome / "Thunar/uca.xml", "garbage without actions");
    std::string error;
    // With no actions element there is no place to insert ours. The installation must fail and
    // name the file rather than overwrite what it cannot read.
    EXPECT_NE(installIntegration(host, places, &error), 0);
    EXPECT_NE(error.find("uca.xml"), std::string::npos);
    EXPECT_EQ(readAll(places.configHome / "Thunar/uca.xml"), "garbage without actions");
}

TEST_F(IntegrationTest, ExecArgumentsAreQuotedForTheDesktopEntryAndTheShell)
{
    EXPECT_EQ(desktopExecArgument("/opt/a b/zxp"), "\"/opt/a b/zxp\"");
    // Inside the double quotes of an Exec value, the quote, the backtick, the dollar sign and the
    // backslash each get a backslash. The percent sign is doubled instead, because a single one
    // would start a field code such as %f.
    EXPECT_EQ(desktopExecArgument("a\"b`c$d\\e%f"), "\"a\\\"b\\`c\\$d\\\\e%%f\"");
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote is
    // added and the word is opened again: it's becomes 'it', \' and 's' joined together.
    EXPECT_EQ(shellWord("it's"), "'it'\\''s'");
    // A relative host path would depend on the file manager's working directory, and a line break
    // would end the Exec line in the middle of the path. Both are refused.
    EXPECT_NE(installIntegration("relative/zxpshell", places), 0);
    EXPECT_NE(installIntegration("/opt/new\nline", places), 0);
}

TEST_F(IntegrationTest, NautilusScriptPassesEveryNameUnchanged)
{
    ASSERT_EQ(installIntegration(host, places), 0);
    const fs::path script = places.dataHome / "nautilus/scripts/Zentrox+/Encrypt or Decrypt file";
    // Each name would come out changed if the script left out a step: unquoted, blanks and line
    // breaks would split it and the star would become the folder's file names. "-rf" could be
    // taken for an option, which is why "--" comes before the names.
    const std::vector<std::string> names = {
        "plain.txt", "with space.txt", "quote\"d 'x'.txt", "-rf", "new\nline", "$(touch pwned)", "*"};
    // The script is started directly by its full path with no shell in between, so any change to a
    // name comes from the script itself. It runs in m_root, as a relative name needs the folder it
    // belongs to.
    std::vector<std::string> argv = {script.string()};
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_EQ(run(argv, m_root).first, 0);
    std::vector<std::string> expected = {"process", "--"};
    expected.insert(expected.end(), names.begin(), names.end());
    EXPECT_EQ(hostArgs(), expected);
    // If the script had the shell evaluate the names, the sixth one would have run touch and left
    // this file in the working directory.
    EXPECT_FALSE(fs::exists(m_root / "pwned"));
}

TEST_F(IntegrationTest, SendToShredderRunsTheShredderHostForFilesAndFolders)
{
    ASSERT_EQ(installIntegration(host, places), 0);
    // The Shredder's host beside the host program: the same recording stand-in.
    const fs::path shredHost = host.parent_path() / "zxpshred";
    // copy_file takes the permissions along, so the copy is executable without another chmod. It
    // is made after the installation, which therefore cannot depend on the Shredder's host being
    // there already.
    fs::copy_file(host, shredHost);
    const fs::path script = places.dataHome / "nautilus/scripts/Zentrox+/Send to Zentrox+ Shredder";
    fs::create_directories(m_root / "a folder");
    ASSERT_EQ(run({script.string(), "a folder", "-x.txt", "it's"}, m_root).first, 0);
    // The record comes from the copy and not from the host, because nothing else has run in this
    // test. Its verb is "send", and the name with a leading dash follows "--".
    EXPECT_EQ(hostArgs(), (std::vector<std::string>{"send", "--", "a folder", "-x.txt", "it's"}));

    // Every file manager offers it for folders too, and runs the Shredder's host with `send`; the
    // encryption verbs stay off folders.
    struct Offered
    {
        fs::path file;
        std::vector<std::string> holds;
    };
    const std::string quoted = shellWord(shredHost.string());
    // In Thunar's file the command is a shell word within XML, so the single quote that closes the
    // program's path appears as &apos;. Finding it directly after zxpshred shows that the quoted
    // path ends there and the verb stands outside it.
    const Offered offered[] = {
        {places.dataHome / "kio/servicemenus/zentrox-shred.desktop", {"MimeType=all/all;", "zxpshred", " send -- %F"}},
        {places.dataHome / "nemo/actions/zentrox-shred.nemo_action", {"Extensions=any;", " send -- %F"}},
        {places.configHome / "Thunar/uca.xml",
         {"<unique-id>zentrox-shred</unique-id>", "<directories/>", "zxpshred&apos; send -- %F"}},
    };
    for (const Offered& o : offered) {
        const std::string text = readAll(o.file);
        for (const std::string& h : o.holds)
            EXPECT_NE(text.find(h), std::string::npos) << o.file << " lacks " << h << "\n" << text;
    }
    const std::string uca = readAll(places.configHome / "Thunar/uca.xml");
    for (const char* id : {"zentrox-process", "zentrox-decrypt-to", "zentrox-decrypt", "zentrox-info"}) {
        // The closing tag is part of the search text because zentrox-decrypt is also the beginning
        // of zentrox-decrypt-to. Without it the shorter name could find the wrong action.
        const std::size_t at = uca.find(std::string("<unique-id>") + id + "</unique-id>");
        ASSERT_NE(at, std::string::npos) << id;
        // Cuts out the whole action around the identifier, from the nearest opening tag before it
        // to the first closing tag after it. The folder mark may stand on either side of the
        // identifier, and a neighbouring action's mark must not be counted.
        const std::string action =
            uca.substr(uca.rfind("<action>", at), uca.find("</action>", at) - uca.rfind("<action>", at));
        EXPECT_EQ(action.find("<directories/>"), std::string::npos) << id << " takes no folders";
    }
    // The file commands and the Shredder need separate KDE menu files, since the MIME types are
    // set for a whole file and the Shredder's cover folders as well.
    EXPECT_EQ(readAll(places.dataHome / "kio/servicemenus/zentrox-files.desktop").find("shred"), std::string::npos);

    ASSERT_EQ(removeIntegration(places), 0);
    EXPECT_FALSE(fs::exists(places.dataHome / "kio/servicemenus/zentrox-shred.desktop"));
    EXPECT_EQ(readAll(places.configHome / "Thunar/uca.xml").find("zentrox-shred"), std::string::npos);
}

TEST_F(IntegrationTest, FolderCommandsAreOfferedForOneFolderOnly)
{
    ASSERT_EQ(installIntegration(host, places), 0);
    const fs::path script = places.dataHome / "nautilus/scripts/Zentrox+/Encrypt or decrypt folder with Zentrox+...";
    fs::create_directories(m_root / "-my folder");
    // The folder's name begins with a dash and holds a blank, so this one run checks both the "--"
    // and the quoting.
    ASSERT_EQ(run({script.string(), "-my folder"}, m_root).first, 0);
    EXPECT_EQ(hostArgs(), (std::vector<std::string>{"folder", "--", "-my folder"}));

    struct Offered
    {
        fs::path file;
        std::vector<std::string> holds;
    };
    // The limit to one folder is written differently for each file manager. The KDE entries use
    // %f, which stands for a single file, while the Nemo actions pass %F and are limited by
    // "Selection=s"; the line break in that text keeps it from matching a longer value.
    const Offered offered[] = {
        {places.dataHome / "kio/servicemenus/zentrox-folder-commands.desktop",
         {"MimeType=inode/directory;", " folder -- %f", " delete-folder -- %f", " properties -- %f",
          " copy-folder -- %f", " move-folder -- %f", " rename-folder -- %f", "X-KDE-Submenu="}},
        {places.dataHome / "nemo/actions/zentrox-rename-folder.nemo_action",
         {"Extensions=dir;", "Selection=s\n", " rename-folder -- %F"}},
        {places.dataHome / "nemo/actions/zentrox-folder.nemo_action",
         {"Extensions=dir;", "Selection=s\n", " folder -- %F"}},
        {places.dataHome / "nemo/actions/zentrox-delete-folder.nemo_action",
         {"Extensions=dir;", " delete-folder -- %F"}},
        {places.dataHome / "nemo/actions/zentrox-folder-properties.nemo_action",
         {"Extensions=dir;", "Selection=s\n", " properties -- %F"}},
        {places.dataHome / "nemo/actions/zentrox-properties.nemo_action",
         {"Mimetypes=application/x-zxp;", "Selection=notnone\n", " properties -- %F"}},
        {places.configHome / "Thunar/uca.xml",
         {"<unique-id>zentrox-folder</unique-id>", "<unique-id>zentrox-delete-folder</unique-id>",
          "<unique-id>zentrox-copy-folder</unique-id>", "<unique-id>zentrox-move-folder</unique-id>"}},
    };
    for (const Offered& o : offered) {
        const std::string text = readAll(o.file);
        for (const std::string& h : o.holds)
            EXPECT_NE(text.find(h), std::string::npos) << o.file << " lacks " << h << "\n" << text;
    }
    // In Thunar the folder actions take folders and nothing else.
    const std::string uca = readAll(places.configHome / "Thunar/uca.xml");
    const std::size_t at = uca.find("<unique-id>zentrox-folder</unique-id>");
    // This piece starts at the identifier and not at the opening tag, so it covers just what
    // follows the identifier. The marks for the kinds of files have to be written after it for the
    // two checks below to see them.
    const std::string action = uca.substr(at, uca.find("</action>", at) - at);
    EXPECT_NE(action.find("<directories/>"), std::string::npos);
    // Thunar's marks for kinds of files end alike, as in image-files and text-files, so one search
    // for the common ending covers them.
    EXPECT_EQ(action.find("-files/>"), std::string::npos) << action;

    ASSERT_EQ(removeIntegration(places), 0);
    EXPECT_FALSE(fs::exists(places.dataHome / "kio/servicemenus/zentrox-folder-commands.desktop"));
    EXPECT_FALSE(fs::exists(places.dataHome / "nemo/actions/zentrox-folder.nemo_action"));
    EXPECT_FALSE(fs::exists(script));
    // As a beginning, this text also matches longer identifiers that start the same way, so those
    // must be gone as well.
    EXPECT_EQ(readAll(places.configHome / "Thunar/uca.xml").find("zentrox-folder"), std::string::npos);
}

TEST_F(IntegrationTest, TheTrayAndTheFolderOverlayStartAtLoginUntilTheIntegrationIsRemoved)
{
    ASSERT_EQ(installIntegration(host, places), 0);
    struct Entry
    {
        const char* name;
        const char* program;
    };
    // The two programs do not exist in the test's folder. The entries are written from the host's
    // folder and the program's name alone.
    for (const Entry& e : {Entry{"zentrox-tray.desktop", "ZxpFE"}, Entry{"zentrox-folders.desktop", "zxpfolderd"}}) {
        const std::string text = readAll(places.configHome / "autostart" / e.name);
        // The program beside the host, quoted as a desktop entry quotes (the test's folder has blanks).
        const auto exec = text.find("\nExec=");
        ASSERT_NE(exec, std::string::npos) << e.name << ": " << text;
        // `exec` is the position of the line break before "Exec=", so the line starts one further
        // on. With exec at 10 and the next line break at 30, this takes 19 characters from
        // position 11. Comparing the whole line also shows that no argument follows the program.
        const std::string line = text.substr(exec + 1, text.find('\n', exec + 1) - exec - 1);
        EXPECT_EQ(line, std::string("Exec=\"") + (host.parent_path() / e.program).string() + "\"") << e.name;
    }
    ASSERT_EQ(removeIntegration(places), 0);
    EXPECT_FALSE(fs::exists(places.configHome / "autostart/zentrox-tray.desktop"));
    EXPECT_FALSE(fs::exists(places.configHome / "autostart/zentrox-folders.desktop"));
}

TEST_F(IntegrationTest, TheDesktopsToolsAcceptIt)
{
    ASSERT_EQ(installIntegration(host, places), 0);
    if (haveTool("desktop-file-validate")) {
        const auto [rc, out] =
            run({"desktop-file-validate", (places.dataHome / "applications/zentrox-open.desktop").string()});
        EXPECT_EQ(rc, 0) << out;
        const auto [trayRc, trayOut] =
            run({"desktop-file-validate", (places.configHome / "autostart/zentrox-tray.desktop").string()});
        EXPECT_EQ(trayRc, 0) << trayOut;
        const auto [folderRc, folderOut] =
            run({"desktop-file-validate", (places.configHome / "autostart/zentrox-folders.desktop").string()});
        EXPECT_EQ(folderRc, 0) << folderOut;
    }
    // The test does not run update-mime-database itself. The files checked here are built by that
    // tool from the installed package file, so finding them shows that the installation ran it.
    if (haveTool("update-mime-database")) {
        // The user's MIME database now knows the type by name and by content.
        EXPECT_TRUE(fs::exists(places.dataHome / "mime/application/x-zxp.xml"));
        EXPECT_NE(readAll(places.dataHome / "mime/globs2").find("application/x-zxp:*.zxp"), std::string::npos);
        EXPECT_NE(readAll(places.dataHome / "mime/magic").find("application/x-zxp"), std::string::npos);
    }
    if (haveTool("xdg-mime")) {
        // Only our folders: the machine's own lists play no part.
        ::setenv("XDG_DATA_DIRS", (m_root / "none").c_str(), 1);
        // xdg-mime reads the lists below the XDG folders that SetUp put in place, so the answer
        // comes from the mimeapps.list that was just written.
        const auto [rc, out] = run({"xdg-mime", "query", "default", "application/x-zxp"});
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "zentrox-open.desktop\n");
        // The removal has to rebuild the MIME database too, or the generated x-zxp.xml would stay
        // behind after its package file is gone.
        ASSERT_EQ(removeIntegration(places), 0);
        EXPECT_FALSE(fs::exists(places.dataHome / "mime/application/x-zxp.xml"));
        const auto [rc3, after] = run({"xdg-mime", "query", "default", "application/x-zxp"});
        // Just the output is checked: with no default left, the exit status of the query says
        // nothing about the integration.
        EXPECT_EQ(after.find("zentrox"), std::string::npos);
    }
}

TEST_F(IntegrationTest, KeyFileInstallFilesOpenInTheIntroducerUntilRemoved)
{
    // The list exists beforehand, so the association is merged into a user's file rather than
    // written to a new one.
    writeAll(places.configHome / "mimeapps.list", "[Default Applications]\ntext/plain=editor.desktop\n");
    // The program need not exist, as only its path goes into the entry. The blank in the folder's
    // name makes the quotes in the Exec line necessary.
    const fs::path introducer = "/opt/zentrox bin/zxpkfi";
    ASSERT_EQ(installKeyFileAssociation(introducer, places), 0);
    const std::string entry = readAll(places.dataHome / "applications/zentrox-keyfile.desktop");
    // The option stands outside the quotes and apart from %f, so the program receives "/open:" and
    // the file's path as two arguments.
    EXPECT_NE(entry.find("Exec=\"/opt/zentrox bin/zxpkfi\" /open: %f\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=application/x-zentrox-keyfile;"), std::string::npos);
    if (haveTool("desktop-file-validate")) {
        const auto [rc, out] =
            run({"desktop-file-validate", (places.dataHome / "applications/zentrox-keyfile.desktop").string()});
        EXPECT_EQ(rc, 0) << out;
    }
    if (haveTool("xdg-mime")) {
        ::setenv("XDG_DATA_DIRS", (m_root / "none").c_str(), 1);
        const auto [rc, out] = run({"xdg-mime", "query", "default", "application/x-zentrox-keyfile"});
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "zentrox-keyfile.desktop\n");
    }
    // As with the host, a relative path is refused.
    EXPECT_NE(installKeyFileAssociation("relative/zxpkfi", places), 0);

    ASSERT_EQ(removeKeyFileAssociation(places), 0);
    // The key file association has its own list of files and its own removal, separate from those
    // of the rest of the integration.
    for (const fs::path& f : keyFileAssociationFiles(places))
        EXPECT_FALSE(fs::exists(f)) << f;
    const std::string list = readAll(places.configHome / "mimeapps.list");
    EXPECT_EQ(list.find("zentrox"), std::string::npos) << list;
    EXPECT_NE(list.find("text/plain=editor.desktop"), std::string::npos) << "the user's own defaults stay";
}

} // namespace

namespace {

TEST_F(IntegrationTest, BundlesOpenInTheDebundlerUntilRemoved)
{
    ASSERT_EQ(installIntegration(host, places), 0);
    const fs::path entry = places.dataHome / "applications" / kBundleDesktopId;
    const std::string text = readAll(entry);
    // Beside the host, whose folder here needs quoting.
    EXPECT_NE(text.find("/bin dir/Debundler\" %f\n"), std::string::npos) << text;
    if (haveTool("desktop-file-validate")) {
        const auto [rc, out] = run({"desktop-file-validate", entry.string()});
        EXPECT_EQ(rc, 0) << out;
    }
    if (haveTool("xdg-mime")) {
        ::setenv("XDG_DATA_DIRS", (m_root / "none").c_str(), 1);
        // The expected answer is built from the same constants as the installation's names, so the
        // type, the entry and the default are checked against each other.
        const auto [rc, out] = run({"xdg-mime", "query", "default", kBundleMimeType});
        EXPECT_EQ(out, std::string(kBundleDesktopId) + "\n");
    }
    // In a GNOME session xdg-mime passes the question about a file's type on to gio, so all three
    // tools are needed: one to build the database, one to ask and one to answer.
    if (haveTool("xdg-mime") && haveTool("update-mime-database") && haveTool("gio")) {
        ::setenv("XDG_DATA_DIRS", (m_root / "none").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        // The extension is in capitals and the name holds a blank, as a received file's might. The
        // type must be found all the same.
        writeAll(m_root / "Encrypted Message.ZENTROX", "ZXPBUNDL");
        // TearDown does not handle XDG_CURRENT_DESKTOP, so it is cleared right after the query and
        // before the check. Left set, it would change how xdg-mime answers in later tests.
        const auto [rc, type] = run({"xdg-mime", "query", "filetype", (m_root / "Encrypted Message.ZENTROX").string()});
        ::unsetenv("XDG_CURRENT_DESKTOP");
        EXPECT_EQ(type, std::string(kBundleMimeType) + "\n");
    }
    ASSERT_EQ(removeIntegration(places), 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(readAll(places.configHome / "mimeapps.list").find(kBundleMimeType), std::string::npos);
}

TEST_F(IntegrationTest, ContainersOpenInTheManagerUntilRemoved)
{
    // The manager stand-in beside the host records its arguments as the host's does, in one step,
    // since the desktop's launcher does not wait for it.
    const fs::path manager = host.parent_path() / "ZxpVDMan";
    // The arguments go to args.part first and are then renamed. A rename within one folder happens
    // at once, so whoever sees args.bin sees the complete record and never half of it.
    writeAll(manager, "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > "
                      "args.part\nmv args.part args.bin\n");
    ::chmod(manager.c_str(), 0755);
    ASSERT_EQ(installIntegration(host, places), 0);
    const fs::path entry = places.dataHome / "applications" / kContainerDesktopId;
    const std::string text = readAll(entry);
    EXPECT_NE(text.find("Name=Zentrox+ ZxpVDMan\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Comment=Open\n"), std::string::npos) << text;
    // The container's path follows the /add option as an argument of its own. The quote before
    // /add closes the program's path, whose folder holds a blank.
    EXPECT_NE(text.find("/bin dir/ZxpVDMan\" /add %f\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("MimeType=") + kContainerMimeType + ";"), std::string::npos) << text;
    if (haveTool("desktop-file-validate")) {
        const auto [rc, out] = run({"desktop-file-validate", entry.string()});
        EXPECT_EQ(rc, 0) << out;
    }
    if (haveTool("xdg-mime")) {
        ::setenv("XDG_DATA_DIRS", (m_root / "none").c_str(), 1);
        const auto [rc, out] = run({"xdg-mime", "query", "default", kContainerMimeType});
        EXPECT_EQ(out, std::string(kContainerDesktopId) + "\n");
    }
    if (haveTool("gio")) {
        // The desktop's own launcher hands a container with spaces in its name over as one argument.
        const fs::path container = m_root / "Team files.zxpvdisk";
        writeAll(container, "DVC2");
        // gio reads the installed entry and fills in %f itself, so this tests the Exec line as a
        // desktop would use it and not just its text.
        const auto [rc, out] = run({"gio", "launch", entry.string(), container.string()});
        EXPECT_EQ(rc, 0) << out;
        const fs::path args = host.parent_path() / "args.bin";
        // Waits at most 500 times 20 ms, ten seconds in all, and stops as soon as the file is
        // there. No old record can be mistaken for the new one, because SetUp clears the folder.
        // If the time runs out, hostArgs gives an empty list and the check below fails.
        for (int i = 0; i < 500 && !fs::exists(args); ++i)
            ::usleep(20000);
        EXPECT_EQ(hostArgs(), (std::vector<std::string>{"/add", container.string()}));
    }
    if (haveTool("xdg-mime") && haveTool("update-mime-database") && haveTool("gio")) {
        ::setenv("XDG_DATA_DIRS", (m_root / "none").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        // Two marks are needed to know a container by its content: DVC2 at the start and ZXVD at
        // byte 1024. The foreign header keeps the first and changes the second, so a rule that
        // looked at the first alone would wrongly claim it.
        std::string header(2048, '\0');
        header.replace(0, 4, "DVC2");
        header.replace(1024, 4, "ZXVD");
        std::string foreign = header;
        foreign.replace(1024, 4, "XXXX");
        // The first two files have meaningless content and can be told by their extension alone,
        // in small letters or capitals. The last two have no extension, so their content decides.
        const struct
        {
            const char* name;
            std::string content;
            bool ours;
        } files[] = {
            {"Projects.zxpvdisk", "anything", true},
            {"Tax returns.MNT", "anything", true},
            {"copied container", header, true},
            {"another program's header", foreign, false},
        };
        for (const auto& f : files) {
            writeAll(m_root / f.name, f.content);
            const auto [rc, type] = run({"xdg-mime", "query", "filetype", (m_root / f.name).string()});
            // Comparing the result with the flag covers both directions: our files must get our
            // type, and the foreign one may get any type but ours.
            EXPECT_EQ(type == std::string(kContainerMimeType) + "\n", f.ours) << f.name << ": " << type;
        }
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    ASSERT_EQ(removeIntegration(places), 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(readAll(places.configHome / "mimeapps.list").find(kContainerMimeType), std::string::npos);
    // The package file is gone after the removal and so reads as an empty string.
    EXPECT_EQ(readAll(places.dataHome / "mime/packages/zentrox-zxp.xml"), "");
}

TEST_F(IntegrationTest, KeyRequestsAndUpdatesOpenWithTheirVerbsUntilRemoved)
{
    ASSERT_EQ(installIntegration(host, places), 0);
    // One installation sets up both types, so the loop checks them side by side and the removal
    // comes once, after the loop.
    const struct
    {
        const char* mimeType;
        const char* desktopId;
        const char* verb;
        const char* file;
    } types[] = {{kKeyRequestMimeType, kKeyRequestDesktopId, "issue", "from Kim.zxr"},
                 {kKeyUpdateMimeType, kKeyUpdateDesktopId, "update", "for Kim.ZXU"}};
    for (const auto& t : types) {
        // Adds the verb to failure messages from this round, since the checks below are the same
        // for both types.
        SCOPED_TRACE(t.verb);
        const fs::path entry = places.dataHome / "applications" / t.desktopId;
        const std::string text = readAll(entry);
        // The blank before the verb and the line break after %f fix the whole end of the Exec
        // line, so neither a longer verb nor a further argument would match.
        EXPECT_NE(text.find(std::string(" ") + t.verb + " -- %f\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("MimeType=") + t.mimeType + ";"), std::string::npos);
        if (haveTool("desktop-file-validate")) {
            const auto [rc, out] = run({"desktop-file-validate", entry.string()});
            EXPECT_EQ(rc, 0) << out;
        }
        if (haveTool("xdg-mime")) {
            ::setenv("XDG_DATA_DIRS", (m_root / "none").c_str(), 1);
            const auto [rc, out] = run({"xdg-mime", "query", "default", t.mimeType});
            EXPECT_EQ(out, std::string(t.desktopId) + "\n");
        }
        if (haveTool("xdg-mime") && haveTool("update-mime-database") && haveTool("gio")) {
            // By name alone, the extension in any case, as a desktop that reads the user's MIME
            // database sees it (without a desktop, xdg-mime asks `file`, which knows no names).
            ::setenv("XDG_DATA_DIRS", (m_root / "none").c_str(), 1);
            ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
            // The content matches neither type, so a right answer can come only from the file's
            // name.
            writeAll(m_root / t.file, "not a record");
            const auto [rc2, type] = run({"xdg-mime", "query", "filetype", (m_root / t.file).string()});
            ::unsetenv("XDG_CURRENT_DESKTOP");
            EXPECT_EQ(type, std::string(t.mimeType) + "\n");
        }
    }
    // Both types are looked for in one list by the common part of their entries' names, which
    // covers any other entry of ours as well.
    ASSERT_EQ(removeIntegration(places), 0);
    const std::string list = readAll(places.configHome / "mimeapps.list");
    EXPECT_EQ(list.find("zentrox"), std::string::npos) << list;
    for (const auto& t : types)
        EXPECT_FALSE(fs::exists(places.dataHome / "applications" / t.desktopId));
}

} // namespace

namespace {

TEST_F(IntegrationTest, ArchivesOfferTheirExtractionsUntilRemoved)
{
    ASSERT_EQ(installIntegration(host, places), 0);
    struct Offered
    {
        fs::path file;
        std::vector<std::string> holds;
    };
    // Each file manager selects archives in its own way. KDE and Nemo go by MIME type, while
    // Thunar goes by name patterns and has the extension in both small letters and capitals. The
    // Nautilus script must end with "$@" in quotes so that names with blanks stay whole.
    const Offered offered[] = {
        {places.dataHome / "kio/servicemenus/zentrox-archives.desktop",
         {"MimeType=application/x-zpk;", " extract-here -- %F", " extract-by-name -- %F",
          "X-KDE-Submenu=Zentrox+ Archiver"}},
        {places.dataHome / "nemo/actions/zentrox-extract-by-name.nemo_action",
         {"Mimetypes=application/x-zpk;", "Selection=notnone\n", " extract-by-name -- %F"}},
        {places.configHome / "Thunar/uca.xml", {"<unique-id>zentrox-extract-here</unique-id>", "*.zpk;*.ZPK"}},
        {places.dataHome / "nautilus/scripts/Zentrox+/Extract By Archive Name", {" extract-by-name -- \"$@\""}},
    };
    for (const Offered& o : offered) {
        const std::string text = readAll(o.file);
        for (const std::string& h : o.holds)
            EXPECT_NE(text.find(h), std::string::npos) << o.file << " lacks " << h << "\n" << text;
    }
    if (haveTool("xdg-mime") && haveTool("update-mime-database") && haveTool("gio")) {
        ::setenv("XDG_DATA_DIRS", (m_root / "none").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        writeAll(m_root / "Reports.ZPK", "anything");
        // Four signature bytes and 60 zero bytes make a file of 64 bytes. Its name gives no hint,
        // so the type has to come from the content, while the file before it is known by its name
        // alone.
        writeAll(m_root / "no extension", std::string("ZX\x03\x04", 4) + std::string(60, '\0'));
        const auto [rc, byName] = run({"xdg-mime", "query", "filetype", (m_root / "Reports.ZPK").string()});
        const auto [rc2, byContent] = run({"xdg-mime", "query", "filetype", (m_root / "no extension").string()});
        ::unsetenv("XDG_CURRENT_DESKTOP");
        EXPECT_EQ(byName, "application/x-zpk\n");
        EXPECT_EQ(byContent, "application/x-zpk\n");
    }
    ASSERT_EQ(removeIntegration(places), 0);
    EXPECT_FALSE(fs::exists(places.dataHome / "kio/servicemenus/zentrox-archives.desktop"));
    // The common beginning covers both extraction actions with one search.
    EXPECT_EQ(readAll(places.configHome / "Thunar/uca.xml").find("zentrox-extract"), std::string::npos);
}

TEST_F(IntegrationTest, NautilusAsksTheHostForEmblemsUntilRemoved)
{
    // A quote and a backslash in the host's path must reach the extension unchanged.
    const fs::path oddHost = m_root / "it's \\odd" / "zxpshell";
    // No program exists at this path. The installation only needs it to be absolute and writes it
    // into the files as text.
    ASSERT_EQ(installIntegration(oddHost, places), 0);
    const fs::path extension = places.dataHome / "nautilus-python/extensions/zentrox-emblems.py";
    const std::string text = readAll(extension);
    EXPECT_NE(text.find("Nautilus.InfoProvider"), std::string::npos);
    EXPECT_NE(text.find("b'emblem-server'"), std::string::npos);
    for (const char* icon : {"emblem-zentrox-encrypted.svg", "emblem-zentrox-denied.svg"})
        EXPECT_TRUE(fs::exists(places.dataHome / "icons/hicolor/scalable/emblems" / icon)) << icon;
    // The script is parsed but not run, so Nautilus' bindings are not needed. The check takes the
    // top-level assignment to HOST and reads its value as a plain bytes literal. It also looks at
    // the first target of the other top-level assignments up front, so those have to be simple
    // names too.
    if (haveTool("python3")) {
        // The extension parses, and names exactly the host it was installed with.
        const auto [rc, out] = run({"python3", "-c",
                                    "import ast,sys\n"
                                    "tree = ast.parse(open(sys.argv[1], 'rb').read())\n"
                                    "host = [n.value.value for n in tree.body if isinstance(n, ast.Assign)"
                                    " and n.targets[0].id == 'HOST'][0]\n"
                                    "sys.stdout.buffer.write(host)",
                                    extension.string()});
        EXPECT_EQ(rc, 0) << out;
        // The bytes are written raw and without a line break, so the output can be compared with
        // the path directly. An escape left in or lost in the Python literal would show up here.
        EXPECT_EQ(out, oddHost.string());
    }
    // Encrypt and Send and the additions to archives are offered on files and folders alike.
    const std::string nemo = readAll(places.dataHome / "nemo/actions/zentrox-encrypt-send.nemo_action");
    EXPECT_NE(nemo.find(" send -- %F"), std::string::npos) << nemo;
    EXPECT_TRUE(fs::exists(places.dataHome / "nautilus/scripts/Zentrox+/Add To ..."));
    ASSERT_EQ(removeIntegration(places), 0);
    EXPECT_FALSE(fs::exists(extension));
    EXPECT_FALSE(fs::exists(places.dataHome / "icons/hicolor/scalable/emblems/emblem-zentrox-denied.svg"));
}

// A stand-in for Nautilus' bindings: version 4.0 only, and file monitors that the test fires itself
// (each one made is kept in Gio.monitors).
void writeStandInBindings(const fs::path& lib)
{
    // Asking for any version but 4.0 raises ValueError, as the real function does for a version
    // that is not there. An extension that tries several versions must catch it and go on.
    writeAll(lib / "gi/__init__.py", "def require_version(name, version):\n"
                                     "    if version != '4.0':\n"
                                     "        raise ValueError(version)\n");
    // Just the names used by the extension and the tests exist here. `fire` calls the handlers
    // with the monitor, two empty file arguments and the event, which is the order of GIO's
    // "changed" signal. It does not look at the signal's name, so a handler connected to a wrong
    // one would still be called.
    writeAll(lib / "gi/repository.py", "class GObject:\n"
                                       "    class GObject:\n"
                                       "        pass\n"
                                       "class Nautilus:\n"
                                       "    class InfoProvider:\n"
                                       "        pass\n"
                                       "class Gio:\n"
                                       "    monitors = []\n"
                                       "    class FileMonitorFlags:\n"
                                       "        NONE = 0\n"
                                       "    class FileMonitorEvent:\n"
                                       "        CHANGED, CHANGES_DONE_HINT, DELETED, CREATED = 0, 1, 2, 3\n"
                                       "    class Monitor:\n"
                                       "        def __init__(self, path):\n"
                                       "            self.path, self.handlers = path, []\n"
                                       "        def connect(self, signal, handler):\n"
                                       "            self.handlers.append((signal, handler))\n"
                                       "        def fire(self, event):\n"
                                       "            for signal, handler in self.handlers:\n"
                                       "                handler(self, None, None, event)\n"
                                       "    class File:\n"
                                       "        def __init__(self, path):\n"
                                       "            self.path = path\n"
                                       "        @staticmethod\n"
                                       "        def new_for_path(path):\n"
                                       "            return Gio.File(path)\n"
                                       "        def monitor_file(self, flags, cancellable):\n"
                                       "            Gio.monitors.append(Gio.Monitor(self.path))\n"
                                       "            return Gio.monitors[-1]\n");
}

// Loads the installed extension and gives the items Nautilus would hand it.
const char* const kExtensionHarness = "import importlib.util, sys\n"
                                      "spec = importlib.util.spec_from_file_location('ext', sys.argv[1])\n"
                                      "ext = importlib.util.module_from_spec(spec)\n"
                                      "spec.loader.exec_module(ext)\n"
                                      "from gi.repository import Gio\n"
                                      "class Location:\n"
                                      "    def __init__(self, p): self.p = p\n"
                                      "    def get_path(self): return self.p\n"
                                      "class Item:\n"
                                      "    def __init__(self, p, d):\n"
                                      "        self.p, self.d, self.emblems, self.invalidated = p, d, [], 0\n"
                                      "    def get_uri_scheme(self): return 'file'\n"
                                      "    def is_directory(self): return self.d\n"
                                      "    def get_location(self): return Location(self.p)\n"
                                      "    def add_emblem(self, e): self.emblems.append(e)\n"
                                      "    def invalidate_extension_info(self): self.invalidated += 1\n"
                                      "provider = ext.ZentroxEmblems()\n";

// The extension itself, run by Python against a stand-in for Nautilus' bindings and for the host:
// one question per folder until the folder changes, the emblem's name, no question for files.
TEST_F(IntegrationTest, TheNautilusExtensionAsksOnceAndAddsTheEmblem)
{
    // python3 comes with the project's own packages: without it the machine is not set up, not short.
    ASSERT_TRUE(haveTool("python3")) << "python3 is not installed (scripts/deps installs it)";
    const fs::path lib = m_root / "pylib";
    // The bindings are found through PYTHONPATH, which is set for the one run of Python below and
    // cleared after it.
    writeStandInBindings(lib);
    // The record lies outside the asked folder's parent: writing it must not change that folder.
    fs::create_directories(m_root / "log");
    const fs::path asked = m_root / "log" / "asked";
    const fs::path stand = m_root / "emblem-host";
    writeAll(stand, "#!/bin/sh\n[ \"$1\" = emblem-server ] || exit 2\n"
                    "while IFS= read -r line; do echo \"$line\" >> '" +
                        asked.string() + "'; echo encrypted; done\n");
    fs::permissions(stand, fs::perms::owner_all);
    // The extension gets the emblem host and not the fixture's own host, which would only record
    // its arguments and never answer.
    ASSERT_EQ(installIntegration(stand, places), 0);
    fs::create_directories(m_root / "Accounts");
    writeAll(m_root / "note.txt", "n");
    // Two separate items stand for the same folder and a third for a file. With -c, sys.argv[0] is
    // "-c" itself, so the extension's path is argument 1, the folder 2 and the file 3.
    const std::string check = std::string(kExtensionHarness) +
                              "items = [Item(sys.argv[2], True), Item(sys.argv[2], True), Item(sys.argv[3], False)]\n"
                              "for i in items: provider.update_file_info(i)\n"
                              "print([i.emblems for i in items])\n";
    ::setenv("PYTHONPATH", lib.c_str(), 1);
    const auto [rc, out] =
        run({"python3", "-c", check, (places.dataHome / "nautilus-python/extensions/zentrox-emblems.py").string(),
             (m_root / "Accounts").string(), (m_root / "note.txt").string()});
    ::unsetenv("PYTHONPATH");
    EXPECT_EQ(rc, 0);
    // The second item gets its emblem although no second question is asked, so the remembered
    // answer must be applied to it and not merely kept. The host's word "encrypted" becomes the
    // emblem name "zentrox-encrypted".
    EXPECT_EQ(out, "[['zentrox-encrypted'], ['zentrox-encrypted'], []]\n");
    // The whole record is compared. The question for the refresh file comes first, then the folder
    // once; a second question about it or one about the note would add a line.
    EXPECT_EQ(readAll(asked), "refresh-file\n" + (m_root / "Accounts").string() + "\n")
        << "asked once, never about the file";
}

// The suite's refresh (a login, a logout, a token removed) reaches the extension as a change of the
// file the server names: every answer is dropped and each folder shown is drawn again with a new one.
TEST_F(IntegrationTest, TheNautilusExtensionForgetsItsAnswersWhenTheRefreshFileChanges)
{
    // python3 comes with the project's own packages: without it the machine is not set up, not short.
    ASSERT_TRUE(haveTool("python3")) << "python3 is not installed (scripts/deps installs it)";
    const fs::path lib = m_root / "pylib";
    writeStandInBindings(lib);
    const fs::path answer = m_root / "log" / "answer";
    const fs::path refresh = m_root / "run dir" / "filemanager-refresh";
    writeAll(answer, "encrypted\n");
    const fs::path stand = m_root / "emblem-host";
    // The answer is read from its file anew for each question, so the test can change it while the
    // same server process keeps running.
    writeAll(stand, "#!/bin/sh\n[ \"$1\" = emblem-server ] || exit 2\n"
                    "while IFS= read -r line; do\n"
                    "  if [ \"$line\" = refresh-file ]; then echo '" +
                        refresh.string() + "'; else cat '" + answer.string() + "'; fi\ndone\n");
    fs::permissions(stand, fs::perms::owner_all);
    ASSERT_EQ(installIntegration(stand, places), 0);
    fs::create_directories(m_root / "Accounts");
    // The answer changes to "denied" before the second item is shown, so an "encrypted" there can
    // come only from memory. Then two events are fired: DELETED must do nothing, and CREATED must
    // drop the answers and ask for a redraw. The third item stands for that redraw and has to get
    // the new answer.
    const std::string check = std::string(kExtensionHarness) +
                              "shown = Item(sys.argv[2], True)\n"
                              "provider.update_file_info(shown)\n"
                              "print(len(Gio.monitors), Gio.monitors[0].path == sys.argv[3])\n"
                              "open(sys.argv[4], 'w').write('denied\\n')\n"
                              "again = Item(sys.argv[2], True)\n"
                              "provider.update_file_info(again)\n"
                              "print(again.emblems)\n"
                              "Gio.monitors[0].fire(Gio.FileMonitorEvent.DELETED)\n"
                              "print(shown.invalidated, again.invalidated)\n"
                              "Gio.monitors[0].fire(Gio.FileMonitorEvent.CREATED)\n"
                              "print(shown.invalidated, again.invalidated)\n"
                              "redrawn = Item(sys.argv[2], True)\n"
                              "provider.update_file_info(redrawn)\n"
                              "print(redrawn.emblems, len(Gio.monitors))\n";
    ::setenv("PYTHONPATH", lib.c_str(), 1);
    const auto [rc, out] =
        run({"python3", "-c", check, (places.dataHome / "nautilus-python/extensions/zentrox-emblems.py").string(),
             (m_root / "Accounts").string(), refresh.string(), answer.string()});
    ::unsetenv("PYTHONPATH");
    EXPECT_EQ(rc, 0);
    // After CREATED the counts are 0 and 1, because the second item took the first one's place as
    // the item shown for that folder. The last line ends in 1 since the refresh keeps using the
    // same monitor instead of making another.
    EXPECT_EQ(out, "1 True\n"
                   "['zentrox-encrypted']\n" // kept until the refresh
                   "0 0\n"                   // the file going away is no refresh
                   "0 1\n"                   // the item shown last is drawn again
                   "['zentrox-denied'] 1\n");
}

} // namespace
