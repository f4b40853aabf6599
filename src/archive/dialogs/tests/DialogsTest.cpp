// The archive window's dialogs offscreen: the folder-name limit, the replace answers, the search
// pattern and its hits, the add dialog's wildcard way, and the name check.
#include "archive/dialogs/ArchiveDialogs.h"

#include "archive/engine/TokenCipher.h"
#include "archive/operations/PackTexts.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/UiConstants.h"
#include "ui/resources/tests/ScopedInstallDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTreeWidget>

#include <fstream>

using namespace zxp::archive;
using namespace zxp::archive::dialogs;
namespace ui = zxp::ui;
namespace fs = std::filesystem;

namespace {

// Stores nothing enciphered: the members here have no key.
class PlainCipher : public BufferCipher
{
public:
    // 0 is the status the engine takes for success; any other value would make its crypt step
    // throw CipherFailed.
    std::uint32_t transform(const ZpkKeyContext&, std::uint8_t*, std::uint32_t, std::uint64_t) override { return 0; }
};

// Adds an empty member at level 0, so tests of the name search need no data. A failed ASSERT here
// leaves only this helper, and the calling test runs on.
void addMember(ArchiveEngine& engine, const std::string& storedName)
{
    MemberHeader h;
    h.name = storedName;
    ASSERT_TRUE(engine.beginMember(h, 0));
    ASSERT_TRUE(engine.endMember(false));
}

} // namespace

// Table of names with the verdict and the reason. Only the names with a colon or a bar report a
// forbidden character; the empty, dotted and space-edged ones are invalid without it, while a
// space inside a name is accepted.
TEST(ArchiveDialogs, NamesAreCheckedAsTheSystemWants)
{
    struct Case
    {
        const char16_t* name;
        bool valid;
        bool forbidden;
    };
    for (const Case c :
         {Case{u"", false, false}, Case{u" ", false, false}, Case{u".", false, false}, Case{u"...", false, false},
          Case{u" lead", false, false}, Case{u"trail.", false, false}, Case{u"a:b", false, true},
          Case{u"a|b", false, true}, Case{u"in ner.txt", true, false}, Case{u"name", true, false}}) {
        const QString name = QString::fromUtf16(c.name);
        // Starts as true so that the check below also proves that isValidName clears the flag for
        // names that hold no forbidden character.
        bool forbidden = true;
        EXPECT_EQ(isValidName(name, &forbidden), c.valid) << name.toStdString();
        EXPECT_EQ(forbidden, c.forbidden) << name.toStdString();
    }
    EXPECT_EQ(forbiddenCharactersText(), QStringLiteral("A filename cannot contain any of the following characters :\n"
                                                        "                 \\ / : * ? \" < > | "));
}

// Parent and name together may take 254 characters: a parent of 250 leaves 4 for the name, and a
// parent of 254 leaves none, which ends the dialog by itself.
TEST(ArchiveDialogs, TheFolderNameIsLimitedByItsParent)
{
    ui::ScriptedPrompts prompts;
    {
        FolderNameDialog d(QString(250, u'p'), QStringLiteral("New Folder"), true);
        // Has to be registered before DoModal, which does not return until the dialog ends; the
        // callback works on the running dialog and must end it.
        ui::testing::whenModal([&](QWidget*) {
            EXPECT_EQ(d.longestName(), 4);
            EXPECT_EQ(d.windowTitle(), QStringLiteral("Create New Folder"));
            d.setItemText(kFolderName, QStringLiteral("a:b"));
            d.OnOK(); // refused with the characters' message, the dialog stays
            EXPECT_TRUE(d.isRunning());
            d.setItemText(kFolderName, QStringLiteral("ok"));
            d.OnOK();
        });
        EXPECT_EQ(d.DoModal(), ui::IDOK);
        EXPECT_EQ(d.name(), QStringLiteral("ok"));
        // One prompt in all: "a:b" raised it, and the accepted "ok" added none.
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_TRUE(prompts.shown()[0].text.startsWith(QStringLiteral("A filename cannot contain")));
    }
    prompts.clear();
    for (const bool create : {true, false}) {
        // No modal callback is set here, because the dialog is expected to cancel itself for want
        // of room; the disabled OK button is checked afterwards.
        FolderNameDialog d(QString(254, u'p'), QStringLiteral("x"), create);
        EXPECT_EQ(d.DoModal(), ui::IDCANCEL);
        EXPECT_FALSE(d.isItemEnabled(ui::IDOK));
        EXPECT_EQ(d.windowTitle(), create ? QStringLiteral("Create New Folder") : QStringLiteral("Rename Folder"));
    }
    // One message for each of the two passes. The text checked is the second, from the rename
    // pass, so renaming uses the same words as creating.
    ASSERT_EQ(prompts.shown().size(), 2u);
    EXPECT_EQ(prompts.shown()[1].text,
              QStringLiteral("Creating a folder at this location would exceed the maximum path"));
}

