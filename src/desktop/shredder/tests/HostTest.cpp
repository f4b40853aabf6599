// zxpshred's roads, run with the arguments the desktop launcher's Exec line and the file manager's
// "Send to" entry give it: who is asked what, and what reaches the shredding program.
#include "desktop/shredder/DesktopLauncher.h"
#include "desktop/shredder/HandOver.h"
#include "desktop/shredder/PathBlock.h"
#include "desktop/shredder/ShredSettings.h"
#include "desktop/shredder/ShredTexts.h"
#include "desktop/shredder/host/ShredDialogs.h"
#include "desktop/shredder/host/ShredHost.h"

#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <QComboBox>
#include <QLabel>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace zxp;
using namespace zxp::shredder;
namespace fs = std::filesystem;

namespace {

// Looks texts up in the same table as the host, so the checks are about which message is shown and
// not about its wording.
QString text(std::uint32_t id)
{
    return ui::qs(shredText(id));
}

// The arguments after the program of the Exec line in `group` of a launcher, with %F expanded.
std::vector<std::string> execArguments(const std::string& launcher, const std::string& group,
                                       const std::vector<std::string>& files)
{
    std::istringstream in(launcher);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        // Every header line sets the flag anew, so the Exec line of a later group is not taken for
        // this one. The whole header must match: "Desktop Action about" accepts only "[Desktop
        // Action about]".
        if (line.starts_with('['))
            inGroup = line == "[" + group + "]";
        if (!inGroup || !line.starts_with("Exec="))
            continue;
        // Skips the five characters of "Exec=" and splits at white space without any unquoting, so
        // this works only for a program path without spaces. A line "Exec=prog drop %F" with files
        // x and y gives drop, x, y.
        std::istringstream words(line.substr(5));
        std::vector<std::string> args;
        std::string word;
        (void)(words >> word); // the program
        while (words >> word) {
            // Each file goes in whole as one argument, so a name with a space is not split. With
            // no files %F vanishes, which is how a double-click on the launcher looks.
            if (word == "%F")
                args.insert(args.end(), files.begin(), files.end());
            else
                args.push_back(word);
        }
        // The first Exec line of the group decides; later ones are not read.
        return args;
    }
    // No such group or no Exec line in it. The host would answer this empty list with the usage
    // code 2, so callers check for it first.
    return {};
}

// Takes its arguments from the text launcherText really writes, so a changed Exec line is tested
// along with the host.
std::vector<std::string> dropped(const std::vector<std::string>& files)
{
    return execArguments(launcherText("/opt/zentrox/zxpshred"), "Desktop Entry", files);
}

// The file manager's entry: "zxpshred send -- %F".
std::vector<std::string> sent(const std::vector<std::string>& files)
{
    std::vector<std::string> args{"send", "--"};
    args.insert(args.end(), files.begin(), files.end());
    return args;
}

// Spelled out again instead of shared with the host, so a changed button set or default button
// there fails the test.
constexpr std::uint32_t kConfirmStyle =
    ui::MB_YESNO | ui::MB_ICONWARNING | ui::MB_DEFBUTTON2 | ui::MB_TOPMOST | ui::MB_SETFOREGROUND;

// What the two access doubles report: LoggedOut clears the logged-in flag, Forbidden sets the
// policy flag, and Allowed does neither.
enum class Access
{
    Allowed,
    LoggedOut,
    Forbidden,
};

// One row of the table below: the arguments and the state the doubles report, then the expected
// hand-over, message and exit code. The rows are filled by position, so a field added or moved
// here must be added or moved in every row.
struct Road
{
    const char* name;
    std::vector<std::string> args;
    Access access;
    bool running; // a shredding program runs already
    int answer;   // the answer to the confirmation (0: none is expected)
    bool started; // what the hand-over tells
    // Matters to the host only in a send that did not start: kE_FAIL selects NotStarted, another
    // value NotInstalled.
    std::uint32_t result;
    // Compared in order, so this also checks that the host keeps the order of the selection.
    std::vector<std::string> handedOver; // empty: nothing reaches the program
    std::uint32_t afterText;             // the message after the confirmation (0: none)
    std::uint32_t afterCaption;
    std::uint32_t afterIcon;
    int exitCode;
};

} // namespace

