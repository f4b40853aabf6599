#include "FeApiTestSupport.h"

#include "frontend-api/Desktop.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"
#include "testing/TestEnvironment.h"

#include <QLineEdit>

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
    for (const Case& c : {Case{96, 105, 20}, Case{144, 107, 30}, Case{120, 106, 25}}) {
        const WizardBand b = wizardBand(500, 100, c.dpi, c.dpi);
        EXPECT_EQ(b.left, c.left) << c.dpi;
        EXPECT_EQ(b.height, c.height) << c.dpi;
        EXPECT_EQ(b.width, 500 - c.left);
    }
}

TEST(DesktopBits, AlgorithmNames)
{
    char16_t buffer[9] = u"keep";
    EXPECT_EQ(ZxpFEApi_GetAlgorithmForIDW(4, buffer, 9), FALSE);
    EXPECT_EQ(std::u16string(buffer), u"keep");
    EXPECT_EQ(ZxpFEApi_GetAlgorithmForIDW(1, buffer, 9), TRUE);
    EXPECT_EQ(std::u16string(buffer), u"Blowfish");
    EXPECT_EQ(ZxpFEApi_GetAlgorithmForIDW(2, buffer, 9), TRUE);
    EXPECT_EQ(std::u16string(buffer), u"3DES");
    EXPECT_EQ(ZxpFEApi_GetAlgorithmForIDW(3, buffer, 3), TRUE);
    EXPECT_EQ(std::u16string(buffer), u"AE");
}

TEST_F(Desktop, DeletedDocumentsAreShreddedNotJustUnlinked)
{
    const fs::path base = platform::placePath(platform::Place::UserState) / "shred";
    fs::remove_all(base);
    fs::create_directories(base);
    std::ofstream(base / "decrypted.doc") << std::string(10000, 's') << "secret";
    // A second name for the same data shows what became of it.
    fs::create_hard_link(base / "decrypted.doc", base / "witness");
    fs::permissions(base / "decrypted.doc", fs::perms::owner_read);
    ASSERT_TRUE(secureDeleteFile(base / "decrypted.doc"));
    EXPECT_FALSE(fs::exists(base / "decrypted.doc"));
    std::ifstream witness(base / "witness", std::ios::binary);
    const std::string left{std::istreambuf_iterator<char>(witness), {}};
    EXPECT_EQ(left.find("secret"), std::string::npos);
    EXPECT_FALSE(secureDeleteFile(base / "missing"));
}

TEST_F(Desktop, TreeDeletionDoesNotFollowLinks)
{
    const fs::path base = platform::placePath(platform::Place::UserState) / "tree";
    fs::remove_all(base);
    fs::create_directories(base / "zxp" / "sub");
    fs::create_directories(base / "outside");
    std::ofstream(base / "outside" / "keep.txt") << "keep";
    std::ofstream(base / "zxp" / "sub" / "plain.txt") << "secret";
    fs::create_directory_symlink(base / "outside", base / "zxp" / "link");
    fs::create_symlink(base / "outside" / "keep.txt", base / "zxp" / "filelink");
    EXPECT_EQ(deleteTree(base / "zxp"), 0);
    EXPECT_FALSE(fs::exists(base / "zxp"));
    EXPECT_TRUE(fs::exists(base / "outside" / "keep.txt"));
    EXPECT_EQ(deleteTree(base / "zxp"), -1);

    // The Outlook folders of every Office version are cleared of their zxp sub-folder.
    fs::create_directories(base / "olk" / "zxp");
    std::ofstream(base / "olk" / "zxp" / "a.doc") << "x";
    std::ofstream(base / "olk" / "other.doc") << "x";
    EXPECT_EQ(ZxpFEApi_LaunchAndDeleteDocumentOnClose(nullptr), win::ERROR_FILE_NOT_FOUND); // no Office key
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
    std::ofstream(base / "zxkpdir.info") << "";
    EXPECT_EQ(ZxpFEApi_IsFolderEncrypted(platform::toUtf16Lossy(base.string()).c_str()), TRUE);
}

