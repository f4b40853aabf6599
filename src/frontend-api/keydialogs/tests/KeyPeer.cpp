// A second client process for the key dialogs' tests: logs in to a key-file and creates a key.
//     zxpkeydialogs_peer <serial hex> <password> <slot> <name>
#include "clients/zxpapi/zxpapi.h"

#include <cstdlib>
#include <string>

namespace {

std::u16string widen(const char* s)
{
    std::u16string out;
    for (; *s != '\0'; ++s)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || Zxp_Initialise() != 0)
        return 2;
    const auto serial = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16));
    const std::u16string password = widen(argv[2]);
    std::u16string name = widen(argv[4]);
    name.resize(17, u'\0');
    int rc = 0;
    if (Zxp_LoginWithPasswordW(serial, password.c_str(), static_cast<std::uint32_t>(password.size())) != 0)
        rc = 3;
    else if (Zxp_CreateEncryptionKeyW(serial, static_cast<std::uint8_t>(std::atoi(argv[3])), name.data(), 17, 3, 0) !=
             0)
        rc = 4;
    Zxp_Uninitialise();
    return rc;
}