// Runs each answer through a fresh dialog, since the to-all flag belongs to the object. The result
// alone cannot tell "Yes" from "Yes To All", so both values are compared.
TEST(ArchiveDialogs, TheReplaceQuestionAnswersSixOrSevenAndTellsToAll)
{
    struct Case
    {
        int button; // 0: the close box
        int result;
        bool toAll;
    };
    for (const Case c :
         {Case{kReplaceYes, ui::IDYES, false}, Case{kReplaceYesToAll, ui::IDYES, true},
          Case{kReplaceNo, ui::IDNO, false}, Case{kReplaceNoToAll, ui::IDNO, true}, Case{0, ui::IDCANCEL, false}}) {
        ReplaceFileDialog d(QStringLiteral("/home/kim/report.txt"));
        ui::testing::whenModal([&](QWidget* w) {
            EXPECT_TRUE(d.itemText(kReplaceText).contains(QStringLiteral("/home/kim/report.txt")));
            if (c.button == 0)
                w->close();
            else
                EXPECT_TRUE(ui::testing::clickControl(w, c.button));
        });
        EXPECT_EQ(d.DoModal(), c.result) << c.button;
        EXPECT_EQ(d.toAll(), c.toAll) << c.button;
    }
}

TEST(ArchiveDialogs, TheSearchTakesTheTextAsAPartOfTheNameAndPassesOverTransfersAndDeletedMembers)
{
    struct Case
    {
        const char16_t* text;
        const char* pattern;
    };
    // "a*b" loses its star and becomes "ab", then gets a star on each side. "*.*" shrinks to "."
    // and so looks unchanged after wrapping. A text made only of removed characters gives an empty
    // pattern rather than a lone star, and square brackets pass through.
    for (const Case c : {Case{u"a*b", "*ab*"}, Case{u"x\\y", "*x\\\\y*"}, Case{u"*.*", "*.*"}, Case{u"/:*?\"<>", ""},
                         Case{u"", ""}, Case{u"[q]", "*[q]*"}}) {
        EXPECT_EQ(findPattern(QString::fromUtf16(c.text)), c.pattern);
    }

    zxp::testing::ScopedTestEnvironment env;
    PlainCipher cipher;
    ArchiveEngine engine(cipher);
    engine.open(env.root() / "find.zpk", OpenMode::Create);
    // Four names contain "ab", but those beginning with a question mark or a colon must stay out
    // of the results, so a search for "ab" is left with lab-notes.txt and cab.txt.
    addMember(engine, "docs/");
    addMember(engine, "docs/lab-notes.txt");
    addMember(engine, "cab.txt");
    addMember(engine, "?ab-transfer");
    addMember(engine, ":ab00000");
    addMember(engine, "other.txt");

    ui::ScriptedPrompts prompts;
    FindFilesDialog d(engine);
    ui::testing::whenModal([&](QWidget*) {
        d.setItemText(kFindEdit, QStringLiteral("a*b"));
        d.OnCommand(kFindButton, ui::Notification::Clicked);
        auto* list = d.control<QTreeWidget>(kFindList);
        ASSERT_EQ(list->topLevelItemCount(), 2);
        EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("lab-notes.txt"));
        EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("docs\\"));
        EXPECT_EQ(list->topLevelItem(1)->text(0), QStringLiteral("cab.txt"));
        EXPECT_TRUE(prompts.shown().empty());

        // Only the member beginning with a question mark contains this word, so passing over it
        // leaves no hit: the list is emptied and the message appears.
        d.setItemText(kFindEdit, QStringLiteral("transfer"));
        d.OnCommand(kFindButton, ui::Notification::Clicked);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text, QStringLiteral("No Files matching your input could be found"));

        // Finds the folder "docs/" but not "docs/lab-notes.txt", so the text is compared with the
        // last part of a name and not with its folder. The hit lies at the top level, hence the
        // empty chosen folder below.
        d.setItemText(kFindEdit, QStringLiteral("docs"));
        d.OnCommand(kFindButton, ui::Notification::Clicked);
        ASSERT_EQ(list->topLevelItemCount(), 1);
        d.choose(0);
    });
    EXPECT_EQ(d.DoModal(), ui::IDOK);
    EXPECT_EQ(d.chosenName(), QStringLiteral("docs"));
    EXPECT_EQ(d.chosenFolder(), QString());
    engine.close(CloseMode::Normal);
}

