/*
 * Gives each test its own machine below a temporary folder and runs bootadm on it in-process.
 * SetUp fills env with paths below m_root and with callbacks that mostly capture the fixture,
 * recording their calls in vectors and answering from fields a test may change between runs. run()
 * hands env to RunBootAdm, and the test then judges the exit code, the recorded calls, the log and
 * the files left behind. TearDown deletes the folder.
 */
#pragma once
// A bootadm run on a temporary machine: its zxpcore folder, a folder as the EFI system partition,
// its log, and stand-ins for the driver host, the folder filter and the helper that record what
// they were asked.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/bootadm/BootAdm.h"
#include "formats/disk/PrebootFiles.h"

namespace zxp::bootadm::testing {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so logged() is simply false when a run
// made no log.
inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The manager's image as the installer leaves it, with its marker.
inline std::string managerImage()
{
    return std::string("MZ manager ") + disk::managermark::kImageMarker + " end";
}

class BootAdmFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("zxpbootadm-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "esp");
        env.zxpcore = m_root / "zxpcore";
        env.firmwareDir = m_root / "efivars"; // made by efi()
        env.espPlace = (m_root / "esp").string();
        env.logPath = m_root / "bootadm.log";
        env.helperAvailable = [this] { return helperPresent; };
        // The code is recorded before the answer is chosen, so a refused request shows up in codes
        // as well. Without a helperAnswer the result is 0 and the record stays as it came.
        env.helper = [this](std::uint32_t code, HelperRecord& record) {
            codes.push_back(code);
            return helperAnswer ? helperAnswer(code, record) : 0u;
        };
        // The flag is filled in even when encryptedQuery is an error, so a test can pair a failed
        // query with either state.
        env.queryEncrypted = [this](bool& encrypted) {
            encrypted = machineEncrypted;
            return encryptedQuery;
        };
        env.modifyLoaderStringTable = [this](const std::uint8_t*, std::uint16_t length) {
            tablesSent.push_back(length);
            return 0u;
        };
        // wasOn reports the state before this request, and the state moves only on a Done answer.
        // With filterProtected true, operation 0 gives wasOn true and turns the guard off;
        // operation 1 then gives wasOn false and turns it on again.
        env.espProtect = [this](std::uint32_t operation, bool& wasOn) {
            protectCalls.push_back(operation);
            wasOn = filterProtected;
            if (filter == folderfilter::EspProtectAnswer::Done)
                filterProtected = operation == 1;
            return filter;
        };
        env.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        env.currentKlid = [] { return 0x409u; };
        env.installKeyboardsForUpgrade = [](const fs::path& keymap, std::uint32_t) {
            writeFile(keymap, "ZXKB");
            return 0u;
        };
        writeFile(env.zxpcore / "zxbtmgrx.efi", managerImage());
        writeFile(env.zxpcore / "scfa.dat", "scancodes");
        writeFile(env.zxpcore / "loader.dat", "loaderdat");
    }
    void TearDown() override { fs::remove_all(m_root); }

    void efi() { fs::create_directories(env.firmwareDir); }
    fs::path esp() const { return m_root / "esp"; }
    fs::path root() const { return m_root; }
    int run(std::vector<std::string> args) { return RunBootAdm(args, env); }
    std::string log() const { return readFile(env.logPath); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    BootAdmEnvironment env;
    bool helperPresent = true;
    std::function<std::uint32_t(std::uint32_t, HelperRecord&)> helperAnswer;
    std::vector<std::uint32_t> codes;
    bool machineEncrypted = true;
    std::uint32_t encryptedQuery = 0;
    std::vector<std::uint16_t> tablesSent;
    folderfilter::EspProtectAnswer filter = folderfilter::EspProtectAnswer::Done;
    bool filterProtected = false;
    std::vector<std::uint32_t> protectCalls;
    std::vector<std::chrono::milliseconds> pauses;

private:
    fs::path m_root;
};

} // namespace zxp::bootadm::testing
