/*
 * Checks prompts from two sides: the real message boxes with the rules that turn a style into
 * buttons, and a scripted backend that answers in a user's place. A ScriptedPrompts object becomes
 * the PromptService backend for as long as it lives, so its answers must be queued before the call
 * that asks for them. Boxes and file dialogs take answers from one queue, and shown() keeps what
 * was asked together with its outcome. Tests of a real box register a step with whenModal first,
 * since the call that shows the box blocks until that step has closed it.
 */
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/Prompts.h"
#include "ui/resources/GraphicsAssets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

using namespace zxp::ui;
using namespace zxp::ui::testing;

namespace {

TEST(MessageBoxStyle, ButtonSetsDefaultsAndEscape)
{
    // enter and escape are the ids those keys stand for, with 0 where the key does nothing.
    // MB_DEFBUTTON2 on MB_YESNO picks the second of {IDYES, IDNO}, so Enter means IDNO, and with
    // no Cancel in the set Escape is 0. A lone OK button answers Escape too. The last row is a
    // button set that does not exist: it gives an empty list and two zeros.
    struct Case
    {
        std::uint32_t style;
        std::vector<int> buttons;
        int enter;
        int escape;
    } const cases[] = {
        {MB_OK, {IDOK}, IDOK, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, {IDOK, IDCANCEL}, IDCANCEL, IDCANCEL},
        {MB_ABORTRETRYIGNORE, {IDABORT, IDRETRY, IDIGNORE}, IDABORT, 0},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, {IDYES, IDNO, IDCANCEL}, IDCANCEL, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, {IDYES, IDNO}, IDNO, 0},
        {MB_RETRYCANCEL | MB_ICONERROR, {IDRETRY, IDCANCEL}, IDRETRY, IDCANCEL},
        {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, IDCONTINUE, IDCANCEL},
        {MB_YESNO | MB_DEFBUTTON4, {IDYES, IDNO}, IDYES, 0}, // a default past the last button is the first
        {0x7, {}, 0, 0},
    };
    for (const Case& c : cases) {
        // The lists are compared in order, so a change in the left-to-right order of the buttons
        // fails here as well.
        EXPECT_EQ(messageBoxButtons(c.style), c.buttons) << std::hex << c.style;
        EXPECT_EQ(messageBoxDefault(c.style), c.enter) << std::hex << c.style;
        EXPECT_EQ(messageBoxEscape(c.style), c.escape) << std::hex << c.style;
    }
}

TEST(ScriptedPrompts, AnswersInOrderAndRecordsWhatWasShown)
{
    ScriptedPrompts prompts;
    // Answers leave the queue in the order they were added: the first box gets IDNO, the second
    // IDRETRY.
    prompts.answer(IDNO);
    prompts.answer(IDRETRY);
    EXPECT_EQ(PromptService::messageBox(nullptr, "Delete the key?", "Zentrox+", MB_YESNO | MB_ICONWARNING), IDNO);
    EXPECT_EQ(PromptService::messageBox(nullptr, "Disk busy", "Shredder", MB_RETRYCANCEL | MB_ICONERROR), IDRETRY);
    ASSERT_EQ(prompts.shown().size(), 2u);
    const Prompt& first = prompts.shown()[0];
    EXPECT_EQ(first.kind, PromptKind::MessageBox);
    EXPECT_EQ(first.caption, "Zentrox+");
    EXPECT_EQ(first.text, "Delete the key?");
    // One style value carries both the button set and the icon; icon() and buttons() each pick out
    // their own bits, so MB_YESNO | MB_ICONWARNING comes apart into the two parts again.
    EXPECT_EQ(first.icon(), MB_ICONWARNING);
    EXPECT_EQ(first.buttons(), MB_YESNO);
    EXPECT_EQ(first.result, IDNO);
    EXPECT_EQ(prompts.shown()[1].icon(), MB_ICONERROR);
    EXPECT_TRUE(prompts.allAnswered());
}

