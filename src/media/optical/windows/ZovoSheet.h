#pragma once
// The optical media wizard: welcome, folder, key, portable-reader password, recorder, burn and
// completion pages (or only the not-logged-in page), on the dialog kit's wizard. The token library,
// policy, the password scores and the recorders are seams, so tests drive every page offscreen.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "media/optical/BurnWorker.h"
#include "media/optical/DiscRecorder.h"
#include "platform/SecureBuffer.h"
#include "ui/PropertySheet.h"

class QTextEdit;

namespace zxp::feapi::keys {
class KeySlotList;
}

namespace zxp::optical {

struct ZovoCalls
{
    // Policy's only key, when policy says the key-file's single key is used without asking.
    std::function<bool(std::uint32_t serial, std::uint32_t& keyId, std::uint16_t& keySubId)> policySingleKey;
    std::function<bool(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId)> keyPresent;
    std::function<std::uint32_t(std::uint32_t serial, std::uint32_t& flags, std::uint32_t& strength)> targetScore;
    std::function<std::uint32_t(const std::u16string& password, std::uint32_t flags, std::uint32_t strength,
                                std::uint32_t& met)>
        score;
    // The quality bar's caption, and the hint of what the policy still misses (its tooltip).
    std::function<std::u16string(std::uint32_t flags, std::uint32_t strength)> scoreText;
    std::function<std::u16string(std::uint32_t met, std::uint32_t flags, std::uint32_t strength)> policyHint;
    // Token events posted to a page as WM_APP + 2 (serial, event) while the result lives; null: none.
    std::function<std::shared_ptr<void>(ui::ControlHost& page)> relayTokenEvents;
    DiscMaster* master = nullptr;
    std::function<BurnSeams()> burnSeams;
    // The warning sound of a failed burn or of a source folder gone; null: none.
    std::function<void()> beep;
};

ZovoCalls realZovoCalls(DiscMaster* master);

// Shared with the token callback: closing on logout is allowed, and the token went away.
struct ZovoFlags
{
    std::atomic<bool> closeAllowed{true};
    std::atomic<bool> tokenLost{false};
};

namespace zovoid {
inline constexpr int Watermark = 1902; // the picture down the left of the welcome and closing pages
inline constexpr int HeaderTitle = 1900;
inline constexpr int HeaderSubtitle = 1901;
inline constexpr int Title = 1001;
inline constexpr int Text = 1002;
inline constexpr int FolderEdit = 1004;
inline constexpr int Browse = 1000;
inline constexpr int Intro = 1007;
inline constexpr int KeyList = 1008;
inline constexpr int Password = 1009;
inline constexpr int Confirm = 1010;
inline constexpr int EnableRoam = 1011;
inline constexpr int ShowTyping = 1012;
inline constexpr int Quality = 1013;
inline constexpr int QualityCaption = 1014;
inline constexpr int Recorders = 1000;
inline constexpr int MediaTypes = 1011;
inline constexpr int MediaGroup = 1015;
inline constexpr int Status = 1014;
inline constexpr int Progress = 1016;
inline constexpr int Problems = 1023;
inline constexpr int Result = 1007;
inline constexpr int NotLoggedInTitle = 1005;
inline constexpr int NotLoggedInText = 1006;
inline constexpr int PasswordLabel = 1017;
inline constexpr int ConfirmLabel = 1018;
} // namespace zovoid

class ZovoSheet;

class ZovoPage : public ui::PropertyPage
{
public:
    ZovoPage(const ui::DialogTemplate& t, ZovoSheet& sheet, std::uint32_t title = 0, std::uint32_t subtitle = 0);
    bool OnInitDialog() override;
    // The header of an interior page.
    void setHeader(std::uint32_t title, std::uint32_t subtitle);

protected:
    void buttons(std::uint32_t flags);
    ZovoSheet& m_sheet;
    std::uint32_t m_title, m_subtitle;
};

class WelcomePage : public ZovoPage
{
public:
    explicit WelcomePage(ZovoSheet& sheet);
    bool OnSetActive() override;
};

class NotLoggedInPage : public ZovoPage
{
public:
    explicit NotLoggedInPage(ZovoSheet& sheet);
    bool OnSetActive() override;
};

class FolderPage : public ZovoPage
{
public:
    explicit FolderPage(ZovoSheet& sheet);
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    void refresh();
    bool m_typed = false; // the source was typed in the field, not chosen with Browse
};

class KeyPickerPage : public ZovoPage
{
public:
    explicit KeyPickerPage(ZovoSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    void OnDestroy() override;
    feapi::keys::KeySlotList* keyList() const { return m_keys; }
    bool subscribed() const { return m_events != nullptr; }

private:
    void update();
    feapi::keys::KeySlotList* m_keys = nullptr;
    std::shared_ptr<void> m_events;
};

class RoamPage : public ZovoPage
{
public:
    explicit RoamPage(ZovoSheet& sheet);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    ui::LRESULT OnWizardBack() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    void validate();
    std::uint32_t m_target = 0, m_flags = 0, m_strength = 0, m_met = 0;
};

class RecorderPage : public ZovoPage
{
public:
    explicit RecorderPage(ZovoSheet& sheet);
    bool OnSetActive() override;
    ui::LRESULT OnWizardNext() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    void showMediaTypes();
    std::vector<RecorderInfo> m_recorders;
};

class BurnPage : public ZovoPage
{
public:
    explicit BurnPage(ZovoSheet& sheet);
    ~BurnPage() override;
    bool OnInitDialog() override;
    bool OnSetActive() override;
    bool OnQueryCancel() override;
    ui::LRESULT OnWizardNext() override;
    void OnDestroy() override;
    bool running() const { return m_running.load(); }
    // The page is going: a question of the worker's is answered with Cancel.
    bool closing() const { return m_closing.load(); }
    QTextEdit* problems() const { return m_problems; }

