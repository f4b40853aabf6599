/*
 * Carries out the add-in's requests to its surroundings, with a desktop form and a console form
 * for what would otherwise need a window. hasDesktop() is asked afresh on each such call, so the
 * form follows the application object that exists at that moment. Policy flags, client kind and
 * host version go to the front-end and service calls with or without a desktop. Callers reach the
 * object through services(), which returns the one bound by setServices() or else a shared
 * default.
 */
#include "mail/addin/AddinServices.h"

#include "clients/service/ZxpComm.h"
#include "frontend-api/ZxpFEApi.h"
#include "mail/addin/AddinSettings.h"
#include "mail/addin/AddinTexts.h"
#include "mail/addin/MessageInfo.h"
#include "mail/addin/OptionsPage.h"
#include "mail/host/AttachmentFiles.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <QApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zxp::mail::addin {

namespace {

std::atomic<AddinServices*> g_bound{nullptr};

void toStandardError(const std::u16string& caption, const std::u16string& text)
{
    std::fprintf(stderr, "%s: %s\n", platform::toUtf8Lossy(caption).c_str(), platform::toUtf8Lossy(text).c_str());
}

} // namespace

bool hasDesktop()
{
    // The cast gives null without an application object and also for a plain QCoreApplication, so
    // both count as headless.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

std::uint32_t AddinServices::policyFlags()
{
    std::uint32_t serial = 0;
    BOOL loggedIn = FALSE;
    // A failed call is treated like a missing login, and a failed flag query below also ends as 0:
    // callers see no policy bit set, not an error.
    if (ZxpFEApi_GetLoggedInToken(&serial, &loggedIn) != 0 || !loggedIn)
        return 0;
    std::uint32_t flags = 0;
    return ZxpFEApi_Policy_GetFlagsAbsolute(serial, &flags) == 0 ? flags : 0;
}

int AddinServices::messageBox(WindowHandle owner, const std::u16string& text, const std::u16string& caption,
                              std::uint32_t style)
{
    if (!hasDesktop()) {
        toStandardError(caption, text);
        // The answer is worked out from the style alone, so the caller's flow goes on as after a
        // pressed button.
        return ui::messageBoxDefault(style);
    }
    return ui::PromptService::messageBox(ui::widgetFromHandle(owner), ui::qs(text), ui::qs(caption), style);
}

void AddinServices::errorReport(WindowHandle owner, std::uint32_t status, const std::u16string& text)
{
    if (!hasDesktop()) {
        // Zero-filled because the result of the formatting call is ignored: if it writes nothing,
        // the reason is still a terminated, empty string.
        char16_t reason[512] = {};
        (void)ZxpFEApi_ZxpErr_FormatErrorMsg(status, reason, 512);
        char code[16];
        // Status 5 becomes "0x00000005"; ten characters and the terminator fit the 16 bytes.
        std::snprintf(code, sizeof code, "0x%08X", status);
        toStandardError(u"Zentrox+", text + u" (" + platform::toUtf16Lossy(code) + u") " + reason);
        return;
    }
    (void)ZxpFEApi_ZxpErr_DisplayErrorMsgs(owner, status, 0, text.c_str());
}

int AddinServices::formattedTextQuestion(WindowHandle owner, WarningSettings& warnings)
{
    return hasDesktop() ? askFormattedText(owner, warnings) : ui::IDYES;
}

std::optional<std::filesystem::path> AddinServices::browseForFolder(WindowHandle owner, const std::u16string& title)
{
    if (!hasDesktop()) {
        const char* named = std::getenv(kCommandLineFolderVariable);
        // A variable that is set but empty counts as no folder chosen, just like an empty path
        // from the chooser below.
        if (named == nullptr || *named == '\0')
            return std::nullopt;
        return std::filesystem::path(named);
    }
    ui::FolderRequest request;
    request.owner = ui::widgetFromHandle(owner);
    request.title = ui::qs(title);
    const auto chosen = ui::PromptService::browseForFolder(request);
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    return std::filesystem::path(chosen->toStdString());
}

int AddinServices::showMessageInfo(WindowHandle owner, const MessageInfoView& view)
{
    if (hasDesktop())
        return ShowMessageInfoDialog(owner, view);
    auto line = [](const char* label, const std::u16string& value) {
        std::printf("%s: %s\n", label, platform::toUtf8Lossy(value).c_str());
    };
    line("Encryption Type", view.type);
    if (view.showSerial)
        line("Encryption Key Serial Number", view.serial);
    if (view.showKeyRows) {
        line("Encryption Key Name", view.keyName);
        line("Terminator Count", view.terminators);
    }
    std::printf("%s\n", platform::toUtf8Lossy(view.explanation).c_str());
    // Output to a pipe or file is buffered, so the flush hands the lines over before the caller
    // goes on.
    std::fflush(stdout);
    const char* request = std::getenv(kCommandLineRequestVariable);
    // All three conditions guard the Request result: with the variable set but canRequest false,
    // the answer is 0.
    return view.canRequest && request != nullptr && *request != '\0' ? kRequestKeyResult : 0;
}

void AddinServices::showOptions(WindowHandle owner)
{
    if (hasDesktop())
        showOptionsSheet(owner);
}

bool AddinServices::isEnterpriseClient()
{
    return ZxpFEApi_IsEnterpriseClient() != FALSE;
}

void AddinServices::reportOutlookVersion(std::uint32_t major)
{
    (void)ZXPCOMM_SetOutlookVersion(major & 0xFF);
}

AddinServices& services()
{
    static AddinServices defaults;
    // Loaded once into a local, so an unbinding on another thread between the test and the use
    // cannot turn the result into a null reference.
    AddinServices* bound = g_bound.load();
    return bound != nullptr ? *bound : defaults;
}

void setServices(AddinServices* s)
{
    // Only the pointer is swapped; a reference that services() returned earlier still names the
    // former object.
    g_bound.store(s);
}

} // namespace zxp::mail::addin
