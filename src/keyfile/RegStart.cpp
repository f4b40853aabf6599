#include "keyfile/RegStart.h"

#include "clients/zxpapi/zxpapi.h"
#include "common/servicecalls/ServiceWait.h"
#include "frontend-api/ZxpFEApi.h"
#include "keyfile/RegStrings.h"
#include "keyfile/RegWizard.h"
#include "platform/ipc/MessageBus.h"
#include "platform/named/NamedObjects.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryKey.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QGuiApplication>

namespace zxp::keyfile {

namespace {

using platform::RegistryKey;

void refuse(std::uint32_t textId, const QString& caption)
{
    ui::PromptService::messageBox(nullptr, ui::qs(regString(textId)), caption, ui::MB_OK | ui::MB_ICONERROR);
}

// A service that is not there is named, with how to start it: the bare timeout leaves a newcomer
// with nothing to do.
void refuseWithoutService(std::uint32_t textId, const QString& caption)
{
    const std::u16string text = regString(textId) + u"\n\n" + common::serviceStartAdvice();
    ui::PromptService::messageBox(nullptr, ui::qs(text), caption, ui::MB_OK | ui::MB_ICONERROR);
}

// Key-file use as the administrator set it: a missing key allows; a key without the value forbids.
bool enabledByAdministrator()
{
    RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\VZXPToken\\Parameters") !=
        win::ERROR_SUCCESS)
        return true;
    return (key.readDword(u"KFOptions").value_or(0) & 1) != 0;
}

bool disabledInSettings()
{
    RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\System\\Settings") != win::ERROR_SUCCESS)
        return false;
    return (key.readDword(u"dwFlagsEx").value_or(0) & 0x10) != 0;
}

bool setupForbiddenByPolicy()
{
    std::uint32_t flags = 0;
    (void)ZxpFEApi_Policy_GetFlagsAbsolute(0, &flags);
    return (flags & kPolicyNoKeyFileSetup) != 0;
}

// A second start: the open wizard is asked to draw attention to itself.
void flashOpenWizard()
{
    const std::u16string title = regString(regstr::WindowTitle);
    if (const win::HWND open = win::FindWindowW(u"#32770", title.c_str()); open != nullptr)
        if (const win::UINT message = win::RegisterWindowMessageW(kFlashMessage); message != 0)
            (void)win::PostMessageW(open, message, 0, 0);
}

} // namespace

std::u16string setupRefusalText()
{
    RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy") == win::ERROR_SUCCESS)
        if (auto text = key.readString(u"SetupRefusalMessage"); text && !text->empty()) {
            if (const auto nul = text->find(u'\0'); nul != std::u16string::npos)
                text->resize(nul);
            if (!text->empty())
                return *text;
        }
    // Without a readable text of the administrator's the box still says why.
    return regString(regstr::PolicyRefusal);
}

int runRegProgram(SetupSeams seams)
{
    // The wait may last minutes when the service is slow or missing: the pointer says it is busy.
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    const bool started = seams.waitForServiceStart();
    QGuiApplication::restoreOverrideCursor();
    if (!started) {
        // A stop that ended the wait is no timeout to report.
        if (ui::stopSignal() == 0)
            refuseWithoutService(regstr::ServiceStartTimeout, ui::qs(regString(regstr::ProductName)));
        return 0;
    }
    const QString title = ui::qs(regString(regstr::WizardTitle));
    platform::NamedMutex instance;
    const win::LSTATUS made = instance.create(kInstanceMutex, true);
    if (made == win::ERROR_ALREADY_EXISTS) {
        flashOpenWizard();
        return 0;
    }
    (void)Zxp_Initialise();
    int result = 0;
    KeyFileSetup setup(std::move(seams));
    if (!enabledByAdministrator()) {
        refuse(regstr::KeyFileDisabledByAdmin, title);
    } else if (disabledInSettings()) {
        refuse(regstr::DisabledInSettings, title);
    } else if (setupForbiddenByPolicy()) {
        ui::PromptService::messageBox(nullptr, ui::qs(setupRefusalText()), ui::qs(regString(regstr::SetupNotPermitted)),
                                      ui::MB_OK | ui::MB_ICONERROR);
    } else if (!setup.findKeyFileToken()) {
        refuse(regstr::NoSubsystem, title);
    } else if (!setup.seams().isServiceRunning() || !setup.seams().bindUser()) {
        refuseWithoutService(regstr::ServiceNotRunning, QString());
    } else {
        result = runRegWizard(setup);
    }
    Zxp_Uninitialise();
    return result;
}

} // namespace zxp::keyfile