// Plays every row through runShredHost with doubles for access, the running check and the
// hand-over. It checks the exit code, the list handed over and the exact sequence of messages.
TEST(ShredHost, EachRoadAsksFirstAndHandsOverOnlyWhatItShould)
{
    const std::string a = "/home/user/a.txt";
    // The space in the name shows that a path reaches the hand-over in one piece.
    const std::string b = "/home/user/folder b";
    // An encrypted folder whose key is logged in is the mount point of the overlay over it: a mount
    // point of this machine stands for one, named so by the host's encrypted-folder test.
    std::string encrypted;
    for (const char* mountPoint : {"/proc", "/dev", "/sys", "/run"}) {
        // The path must really be a root of a file system. An ordinary folder would be kept by
        // send anyway and would not exercise the encrypted-folder exception.
        if (isFileSystemRoot(mountPoint)) {
            encrypted = mountPoint;
            break;
        }
    }
    ASSERT_FALSE(encrypted.empty()) << "no mount point besides /";
    const Road roads[] = {
        {"drop, yes", dropped({a, b}), Access::Allowed, false, ui::IDYES, true, kS_OK, {a, b}, 0, 0, 0, 0},
        {"drop, no", dropped({a}), Access::Allowed, false, ui::IDNO, true, kS_OK, {}, 0, 0, 0, 1},
        // A root dropped on the launcher is handed on: the shredding program leaves it.
        {"drop, root", dropped({"/", a}), Access::Allowed, false, ui::IDYES, true, kS_OK, {"/", a}, 0, 0, 0, 0},
        // A failed hand-over after a drop goes unreported.
        {"drop, not started", dropped({a}), Access::Allowed, false, ui::IDYES, false, kE_FAIL, {a}, 0, 0, 0, 1},
        // A run in progress: the drop is asked and handed on; the second program reports itself.
        {"drop, running", dropped({a}), Access::Allowed, true, ui::IDYES, true, kS_OK, {a}, 0, 0, 0, 0},
        {"drop, logged out", dropped({a}), Access::LoggedOut, false, 0, true, kS_OK, {}, 0, 0, 0, 1},
        {"drop, policy", dropped({a}), Access::Forbidden, false, 0, true, kS_OK, {}, 0, 0, 0, 1},
        {"send, yes", sent({a, b}), Access::Allowed, false, ui::IDYES, true, kS_OK, {a, b}, 0, 0, 0, 0},
        {"send, no", sent({a}), Access::Allowed, false, ui::IDNO, true, kS_OK, {}, 0, 0, 0, 1},
        // Roots are left out of a sent selection; a selection of roots only starts nothing.
        {"send, roots left out", sent({"/", a}), Access::Allowed, false, ui::IDYES, true, kS_OK, {a}, 0, 0, 0, 0},
        {"send, only a root", sent({"/"}), Access::Allowed, false, ui::IDYES, true, kS_OK, {}, 0, 0, 0, 1},
        // An encrypted folder is handed on, mount point or not: the program leaves it whole and
        // reports it.
        {"send, an encrypted folder alone",
         sent({encrypted}),
         Access::Allowed,
         false,
         ui::IDYES,
         true,
         kS_OK,
         {encrypted},
         0,
         0,
         0,
         0},
        // A run in progress: asked, then nothing is started and nothing is said.
        {"send, running", sent({a}), Access::Allowed, true, ui::IDYES, true, kS_OK, {}, 0, 0, 0, 1},
        {"send, channel failed",
         sent({a}),
         Access::Allowed,
         false,
         ui::IDYES,
         false,
         kE_FAIL,
         {a},
         shredtxt::NotStarted,
         shredtxt::LaunchErrorCaption,
         ui::MB_ICONERROR,
         1},
        {"send, not installed",
         sent({a}),
         Access::Allowed,
         false,
         ui::IDYES,
         false,
         kS_OK,
         {a},
         shredtxt::NotInstalled,
         shredtxt::LaunchErrorCaption,
         ui::MB_ICONERROR,
         1},
        {"send, logged out", sent({a}), Access::LoggedOut, false, 0, true, kS_OK, {}, 0, 0, 0, 1},
        {"send, policy", sent({a}), Access::Forbidden, false, 0, true, kS_OK, {}, 0, 0, 0, 1},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ui::ScriptedPrompts prompts;
        // Answers are queued in the order the host asks: the refusal notice, or else the
        // confirmation and then the failure message. A row with access refused has answer 0, so
        // only the notice is answered.
        if (road.access != Access::Allowed)
            prompts.answer(ui::IDOK);
        if (road.answer != 0)
            prompts.answer(road.answer);
        if (road.afterText != 0)
            prompts.answer(ui::IDOK);

        HostCalls calls;
        // Reports success in either case; only the flag tells whether someone is logged in. The
        // serial is an arbitrary number that the policy double below ignores.
        calls.access.loggedInToken = [&](std::uint32_t* serial, int* loggedIn) {
            *serial = 77;
            *loggedIn = road.access == Access::LoggedOut ? 0 : 1;
            return 0u;
        };
        calls.access.policyFlags = [&](std::uint32_t, std::uint32_t* flags) {
            *flags = road.access == Access::Forbidden ? kPolicyNoShredder : 0;
            return 0u;
        };
        // The drop rows set this too, although drop never asks: "drop, running" must hand over all
        // the same.
        calls.running = [&] { return road.running; };
        // Only the chosen mount point counts as encrypted, so "/" remains a plain root that send
        // leaves out.
        calls.isEncryptedFolder = [&](const fs::path& folder) { return folder == encrypted; };
        std::vector<std::string> handedOver;
        int invoked = 0;
        bool askedFirst = false;
        // Checks the prompts at the moment of the call. Later the newest prompt may be the failure
        // message instead of the confirmation.
        calls.invoke = [&](std::span<const fs::path> paths, bool* notStarted) {
            ++invoked;
            // Nothing reaches the shredding program unless the user said yes just before.
            askedFirst = !prompts.shown().empty() && prompts.shown().back().text == text(shredtxt::ConfirmShred) &&
                         prompts.shown().back().result == ui::IDYES;
            // Copied as strings, because the span refers to a list that belongs to the host and is
            // gone once runShredHost returns.
            for (const auto& p : paths)
                handedOver.push_back(p.string());
            *notStarted = !road.started;
            return road.result;
        };

        EXPECT_EQ(runShredHost(road.args, calls), road.exitCode);
        EXPECT_EQ(handedOver, road.handedOver);
        // askedFirst is set only inside the double, so it says nothing for a row that hands
        // nothing over.
        if (invoked != 0) {
            EXPECT_TRUE(askedFirst) << "handed over without the user's yes";
        }
        // The list could also come out right over two calls, so the number of calls is checked
        // separately.
        EXPECT_LE(invoked, 1);

        const auto& shown = prompts.shown();
        // Counts the prompts accounted for so far; at the end it must equal the number shown.
        std::size_t next = 0;
        // A refusal is one notice and nothing more. Were the confirmation asked as well, the size
        // check would fail.
        if (road.access != Access::Allowed) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].text,
                      text(road.access == Access::LoggedOut ? shredtxt::NotLoggedIn : shredtxt::PolicyForbids));
            EXPECT_EQ(shown[0].caption, text(shredtxt::Product));
            EXPECT_EQ(shown[0].icon(), ui::MB_ICONINFORMATION);
            EXPECT_TRUE(prompts.allAnswered());
            continue;
        }
        // At least one here, since some rows add a failure message; the exact number is checked at
        // the end. A failed ASSERT leaves the test, so the rows after it are not run.
        ASSERT_GE(shown.size(), 1u);
        EXPECT_EQ(shown[next].text, text(shredtxt::ConfirmShred));
        EXPECT_EQ(shown[next].caption, text(shredtxt::ConfirmShredCaption));
        EXPECT_EQ(shown[next].style, kConfirmStyle);
        // The number is written out, so a change of kShredderPicture in the host is noticed here.
        EXPECT_EQ(shown[next].picture, 197u) << "the bundle's shredder icon";
        EXPECT_EQ(shown[next].owner, nullptr);
        ++next;
        if (road.afterText != 0) {
            ASSERT_EQ(shown.size(), 2u);
            EXPECT_EQ(shown[next].text, text(road.afterText));
            EXPECT_EQ(shown[next].caption, text(road.afterCaption));
            EXPECT_EQ(shown[next].icon(), road.afterIcon);
            ++next;
        }
        // Catches a message too many: "drop, not started" fails its hand-over and must still end
        // with the confirmation alone.
        EXPECT_EQ(shown.size(), next);
        EXPECT_TRUE(prompts.allAnswered());
    }
}

