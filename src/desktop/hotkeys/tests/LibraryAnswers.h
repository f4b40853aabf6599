#pragma once
// Answers the front end's windows that the message-and-file library opens while a real clipboard
// call runs, as a user answers them: the key picker with a message password, the password prompt
// with the same, and the message viewer (whose text it keeps); anything else is noted by title.
// And the key-file those calls need, logged in through the test's token agent.
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

#include <string>
#include <vector>

namespace zxp::hotkeys::x11peers {

inline const QString kMessagePassword = QStringLiteral("message password 7");

// The picker's password fields, the password prompt's field (the front end's control ids).
constexpr int kPickerPassword = 3088;
constexpr int kPickerConfirm = 3089;
constexpr int kPromptPassword = 2077;
constexpr int kOk = 1;

inline QWidget* control(QWidget* root, int id)
{
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->property("zxpControlId").toInt() == id)
            return w;
    return nullptr;
}

// Answers every modal window the library opens while it runs: the picker with a password, the
// password prompt, and the viewer (whose text it keeps).
class Answers
{
public:
    Answers()
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
        m_poll.start(10);
    }
    std::vector<std::string> seen;
    QString viewerText;

private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible() || modal == m_handled)
            return;
        m_handled = modal;
        auto setText = [&](int id, const QString& text) {
            if (auto* edit = qobject_cast<QLineEdit*>(control(modal, id)))
                edit->setText(text);
        };
        if (control(modal, kPickerConfirm) != nullptr) {
            seen.emplace_back("picker");
            setText(kPickerPassword, kMessagePassword);
            setText(kPickerConfirm, kMessagePassword);
        } else if (control(modal, kPromptPassword) != nullptr) {
            seen.emplace_back("password");
            setText(kPromptPassword, kMessagePassword);
        } else if (auto* view = modal->findChild<QPlainTextEdit*>()) {
            seen.emplace_back("viewer");
            viewerText = view->toPlainText();
        } else {
            seen.emplace_back("other: " + modal->windowTitle().toStdString());
        }
        if (auto* ok = qobject_cast<QAbstractButton*>(control(modal, kOk)))
            ok->click();
    }
    QTimer m_poll;
    QPointer<QWidget> m_handled;
};

// A key-file of the agent's with this password, enabled and logged in: its serial, 0 when that failed.
inline std::uint32_t loggedInKeyFile(zxpapi::testing::TestAgent& agent, std::u16string_view password)
{
    const std::uint32_t serial = agent.installKeyFile(password);
    if (Zxp_EnableKeyFileTokenW(nullptr) != 0 ||
        Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())) != 0)
        return 0;
    return serial;
}

} // namespace zxp::hotkeys::x11peers
