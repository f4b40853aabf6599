#pragma once
// The key-file login box: the key-files the token library sees, a password box with the lock
// indicators and, for a key-file that is not set up, the way to restore it from a backup. One box
// per process; a second login call re-targets the open one.
#include "ui/Dialog.h"

#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zxp::feapi::keys {

struct KeyFileRowInfo
{
    std::uint32_t serial = 0;
    std::u16string name;
    std::uint32_t setupState = 0;
    bool lockedByFailures = false;
    bool timeLocked = false;
};

class TokenList : public QTreeWidget
{
public:
    explicit TokenList(QWidget* parent = nullptr);
    void init();
    bool initialised() const { return m_initialised; }
    // 0 when it lists at least one key-file, else 0xC01C0002.
    std::uint32_t fill();
    const KeyFileRowInfo* record(int row) const;
    int selectedRow() const;
    void selectRow(int row);
    int rowOf(std::uint32_t serial) const;

private:
    std::vector<KeyFileRowInfo> m_rows;
    bool m_initialised = false;
};

class LoginDialog : public ui::Dialog
{
public:
    enum Id
    {
        Banner = 1041,
        List = 1046,
        EnterLabel = 1043,
        Password = 1047,
        SetUpText = 1044,
        Frame = 1045,
        ShowTyping = 1048,
        NumLock = 1050,
        CapsLock = 1051,
        Restore = 1007,
    };

    LoginDialog(std::uint32_t serial, std::uint32_t* serialOut, QWidget* owner = nullptr);
    ~LoginDialog() override;

    // The last login attempt's result (0xC01C0001 before any).
    std::uint32_t result() const { return m_result; }
    void setPreferredSerial(std::uint32_t serial) { m_preferred = serial; }
    TokenList* list() const { return m_list; }
    bool passwordAvailable() const { return m_passwordAvailable; }

    void refreshList();
    void updateControls();
    void updateLockIndicators();

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnDestroy() override;

    // The box of this process that is open now, or null.
    static LoginDialog* openBox();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void login();
    void restore();

    std::uint32_t m_result = 0xC01C0001;
    std::uint32_t m_preferred = 0;
    std::uint32_t* m_serialOut = nullptr;
    bool m_showTyping = false;
    bool m_passwordAvailable = false;
    TokenList* m_list = nullptr;
    std::shared_ptr<void> m_events;
};

// The outside steps of the Windows-password mode: whether a password logs on the current user, and
// the stored auto-login record's login (0 and the serial, or the failure). Tests put their own in;
// empty functions put the real ones back.
struct WindowsPasswordSteps
{
    std::function<bool(std::u16string_view)> checkPassword;
    std::function<std::uint32_t(std::uint32_t*)> replayAutoLogin;
};
void setWindowsPasswordSteps(WindowsPasswordSteps steps);

// The body of the login export.
std::uint32_t runLogin(QWidget* owner, std::uint32_t serial, std::uint32_t* serialOut);

} // namespace zxp::feapi::keys