// Bad command lines must end with 2 and without a prompt, a window or a hand-over.
TEST(ShredHost, UsageIsRefusedBeforeAnyWindow)
{
    ui::ScriptedPrompts prompts;
    // The access calls stay empty, since the usage checks return before the host looks at them.
    HostCalls calls;
    calls.invoke = [](std::span<const fs::path>, bool*) -> std::uint32_t {
        ADD_FAILURE() << "nothing may be handed over";
        return kE_FAIL;
    };
    // In turn: no verb, an unknown verb, and send without a path, where a lone "--" does not count
    // as one. {"drop"} is no usage error, because it opens the about box.
    const std::vector<std::vector<std::string>> bad = {{}, {"shred", "/tmp/x"}, {"send"}, {"send", "--"}};
    for (const auto& args : bad)
        EXPECT_EQ(runShredHost(args, calls), 2);
    EXPECT_TRUE(prompts.shown().empty());
}

namespace {

// Runs a verb that opens one window; `act` sees the window and closes it.
int runWindowVerb(const std::vector<std::string>& args, std::function<void(QWidget*)> act)
{
    bool seen = false;
    // Must be set up before runShredHost, which does not return until the window is closed. For
    // the same reason `act` has to close the window itself.
    ui::testing::whenModal(
        [&](QWidget* modal) {
            seen = true;
            act(modal);
        },
        [] { ADD_FAILURE() << "no window opened"; }, 20000);
    // The window verbs use none of the calls, so an empty HostCalls is enough.
    const int code = runShredHost(args, HostCalls{});
    EXPECT_TRUE(seen);
    return code;
}

} // namespace

