#pragma once
// The full-disk commands' dialogs as the window shows them: each is built and run on the window's
// thread while the check thread waits for its answer; none is shown once the window is gone.
#include "enterprise/client/app/CheckWindow.h"
#include "enterprise/client/fde/FdeCommands.h"

namespace zxp::enterprise::app {

class FdeWindowUi final : public FdeUi
{
public:
    // The window the dialogs belong to; until it is attached every dialog answers "postpone".
    void Attach(CheckWindow* window) { m_window = window; }

    int ConfirmFdeStart(const StartConfirmation& request, std::uint32_t& keyboard) override;
    int SetPreBootPassword(const PasswordRequest& request, SecureBuffer& digest, std::uint32_t& keyboard) override;
    int SetUpSsoUser(const std::u16string& fdeUser, std::span<const std::uint8_t> digest, SsoAccount& account,
                     std::uint32_t& keyboard) override;
    int SafeStartWarning(bool mayRestart) override;
    int ConfirmAddFdeUser(const std::u16string& userName, std::span<const std::uint8_t> digest) override;
    std::uint32_t SetSsoWithFdePassword(const SsoConversion& request) override;
    int ConfirmSettingsUpdate(const std::u16string& userName, SecureBuffer& digest) override;

private:
    bool onWindowThread(const std::function<void()>& call);

    CheckWindow* m_window = nullptr;
};

} // namespace zxp::enterprise::app
