/*
 * Runs the boot administration command: it reads the switches, opens the log, takes a machine-wide
 * lock and then carries out the chosen mode. The special upgrade renews the loader through the
 * helper before it touches the EFI files, and a plain language switch only writes the loader's
 * language. The keyboard step follows either of them, and the automatic mode comes last. Work
 * outside the process goes largely through the hooks of the environment, which the constructor
 * fills with the real implementations where the caller left them empty. Outcomes go to the log,
 * and only the special upgrade can end with a nonzero code.
 */
#include "disk/bootadm/BootAdm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/keyboard/ZxpUkils.h"
#include "common/AppData.h"
#include "common/CmdLineParser.h"
#include "disk/bootadm/BootAdmRun.h"
#include "disk/bootadm/HelperClient.h"
#include "platform/Environment.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

namespace zxp::bootadm {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kQueryProtectedPartitions = 10;
// This is the position of the number in the reply record, not a number of partitions.
constexpr std::size_t kProtectedCount = 524;
constexpr std::uint32_t kQueryFailed = 0xC00C0003;
constexpr std::uint32_t kKeyboardsNotNeeded = 0x40310008;

// Returns 0xFFFFFFFF when the device does not open, kQueryFailed when the call fails or the reply
// is not a full record, and otherwise the driver's own result. The flag is written only after a
// full reply, so the caller has to preset it.
std::uint32_t queryEncryptedPartitions(bool& encrypted)
{
    fde::client::FdeControlClient device;
    if (!device.open(fde::client::Device::Public))
        return 0xFFFFFFFFu;
    fde::client::FdeRequest request;
    request.setU32(fde::kRecordParameters, kQueryProtectedPartitions);
    std::uint32_t returned = 0;
    const kernel::NTSTATUS status = device.call(fde::IOCTL_ZXPFDE_QUERYSYSTEM, request, &returned);
    if (!kernel::NT_SUCCESS(status) || returned != request.size())
        return kQueryFailed;
    // A count is believed only together with a zero result, so a reply that reports an error
    // leaves the flag false.
    encrypted = request.result() == 0 && request.u32(kProtectedCount) > 0;
    return request.result();
}

// Declared here because the constructor installs it as a default hook, while the definition stands
// at the end in the same unnamed namespace.
std::uint32_t modifyLoaderStringTable(const std::uint8_t* table, std::uint16_t length);

// Reads a decimal number and gives 0 for a missing value, text without leading digits or a number
// too big for 32 bits. Text after the digits is ignored: "1033" and "1033x" both give 0x0409, but
// "0x409" stops after its first digit and gives 0.
std::uint32_t parseLangId(const std::optional<std::u16string>& value)
{
    if (!value)
        return 0;
    const auto text = platform::toUtf8(*value);
    if (!text)
        return 0;
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id, 10);
    if (error != std::errc() || end == text->data())
        return 0;
    // Only the low 16 bits form the identifier, so 66569 (0x10409) also becomes 0x0409.
    return id & 0xFFFFu;
}

// Where the log goes when the tools' application-data folder cannot be had: the top of the machine
// state, the place only administrators write to and the one every run can still find, so the run
// goes on with a log rather than without one.
fs::path fallbackLogPath()
{
    return platform::placePath(platform::Place::MachineState) / "bootadm.log";
}

