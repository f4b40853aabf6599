// The other user of the archive key-transfer tests: a process with its own places and its own
// token agent, working on archives through the same controller.
//
//   zxparchive_transfer_peer ROOT SERIAL PASSWORD create ARCHIVE SOURCE
//       a new archive under the key in slot 1, holding SOURCE
//   zxparchive_transfer_peer ROOT SERIAL PASSWORD answer ARCHIVE SLOT TOFILE SAVEPATH
//       opens ARCHIVE, adds the files after SAVEPATH (a ".zxr" becomes a stored request), then
//       applies every transfer, sending the key in SLOT; with TOFILE 1 updates go to SAVEPATH
//   zxparchive_transfer_peer ROOT SERIAL PASSWORD request OUT
//       a key request of this key-file written to OUT
//
// Points the ZENTROX_* places at ROOT/{machine,user,run}. What it was shown and what the key
// picker saw go to ROOT/peer.txt, a line each. Exit 0 when the command did its work.
#include "TransferTestSupport.h"

#include "archive/engine/TokenCipher.h"
#include "archive/operations/ArchiveController.h"
#include "archive/operations/KeyTransfers.h"
#include "clients/keytransfer/ZxpKtw.h"
#include "clients/zxpapi/zxpapi.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace zxp::archive;
using namespace zxp::archive::ops;
namespace fs = std::filesystem;

namespace {

class PeerPrompts : public ArchivePrompts
{
public:
    PeerPrompts(std::uint32_t serial, std::ofstream& log) : m_serial(serial), m_log(log) {}
    std::optional<KeyChoice> choice;
    std::optional<fs::path> savePath;

    void message(const std::string& text, MessageIcon) override { m_log << "message " << text << "\n"; }
    bool askYesNo(const std::string& text) override
    {
        m_log << "question " << text << "\n";
        return true;
    }
    std::uint32_t enterPassword(const std::string&, zxp::SecureBuffer&) override { return 0x401C000A; }
    std::uint32_t pickKey(std::uint32_t, KeyChoice& out) override
    {
        if (!choice)
            return 0x401C000A;
        out.keyChosen = true;
        out.slot = choice->slot;
        out.keySerial = choice->keySerial;
        out.keyId = choice->keyId;
        return 0;
    }
    std::optional<fs::path> saveFile(const std::string&, const std::string& name) override
    {
        m_log << "save " << name << "\n";
        return savePath;
    }
    std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn) override
    {
        serial = m_serial;
        loggedIn = Zxp_IsTokenLoggedIn(m_serial) == 0;
        return 0;
    }
    std::uint32_t acquireLogoutBlock() override { return 0; }
    std::uint32_t releaseLogoutBlock() override { return 0; }
    ReplaceAnswer askReplace(const std::string&) override { return ReplaceAnswer::Yes; }
    std::optional<AddChoice> chooseFilesToAdd() override { return std::nullopt; }
    std::optional<fs::path> chooseFolder(const std::string&) override { return std::nullopt; }

private:
    std::uint32_t m_serial;
    std::ofstream& m_log;
};

int run(int argc, char** argv, std::ofstream& log)
{
    const auto serial = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
    const auto password = zxp::platform::toUtf16(argv[3]);
    if (!password ||
        Zxp_LoginWithPasswordW(serial, password->c_str(), static_cast<std::uint32_t>(password->size())) != 0)
        return 2;
    const std::string command = argv[4];
    if (command == "request") {
        void* blob = nullptr;
        std::uint32_t length = 0;
        if (ZXPKTW_ProcessTransferData(serial, nullptr, nullptr, 0, &blob, &length) != 0)
            return 5;
        zxp::ktw::testing::writeFile(argv[5], {static_cast<std::uint8_t*>(blob), length});
        ZXPKTW_FreeTransferData(blob);
        return 0;
    }

    TokenCipher cipher;
    ArchiveEngine engine(cipher);
    PeerPrompts prompts(serial, log);
    ArchiveController controller(engine, prompts);
    KeyTransfers transfers(controller);
    controller.onTokenEvent(serial, kTokenLoggedIn);
    const fs::path archive = argv[5];

    if (command == "create" && argc >= 7) {
        KeyChoice& choice = prompts.choice.emplace();
        choice.slot = 1;
        if (Zxp_GetEncryptionKeyInformationForSlotW(serial, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                    &choice.keySerial, &choice.keyId, nullptr, nullptr) != 0)
            return 6;
        prompts.savePath = archive;
        if (!controller.newArchive() || !controller.addPathList({fs::path(argv[6])}, std::string()))
            return 7;
        controller.closeArchive();
        return 0;
    }
    if (command == "answer" && argc >= 9) {
        ArchiveSettings settings = controller.settings();
        settings.toFile = static_cast<std::uint32_t>(std::atoi(argv[7]));
        controller.setSettings(settings);
        prompts.savePath = fs::path(argv[8]);
        if (!controller.openArchive(archive, false))
            return 8;
        std::vector<fs::path> files;
        for (int i = 9; i < argc; ++i)
            files.emplace_back(argv[i]);
        if (!files.empty() && !controller.addPathList(files, std::string()))
            return 9;
        zxp::ktw::testing::ScriptedUi ui;
        ui.pick = static_cast<unsigned>(std::atoi(argv[6]));
        zxp::ktw::setTransferUi(&ui);
        const bool applied = transfers.applyAllTransfers();
        zxp::ktw::setTransferUi(nullptr);
        log << "picker " << zxp::platform::toUtf8Lossy(ui.lastRequest.requesterName) << " "
            << ui.lastRequest.requesterSerial << " " << (ui.lastRequest.hasGroupCode ? 1 : 0) << " "
            << ui.lastRequest.groupCode << " " << ui.picks << "\n";
        controller.closeArchive();
        return applied && ui.picks > 0 ? 0 : 10;
    }
    return 4;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
        return 4;
    const fs::path root = argv[1];
    ::setenv("ZENTROX_MACHINE_DIR", (root / "machine").c_str(), 1);
    ::setenv("ZENTROX_USER_DIR", (root / "user").c_str(), 1);
    ::setenv("ZENTROX_RUNTIME_DIR", (root / "run").c_str(), 1);
    if (Zxp_Initialise() != 0)
        return 3;
    int rc = 0;
    {
        std::ofstream log(root / "peer.txt", std::ios::app);
        rc = run(argc, argv, log);
    }
    zxp::ktw::testing::shutdownAgent();
    return rc;
}
