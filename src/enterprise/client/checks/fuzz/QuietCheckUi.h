#pragma once
// A check window that shows nothing and answers every question the way that asks nothing more:
// the fuzz targets run the checks' handlers without a user.
#include "enterprise/client/checks/ServerChecks.h"

#include <cstdint>
#include <string>

namespace zxp::enterprise::fuzzing {

class QuietUi final : public CheckUi
{
public:
    void AddLogItem(std::uint64_t, std::uint32_t, const std::u16string&, std::uint32_t) override {}
    void SetStatusText(std::uint32_t) override {}
    void EnableSync(bool) override {}
    void SetProgressPos(int) override {}
    void StartCountdown(int) override {}
    bool PopupHiddenBySetting() override { return true; }
    void ShowActivityPopup(std::uint32_t) override {}
    void SetPopupLine(std::uint32_t) override {}
    void FinishPopup(std::uint32_t, std::uint32_t) override {}
    void HidePopupNow() override {}
    void MessageBox(const std::u16string&) override {}
    void ErrorBox(std::uint32_t) override {}
    int LogoffTaskDialog() override { return kButtonLater; }
    int KeyFileUpdateTaskDialog() override { return kButtonPostpone; }
    void CommsWarning(std::uint64_t) override {}
    void CommsDone() override {}
    int KeyFilePasswordDialog(std::uint32_t, bool, const PasswordPolicy&, zxp::SecureBuffer&) override { return 2; }
    int PreBootPasswordDialog(const std::u16string&, const PasswordPolicy&, zxp::SecureBuffer&) override { return 2; }
};

} // namespace zxp::enterprise::fuzzing