// Covers the two ways to the about box, a launcher started without files and its "about" action,
// and that an open window keeps every further one out.
TEST(ShredHost, TheLauncherOpenedWithoutFilesAndItsActionsShowOneWindowAtATime)
{
    const std::string launcher = launcherText("/opt/zentrox/zxpshred");
    const std::vector<std::vector<std::string>> aboutRoads = {dropped({}),
                                                              execArguments(launcher, "Desktop Action about", {})};
    for (const auto& args : aboutRoads) {
        // An empty list means the launcher text lacks the group or its Exec line; without this
        // check that would appear only as a wrong exit code.
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(runWindowVerb(args,
                                [&](QWidget* modal) {
                                    EXPECT_EQ(modal->windowTitle(), QStringLiteral("About Zentrox+ Shredder"));
                                    auto* dialog = dynamic_cast<ui::Dialog*>(modal);
                                    ASSERT_NE(dialog, nullptr);
                                    EXPECT_EQ(dialog->itemText(1005), text(shredtxt::AboutNotice));
                                    // A second double-click while it is open opens nothing.
                                    ui::ScriptedPrompts prompts;
                                    // The outer call still holds the dialog mutex, so both inner
                                    // calls return 1 before they build a window. That "settings"
                                    // is refused while the about box is open shows that the two
                                    // verbs share one mutex.
                                    EXPECT_EQ(runShredHost({"about"}, HostCalls{}), 1);
                                    EXPECT_EQ(runShredHost({"settings"}, HostCalls{}), 1);
                                    EXPECT_TRUE(prompts.shown().empty());
                                    EXPECT_TRUE(ui::testing::clickControl(modal, ui::IDOK));
                                }),
                  0);
    }
}

