#pragma once
// The extension loaded from its library into the mail window at host version 11: a Maildir with
// its folders, a mail session whose windows carry the extension's menus and toolbars, and compose
// windows with a message typed in.
#include "HostedExtension.h"

#include "mail/window/ComposeWindow.h"
#include "mail/window/MailSession.h"
#include "ui/resources/GraphicsAssets.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTextEdit>

#include <functional>

namespace zxp::exch::testing {

inline bool waitFor(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The id of an item of the window's "&Zentrox+" popup; 0 when it has none.
inline std::uint32_t extensionCommand(const mail::exchext::MenuModel& menu, std::u16string_view text)
{
    for (const mail::exchext::MenuItem& item : menu.items()) {
        if (!item.popup)
            continue;
        for (const mail::exchext::MenuItem& inner : item.popup->items()) {
            if (item.text == u"&Zentrox+" && inner.text == text)
                return inner.id;
        }
        if (const std::uint32_t below = extensionCommand(*item.popup, text))
            return below;
    }
    return 0;
}

class HostedWindowTest : public HostedExtensionTest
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
        for (const QPointer<mail::window::ComposeWindow>& w : windows)
            delete w.data();
        session.reset();
        zxp::ui::res::GraphicsAssets::instance().reset();
        (void)mail::plugins::registerExtension("Zentrox+", ZXP_EXCH_LIBRARY, false);
        HostedExtensionTest::TearDown();
    }

    // A compose window of a new message to bob@example.org, "Plans", with a line typed in.
    mail::window::ComposeWindow* openCompose(bool html)
    {
        mail::om::ComPtr<mail::om::_MailItem> item;
        EXPECT_EQ(session->app().CreateMailItem(item.put()), mail::S_OK);
        if (html)
            (void)item->put_BodyFormat(mail::om::olFormatHTML);
        mail::window::ComposeWindow* window = mail::window::ComposeWindow::open(*session, item.get());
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
    // Whether the window draws the toolbar button of the command enabled once a menu was opened
    // (InitMenu).
    static bool buttonEnabled(mail::window::MailFrame* window, std::uint32_t id)
    {
        (void)window->openMenu(1);
        const mail::exchext::TBBUTTON* b = window->toolbarModel().button(id);
        return b != nullptr && (b->fsState & mail::exchext::TBSTATE_ENABLED) != 0;
    }

    std::unique_ptr<mail::window::MailSession> session;
    std::vector<QPointer<mail::window::ComposeWindow>> windows;
};

} // namespace zxp::exch::testing