TEST_F(Desktop, PasswordEditsFlipBetweenHiddenAndShown)
{
    QLineEdit edit;
    edit.setEchoMode(QLineEdit::Password);
    const WindowHandle h = ui::toHandle(&edit);
    const char16_t current = ZxpFEApi_GetCurrentPasswordCharW(h);
    ASSERT_NE(current, 0);
    EXPECT_EQ(ZxpFEApi_FlipPasswordFlagW(h, TRUE, current), TRUE);
    EXPECT_EQ(edit.echoMode(), QLineEdit::Normal);
    EXPECT_EQ(ZxpFEApi_GetCurrentPasswordCharW(h), 0);
    EXPECT_EQ(ZxpFEApi_FlipPasswordFlagW(h, FALSE, current), TRUE);
    EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
    EXPECT_EQ(ZxpFEApi_FlipPasswordFlagW(nullptr, FALSE, current), 0);
}

std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A desktop whose opener writes down what it was given, one argument a line.
struct RecordingOpener
{
    explicit RecordingOpener(const fs::path& folder)
        : record(folder / "opened"), path("PATH", (folder / "bin").string() + ":" +
                                                      std::string(std::getenv("PATH") ? std::getenv("PATH") : "/bin"))
    {
        fs::create_directories(folder / "bin");
        fs::remove(record);
        std::ofstream(folder / "bin" / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << record.string() << ".part\" && mv \"" << record.string()
            << ".part\" \"" << record.string() << "\"\n";
        fs::permissions(folder / "bin" / "xdg-open", fs::perms::owner_all);
    }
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
    const zxp::testing::ScopedVariable install("ZENTROX_INSTALL_DIR",
                                               page.parent_path().parent_path().parent_path().parent_path().string());
    const RecordingOpener opener(platform::placePath(platform::Place::UserState) / "help");
    EXPECT_EQ(ZxpFEApi_ShowHelpFile(nullptr), 0u);
    const std::string opened = opener.awaitOpened();
    ASSERT_FALSE(opened.empty()) << "Help opened nothing";
    ASSERT_TRUE(fs::is_regular_file(opened)) << opened;
    EXPECT_TRUE(fs::equivalent(opened, page)) << opened;

    // Every page of the documentation is in it under its own title, and every link inside it leads
    // somewhere in it.
    const std::string html = readAll(page);
    std::vector<fs::path> sources{fs::path(ZXP_DOCUMENTATION_DIR) / "README.md"};
    for (const auto& entry : fs::directory_iterator(fs::path(ZXP_DOCUMENTATION_DIR) / "docs"))
        if (entry.path().extension() == ".md")
            sources.push_back(entry.path());
    for (const fs::path& source : sources) {
        std::smatch title;
        const std::string text = readAll(source);
        ASSERT_TRUE(std::regex_search(text, title, std::regex("^# (.+)$", std::regex::multiline))) << source;
        std::string escaped;
        for (const char c : title[1].str())
            escaped += c == '&'   ? std::string("&amp;")
                       : c == '<' ? std::string("&lt;")
                       : c == '>' ? std::string("&gt;")
                                  : std::string(1, c);
        EXPECT_NE(html.find(">" + escaped + "<"), std::string::npos) << source << " is missing from the help page";
    }
    std::set<std::string> names;
    const std::regex name("<a name=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), name); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1].str());
    const std::regex href("href=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), href); it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1].str();
        if (target.rfind("http", 0) == 0 || target.rfind("mailto:", 0) == 0)
            continue;
        ASSERT_FALSE(target.empty());
        EXPECT_EQ(target[0], '#') << target << " leads out of the help page";
        EXPECT_TRUE(names.count(target.substr(1))) << target << " leads nowhere";
    }
}

} // namespace
} // namespace zxp::feapi::testing