// The stored key is deleted first, so the test starts from the defaults whatever ran before. The
// first window is cancelled after a change, the second is closed with OK.
TEST(ShredHost, TheSettingsActionStoresTheChosenMethodOnOkOnly)
{
    (void)win::RegDeleteTreeW(win::HKEY_CURRENT_USER, kShredderKey);
    const std::vector<std::string> args =
        execArguments(launcherText("/opt/zentrox/zxpshred"), "Desktop Action settings", {});
    // The action must pass the verb alone; the launcher's files belong to the main entry.
    ASSERT_EQ(args, std::vector<std::string>{"settings"});

    // Cancel keeps the stored method (4 by default) whatever was chosen.
    EXPECT_EQ(runWindowVerb(args,
                            [&](QWidget* modal) {
                                auto* dialog = dynamic_cast<ui::Dialog*>(modal);
                                ASSERT_NE(dialog, nullptr);
                                EXPECT_EQ(modal->windowTitle(), QStringLiteral("Shredder Options"));
                                auto* list = dialog->control<QComboBox>(kOptionsMethod);
                                ASSERT_NE(list, nullptr);
                                ASSERT_EQ(list->count(), 4);
                                // The text ids of the four method names follow one another, so row
                                // i shows MethodName1 + i. The descriptions are numbered the same
                                // way.
                                for (int i = 0; i < 4; ++i)
                                    EXPECT_EQ(list->itemText(i), text(shredtxt::MethodName1 + std::uint32_t(i)));
                                // Rows count from 0 and stored methods from 1, so the default
                                // method 4 is row 3.
                                EXPECT_EQ(list->currentIndex(), 3);
                                EXPECT_EQ(dialog->itemText(kOptionsDescription),
                                          text(shredtxt::MethodDescription1 + 3));
                                // Changing the row is enough to change the description; neither
                                // button is needed for that.
                                list->setCurrentIndex(0);
                                EXPECT_EQ(dialog->itemText(kOptionsDescription), text(shredtxt::MethodDescription1));
                                // The page-file choice is shown but not offered.
                                EXPECT_FALSE(dialog->item(kOptionsPageFile)->isEnabled());
                                EXPECT_TRUE(ui::testing::clickControl(modal, ui::IDCANCEL));
                            }),
              0);
    ShredSettings stored;
    // Reading succeeds here with method 4, the default, and not with method 1, which row 0 would
    // have stored.
    ASSERT_EQ(ReadShredSettings(stored), 0);
    EXPECT_EQ(stored.method, 4u);

    // Choosing the third method shows its link sentence (the only one with a link); OK stores it.
    EXPECT_EQ(runWindowVerb(args,
                            [&](QWidget* modal) {
                                auto* dialog = dynamic_cast<ui::Dialog*>(modal);
                                ASSERT_NE(dialog, nullptr);
                                auto* list = dialog->control<QComboBox>(kOptionsMethod);
                                ASSERT_NE(list, nullptr);
                                // Row 2 is the third method.
                                list->setCurrentIndex(2);
                                EXPECT_EQ(dialog->itemText(kOptionsDescription),
                                          text(shredtxt::MethodDescription1 + 2));
                                auto* link = dialog->control<QLabel>(kOptionsLink);
                                ASSERT_NE(link, nullptr);
                                EXPECT_TRUE(link->text().contains(QStringLiteral("<a href=")));
                                // Leaving the row must take the link away again. The row is then
                                // set back to 2, because OK stores the row selected last.
                                list->setCurrentIndex(1);
                                EXPECT_FALSE(link->text().contains(QStringLiteral("<a href=")));
                                list->setCurrentIndex(2);
                                EXPECT_TRUE(ui::testing::clickControl(modal, ui::IDOK));
                            }),
              0);
    ASSERT_EQ(ReadShredSettings(stored), 0);
    // Row 2 is stored as 2 + 1 = 3.
    EXPECT_EQ(stored.method, 3u);
    // Reads the raw value as well, since ReadShredSettings alone would not show a change in the
    // stored form.
    platform::RegistryKey key;
    ASSERT_EQ(key.open(win::HKEY_CURRENT_USER, kShredderKey, win::KEY_READ), win::ERROR_SUCCESS);
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(key.readValue(kMethodValue, type, data), win::ERROR_SUCCESS);
    EXPECT_EQ(type, win::REG_BINARY);
    // The method is kept as four bytes with the lowest first, so 3 becomes 3, 0, 0, 0, in a binary
    // value and not in a DWORD one.
    EXPECT_EQ(data, (std::vector<std::uint8_t>{3, 0, 0, 0}));
}

