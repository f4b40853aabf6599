// Another client process of the test's session: writes a keyed archive through its own connection
// to the token agent and its own key context, so the test can read it under a context of its own.
//   zxparchive_test_peer write <token serial> <source file> <archive>
// Exit status: 0 written, 2 usage, 3 no key context, 4 the archive could not be written.
#include "archive/engine/ArchiveEngine.h"
#include "archive/engine/KeyRecords.h"
#include "archive/engine/TokenCipher.h"

#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"

#include <cstdlib>
#include <exception>
#include <string>

using namespace zxp::archive;

int main(int argc, char** argv)
{
    if (argc != 5 || std::string(argv[1]) != "write")
        return 2;
    const auto serial = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    std::uint64_t tokenContext = 0, keyContext = 0;
    if (Internal_Zxp_GetContextForSerial(serial, &tokenContext) != 0 ||
        ZXPCOMM_TOKEN_AcquireEncryptionKeyContext(tokenContext, 0, &keyContext, nullptr) != 0)
        return 3;
    int status = 0;
    try {
        TokenCipher cipher;
        ZpkKeyContext key{};
        setContextWords(key.tokenContext, tokenContext);
        setContextWords(key.keyContext, keyContext);
        const auto record = makeFileMemberRecord(0x1234, 1, key);
        ArchiveEngine engine(cipher);
        engine.open(argv[4], OpenMode::Create);
        engine.setKeyContext(key);
        AddFileRequest request;
        request.source = argv[3];
        request.smartLevel = 12;
        if (!record || !WriteArchiveKeyRef(engine, 0x1234, 1, "Peer key", nullptr) ||
            !engine.addFile(request, &*record))
            status = 4;
        engine.close(CloseMode::Normal);
    } catch (const std::exception&) {
        status = 4;
    }
    ZXPCOMM_TOKEN_ReleaseEncryptionKeyContext(tokenContext, keyContext);
    return status;
}