TEST(ScriptedPrompts, MissingOrImpossibleAnswersAreMarked)
{
    // answered tells whether a queued answer was used, valid whether a user could have given it.
    // An empty queue still returns the default button, IDNO here, and counts as valid but not
    // answered. A button the box lacks is returned as queued, while a cancel or a path that does
    // not fit falls back to the default button: IDYES for MB_YESNO, IDOK for MB_OKCANCEL.
    struct Case
    {
        const char* name;
        std::function<void(ScriptedPrompts&)> queue;
        std::uint32_t style;
        int result;
        bool answered;
        bool valid;
    } const cases[] = {
        {"nothing queued takes the default", [](ScriptedPrompts&) {}, MB_YESNO | MB_DEFBUTTON2, IDNO, false, true},
        {"a button the box lacks", [](ScriptedPrompts& p) { p.answer(IDYES); }, MB_OK, IDYES, true, false},
        {"cancel where Escape works", [](ScriptedPrompts& p) { p.answerCancel(); }, MB_OK, IDOK, true, true},
        {"cancel where Escape does not", [](ScriptedPrompts& p) { p.answerCancel(); }, MB_YESNO, IDYES, true, false},
        {"a path for a box", [](ScriptedPrompts& p) { p.answerPath("/x"); }, MB_OKCANCEL, IDOK, true, false},
    };
    for (const Case& c : cases) {
        // A new script for each case keeps the queue and the record of one case out of the next.
        ScriptedPrompts prompts;
        c.queue(prompts);
        EXPECT_EQ(PromptService::messageBox(nullptr, "t", "c", c.style), c.result) << c.name;
        ASSERT_EQ(prompts.shown().size(), 1u) << c.name;
        EXPECT_EQ(prompts.shown()[0].answered, c.answered) << c.name;
        EXPECT_EQ(prompts.shown()[0].answerValid, c.valid) << c.name;
        // One prompt that went unanswered, or got an answer that does not fit, is enough to make
        // allAnswered() false.
        EXPECT_EQ(prompts.allAnswered(), c.answered && c.valid) << c.name;
    }
    // An answer left in the queue also counts against the script: one queued and none asked for
    // leaves pending() at 1, which catches code that failed to show an expected prompt.
    ScriptedPrompts leftover;
    leftover.answer(IDOK);
    EXPECT_FALSE(leftover.allAnswered());
    EXPECT_EQ(leftover.pending(), 1u);
}

TEST(ScriptedPrompts, FileAndFolderDialogs)
{
    ScriptedPrompts prompts;
    // Five answers for the five calls below, matched by position and not by kind. The third, a
    // cancel, therefore meets the first saveFile call, which returns nullopt.
    prompts.answerPath("/home/u/backup.dat");
    prompts.answerPaths({"/a", "/b"});
    prompts.answerCancel();
    prompts.answerPath("/out/report.log");
    prompts.answerPath("/home/u/Documents");

    FileDialogRequest open{
        .title = "Restore key-file", .filters = {{"Key-files", "*.dat"}}, .flags = OFN_FILEMUSTEXIST};
    EXPECT_EQ(PromptService::openFile(open), "/home/u/backup.dat");
    EXPECT_EQ(PromptService::openFiles(open), QStringList({"/a", "/b"}));
    EXPECT_EQ(PromptService::saveFile({.title = "Save", .fileName = "x.log"}), std::nullopt);
    EXPECT_EQ(PromptService::saveFile({.title = "Save", .fileName = "report.log", .flags = OFN_OVERWRITEPROMPT}),
              "/out/report.log");
    EXPECT_EQ(PromptService::browseForFolder({.title = "Choose a folder"}), "/home/u/Documents");

    auto shown = prompts.shown();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].kind, PromptKind::OpenFile);
    EXPECT_EQ(shown[0].caption, "Restore key-file");
    EXPECT_EQ(shown[0].style, OFN_FILEMUSTEXIST);
    // The request passed in has no OFN_ALLOWMULTISELECT; openFiles adds the flag itself, so the
    // record differs from the request.
    EXPECT_TRUE(shown[1].style & OFN_ALLOWMULTISELECT);
    EXPECT_EQ(shown[2].kind, PromptKind::SaveFile);
    // A save dialog has no message, so its record keeps the suggested file name in text.
    EXPECT_EQ(shown[2].text, "x.log");
    EXPECT_TRUE(shown[2].paths.isEmpty());
    EXPECT_EQ(shown[4].kind, PromptKind::Folder);
    EXPECT_TRUE(prompts.allAnswered());

    // two paths for a single-file dialog is an answer no user could give
    prompts.answerPaths({"/a", "/b"});
    EXPECT_EQ(PromptService::openFile(open), "/a");
    // The caller still gets the first path and carries on; the misfit shows up in the record
    // alone.
    EXPECT_FALSE(prompts.shown().back().answerValid);
}