// Covers the three ways out of the add dialog. The wildcard button and a plain cancel both end
// with IDCANCEL, so a caller has to ask wildcardMode() to tell them apart.
TEST(ArchiveDialogs, TheAddDialogGivesFilesOrAFolderWithAPattern)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path folder = env.root() / "add";
    fs::create_directories(folder);
    std::ofstream(folder / "one.txt") << "1";
    const QString start = QString::fromStdString(folder.string());

    struct Case
    {
        const char16_t* typed;
        bool subfolders;
        const char* pattern;
    };
    for (const Case c : {Case{u"", false, "*.*"}, Case{u"*.txt", true, "*.txt"}}) {
        AddFilesDialog d(start);
        ui::testing::whenModal([&](QWidget* w) {
            // The edit is found by the object name that Qt's own file dialog gives it, so this
            // depends on the chooser being the widget version and not a native one.
            d.chooser()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromUtf16(c.typed));
            d.setCheckState(kAddSubfolders, c.subfolders ? ui::BST_CHECKED : ui::BST_UNCHECKED);
            EXPECT_TRUE(ui::testing::clickControl(w, kAddWildcards));
        });
        EXPECT_EQ(d.DoModal(), ui::IDCANCEL);
        EXPECT_TRUE(d.wildcardMode());
        EXPECT_EQ(d.pattern().toStdString(), c.pattern);
        EXPECT_EQ(d.includeSubfolders(), c.subfolders);
        EXPECT_EQ(d.folder(), start);
    }

    AddFilesDialog d(start);
    ui::testing::whenModal([&](QWidget* w) {
        d.chooser()->selectFile(QStringLiteral("one.txt"));
        EXPECT_TRUE(ui::testing::clickControl(w, ui::IDOK));
    });
    EXPECT_EQ(d.DoModal(), ui::IDOK);
    EXPECT_FALSE(d.wildcardMode());
    EXPECT_EQ(d.files(), QStringList{QString::fromStdString((folder / "one.txt").string())});

    AddFilesDialog cancelled(start);
    ui::testing::whenModal([&](QWidget* w) { EXPECT_TRUE(ui::testing::clickControl(w, ui::IDCANCEL)); });
    EXPECT_EQ(cancelled.DoModal(), ui::IDCANCEL);
    EXPECT_FALSE(cancelled.wildcardMode());
}

// The add dialog's title and OK are numbered texts, so a translation replaces them.
TEST(ArchiveDialogs, TheAddDialogsTitleAndOkComeFromTheSatellite)
{
    // Declared before the install folder and therefore destroyed after it, as locals go in reverse
    // order. The other way round, the reload would read the translated folder again and leave its
    // texts to later tests.
    const auto builtIn = qScopeGuard([] { packTexts().reload(); }); // after the folder is put back
    ui::testing::ScopedInstallDir install;
    // The untranslated pass has to come first, because the satellite written in the second pass
    // stays in the folder.
    for (const bool translated : {false, true}) {
        SCOPED_TRACE(translated);
        if (translated)
            install.writeSatellite("zxpack.1033", "1238=Datei zum Archiv hinzuf\xc3\xbcgen\n1224=&Hinzuf\xc3\xbcgen\n");
        // Must come before the dialog is made, which takes its title and button text from the
        // texts loaded at that time.
        packTexts().reload();
        AddFilesDialog d(QString::fromStdString(install.path().string()));
        ASSERT_TRUE(d.Create());
        EXPECT_EQ(d.windowTitle().toStdString(),
                  translated ? "Datei zum Archiv hinzuf\xc3\xbcgen" : "Add file to archive");
        EXPECT_EQ(d.itemText(ui::IDOK).toStdString(), translated ? "&Hinzuf\xc3\xbcgen" : "&Add");
        d.DestroyWindow();
    }
}

TEST(ArchiveDialogs, TheAboutBoxNamesTheVersionAndItsLinkOpensTheAddress)
{
    ArchiveAboutDialog d;
    std::vector<std::string> opened;
    // Replaces the desktop's handler, so the test records the address instead of opening a
    // browser.
    d.openLink = [&](const std::string& address) { opened.push_back(address); };
    ASSERT_TRUE(d.Create());
    EXPECT_TRUE(d.itemText(kAboutVersion).startsWith(QStringLiteral("Zentrox+ Archiver - Version ")));
    // Three dots stand for a version of four parts.
    EXPECT_EQ(d.itemText(kAboutVersion).count(u'.'), 3);
    // The notice is its three numbered texts, so a translation replaces each of them.
    EXPECT_EQ(d.itemText(kAboutNotice).toStdString(),
              packText(txt::AboutNotice1) + packText(txt::AboutNotice2) + packText(txt::AboutNotice3));
    EXPECT_TRUE(d.itemText(kAboutNotice).endsWith(QStringLiteral("All rights reserved.")));
    EXPECT_EQ(d.itemText(kAboutLink).toStdString(), packText(txt::AboutAddress));
    auto* link = d.control<QLabel>(kAboutLink);
    ASSERT_NE(link, nullptr);
    // Stands in for a click. The signal carries only "#", so the address recorded below must come
    // from the dialog and not from the link's target.
    emit link->linkActivated(QStringLiteral("#"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://www.zentrox.com/"});
    EXPECT_TRUE(ui::testing::mnemonicClashes(&d).isEmpty());
    d.DestroyWindow();
}
