/*
 * Runs the full-disk commands' dialogs by handing the window a lambda that builds the dialog, runs
 * it modally and copies the answer out. Each dialog method first sets its result to the answer
 * that stands for "not done", so a lambda that is never run, or a dialog that is cancelled, needs
 * no separate error path. The lambdas write straight into the caller's locals and reference
 * parameters, so a method must not return before its lambda has finished. Output parameters such
 * as the keyboard layout or a digest change only when the user completes the dialog.
 */
#include "enterprise/client/app/FdeWindowUi.h"

#include "clients/service/ZxpComm.h"
#include "enterprise/dialogs/ConfirmFdeStart.h"
#include "enterprise/dialogs/EsResources.h"
#include "enterprise/dialogs/ManagedDialogs.h"
#include "enterprise/dialogs/SsoDialogs.h"
#include "frontend-api/keydialogs/PreBootPasswordDialog.h"
#include "platform/text/Text.h"
#include "ui/QtText.h"

#include <algorithm>
#include <cstring>

namespace zxp::enterprise::app {

// True only if the call was really run: it is false without a window, and also when the window
// returns without invoking the lambda, because only the lambda sets the flag. The dialog methods
// ignore this value and rely on the result they set beforehand.
bool FdeWindowUi::onWindowThread(const std::function<void()>& call)
{
    if (m_window == nullptr)
        return false;
    bool ran = false;
    m_window->onWindowThread([&](CDeployDlg&) {
        call();
        ran = true;
    });
    return ran;
}

int FdeWindowUi::ConfirmFdeStart(const StartConfirmation& request, std::uint32_t& keyboard)
{
    int result = kFdeDialogPostpone;
    onWindowThread([&] {
        dialogs::CConfirmFDEStart dialog;
        dialog.userName = ui::qs(request.userName);
        // The shorter of the two sizes bounds the copy, so a digest of unexpected length can
        // neither overrun the dialog's array nor be read past its end.
        std::copy_n(request.digest.begin(), std::min(request.digest.size(), dialog.expectedDigest.size()),
                    dialog.expectedDigest.begin());
        dialog.postponementsLeft = request.rebootsLeft;
        dialog.cancelCaption = ui::qs(request.postponeText);
        if (dialog.DoModal() == ui::IDOK) {
            result = kFdeDialogOk;
            if (dialog.keyboardLayoutId != 0)
                keyboard = dialog.keyboardLayoutId;
        }
        // Runs after OK and cancel alike, while the dialog still exists, so its copy of the digest
        // does not outlive it. The request's own digest is const here and stays as it was.
        secureWipe(dialog.expectedDigest.data(), dialog.expectedDigest.size());
    });
    return result;
}

int FdeWindowUi::SetPreBootPassword(const PasswordRequest& request, SecureBuffer& digest, std::uint32_t& keyboard)
{
    int result = kFdeDialogPostpone;
    // The command's policy, else the key-file's or the machine's; the dialog takes it as given.
    std::uint32_t flags = request.passphraseConfig;
    std::uint32_t strength = request.passphraseStrength;
    if (m_window != nullptr)
        (void)m_window->DialogPolicy(flags, strength);
    onWindowThread([&] {
        SecureBuffer chosen(20);
        // 509 bytes: room for 127 characters at UTF-8's maximum of four bytes each, plus a
        // terminating zero. The typed text stays in this local buffer; only the digest is handed
        // to the caller.
        SecureBuffer password(4 * 127 + 1);
        std::uint32_t klid = 0;
        // The dialog puts the name in bold after the lead on its user line and shows both as text.
        feapi::keys::PreBootOptions options{.userName = request.userName,
                                            .policyGiven = true,
                                            .cancelAllowed = true,
                                            .policyFlags = flags,
                                            .policyStrength = strength,
                                            .caption = dialogs::esResources().string(50),
                                            .userLead = dialogs::esResources().string(request.newUser ? 23 : 19)};
        const std::uint32_t status = feapi::keys::runPreBootPassword(
            nullptr, std::move(options), chosen.data(), reinterpret_cast<char*>(password.data()),
            static_cast<std::uint32_t>(password.size()), &klid);
        // Zero is success. With any other status the caller's digest and keyboard keep their
        // values and the answer stays "postpone".
        if (status == 0) {
            digest = std::move(chosen);
            if (klid != 0)
                keyboard = klid;
            result = kFdeDialogOk;
        }
    });
    return result;
}

int FdeWindowUi::SetUpSsoUser(const std::u16string& fdeUser, std::span<const std::uint8_t>, SsoAccount& account,
                              std::uint32_t& keyboard)
{
    // Holds the dialog's own code, not the command's answer; the last line translates it. If the
    // lambda never runs, IDCANCEL therefore becomes "postpone".
    int result = ui::IDCANCEL;
    onWindowThread([&] {
        dialogs::CSSOSetupUserDlg dialog(dialogs::PamPasswordCheck());
        dialog.preBootUserName = ui::qs(fdeUser);
        dialog.account = dialogs::currentNetworkAccount();
        result = dialog.DoModal();
        // Leaves only the lambda; the account is still untouched at this point.
        if (result != ui::IDOK)
            return;
        account.user = dialog.account.user;
        account.domain = dialog.account.domain;
        // The length is searched for within the buffer's size, so a password that fills it without
        // a terminating zero is still read within bounds.
        const auto* text = reinterpret_cast<const char*>(dialog.networkPassword.data());
        account.password =
            platform::toUtf16Lossy(std::string_view(text, ::strnlen(text, dialog.networkPassword.size())));
        if (dialog.keyboardLayoutId != 0)
            keyboard = dialog.keyboardLayoutId;
    });
    return result == ui::IDOK ? kFdeDialogOk : kFdeDialogPostpone;
}

int FdeWindowUi::SafeStartWarning(bool mayRestart)
{
    // The dialog's code is returned untranslated, so the starting value must come from the
    // dialog's own set of results.
    int result = dialogs::CSafeStartWarning::kPostponeResult;
    onWindowThread([&] {
        dialogs::CSafeStartWarning dialog;
        dialog.restartPossible = mayRestart;
        result = dialog.DoModal();
    });
    return result;
}

int FdeWindowUi::ConfirmAddFdeUser(const std::u16string& userName, std::span<const std::uint8_t> digest)
{
    int result = kFdeDialogPostpone;
    onWindowThread([&] {
        dialogs::CAddFDEUserDlg dialog;
        dialog.userName = ui::qs(userName);
        std::copy_n(digest.begin(), std::min(digest.size(), dialog.expectedDigest.size()),
                    dialog.expectedDigest.begin());
        if (dialog.DoModal() == ui::IDOK)
            result = kFdeDialogOk;
        secureWipe(dialog.expectedDigest.data(), dialog.expectedDigest.size());
    });
    return result;
}

std::uint32_t FdeWindowUi::SetSsoWithFdePassword(const SsoConversion& request)
{
    std::uint32_t result = dialogs::CSetSSOWithFDEPassword::kNotRun;
    onWindowThread([&] {
        // The dialog changes the user through the service, then ties it to the desktop account with
        // the digest the service accepted (at 44 of the request).
        auto modify = [](std::uint8_t* record) { return ZXPCOMM_FDE_AdminModifyUserDirect(record); };
        // The accepted pointer carries no length, yet a span of exactly 20 bytes is made from it,
        // so whoever calls this must supply at least that many.
        auto sso = [](const QString& preBootUser, const dialogs::NetworkAccount& account, const SecureBuffer& password,
                      const std::uint8_t* accepted) {
            const auto* text = reinterpret_cast<const char*>(password.data());
            std::u16string typed = platform::toUtf16Lossy(std::string_view(text, ::strnlen(text, password.size())));
            const std::uint32_t status = SetFDEUserSSOParams(ui::u16(preBootUser), account.user, account.domain, typed,
                                                             std::span<const std::uint8_t, 20>(accepted, 20));
            // The size is in bytes: eight UTF-16 units make 16. The status is kept in a variable
            // so that the wipe comes before the return.
            secureWipe(typed.data(), typed.size() * sizeof(char16_t));
            return status;
        };
        dialogs::CSetSSOWithFDEPassword dialog(dialogs::PamPasswordCheck(), modify, sso);
        dialog.preBootUserName = ui::qs(request.userName);
        dialog.account = dialogs::currentNetworkAccount();
        dialog.userTag = request.adminName;
        dialog.commandData = request.adminDigest;
        dialog.userFlags = request.rights;
        dialog.valueA = request.retries;
        dialog.valueB = request.recoveryUses;
        (void)dialog.DoModal();
        // The outcome is read from the dialog's result field, not from DoModal's return value, and
        // must be taken before the dialog goes out of scope.
        result = dialog.result;
        secureWipe(dialog.commandData.data(), dialog.commandData.size());
    });
    return result;
}

int FdeWindowUi::ConfirmSettingsUpdate(const std::u16string& userName, SecureBuffer& digest)
{
    int result = kFdeDialogPostpone;
    onWindowThread([&] {
        dialogs::CFDESettingsUpdate dialog;
        dialog.userName = ui::qs(userName);
        // OK alone is not enough: a digest of any length other than 20 bytes counts as "postpone"
        // and leaves the caller's buffer unchanged.
        if (dialog.DoModal() == ui::IDOK && dialog.passwordDigest.size() == 20) {
            digest = std::move(dialog.passwordDigest);
            result = kFdeDialogOk;
        }
    });
    return result;
}

} // namespace zxp::enterprise::app
