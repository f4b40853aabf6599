// The other process of the cross-process tests: changes settings and holds the session's objects on
// command. One command a line on stdin; each answer is one line "= ..." on stdout.
#include "frontend-api/ZxpFEApi.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <iostream>
#include <sstream>
#include <string>

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::uint32_t result = 0;
        if (cmd == "exit") {
            return 0;
        } else if (cmd == "set") { // set <machine|user> <key below the settings key, or -> <name> <value>
            std::string root, key, name;
            std::uint32_t value = 0;
            in >> root >> key >> name >> value;
            std::u16string path = u"Software\\Zentrox\\Client";
            if (key != "-")
                path += u"\\" + zxp::platform::toUtf16Lossy(key);
            zxp::platform::RegistryKey k;
            result = static_cast<std::uint32_t>(
                k.create(root == "machine" ? zxp::win::HKEY_LOCAL_MACHINE : zxp::win::HKEY_CURRENT_USER, path));
            if (result == 0)
                result = static_cast<std::uint32_t>(k.writeDword(zxp::platform::toUtf16Lossy(name), value));
        } else if (cmd == "grab") {
            result = static_cast<std::uint32_t>(ZxpFEApi_GrabSingleInstanceMutex());
        } else if (cmd == "runclient") { // the enterprise client: asked for a check, or started
            ZxpFEApi_RunEnterpriseClient();
        } else if (cmd == "block") {
            result = ZxpFEApi_Block_AcquireFrontEndLogout();
        } else if (cmd == "unblock") {
            result = ZxpFEApi_Block_ReleaseFrontEndLogout();
        } else {
            result = 0xFFFFFFFF;
        }
        std::cout << "= " << result << std::endl;
    }
    return 0;
}
