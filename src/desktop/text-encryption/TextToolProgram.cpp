/*
 * Decides whether the tool may run and then runs its dialog modally. run() asks for the login
 * first, because the policy question needs the serial that answer fills in, and takes the
 * session's mutex after both, so a refused start never makes one. A start that finds the mutex
 * taken posts a message to the running dialog and ends. Each path returns 0, so the exit code does
 * not tell a refusal from a normal close.
 */
#include "desktop/text-encryption/TextToolProgram.h"

#include "desktop/text-encryption/TxtEncTexts.h"
#include "platform/named/NamedObjects.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QTimer>

namespace zxp::txtenc {

TextToolProgram::~TextToolProgram()
{
    if (m_mutex != nullptr)
        win::CloseHandle(m_mutex);
}

int TextToolProgram::run()
{
    // The token library's connection stays open for the life of the process.
    (void)m_options.hotKeyCalls->initialise();
    const std::u16string title = text(txt::Title);

    std::uint32_t serial = 0;
    bool loggedIn = false;
    if (const std::uint32_t status = m_options.calls->getLoggedInToken(&serial, &loggedIn); status != 0) {
        m_options.calls->displayError(nullptr, status, text(txt::LoginUnknown));
        return 0;
    }
    if (!loggedIn) {
        ui::PromptService::messageBox(nullptr, ui::qs(text(txt::NotLoggedIn)), ui::qs(text(txt::Product)),
                                      ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    std::uint32_t flags = 0;
    // Read as signed, so values with the top bit set refuse: 0xC01C0005 is negative and ends the
    // start, 0x401C0001 is positive and goes on.
    if (const std::uint32_t status = m_options.calls->policyFlagsAbsolute(serial, &flags);
        static_cast<std::int32_t>(status) < 0) {
        m_options.calls->displayError(nullptr, status, text(txt::PolicyUnknown));
        return 0;
    }
    if ((flags & kPolicyNoTextTools) != 0) {
        ui::PromptService::messageBox(nullptr, ui::qs(text(txt::PolicyForbids)), ui::qs(text(txt::Product)),
                                      ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }

    const win::HWND running = win::FindWindowW(kDialogClass, title.c_str());
    m_mutex = win::CreateMutexW(nullptr, FALSE, kInstanceMutex);
    // CreateMutexW also succeeds on a mutex that exists; the last error tells the two apart and
    // must be read before another call changes it.
    const win::LSTATUS error = win::GetLastError();
    if (error == win::ERROR_ALREADY_EXISTS || error == win::ERROR_ACCESS_DENIED) {
        if (running != nullptr)
            (void)win::PostMessageW(running, comeForwardMessage(), 0, 0);
        return 0;
    }
    // A window of the same title may still belong to a copy that is just ending: this one runs.
    TextToolDialog dialog(m_options);
    // Queued before DoModal, which blocks until the dialog closes; the zero timer fires from its
    // event loop.
    if (onDialogShown)
        QTimer::singleShot(0, &dialog, [this, &dialog] { onDialogShown(dialog); });
    dialog.DoModal();
    return 0;
}

} // namespace zxp::txtenc
