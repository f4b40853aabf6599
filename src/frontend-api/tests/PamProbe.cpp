// Runs the password checks in a process of its own, so that a test can put PAM's test wrapper under
// it. Arguments: <pam folder> then "check <password>" or "has-password"; prints "= 1" or "= 0".
#include "frontend-api/PasswordCheck.h"
#include "platform/text/Text.h"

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
    else if (mode == "has-password")
        result = zxp::feapi::accountHasPassword();
    else
        return 2;
    std::cout << "= " << (result ? 1 : 0) << std::endl;
    return 0;
}