// The dialog must still open with the defaults when its settings cannot be read, and must say so
// once for reading and, after OK, once for writing.
TEST(ShredHost, ASettingsKeyThatCannotBeOpenedIsSaidOnOpeningAndOnOk)
{
    // A user place whose settings store is no store at all: the key can be neither opened nor made.
    const fs::path broken = fs::temp_directory_path() / ("zxpshred-broken-" + std::to_string(::getpid()));
    fs::create_directories(broken);
    std::ofstream(broken / "user.hive") << "this is not a settings store";
    // Declared outside the loop, so both windows meet the same broken store.
    zxp::testing::ScopedVariable place("ZENTROX_USER_DIR", broken.string());

    for (const int button : {ui::IDCANCEL, ui::IDOK}) {
        SCOPED_TRACE(button == ui::IDOK ? "OK" : "Cancel");
        ui::ScriptedPrompts prompts;
        std::size_t shownAtOpening = 0;
        // -1 is no row of the list, so the check for 3 below also shows that the list was found.
        int selectedAtOpening = -1;
        EXPECT_EQ(runWindowVerb({"settings"},
                                [&](QWidget* modal) {
                                    // Counted before anything is pressed, which separates the
                                    // message on opening from the one OK brings.
                                    shownAtOpening = prompts.shown().size();
                                    if (auto* list = modal->findChild<QComboBox*>()) {
                                        selectedAtOpening = list->currentIndex();
                                        // Moves away from the default row, so OK is pressed with a
                                        // changed choice.
                                        list->setCurrentIndex(0);
                                    }
                                    EXPECT_TRUE(ui::testing::clickControl(modal, button));
                                }),
                  0);
        EXPECT_EQ(shownAtOpening, 1u) << "said before the dialog is used";
        EXPECT_EQ(selectedAtOpening, 3) << "the defaults";
        const std::vector<ui::Prompt>& shown = prompts.shown();
        // Cancel writes nothing and so leaves the read message as the only one; OK adds the write
        // message.
        ASSERT_EQ(shown.size(), button == ui::IDOK ? 2u : 1u);
        EXPECT_EQ(shown[0].text, QStringLiteral("Failed to open settings key (read)"));
        EXPECT_EQ(shown[0].caption, QStringLiteral("Error"));
        EXPECT_EQ(shown[0].style, ui::MB_OK);
        EXPECT_TRUE(shown[0].owner.isNull());
        if (button == ui::IDOK) {
            EXPECT_EQ(shown[1].text, QStringLiteral("Failed to open settings key (write)"));
            EXPECT_EQ(shown[1].caption, QStringLiteral("Error"));
        }
    }
    std::ifstream in(broken / "user.hive");
    // The failed write must not replace a file it could not read as a store.
    EXPECT_EQ(zxp::testing::readRest(in), "this is not a settings store") << "left alone";
    fs::remove_all(broken);
}

// Follows the link from the label in the options to the opener process. A script named xdg-open
// takes the place of the desktop's own and records its first argument.
TEST(ShredHost, ThePaperLinkOpensTheEpilogueInTheDesktopsBrowser)
{
    // The desktop's opener, in front on PATH, writes the address it is given.
    const fs::path bin = fs::temp_directory_path() / ("zxpshred-bin-" + std::to_string(::getpid()));
    fs::create_directories(bin);
    const fs::path opened = bin / "opened";
    // Writes to a ".part" file and renames it within the same folder, so the file the test waits
    // for appears only when complete. printf '%s' adds no line end, which lets the address be
    // compared exactly.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened.string() << ".part\"\nmv \""
                                    << opened.string() << ".part\" \"" << opened.string() << "\"\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The old PATH is kept behind the test folder, because the script still needs mv from it.
    // Where PATH is unset, /usr/bin:/bin takes its place.
    const char* path = std::getenv("PATH");
    zxp::testing::ScopedVariable searched("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));

    EXPECT_EQ(runWindowVerb({"settings"},
                            [&](QWidget* modal) {
                                auto* dialog = dynamic_cast<ui::Dialog*>(modal);
                                auto* list = dialog != nullptr ? dialog->control<QComboBox>(kOptionsMethod) : nullptr;
                                auto* link = dialog != nullptr ? dialog->control<QLabel>(kOptionsLink) : nullptr;
                                // The third method is the one with a link, so it is selected
                                // before the label is looked at.
                                if (list != nullptr)
                                    list->setCurrentIndex(2);
                                // The label's own signal when its one anchor is clicked or entered.
                                if (link != nullptr && link->text().contains(QStringLiteral("<a href=")))
                                    emit link->linkActivated(QStringLiteral("epilogue"));
                                else
                                    ADD_FAILURE() << "no paper link for the third method";
                                // Cancel is enough, as opening the link does not depend on storing
                                // the settings.
                                EXPECT_TRUE(ui::testing::clickControl(modal, ui::IDCANCEL));
                            }),
              0);
    // The opener is a process of its own and may finish after the window has closed. 500 turns of
    // 20 ms allow it about ten seconds.
    for (int i = 0; i < 500 && !fs::exists(opened); ++i)
        ::usleep(20000);
    std::ifstream in(opened);
    // The signal carried only the word "epilogue", so the full address must have come from the
    // dialog.
    EXPECT_EQ(zxp::testing::readRest(in), kGutmannEpilogueAddress);
    fs::remove_all(bin);
}
