// Reply, Reply to All and Forward from a read window, with the extension loaded from its library as
// the mail window runs it: the answer to an encrypted message carries that message's key to its
// compose window, so the send asks whether to encrypt it and, asked yes, sends it encrypted; the
// answer to a plain message asks nothing and leaves as it is.
#include "HostedWindow.h"

#include "mail/exchange/core/ArmourCodec.h"
#include "mail/exchange/core/ExchResources.h"
#include "mail/exchange/ext/ExtensionSettings.h"
#include "mail/host/MaildirName.h"
#include "mail/window/ReadWindow.h"
#include "ui/DialogTesting.h"
#include "ui/UiConstants.h"

#include <QLabel>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;
namespace ext = zxp::mail::exchext;
using mail::window::ComposeWindow;

namespace {

class ReplyTest : public HostedWindowTest
{
protected:
    // The compose windows open now that the test did not open itself.
    std::vector<ComposeWindow*> composeWindows() const
    {
        std::vector<ComposeWindow*> found;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* compose = dynamic_cast<ComposeWindow*>(top); compose != nullptr && compose->isVisible())
                found.push_back(compose);
        return found;
    }
};

TEST_F(ReplyTest, AnAnswerToAnEncryptedMessageKeepsItsKey)
{
    // Read windows decrypt on opening, which is when the extension notes the message's key.
    ExtensionSettings settings;
    settings.autoDecrypt = 1;
    settings.viewerWarning = 0;
    StoreSettings(settings);
    writeAll(dir() / "Maildir" / "cur" / "1700000001.A.host:2,S",
             "From: ann@example.org\nTo: me@example.org\nSubject: Code\n\n" +
                 libEncrypt("The vault code is 4711", nullptr, 0) + "\n");
    writeAll(dir() / "Maildir" / "cur" / "1700000002.B.host:2,S",
             "From: ann@example.org\nTo: me@example.org\nSubject: Lunch\n\nLunch at noon?\n");
    const struct
    {
        const char* what;
        const char* unique;
        std::uint32_t command;
        int answer; // to the question whether to encrypt; 0: none is expected
        bool armoured;
    } cases[] = {
        // A declined answer leaves as it was written, quote and all: only that it was sent counts.
        {"reply to an encrypted message, encrypted", "1700000001.A.host", ext::EECMDID_ComposeReplyToSender,
         zxp::ui::IDYES, true},
        {"reply to all, declined", "1700000001.A.host", ext::EECMDID_ComposeReplyToAll, zxp::ui::IDNO, false},
        {"forward, encrypted", "1700000001.A.host", ext::EECMDID_ComposeForward, zxp::ui::IDYES, true},
        {"reply to a plain message", "1700000002.B.host", ext::EECMDID_ComposeReplyToSender, 0, false},
        {"forward of a plain message", "1700000002.B.host", ext::EECMDID_ComposeForward, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir() / "out.eml");
        mail::om::ComPtr<mail::om::_MailItem> item;
        ASSERT_EQ(session->app().GetItemFromID(
                      zxp::platform::toUtf16Lossy(mail::hexFromBin(mail::entryIdBytes("Inbox", c.unique))), item.put()),
                  mail::S_OK);
        const QPointer<mail::window::ReadWindow> read = mail::window::ReadWindow::open(*session, item.get());
        ASSERT_FALSE(read.isNull());
        const std::vector<ComposeWindow*> before = composeWindows();
        read->command(c.command);
        ComposeWindow* answer = nullptr;
        ASSERT_TRUE(waitFor([&] {
            for (ComposeWindow* w : composeWindows())
                if (std::find(before.begin(), before.end(), w) == before.end())
                    answer = w;
            return answer != nullptr;
        }));
        windows.emplace_back(answer);
        read->close();
        delete read.data();
        if (c.command == ext::EECMDID_ComposeForward)
            answer->toEdit()->setText(QStringLiteral("bob@example.org"));

        std::vector<QString> asked;
        if (c.answer != 0)
            zxp::ui::testing::whenModal(
                [&](QWidget* box) {
                    QString shown;
                    for (const QLabel* label : box->findChildren<QLabel*>())
                        shown += label->text();
                    asked.push_back(shown);
                    (void)zxp::ui::testing::clickControl(box, c.answer);
                },
                {}, 20000);
        const QPointer<ComposeWindow> alive(answer);
        answer->command(ext::EECMDID_Send);
        ASSERT_TRUE(waitFor([&] { return alive.isNull(); })) << "the answer was sent and its window closed";
        ASSERT_EQ(asked.size(), c.answer != 0 ? 1u : 0u);
        if (!asked.empty()) {
            const QString question = QString::fromStdU16String(LoadTextW(str::AskEncryptEncrypted));
            EXPECT_EQ(asked[0].simplified(), question.simplified()) << asked[0].toStdString();
        }
        const std::string out = readAll(dir() / "out.eml");
        ASSERT_FALSE(out.empty());
        if (c.answer != zxp::ui::IDNO) {
            EXPECT_EQ(ContainsArmouredBlock(out), c.armoured) << out;
        }
        if (c.armoured) {
            EXPECT_EQ(out.find("4711"), std::string::npos) << out;
        }
    }
}

} // namespace