// One run at a time on the machine: two runs would write the same loader and partition.
platform::UniqueFd takeRunLock()
{
    // The error is not looked at, because a folder that could not be made lets the open below fail
    // and the caller then gets no lock.
    std::error_code ec;
    const fs::path folder = platform::placePath(platform::Place::MachineState);
    fs::create_directories(folder, ec);
    // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC keeps the descriptor
    // out of programs started later, which could otherwise hold the lock after this run has ended.
    platform::UniqueFd fd(::open((folder / "bootadm.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // LOCK_NB makes a second run return at once instead of waiting. The lock lasts as long as the
    // returned descriptor stays open, so the caller must keep it.
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return platform::UniqueFd();
    return fd;
}

} // namespace

// Works on its own copy of the environment and replaces only what is empty, so a hook supplied by
// the caller stays in force. After this the hooks set here can be called without testing them.
BootAdmRun::BootAdmRun(const BootAdmEnvironment& environment)
    : m_env(environment), m_log([&] {
          common::DiagLogOptions options;
          options.build = common::DiagLogBuild::BootLoaderAdmin;
          options.localTime = environment.localTime;
          return options;
      }())
{
    if (m_env.zxpcore.empty())
        m_env.zxpcore = platform::placePath(platform::Place::MachineState) / "zxpcore";
    // The helper reads only files whose folder is zxpcore by its real path.
    std::error_code ec;
    // The weakly canonical form also works when the last parts of the path do not exist yet. If it
    // fails, the path stays as it was given.
    if (const fs::path real = fs::weakly_canonical(m_env.zxpcore, ec); !ec)
        m_env.zxpcore = real;
    if (!m_env.helperAvailable)
        m_env.helperAvailable = [] {
            fs::path path;
            return FindHelper(path);
        };
    if (!m_env.helper)
        m_env.helper = [](std::uint32_t code, HelperRecord& record) { return RunHelper(code, record); };
    if (!m_env.queryEncrypted)
        m_env.queryEncrypted = queryEncryptedPartitions;
    if (!m_env.modifyLoaderStringTable)
        m_env.modifyLoaderStringTable = modifyLoaderStringTable;
    if (!m_env.espProtect)
        m_env.espProtect = folderfilter::espProtectRequest;
    if (!m_env.sleep)
        m_env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    if (!m_env.currentKlid)
        m_env.currentKlid = [] {
            // No desktop session belongs to an installer's run: the system keyboard setting counts.
            return ZXPUKILS_GetLoaderDefaultKLID();
        };
    if (!m_env.installKeyboardsForUpgrade)
        m_env.installKeyboardsForUpgrade = [](const fs::path& keymap, std::uint32_t klid) {
            // The converted path needs a name of its own, so that the pointer passed on stays
            // valid during the call.
            const std::u16string path = platform::toUtf16Lossy(keymap.string());
            return ZXPUKILS_InstallKeyboardsForUpgrade(path.c_str(), klid);
        };
}

// Formats like printf into a fixed buffer. Text that does not fit is not cut: the whole line is
// replaced by the fixed invalid-buffer line, so a long path can cost the entire message.
void BootAdmRun::line(const char* format, ...)
{
    char buffer[common::kMaxDiagText + 1];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        m_log.WriteLine(common::kInvalidBufferLine);
        return;
    }
    const std::u16string text = platform::toUtf16Lossy(buffer);
    m_log.WriteLine(text.c_str());
}

bool BootAdmRun::isEfi() const
{
    std::error_code ec;
    // An error while looking counts as no EFI, because the overload with an error code returns
    // false instead of throwing.
    return fs::is_directory(m_env.firmwareDir, ec);
}

common::EspVolume* BootAdmRun::esp()
{
    // The flag is separate from the pointer so that a failed opening is remembered too: later
    // calls return the same null without trying again. The run owns the volume, so callers must
    // not keep the pointer beyond it.
    if (!m_espOpened) {
        m_espOpened = true;
        m_esp = common::openMachineEsp(m_env.espPlace);
    }
    return m_esp.get();
}

// Nothing is unpacked here; the hook only answers whether a helper can be had. Callers ask this
// before they send it a request.
bool BootAdmRun::extractHelper()
{
    return m_env.helperAvailable();
}

void BootAdmRun::logExtracted()
{
    // The path is looked up again, since extractHelper gives only a yes or no.
    std::filesystem::path path;
    FindHelper(path);
    line("Extracted driver to %s [%s]\n", kHelperFileName, path.c_str());
}

std::uint32_t BootAdmRun::sendHelper(std::uint32_t code, HelperRecord& record)
{
    return m_env.helper(code, record);
}

std::uint32_t BootAdmRun::queryEncrypted(bool& encrypted)
{
    // Cleared first because the query may return an error without writing the flag.
    encrypted = false;
    return m_env.queryEncrypted(encrypted);
}

// Makes sure the loader has keyboards once partitions are encrypted, and leaves without a word
// when none are. The helper's answer decides: a count above 0 leads to the length update, a count
// of 0 or a partial state to an installation, and any other status ends the step. Failures are
// only logged, so they do not change the exit code of the run.
void BootAdmRun::keyboardStep()
{
    bool encrypted = false;
    if (const std::uint32_t st = queryEncrypted(encrypted); st != 0) {
        line("Unable to determine encrypted state : %08X\n", st);
        return;
    }
    if (!encrypted)
        return;
    const std::uint32_t klid = m_env.currentKlid();
    const fs::path keymap = zxpcore() / kKeymapName;
    if (!extractHelper()) {
        line("Failed to extract driver\n");
        return;
    }
    logExtracted();
    HelperRecord query;
    // The same field carries the request value in and the count out, so it is read as a count only
    // when the status is 0.
    query.setU32(helperoff::keyboardCount, 0xFFFFFFFFu);
    line("Params: %x\n", 0xFFFFFFFFu);
    std::uint32_t st = sendHelper(IOCTL_ZXPHLPR_QUERYKEYBOARDS, query);
    bool upgrade = false;
    if (st == 0 && query.u32(helperoff::keyboardCount) > 0) {
        line("%u keyboards are installed, NOT upgrading\n", query.u32(helperoff::keyboardCount));
    } else if (st == 0) {
        line("No keyboards are installed, upgrading\n");
        upgrade = true;
    } else if (st == kKeyboardEntryEmpty || st == kKeyboardNotInstalled) {
        line("Keyboards in partial state, upgrading\n");
        upgrade = true;
        // A partial state is a reason to install and not a failure, so the status is cleared;
        // otherwise the check below would end the step.
        st = 0;
    } else {
        line("Keyboard problem, not upgrading, error %08X\n", st);
    }
    if (st != 0)
        return;
    if (!upgrade) {
        line("Keyboards already installed, applying MaxLength fix\n");
        HelperRecord fix;
        line("Keyboard Length Update returned 0x%08X\n", sendHelper(IOCTL_ZXPHLPR_FIXKEYBOARDLENGTH, fix));
        return;
    }
    // This call is given the keymap path first, and the helper receives the same path afterwards,
    // so the order of the two matters.
    const std::uint32_t made = m_env.installKeyboardsForUpgrade(keymap, klid);
    // This code is not 0 either, so it has to be tested before the general failure check, which
    // would log it as an error.
    if (made == kKeyboardsNotNeeded) {
        line("Keyboards do not require installing\n");
        return;
    }
    if (made != 0) {
        line("Failed to generate upgrade keymap : %s : %08X\n", keymap.c_str(), made);
        return;
    }
    HelperRecord install;
    line("Params: %x, %s\n", 0xFFFFFFFFu, keymap.c_str());
    // If the record does not take the path, the helper is not called at all.
    if (!install.setText(helperoff::keymapPath, helperoff::keymapPathChars, keymap.string())) {
        line("Keyboards could not be installed : %08X\n", kHelperBadParameter);
        return;
    }
    const std::uint32_t installed = sendHelper(IOCTL_ZXPHLPR_INSTALLKEYBOARDS, install);
    if (installed != 0)
        line("Keyboards could not be installed : %08X\n", installed);
    else
        line("Keyboards installed successfully\n");
}

// Asks the helper to renew the loader from the zxpcore folder. Folder and file name travel in
// separate fields, and a field that cannot be filled gives kHelperBadParameter without any request
// being sent.
std::uint32_t BootAdmRun::upgradeLoader()
{
    HelperRecord record;
    record.setU32(helperoff::upgradeDisk, 0xFFFFFFFFu);
    std::string folder = zxpcore().string();
    // The folder is passed with exactly one slash added if it lacks one, so ".../zxpcore" becomes
    // ".../zxpcore/". The test for empty must come first, as back() on an empty string is
    // undefined.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    line("Params: %x, %s\n", 0xFFFFFFFFu, folder.c_str());
    if (!record.setText(helperoff::upgradeFolder, helperoff::upgradeFolderChars, folder) ||
        !record.setText(helperoff::upgradeImage, helperoff::upgradeImageChars, "zxpldr.bin"))
        return kHelperBadParameter;
    return sendHelper(IOCTL_ZXPHLPR_UPGRADELOADER, record);
}

namespace {

// The switches of a run; false (and none) when the arguments make no command line.
bool parseSwitches(const std::vector<std::string>& args, common::CCmdLineParser& parser)
{
    std::vector<const char*> argv;
    // The first element takes the place of the program name. The others point into the strings of
    // args, which must stay unchanged until the command line is built.
    argv.push_back("bootadm");
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    const auto commandLine = common::commandLineFromArguments(static_cast<int>(argv.size()), argv.data());
    if (!commandLine)
        return false;
    parser.Parse(commandLine->c_str());
    return true;
}

} // namespace

// Each argument must itself begin with '-' or '/', so a value passed as an argument of its own, as
// in "-l" followed by "1033", is refused. RunBootAdm does not ask this function, so a caller that
// wants unknown switches rejected has to do it beforehand.
bool BootAdmSwitchesKnown(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        if (arg.empty() || (arg[0] != '-' && arg[0] != '/'))
            return false;
    }
    common::CCmdLineParser parser;
    if (!parseSwitches(args, parser))
        return false;
    // The names are compared exactly, so the two long switches are lowered here just as RunBootAdm
    // lowers them for its lookups.
    const std::u16string known[] = {platform::toLowerAscii(platform::toUtf16Lossy(kSpecialUpgradeSwitch)),
                                    platform::toLowerAscii(platform::toUtf16Lossy(kAutoFdeSwitch)),
                                    u"l",
                                    u"s",
                                    u"u",
                                    u"lo",
                                    u"li"};
    for (const auto& [name, value] : parser.switches()) {
        if (std::find(std::begin(known), std::end(known), name) == std::end(known))
            return false;
    }
    return true;
}

