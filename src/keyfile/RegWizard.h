#pragma once
// The key-file set-up wizard's sheet: welcome, key-file name, password, personal encryption key,
// default key, processing and finish pages over the dialog kit's wizard frame. The sheet holds the
// WizardState and the token work (KeyFileSetup); whatever way it ends without a completed
// configuration, an old key-file moved aside is put back.
#include "keyfile/KeyFileSetup.h"
#include "ui/PropertySheet.h"

#include <memory>
#include <vector>

class QSocketNotifier;

namespace zxp::platform {
class WindowEndpoint;
}

namespace zxp::keyfile {

// What a second start posts to the open wizard (a registered message of this name): draw the
// user's attention to it.
inline constexpr char16_t kFlashMessage[] = u"ZxpRegWizard_Flash_5F4951F7";

namespace page {
inline constexpr int Welcome = 107;
inline constexpr int Process = 110;
inline constexpr int Finish = 111;
inline constexpr int Name = 112;
inline constexpr int Password = 113;
inline constexpr int Pek = 114;
inline constexpr int DefaultKey = 115;
} // namespace page

// Control ids of the pages.
namespace ctl {
inline constexpr int HeaderTitle = 9001, HeaderSubtitle = 9002, Watermark = 9003;
inline constexpr int WelcomeTitle = 1010, WelcomeBullet = 1011, WelcomeLine = 1021;
inline constexpr int NameEdit = 2055;
inline constexpr int Password = 1009, Confirm = 2053, ShowTyping = 2054, AutoLogon = 1018, PolicyLine = 1275;
inline constexpr int PekCheck = 1006, PekCode = 1040, PekAgain = 1030, PekGenerate = 1000;
inline constexpr int PekLabel = 1041, PekAgainLabel = 1042, PekMoreInfo = 1043;
inline constexpr int KeyCheck = 1019, KeyAlgorithmLabel = 1020, KeyAlgorithm = 1017, KeyNameLabel = 1021,
                     KeyName = 1018;
inline constexpr int Progress = 1028;
inline constexpr int FinishHeading = 3133, FinishTitle = 1033, FinishText = 1034;
inline constexpr int AuthName = 1016, AuthPassword = 1003;
} // namespace ctl

class RegWizard : public ui::PropertySheet
{
public:
    RegWizard(KeyFileSetup& setup, QWidget* owner = nullptr);
    ~RegWizard() override;

    WizardState& state() { return m_state; }
    KeyFileSetup& setup() { return m_setup; }

    // The page that follows `current` when Next is pressed there (dialog id).
    int nextPageId(int current);
    // Cancel on any page: asks first unless the finish page was shown.
    bool confirmCancel();
    // A message box of the wizard with its title as caption.
    int box(const std::u16string& text, std::uint32_t style, bool caption = true);

    // 40 capital letters from the system's random source, each letter equally likely.
    static std::u16string newPekCode();
    // How often a second start asked this wizard to flash.
    int flashRequests() const { return m_flashRequests; }

    bool OnInitDialog() override;
    void OnDestroy() override;

private:
    // Leaving the welcome page with an existing key-file: prove the password, move it aside.
    int replacementCheck();

    KeyFileSetup& m_setup;
    WizardState m_state;
    std::vector<std::unique_ptr<ui::PropertyPage>> m_pages;
    std::unique_ptr<platform::WindowEndpoint> m_endpoint;
    QSocketNotifier* m_notifier = nullptr;
    int m_flashRequests = 0;
};

// The modal flow of the program after the start-up checks: runs the sheet, then the backup program
// when a configuration completed and the wizard ended with Finish. Returns the sheet's result.
int runRegWizard(KeyFileSetup& setup);

} // namespace zxp::keyfile
