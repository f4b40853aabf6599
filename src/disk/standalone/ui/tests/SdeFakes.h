/*
 * Implements the tool's three call interfaces over plain public fields, so dialogs and the
 * start-up flow run without a service or a driver. A test sets the fields, hands the object to the
 * code under test and then reads its log. Results and output values are independent: where a call
 * has both, the output is mostly filled even when the result is a failure. Machine guards its log
 * with a mutex but not its other fields, so those should be set before the run starts; FakeHost
 * has no lock.
 */
#pragma once
// The standalone tool's tests' stand-ins for the machine: a host that answers with any machine state
// and records what was opened, the service's user calls, and the wizard's calls with a log of what
// was asked of them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "disk/standalone/UserList.h"
#include "disk/standalone/ui/EncryptWizard.h"
#include "disk/standalone/ui/SdeCalls.h"
#include "disk/standalone/ui/SdeHost.h"
#include "ui/Dialog.h"

namespace zxp::sde::fakes {

namespace fs = std::filesystem;

inline std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A user store that is valid but empty: userList writes the tag and leaves the rest of the
// caller's buffer as it was. The buffer must already hold at least 4 bytes.
class Users final : public SdeCalls
{
public:
    std::uint32_t userLimit(std::uint32_t& l) override
    {
        l = 8;
        return 0;
    }
    std::uint32_t userList(std::vector<std::uint8_t>& buffer) override
    {
        storeLe32(buffer.data(), kUserListTag);
        return 0;
    }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>&) override { return 0; }
    std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) override
    {
        // Differs from the 0xAB that FakeHost fills in, so the two sources of the identifier can
        // be told apart.
        guid.fill(0x11);
        return 0;
    }
    std::uint32_t addUser(const std::string&, const SecureBuffer&, const std::string&, const SecureBuffer&) override
    {
        return 0;
    }
    std::uint32_t removeUser(const std::string&, const std::string&, const SecureBuffer&) override { return 0; }
    std::uint32_t changePassword(const std::string&, const SecureBuffer&, const SecureBuffer&) override { return 0; }
};

// Each action is logged before its result is chosen, so a refused call shows up in the log too.
// powerSource and touchInput just answer and are not logged.
class Machine final : public WizardCalls
{
public:
    // Taken by note and logged, which lets calls arrive on another thread than the test's. It is
    // not recursive: code that already holds it must not call either of them.
    std::mutex lock;
    std::vector<std::string> log;
    std::uint32_t generalResult = 0;
    std::uint32_t generalFlags = 0;
    std::uint32_t preCheckResult = 0;
    std::uint32_t verdict = 0;
    std::uint32_t safeStartResult = 0;
    // Compared exactly, case included; addUser for this name returns 0xC0010050.
    std::string refuseUser;
    // With the default, a layout id of 0 is the one refused.
    std::uint32_t unmappedLayout = 0; // a layout the pre-boot side has no map for
    platform::PowerSource power = platform::PowerSource::Mains;

