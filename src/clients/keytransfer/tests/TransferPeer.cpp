// The other user of the two-user tests: a process with its own places and its own token agent.
//
//   zxpktw_test_peer ROOT SERIAL PASSWORD REQUEST OUTDIR SLOT...
//
// Points the ZENTROX_* places at ROOT/{machine,user,run}, logs in, answers REQUEST once for each
// SLOT (0: the user cancels the pick) into OUTDIR/update-SLOT.zxu and writes each result, then the
// digest of the test pattern under each slot's key, to OUTDIR/results.txt; stops its agent at the end.
#include "TransferTestSupport.h"

#include "clients/keytransfer/Transfer.h"
#include "clients/keytransfer/ZxpKtw.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 7)
        return 4;
    const std::filesystem::path root = argv[1], outdir = argv[5];
    ::setenv("ZENTROX_MACHINE_DIR", (root / "machine").c_str(), 1);
    ::setenv("ZENTROX_USER_DIR", (root / "user").c_str(), 1);
    ::setenv("ZENTROX_RUNTIME_DIR", (root / "run").c_str(), 1);
    if (Zxp_Initialise() != 0)
        return 3;
    const auto serial = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
    const auto password = zxp::platform::toUtf16(argv[3]);
    const auto request = zxp::ktw::testing::readFile(argv[4]);
    std::ofstream results(outdir / "results.txt");
    int rc = 0;
    if (!password ||
        Zxp_LoginWithPasswordW(serial, password->c_str(), static_cast<std::uint32_t>(password->size())) != 0)
        rc = 2;
    for (int i = 6; rc == 0 && i < argc; ++i) {
        const unsigned slot = static_cast<unsigned>(std::atoi(argv[i]));
        zxp::ktw::testing::ScriptedUi ui;
        ui.pick = slot == 0 ? std::nullopt : std::optional<unsigned>(slot);
        zxp::ktw::setTransferUi(&ui);
        void* update = nullptr;
        std::uint32_t length = 0;
        const std::uint32_t s = ZXPKTW_ProcessTransferData(
            serial, nullptr, request.data(), static_cast<std::uint32_t>(request.size()), &update, &length);
        zxp::ktw::setTransferUi(nullptr);
        char line[64];
        std::snprintf(line, sizeof line, "%u %08X %u\n", slot, s, update != nullptr ? 1u : 0u);
        results << line;
        if (update != nullptr)
            zxp::ktw::testing::writeFile(outdir / ("update-" + std::to_string(slot) + ".zxu"),
                                         {static_cast<std::uint8_t*>(update), length});
        ZXPKTW_FreeTransferData(update);
        std::uint32_t keyId = 0;
        std::uint16_t subId = 0;
        if (slot != 0 &&
            Zxp_GetEncryptionKeyInformationForSlotW(serial, static_cast<std::uint8_t>(slot), nullptr, 0, nullptr,
                                                    nullptr, nullptr, nullptr, &keyId, &subId, nullptr, nullptr) == 0)
            results << "digest " << zxp::ktw::testing::patternDigest(serial, keyId, subId) << "\n";
    }
    results.close();
    zxp::ktw::testing::shutdownAgent();
    Zxp_Uninitialise();
    return rc;
}