TEST(ScriptedPrompts, AnAnswerCanActWhileTheBoxIsUp)
{
    ScriptedPrompts prompts;
    int seenBeforeAnswer = 0;
    // The callback runs while the outer box counts as open, and what it returns becomes that box's
    // answer. It has to be off the queue before it runs: the nested box must find IDCANCEL next,
    // not this same callback.
    prompts.answerWith([&](const Prompt& p) {
        EXPECT_EQ(p.text, "Error: Key-File Is Full.");
        // a second prompt shown while the first is open is answered from the queue
        seenBeforeAnswer = PromptService::messageBox(nullptr, "nested", "c", MB_OKCANCEL);
        return PromptAnswer{IDOK, {}};
    });
    prompts.answer(IDCANCEL);
    EXPECT_EQ(PromptService::messageBox(nullptr, "Error: Key-File Is Full.", "Zentrox+", MB_OK | MB_ICONWARNING), IDOK);
    EXPECT_EQ(seenBeforeAnswer, IDCANCEL);
    ASSERT_EQ(prompts.shown().size(), 2u);
    // The outer prompt comes first in the record although it finishes last, so its entry is made
    // when it is shown and its result is filled in after the callback returns.
    EXPECT_EQ(prompts.shown()[0].text, "Error: Key-File Is Full.");
    EXPECT_EQ(prompts.shown()[0].result, IDOK);
    EXPECT_EQ(prompts.shown()[1].text, "nested");
    EXPECT_TRUE(prompts.allAnswered());
}

TEST(ScriptedPrompts, BalloonsAreRecordedWithoutAnswers)
{
    ScriptedPrompts prompts;
    QWidget edit;
    PromptService::balloon({.anchor = &edit, .title = "", .text = "Too short", .icon = NIIF_ERROR});
    auto balloons = prompts.shown(PromptKind::Balloon);
    ASSERT_EQ(balloons.size(), 1u);
    // The balloon's anchor is recorded as the owner and its icon as the style, so the fields of
    // Prompt serve balloons too.
    EXPECT_EQ(balloons[0].owner, &edit);
    EXPECT_EQ(balloons[0].text, "Too short");
    EXPECT_EQ(balloons[0].style, NIIF_ERROR);
    // A balloon asks nothing, so having no answer for it does not make the script incomplete.
    EXPECT_TRUE(prompts.allAnswered());
}

TEST(ScriptedPrompts, ScriptsNestAndRestore)
{
    // Each script puts back the backend it found when it was made. The inner one must therefore go
    // first, which the nested blocks ensure; ending them in another order would restore the wrong
    // backend.
    PromptBackend* real = &PromptService::backend();
    {
        ScriptedPrompts outer;
        {
            ScriptedPrompts inner;
            inner.answer(IDYES);
            EXPECT_EQ(PromptService::messageBox(nullptr, "t", "c", MB_YESNO), IDYES);
            // The prompt goes to the innermost script alone and is not passed on to the outer one.
            EXPECT_TRUE(outer.shown().empty());
        }
        EXPECT_EQ(&PromptService::backend(), &outer);
    }
    EXPECT_EQ(&PromptService::backend(), real);
}

