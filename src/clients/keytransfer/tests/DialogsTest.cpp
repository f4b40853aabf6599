// The library's windows, offscreen: the key picker, the import question and the wizard's three ways.
#include "TestAgent.h"
#include "TransferTestSupport.h"

#include "clients/keytransfer/TransferDialogs.h"
#include "clients/zxpapi/zxpapi.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <sys/stat.h>

using namespace zxp::ktw;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;
namespace fs = std::filesystem;

namespace {

// Used both to install the key-file and to log in, so the two have to match.
constexpr std::u16string_view kPassword = u"dialog password";

// Finds a label by its dialog control id, kept in a widget property. A widget without the property
// reads as 0, so ask only for nonzero ids. A match that is not a QLabel is passed over, and with
// no match the text is empty.
QString shownText(QWidget* root, int id)
{
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->property("zxpControlId").toInt() == id)
            if (auto* label = qobject_cast<QLabel*>(w))
                return label->text();
    return {};
}

// A failed stat gives 0xFFFF, which the mask 07777 can never produce, so a file that was not
// written cannot pass for one with the right mode.
unsigned modeOf(const fs::path& path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xFFFFu;
}

} // namespace

TEST(KeyTransferDialogs, PickerShowsWhoAsksAndOffersTheDefaultKey)
{
    const RequestView request{u"Alice", 0x80001234, true, 0x00C0FFEE, u"alice@example.org"};
    // The default is the second entry on purpose: pressing OK without choosing must give slot 5,
    // not the first row's slot 2.
    const std::vector<KeyChoice> keys{{2, u"Old", 1, 7, 1, false}, {5, u"Team", 3, 9, 2, true}};
    PickKeyDialog dialog(request, keys, nullptr);
    QString text;
    // Set up before DoModal, which does not return until the box is closed. The label is read
    // inside the callback, while the box is still open.
    whenModal([&](QWidget* box) {
        text = shownText(box, dlg::Requester);
        clickControl(box, zxp::ui::IDOK);
    });
    ASSERT_EQ(dialog.DoModal(), zxp::ui::IDOK);
    EXPECT_EQ(dialog.chosenSlot(), 5u);
    // Serial and group code are expected as eight hex digits, with the leading zeros of 00C0FFEE
    // kept.
    for (const char* part : {"Alice", "80001234", "00C0FFEE", "alice@example.org"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part << " in " << text.toStdString();
}

TEST(KeyTransferDialogs, ImportQuestionNamesTheKeyAndWhoSentIt)
{
    const QString text = importQuestion({u"Team", 3, 256, u"Bob", 0x80005678, u"bob@example.org"});
    for (const char* part : {"AES", "Team", "Bob", "80005678", "bob@example.org"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part;
}

TEST(KeyTransferDialogs, WizardSavesARequestAndRefusesAnUpdateForSomeoneElse)
{
    zxp::zxpapi::testing::TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword);
    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, kPassword.data(), kPassword.size()), 0u);
    zxp::ui::ScriptedPrompts prompts;
    const fs::path saved = agent.env().root() / "mine.zxr";

    // Answers are queued before the wizard runs: the path for the save prompt, then OK for the
    // message box.
    prompts.answerPath(QString::fromStdString(saved.string()));
    prompts.answer(zxp::ui::IDOK);
    whenModal([](QWidget* box) { clickControl(box, zxp::ui::IDOK); }); // "Request a key" is preselected
    EXPECT_EQ(runWizard(serial, nullptr), 0u);
    Request q;
    // Read back through readRequest, so the saved file must be a sound record and not merely
    // exist.
    ASSERT_EQ(readRequest(zxp::ktw::testing::readFile(saved), q), RecordError::None);
    EXPECT_EQ(q.requesterSerial, serial);
    ASSERT_GE(prompts.shown(zxp::ui::PromptKind::SaveFile).size(), 1u);
    EXPECT_EQ(prompts.shown(zxp::ui::PromptKind::SaveFile)[0].text, QStringLiteral("Test key-file.zxr"));

    // An update addressed elsewhere: the error is shown and nothing is asked.
    Update u;
    // Enough fields for readUpdate to accept the record, so the refusal below comes from the
    // target serial, which differs from the user's in one bit.
    u.algorithm = 3;
    u.keyLength = 256;
    u.keyId = 1;
    u.targetSerial = serial ^ 1;
    u.targetName = "Someone";
    const fs::path update = agent.env().root() / "other.zxu";
    zxp::ktw::testing::writeFile(update, makeRecord(u));
    // Forgets the first run, so the message boxes counted below belong to the second.
    prompts.clear();
    prompts.answerPath(QString::fromStdString(update.string()));
    prompts.answer(zxp::ui::IDOK);
    whenModal([](QWidget* box) {
        clickControl(box, dlg::ImportUpdate);
        clickControl(box, zxp::ui::IDOK);
    });
    EXPECT_EQ(runWizard(serial, nullptr), 0xC01C0005u);
    const auto boxes = prompts.shown(zxp::ui::PromptKind::MessageBox);
    // Exactly one box, the error; an import question would make it two.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("not for your key-file")));
    EXPECT_TRUE(prompts.allAnswered());
}

// What the wizard saves is the user's alone, as on every other road: an update carries a key
// sealed for one person, a request names the key-file. The umask is opened wide to show it.
TEST(KeyTransferDialogs, WizardSavesRequestsAndUpdatesForTheOwnerAlone)
{
    zxp::zxpapi::testing::TestAgent agent;
    const std::uint32_t serial = agent.installKeyFile(kPassword, zxp::ktw::testing::addTeamKey);
    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, kPassword.data(), kPassword.size()), 0u);
    // With a umask of 0 nothing is taken away from the mode the library asks for. The umask
    // belongs to the whole process, so it has to be put back.
    const mode_t umaskBefore = ::umask(0);
    zxp::ui::ScriptedPrompts prompts;
    const fs::path request = agent.env().root() / "asked.zxr";
    prompts.answerPath(QString::fromStdString(request.string()));
    prompts.answer(zxp::ui::IDOK);
    whenModal([](QWidget* box) { clickControl(box, zxp::ui::IDOK); });
    EXPECT_EQ(runWizard(serial, nullptr), 0u);

    const fs::path update = agent.env().root() / "answered.zxu";
    prompts.clear();
    // The order matters: the first path is the request to open, the second is where the update is
    // saved.
    prompts.answerPath(QString::fromStdString(request.string()));
    prompts.answerPath(QString::fromStdString(update.string()));
    prompts.answer(zxp::ui::IDOK);
    // The picker opens while the wizard is still at work, so its callback is set up from inside
    // the first one, before the OK click that leads to it.
    whenModal([](QWidget* box) {
        whenModal([](QWidget* picker) { clickControl(picker, zxp::ui::IDOK); });
        clickControl(box, dlg::AnswerRequest);
        clickControl(box, zxp::ui::IDOK);
    });
    // Kept in a variable because a failing ASSERT leaves the test at once; the umask is restored
    // before the result is judged.
    const std::uint32_t answered = runWizard(serial, nullptr);
    ::umask(umaskBefore);
    ASSERT_EQ(answered, 0u);
    const struct
    {
        const fs::path& file;
        const char* what;
    } saved[] = {{request, "key request"}, {update, "key update"}};
    for (const auto& row : saved)
        EXPECT_EQ(modeOf(row.file), 0600u) << row.what;
}
