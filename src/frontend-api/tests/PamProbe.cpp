// Runs the password checks in a process of its own, so that a test can put PAM's test wrapper under
// it. Arguments: <pam folder> then "check <password>" or "has-password"; prints "= 1" or "= 0".
// "verdict <password>" prints "= " and PAM's number and text of the answer.
// "windows-password-login" tries the login box's gate and the automatic login of the Windows-password
// mode and prints what they answered and showed.
#include "frontend-api/AutoLogin.h"
#include "frontend-api/PasswordCheck.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "platform/text/Text.h"

#include <QApplication>

#include <cstdio>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    zxp::feapi::PamSettings settings;
    settings.configFolder = argv[1];
    zxp::feapi::setPamSettingsForTesting(settings);
    const std::string mode = argv[2];
    bool result = false;
    if (mode == "check" && argc == 4)
        result = zxp::feapi::checkWindowsPassword(zxp::platform::toUtf16Lossy(argv[3]));
    else if (mode == "verdict" && argc == 4) {
        // The login system's answer: its number and text.
        const auto verdict = zxp::feapi::windowsPasswordVerdict(zxp::platform::toUtf16Lossy(argv[3]));
        std::cout << "= " << verdict.code << " " << verdict.text << std::endl;
        return 0;
    } else if (mode == "has-password")
        result = zxp::feapi::accountHasPassword();
    else if (mode == "windows-password-login") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        zxp::feapi::dialogs::ScriptedReports reports;
        const bool allowed = zxp::feapi::windowsPasswordModeAllows(true);
        std::uint32_t serial = 0;
        const std::uint32_t automatic = ZxpFEApi_AutoLogin(&serial);
        // One line: the gate, the automatic login's result, the reports shown, and the first report's
        // caption, text and whether its details name the result code.
        char head[40];
        std::snprintf(head, sizeof head, "= %d %08X %zu", allowed ? 1 : 0, automatic, reports.shown().size());
        std::cout << head;
        if (!reports.shown().empty()) {
            const auto& r = reports.shown().front();
            std::cout << " " << r.caption.toStdString() << "|" << r.message.toStdString() << "|"
                      << (r.details.contains(QStringLiteral("C01C0005"), Qt::CaseInsensitive) ? "code" : "no code");
        }
        std::cout << "\n";
        std::cout.flush();
        return 0;
    } else
        return 2;
    std::cout << "= " << (result ? 1 : 0) << std::endl;
    return 0;
}