TEST(RealMessageBox, CarriesTheRequestedButtonsIconAndPlainText)
{
    struct Case
    {
        std::uint32_t style;
        QMessageBox::Icon icon;
        int defaultId;
        int escapeId;
    } const cases[] = {
        {MB_OK | MB_ICONINFORMATION, QMessageBox::Information, IDOK, IDOK},
        {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, QMessageBox::Question, IDNO, 0},
        {MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Warning, IDOK, IDCANCEL},
        {MB_CANCELTRYCONTINUE | MB_ICONERROR | MB_DEFBUTTON2, QMessageBox::Critical, IDTRYAGAIN, IDCANCEL},
        {MB_ABORTRETRYIGNORE, QMessageBox::NoIcon, IDABORT, 0},
    };
    for (const Case& c : cases) {
        // The tags in the text must appear as typed, so a file name or message with angle brackets
        // is not read as markup.
        auto box = makeMessageBox(nullptr, "<b>not bold</b>", "Caption", c.style);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->windowTitle(), "Caption");
        EXPECT_EQ(box->icon(), c.icon);
        std::vector<int> ids;
        for (QAbstractButton* b : box->buttons())
            ids.push_back(b->property("zxpControlId").toInt());
        // QMessageBox arranges its buttons by platform convention, so both lists are sorted and
        // just the set of ids is compared.
        std::sort(ids.begin(), ids.end());
        auto expected = messageBoxButtons(c.style);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected) << std::hex << c.style;
        ASSERT_NE(box->defaultButton(), nullptr);
        EXPECT_EQ(box->defaultButton()->property("zxpControlId").toInt(), c.defaultId);
        // A box without a button for Escape, such as MB_YESNO, has a null escapeButton(), which is
        // mapped to the table's 0.
        int escape = box->escapeButton() ? box->escapeButton()->property("zxpControlId").toInt() : 0;
        EXPECT_EQ(escape, c.escapeId);
    }
}

TEST(RealMessageBox, IsDrivenFromItsModalLoop)
{
    bool acted = false;
    // Registered before the box is shown, because messageBox does not return until the click has
    // ended its loop. The second callback reports a box that did not appear.
    whenModal([&](QWidget* box) { acted = clickControl(box, IDNO); }, [] { ADD_FAILURE() << "the box never came up"; });
    EXPECT_EQ(PromptService::messageBox(nullptr, "Really exit?", "Zentrox+", MB_YESNO), IDNO);
    EXPECT_TRUE(acted);
}

TEST(RealMessageBox, HelpAsksForHelpAndLeavesTheBoxOpenForItsAnswer)
{
    int helped = 0;
    bool stayedOpen = false;
    whenModal(
        [&](QWidget* box) {
            ASSERT_TRUE(clickControl(box, IDHELP)) << "no Help button";
            // Read between two presses of Help, to show that the first one did not close the box.
            // The second press must reach the handler again, which gives the count of 2, and
            // IDRETRY then ends the loop.
            stayedOpen = box->isVisible();
            clickControl(box, IDHELP);
            clickControl(box, IDRETRY);
        },
        [] { ADD_FAILURE() << "the box never came up"; });
    EXPECT_EQ(PromptService::messageBoxWithHelp(nullptr, "The file is open.", "Zentrox+",
                                                MB_RETRYCANCEL | MB_ICONINFORMATION, [&] { ++helped; }),
              IDRETRY);
    EXPECT_EQ(helped, 2);
    EXPECT_TRUE(stayedOpen);

    // Help is never an answer, and a plain box has no Help button.
    auto box = makeMessageBox(nullptr, "Text", "Caption", MB_RETRYCANCEL | MB_HELP);
    std::vector<int> ids;
    for (QAbstractButton* b : box->buttons())
        ids.push_back(b->property("zxpControlId").toInt());
    // Retry, Cancel and Help make three. Help is an extra button here, so neither Enter nor Escape
    // may land on it.
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_NE(std::find(ids.begin(), ids.end(), IDHELP), ids.end());
    EXPECT_NE(box->defaultButton()->property("zxpControlId").toInt(), IDHELP);
    EXPECT_NE(box->escapeButton()->property("zxpControlId").toInt(), IDHELP);
    auto plain = makeMessageBox(nullptr, "Text", "Caption", MB_RETRYCANCEL);
    EXPECT_EQ(plain->buttons().size(), 2);
}

