#include "desktop/shell/Setup.h"

#include "clients/zxpapi/Codes.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/shell/FirstKeyFileDialog.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/Integration.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"
#include "ui/resources/Format.h"

#include <cstdlib>
#include <ostream>

namespace zxp::shell {

namespace {

namespace code = zxpapi::code;
namespace ext = zxpapi::ext;

std::string narrow(std::u16string_view text)
{
    return platform::toUtf8Lossy(text);
}

std::u16string errorText(std::uint32_t status)
{
    char16_t buffer[512] = {};
    shellCalls().ZxpErr_FormatErrorMsg(status, buffer, 512);
    std::u16string text(buffer);
    if (text.empty()) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        text = u"0x";
        for (int shift = 28; shift >= 0; shift -= 4)
            text += static_cast<char16_t>(kHex[(status >> shift) & 0xF]);
    }
    return text;
}

// The attached key-file's serial; attaches the one at the key-file location, or a blank one made
// there when there is none.
std::uint32_t attachKeyFile(std::uint32_t& serial)
{
    if (Zxp_FindFirstToken(&serial) == 0)
        return 0;
    std::uint32_t st = Zxp_EnableKeyFileTokenW(nullptr);
    if (st != 0 && Internal_Zxp_GetLastError() == ext::NoKeyFile)
        st = Zxp_CreateBlankKeyFileToken();
    if (st != 0) {
        const std::uint32_t detail = Internal_Zxp_GetLastError();
        return detail != 0 ? detail : st;
    }
    return Zxp_FindFirstToken(&serial);
}

// How much of the file-manager integration is in place: the text that says so.
std::uint32_t menusState()
{
    const auto places = integrationPlaces();
    if (!places)
        return txt::MenusMissing;
    std::size_t present = 0;
    const auto files = integrationFiles(*places);
    for (const fs::path& file : files) {
        std::error_code ec;
        present += fs::exists(file, ec) ? 1 : 0;
    }
    if (present == files.size())
        return txt::MenusInstalled;
    return present == 0 ? txt::MenusMissing : txt::MenusPartial;
}

// The next step shows a window; without a display it is left for a desktop session.
bool windowsFor(std::ostream& out, std::uint32_t leftToDo)
{
    if (ui::startWindows())
        return true;
    out << narrow(text(leftToDo)) << " " << narrow(text(txt::SetUpLater)) << "\n" << std::flush;
    return false;
}

// In a desktop session a newcomer sets the key-file up in the set-up wizard (name, password, default
// key and automatic login in one go). False when the wizard is not installed or would not start:
// the first key-file dialog then does the password alone.
bool ranSetUpWizard()
{
    const auto named = [](const char* v) { return std::getenv(v) != nullptr && *std::getenv(v) != '\0'; };
    if (!named("DISPLAY") && !named("WAYLAND_DISPLAY"))
        return false;
    platform::StartedProcess wizard;
    if (platform::startProgram("zxpreg.exe", std::span<const std::string>(), {}, &wizard) != win::ERROR_SUCCESS)
        return false;
    int exitCode = 0;
    return wizard.wait(std::nullopt, &exitCode) == win::ERROR_SUCCESS;
}

int cancelled(std::ostream& out, std::uint32_t what)
{
    out << narrow(text(what)) << " " << narrow(text(txt::SetUpLater)) << "\n" << std::flush;
    return kExitCancelled;
}

} // namespace

int runSetup(std::ostream& out, std::ostream& err)
{
    TokenLibraryUse use;
    std::uint32_t serial = 0;
    if (const std::uint32_t st = attachKeyFile(serial); st != 0) {
        err << "zxpshell: " << narrow(ui::res::formatText(text(txt::AttachFailed), {errorText(st)})) << "\n";
        return kExitFailed;
    }

    switch (const std::uint32_t setup = Zxp_IsTokenSetup(serial)) {
    case code::Ok:
        break;
    case code::NotSetUp: {
        if (!windowsFor(out, txt::SetUpCancelled))
            return kExitNoDisplay;
        if (ranSetUpWizard()) {
            if (Zxp_IsTokenSetup(serial) != code::Ok)
                return cancelled(out, txt::SetUpCancelled);
            break;
        }
        FirstKeyFileDialog dialog(serial);
        if (dialog.DoModal() != ui::IDOK)
            return cancelled(out, txt::SetUpCancelled);
        break;
    }
    default:
        err << "zxpshell: "
            << narrow(setup == code::NotUsable ? text(txt::NotUsable)
                                               : ui::res::formatText(text(txt::AttachFailed), {errorText(setup)}))
            << "\n";
        return kExitFailed;
    }

    if (Zxp_IsTokenLoggedIn(serial) != 0) {
        if (!windowsFor(out, txt::LoginCancelled))
            return kExitNoDisplay;
        std::uint32_t loggedIn = 0;
        (void)shellCalls().Login(nullptr, serial, &loggedIn);
        if (Zxp_IsTokenLoggedIn(serial) != 0)
            return cancelled(out, txt::LoginCancelled);
    }

    if (Zxp_AreAllEncryptionKeySlotsFree(serial) == 0) {
        if (!windowsFor(out, txt::KeyCancelled))
            return kExitNoDisplay;
        std::uint8_t slot = 1;
        (void)Zxp_GetFirstFreeEncryptionKeySlot(serial, &slot);
        if (shellCalls().KeyGenerateWizard(nullptr, serial, slot) != 0 || Zxp_AreAllEncryptionKeySlotsFree(serial) == 0)
            return cancelled(out, txt::KeyCancelled);
    }

    // The key-file is ready; encrypting from the file manager also needs the menus.
    const std::uint32_t menus = menusState();
    if (menus == txt::MenusInstalled) {
        out << narrow(text(txt::SetUpDone)) << "\n" << std::flush;
        return kExitOk;
    }
    out << narrow(text(txt::KeyFileReady)) << " " << narrow(text(menus)) << "\n" << std::flush;
    return kExitFailed;
}

} // namespace zxp::shell