    void note(const std::string& s)
    {
        std::lock_guard guard(lock);
        log.push_back(s);
    }
    // Matches the start of an entry, so a test can leave out the tail: "encrypt 0 00000002" finds
    // that call whatever its mode and password.
    bool logged(const std::string& prefix)
    {
        std::lock_guard guard(lock);
        return std::any_of(log.begin(), log.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
    std::uint32_t makeKeyboardFile(const fs::path&, std::uint32_t klid, std::uint32_t flag) override
    {
        note("map " + std::to_string(klid) + "/" + std::to_string(flag));
        return klid == unmappedLayout ? 0xC0310002 : 0;
    }
    void installKeyboardMap(const fs::path&) override { note("install"); }
    std::uint32_t encrypt(std::uint32_t disk, std::uint32_t mask, std::uint32_t mode,
                          const SecureBuffer& adminPassword) override
    {
        char line[64];
        // Disk 0, mask 2, mode 1 gives "encrypt 0 00000002 1 ". The numbers need at most 39
        // characters, so 64 are enough; the password is appended outside this buffer because its
        // length is not bounded.
        std::snprintf(line, sizeof line, "encrypt %u %08X %u ", disk, mask, mode);
        note(line + text(adminPassword));
        return 0;
    }
    void updateLanguage() override { note("language"); }
    std::uint32_t addUser(const std::string& name, const SecureBuffer& password, const SecureBuffer& admin) override
    {
        note("add " + name + " " + text(password) + " " + text(admin));
        return name == refuseUser ? 0xC0010050 : 0;
    }
    std::uint32_t launchProgressApp() override
    {
        note("progress");
        return 0;
    }
    std::uint32_t generalCompatibility(std::uint32_t& flags) override
    {
        note("general");
        flags = generalFlags;
        return generalResult;
    }
    std::uint32_t preCheck(std::uint32_t disk, std::uint32_t mask, bool whole, std::uint32_t& v) override
    {
        char line[64];
        std::snprintf(line, sizeof line, "precheck %u %08X %d", disk, mask, whole ? 1 : 0);
        note(line);
        // Set even when preCheckResult is a failure, so a caller has to look at the result first.
        v = verdict;
        return preCheckResult;
    }
    std::uint32_t enableSafeStart() override
    {
        note("safestart");
        return safeStartResult;
    }
    platform::PowerSource powerSource() override { return power; }
    bool touchInput() override { return touch; }
    bool touch = false;
    void openAddress(const QString& address) override { note("open " + address.toStdString()); }
};

// Starts out as a machine in good order: single instance, administrator, service running, logged
// in, no encryption yet. A test changes just the fields its case is about.
class FakeHost final : public SdeHost
{
public:
    bool instanceFree = true;
    bool enterprise = false;
    bool administrator = true;
    bool service = true;
    std::uint32_t tokenResult = 0;
    bool loggedIn = true;
    std::uint32_t uninstall = 0; // 0: no full-disk encryption yet
    std::uint32_t safeStart = 0;
    bool restartAllowed = true;
    std::uint32_t restartResult = 0;
    std::uint32_t efi = 0;
    std::uint32_t refreshResult = 0;
    DiskSummary disks{2, {0, 1}};
    std::map<std::uint32_t, std::uint32_t> schemes; // disk → scheme (encrypted disks)
    std::map<std::uint32_t, std::uint8_t> states;   // disk → conversion state
    std::uint32_t bootCheck = 0;
    // Both dialogs end as cancelled unless a test says otherwise.
    int diskManagementAnswer = ui::IDCANCEL;
    int wizardAnswer = ui::IDCANCEL;
    std::vector<std::string> log;

    bool diagnostics = false;
    std::filesystem::path documents;
    bool diagnosticsEnabled() override { return diagnostics; }
    std::filesystem::path documentsFolder() override { return documents; }
    bool grabInstance() override { return instanceFree; }
    bool isEnterpriseClient() override { return enterprise; }
    bool isAdministrator() override { return administrator; }
    bool isServiceRunning() override { return service; }
    std::uint32_t loggedInToken(std::uint32_t& serial, bool& in) override
    {
        // The output values are filled in whatever tokenResult says.
        serial = 7;
        in = loggedIn;
        return tokenResult;
    }
    std::uint32_t checkUninstallConditions() override { return uninstall; }
    std::uint32_t safeStartValue() override
    {
        // Reading is logged as well, which lets a test check whether the value was asked for and
        // at which point in the sequence.
        log.push_back("safe start read");
        return safeStart;
    }
    bool canRestart() override
    {
        log.push_back("can restart asked");
        return restartAllowed;
    }
    void bindService() override { log.push_back("bound"); }
    std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) override
    {
        guid.fill(0xAB);
        return 0;
    }
    std::uint32_t isEfi() override { return efi; }
    std::uint32_t refreshDisks(DiskSummary& summary) override
    {
        log.push_back("refresh");
        summary = disks;
        return refreshResult;
    }
    std::uint32_t driveScheme(std::uint32_t disk, std::uint32_t& scheme) override
    {
        const auto it = schemes.find(disk);
        // An unlisted disk fails and leaves the output untouched; find() is used so that asking
        // does not add an entry.
        if (it == schemes.end())
            return 0xC001001D;
        scheme = it->second;
        return 0;
    }
    std::uint32_t conversionState(std::uint32_t disk, std::uint8_t& state) override
    {
        const auto it = states.find(disk);
        if (it == states.end())
            return 0xC001001D;
        state = it->second;
        return 0;
    }
    std::uint32_t checkBootDisk() override { return bootCheck; }
    int runDiskManagement(QWidget*, bool converting) override
    {
        // The mode becomes part of the entry, so one lookup tells both that the dialog ran and how
        // it was called.
        log.push_back(converting ? "disks converting" : "disks");
        return diskManagementAnswer;
    }
    int runWizard(QWidget*, bool full) override
    {
        log.push_back(full ? "wizard full" : "wizard safe start");
        return wizardAnswer;
    }
    void runUserManagement(QWidget*) override { log.push_back("users"); }
    std::uint32_t restart() override
    {
        log.push_back("restart");
        return restartResult;
    }
    std::uint32_t launchProgressApp() override { return 0; }
    void openAddress(const QString& address) override { log.push_back("open " + address.toStdString()); }

    // Needs the whole entry, unlike Machine::logged: "open" alone does not find "open " followed
    // by an address.
    bool saw(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }
};

} // namespace zxp::sde::fakes