TEST(ScriptedPrompts, AHelpButtonIsRecordedAndCanBePressedWhileTheBoxIsUp)
{
    ScriptedPrompts prompts;
    int helped = 0;
    // A scripted box does not press Help by itself; the callback does so through the handler kept
    // in the Prompt. That handler is empty for a plain box, and calling an empty std::function
    // throws, hence the test before the call.
    prompts.answerWith([](const Prompt& p) {
        EXPECT_TRUE(p.helpButton());
        if (p.help)
            p.help();
        return PromptAnswer{IDCANCEL, {}};
    });
    EXPECT_EQ(PromptService::messageBoxWithHelp(nullptr, "Text", "Caption", MB_RETRYCANCEL, [&] { ++helped; }),
              IDCANCEL);
    prompts.answer(IDOK);
    EXPECT_EQ(PromptService::messageBox(nullptr, "Text", "Caption", MB_OK), IDOK);
    EXPECT_EQ(helped, 1);
    ASSERT_EQ(prompts.shown().size(), 2u);
    EXPECT_TRUE(prompts.shown()[0].helpButton());
    // buttons() leaves the Help bit out, so the set still compares equal to MB_RETRYCANCEL;
    // helpButton() reports Help separately.
    EXPECT_EQ(prompts.shown()[0].buttons(), MB_RETRYCANCEL);
    EXPECT_FALSE(prompts.shown()[1].helpButton());
    EXPECT_FALSE(prompts.shown()[1].help);
    EXPECT_TRUE(prompts.allAnswered());
}

// A box with a picture of the bundle shows that icon in place of its sign; an icon the bundle lacks
// leaves the sign. The script records the picture.
TEST(RealMessageBox, APictureOfTheBundleStandsInForTheSign)
{
    // The reference picture, at the size the box is expected to use. QImage comparison also looks
    // at size and format, which is why both sides are converted to ARGB32 before they are
    // compared.
    const QImage shredder = zxp::ui::res::GraphicsAssets::instance().iconImage(197, QSize(32, 32));
    ASSERT_FALSE(shredder.isNull()) << "the build's bundle holds icon 197";
    struct Case
    {
        std::uint32_t picture;
        bool shown; // the bundle's icon, else the warning sign
    } const cases[] = {{197, true}, {0xFFFF, false}};
    for (const Case& c : cases) {
        QImage seen;
        QMessageBox::Icon sign = QMessageBox::NoIcon;
        whenModal(
            [&](QWidget* w) {
                auto* box = qobject_cast<QMessageBox*>(w);
                ASSERT_NE(box, nullptr);
                // Picture and sign are copied out while the box is up and compared after the call
                // has returned.
                seen = box->iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32);
                sign = box->icon();
                clickControl(box, IDNO);
            },
            [] { ADD_FAILURE() << "the box never came up"; });
        EXPECT_EQ(
            PromptService::messageBoxWithPicture(nullptr, "Shred?", "Zentrox+", MB_YESNO | MB_ICONWARNING, c.picture),
            IDNO);
        if (c.shown) {
            EXPECT_EQ(seen, shredder.convertToFormat(QImage::Format_ARGB32));
        } else {
            EXPECT_EQ(sign, QMessageBox::Warning);
        }
    }

    // Made after the loop on purpose: while a script lives it replaces the real backend, and the
    // cases above need real boxes.
    ScriptedPrompts prompts;
    prompts.answer(IDYES);
    EXPECT_EQ(PromptService::messageBoxWithPicture(nullptr, "Shred?", "Zentrox+", MB_YESNO | MB_ICONWARNING, 197),
              IDYES);
    ASSERT_EQ(prompts.shown().size(), 1u);
    // The record keeps the picture's number next to the warning sign from the style, so a test can
    // check both.
    EXPECT_EQ(prompts.shown()[0].picture, 197u);
    EXPECT_EQ(prompts.shown()[0].icon(), MB_ICONWARNING);
}

} // namespace