int RunBootAdm(const std::vector<std::string>& args, const BootAdmEnvironment& environment)
{
    common::CCmdLineParser parser;
    (void)parseSwitches(args, parser);
    auto lower = [](const char* name) { return platform::toLowerAscii(platform::toUtf16Lossy(name)); };
    const bool special = parser.GetValue(lower(kSpecialUpgradeSwitch)).has_value();
    const bool autoFde = parser.GetValue(lower(kAutoFdeSwitch)).has_value();
    const auto language = parser.GetValue(u"l");
    const bool stamp = parser.GetValue(u"s").has_value();
    // These three have no action of their own here; they count only as a conflict with the
    // automatic mode.
    const bool others = parser.GetValue(u"u") || parser.GetValue(u"lo") || parser.GetValue(u"li");

    BootAdmRun run(environment);
    fs::path logPath = environment.logPath;
    if (logPath.empty()) {
        fs::path folder;
        logPath = common::commonAppDataFolder(folder) ? folder / "bootadm.log" : fallbackLogPath();
    }
    const std::u16string logPath16 = platform::toUtf16Lossy(logPath.string());
    // Without a log the run ends before it takes the lock or changes anything, and still returns
    // 0.
    if (logPath.empty() || !run.log().Open(logPath16.c_str())) {
        std::fputs("bootadm: Failed to create log file\n", stderr);
        return 0;
    }
    run.log().WriteSeparator(u'-');
    run.log().WriteTimeStamp();
    run.line("bootadm command line %s\n", platform::toUtf8Lossy(parser.commandLine()).c_str());

    // Taken after the log is open, so that a refused run can record why. The descriptor lives
    // until the function returns and so covers the keyboard step and the automatic mode as well.
    const platform::UniqueFd lock = takeRunLock();
    if (!lock.valid()) {
        run.line("Another bootadm run is in progress; this one does nothing.\n");
        // Only the special upgrade tells its caller how it went; the other modes end with 0 anyway.
        if (!autoFde && special) {
            run.line("Aborting upgrade due to error code %08X\n", kUpgradeLockHeld);
            return static_cast<int>(kUpgradeLockHeld);
        }
        return 0;
    }

    // The automatic mode must stand alone. The return also skips the keyboard step, so a mixed
    // command line changes nothing.
    if (autoFde && (special || stamp || language || others)) {
        run.line("AutoFDEMode flag passed in conjunction with other flags. This is not allowed!\n");
        return 0;
    }
    if (!autoFde && special) {
        run.line("Doing special upgrade %s\n", kSpecialUpgradeSwitch);
        run.line("ZXP Core location : %s\n", run.zxpcore().c_str());
        if (!run.extractHelper()) {
            // Without the helper the loader cannot be renewed, and the EFI files must not move
            // ahead of it.
            run.line("Failed to extract driver\n");
            run.line("Aborting upgrade due to error code %08X\n", kHelperMissing);
            return static_cast<int>(kHelperMissing);
        }
        run.logExtracted();
        const std::uint32_t upgraded = run.upgradeLoader();
        // A failed loader renewal ends the run here, before the EFI files, the language and the
        // keyboards are touched.
        if (upgraded != 0) {
            run.line("Aborting upgrade due to error code %08X\n", upgraded);
            return static_cast<int>(upgraded);
        }
        if (run.isEfi()) {
            run.line("System is EFI\n");
            bool encrypted = false;
            // The EFI files are renewed only when the query succeeds and reports encrypted
            // partitions. A failed query is logged, and the run goes on to the language with its
            // result unchanged.
            const std::uint32_t st = run.queryEncrypted(encrypted);
            if (st != 0)
                run.line("Unable to determine FDE state : %08X\n", st);
            else if (!encrypted)
                run.line("Not Encrypted. Doing nothing.\n");
            else if (common::EspVolume* esp = run.esp())
                run.upgradeEfiLoader(*esp);
        }
        // The language is written even without the l switch; the identifier is then 0. The second
        // argument below is fixed to true, where the plain language mode passes on whether s was
        // given.
        const std::uint32_t langId = parseLangId(language);
        run.line("Selected language: LANGID[%04X].  \n", langId);
        run.writeBootLoaderLanguage(langId, true, false, 0);
    } else if (!autoFde && language) {
        const std::uint32_t langId = parseLangId(language);
        run.line("Selected language: LANGID[%04X].  \n", langId);
        run.writeBootLoaderLanguage(langId, stamp, false, 0);
    }
    // Also reached with no switches at all, so a bare run does just this step.
    run.keyboardStep();
    if (autoFde)
        run.autoFdeMode();
    return 0;
}