    void reset(bool backOnly);
    void finished(const BurnOutcome& outcome);

private:
    void join();
    QTextEdit* m_problems = nullptr;
    std::thread m_worker;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_closing{false};
    bool m_started = false;
    bool m_goBack = false;
};

class CompletePage : public ZovoPage
{
public:
    explicit CompletePage(ZovoSheet& sheet);
    bool OnSetActive() override;
};

class ZovoSheet : public ui::PropertySheet
{
public:
    ZovoSheet(bool loggedIn, std::uint32_t serial, ZovoCalls calls, ZovoFlags& flags, QWidget* owner = nullptr);
    ~ZovoSheet() override;
    bool OnInitDialog() override;

    // A token event from any thread: removal (2) or logout (4) ends the wizard unless closing is not
    // allowed now.
    void tokenEvent(std::uint32_t event);
    // The Cancel of a token loss, on the sheet's thread.
    void closeForTokenLoss();
    bool SetSelectedKey(std::uint32_t keyId, std::uint16_t keySubId);
    void enableCancel(bool enable);

    const ZovoCalls& calls() const { return m_calls; }
    ZovoFlags& flags() { return m_flags; }

    // The wizard's state, read and written by the pages.
    bool loggedIn;
    std::uint32_t serial;
    bool skipKeyPicker = false;
    std::string source;
    bool keyChosen = false;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    bool passwordAccess = false;
    SecureBuffer password;
    std::string recorderId;
    bool burnSucceeded = false;
    std::string errorText;

    // The pages, in their order.
    NotLoggedInPage notLoggedInPage;
    WelcomePage welcomePage;
    FolderPage folderPage;
    KeyPickerPage keyPage;
    RoamPage roamPage;
    RecorderPage recorderPage;
    BurnPage burnPage;
    CompletePage completePage;

private:
    ZovoCalls m_calls;
    ZovoFlags& m_flags;
};

} // namespace zxp::optical
