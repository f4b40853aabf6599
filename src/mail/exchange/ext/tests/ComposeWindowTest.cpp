// The extension in the mail window at host version 11, loaded from its library as zxpmail loads it:
// Encrypt and Send in a compose window has the window send the message encrypted, "No" at the
// formatted-text warning sends nothing, and only the compose window that found no other instance
// keeps its Encrypt and Send button off.
#include "HostedExtension.h"
#include "PartWalk.h"

#include "mail/exchange/core/ArmourCodec.h"
#include "mail/host/MimeMessage.h"
#include "mail/window/ComposeWindow.h"
#include "mail/window/MailSession.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/UiConstants.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTextEdit>

using namespace zxp::exch;
using namespace zxp::exch::testing;
namespace mail = zxp::mail;
namespace ext = zxp::mail::exchext;
using mail::window::ComposeWindow;

namespace {

bool waitFor(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The id of an item of the window's "&Zentrox+" popup; 0 when it has none.
std::uint32_t extensionCommand(const ext::MenuModel& menu, std::u16string_view text)
{
    for (const ext::MenuItem& item : menu.items()) {
        if (!item.popup)
            continue;
        for (const ext::MenuItem& inner : item.popup->items()) {
            if (item.text == u"&Zentrox+" && inner.text == text)
                return inner.id;
        }
        if (const std::uint32_t below = extensionCommand(*item.popup, text))
            return below;
    }
    return 0;
}

class ComposeWindowTest : public HostedExtensionTest
{
protected:
    void SetUp() override
    {
        HostedExtensionTest::SetUp();
        for (const char* f : {"", ".Drafts", ".Sent", ".Trash"})
            for (const char* sub : {"cur", "new", "tmp"})
                fs::create_directories(dir() / "Maildir" / f / sub);
        mail::MailHostSettings settings;
        settings.maildir = dir() / "Maildir";
        settings.sendmail = sendmail;
        settings.identity = "Me <me@example.org>";
        settings.version = "11.0.8217.0";
        session = std::make_unique<mail::window::MailSession>(settings);
        session->loadIntegrations();
        ASSERT_TRUE(session->problems().empty()) << session->problems()[0];
    }
    void TearDown() override
    {
        for (const QPointer<ComposeWindow>& w : windows)
            delete w.data();
        session.reset();
        zxp::ui::res::GraphicsAssets::instance().reset();
        (void)mail::plugins::registerExtension("Zentrox+", ZXP_EXCH_LIBRARY, false);
        HostedExtensionTest::TearDown();
    }

    ComposeWindow* openCompose(bool html)
    {
        mail::om::ComPtr<mail::om::_MailItem> item;
        EXPECT_EQ(session->app().CreateMailItem(item.put()), mail::S_OK);
        if (html)
            (void)item->put_BodyFormat(mail::om::olFormatHTML);
        ComposeWindow* window = ComposeWindow::open(*session, item.get());
        windows.emplace_back(window);
        if (window != nullptr) {
            window->toEdit()->setText(QStringLiteral("bob@example.org"));
            window->subjectEdit()->setText(QStringLiteral("Plans"));
            if (html)
                QTest::keyClicks(window->htmlEditor(), QStringLiteral("Meet at the harbour"));
            else
                QTest::keyClicks(window->plainEditor(), QStringLiteral("Meet at the harbour"));
        }
        return window;
    }
    // The Encrypt and Send button as the window draws it once a menu was opened (InitMenu).
    static bool encryptAndSendEnabled(ComposeWindow* window, std::uint32_t id)
    {
        (void)window->openMenu(1);
        const ext::TBBUTTON* b = window->toolbarModel().button(id);
        return b != nullptr && (b->fsState & ext::TBSTATE_ENABLED) != 0;
    }
    std::size_t sentCount() const
    {
        std::size_t n = 0;
        for (const char* sub : {"cur", "new"})
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir() / "Maildir" / ".Sent" / sub))
                ++n;
        return n;
    }
    std::string sentCopy() const
    {
        for (const char* sub : {"cur", "new"})
            for (const auto& e : fs::directory_iterator(dir() / "Maildir" / ".Sent" / sub))
                return readAll(e.path());
        return {};
    }

    std::unique_ptr<mail::window::MailSession> session;
    std::vector<QPointer<ComposeWindow>> windows;
};

TEST_F(ComposeWindowTest, EncryptAndSendHasTheWindowSendTheMessageEncrypted)
{
    ComposeWindow* first = openCompose(false);
    ComposeWindow* second = openCompose(false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::uint32_t id = extensionCommand(second->menuModel(), u"Encrypt and &Send");
    ASSERT_NE(id, 0u);
    // The first compose window found no other instance loaded and keeps the button off; the next
    // one does not inherit that.
    EXPECT_FALSE(encryptAndSendEnabled(first, id));
    EXPECT_TRUE(encryptAndSendEnabled(second, id));

    const QPointer<ComposeWindow> alive(second);
    second->command(id);
    ASSERT_TRUE(waitFor([&] { return alive.isNull(); })) << "the window sent its message and closed";
    const std::string out = readAll(dir() / "out.eml");
    EXPECT_EQ(out.find("harbour"), std::string::npos) << out;
    std::unique_ptr<mail::MimeMessage> message;
    ASSERT_EQ(mail::MimeMessage::parse(std::vector<std::uint8_t>(out.begin(), out.end()), message), mail::S_OK);
    const std::string body = message->plainBody().value_or(std::string());
    ASSERT_TRUE(ContainsArmouredBlock(body)) << out;
    EXPECT_EQ(crlfToLf(libDecrypt(body, nullptr)).find("Meet at the harbour"), 0u);
    // The copy in Sent is the encrypted message too.
    ASSERT_EQ(sentCount(), 1u);
    const std::string copy = sentCopy();
    EXPECT_EQ(copy.find("harbour"), std::string::npos);
    EXPECT_TRUE(ContainsArmouredBlock(copy));
}

TEST_F(ComposeWindowTest, NoAtTheFormattedTextWarningSendsNothing)
{
    ComposeWindow* window = openCompose(true);
    ASSERT_NE(window, nullptr);
    const std::uint32_t id = extensionCommand(window->menuModel(), u"Encrypt and &Send");
    ASSERT_NE(id, 0u);
    bool answered = false;
    zxp::ui::testing::whenModal(
        [&](QWidget* modal) { answered = zxp::ui::testing::clickControl(modal, zxp::ui::IDNO); });
    const QPointer<ComposeWindow> alive(window);
    window->command(id);
    EXPECT_TRUE(answered);
    // Whatever the window was posted would have arrived by now.
    QTest::qWait(300);
    ASSERT_FALSE(alive.isNull()) << "the window stays open";
    EXPECT_FALSE(fs::exists(dir() / "out.eml"));
    EXPECT_EQ(sentCount(), 0u);
    EXPECT_NE(window->htmlEditor()->toPlainText().indexOf(QStringLiteral("harbour")), -1);
    // The request went with the No: a plain Send afterwards sends the text as it is.
    window->command(ext::EECMDID_Send);
    ASSERT_TRUE(waitFor([&] { return alive.isNull(); }));
    EXPECT_NE(readAll(dir() / "out.eml").find("harbour"), std::string::npos);
}

} // namespace