namespace {

constexpr std::uint32_t kModifyUpdateStringTable = 2;
// The fields follow each other: two 32-bit values at 520 and 524, a 16-bit length at 528 and the
// table right behind it at 530. A table of the full 3566 bytes ends at 4096.
constexpr std::size_t kModifyOperation = 520;
constexpr std::size_t kModifyFlags = 524;
constexpr std::size_t kModifyLength = 528;
constexpr std::size_t kModifyTable = 530;
constexpr std::size_t kModifyLimit = 3566;

// Sends a new string table to the driver. A table of 3567 bytes or more gives 0xFFFFFFFE before
// the device is opened, a device that does not open gives 0xFFFFFFFF, and a failed call gives
// 0xFFFFFFF4. Otherwise the driver's own result is returned.
std::uint32_t modifyLoaderStringTable(const std::uint8_t* table, std::uint16_t length)
{
    if (length > kModifyLimit)
        return 0xFFFFFFFEu;
    fde::client::FdeControlClient device;
    if (!device.open(fde::client::Device::Public))
        return 0xFFFFFFFFu;
    fde::client::FdeRequest request(fde::kLargeRecordSize);
    request.setU32(kModifyOperation, 1);
    request.setU32(kModifyFlags, kModifyUpdateStringTable);
    request.setU16(kModifyLength, length);
    request.put(kModifyTable, table, length);
    std::uint32_t returned = 0;
    const kernel::NTSTATUS status = device.call(fde::IOCTL_ZXPFDE_PUB_MODIFYLOADER, request, &returned);
    // The reply comes back in the same record, so its result is read only when the full size was
    // returned.
    if (!kernel::NT_SUCCESS(status) || returned != request.size())
        return 0xFFFFFFF4u;
    return request.result();
}

} // namespace

} // namespace zxp::bootadm
