/*
 * Takes one request to encrypt or decrypt a folder through an ordered chain of checks and, if it
 * passes, runs the wizard sheet. The work is nested: `run` brackets `afterInitialise` with the
 * library's start and stop, which in turn brackets `runHeld` with the filter registration and the
 * logout block, so each layer undoes only what it set up. The token's serial and the log folder
 * are kept as members on the way and go into the `WizardState` that the sheet works on. Status
 * codes are read as signed numbers in several places, where a negative one ends the run.
 */
#include "desktop/folder-wizard/Gatekeeper.h"

#include "desktop/folder-wizard/WizardTexts.h"
#include "platform/named/NamedObjects.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"
#include "ui/resources/Format.h"

#include <cstdio>

namespace zxp::folderwizard {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kIsEncryptableChecks = 7; // protected children and parents, system files
constexpr std::uint32_t kIsEncryptableProfiles = 8;

// Used for message texts only; the conversion may lose characters, so file work stays on the
// original path.
std::u16string wide(const fs::path& path)
{
    return platform::toUtf16Lossy(path.string());
}

// Keeps references to the caller's folder and calls, so an instance must not outlive either;
// `runFolderWizard` uses a temporary that ends with its statement.
class Gate
{
public:
    Gate(int mode, std::uint32_t flags, const fs::path& folder, const GateCalls& calls)
        : m_mode(mode), m_flags(flags), m_folder(folder), m_calls(calls)
    {}

    std::uint32_t run();

private:
    int say(std::uint32_t textId, std::uint32_t style) { return m_calls.message(wizardText(textId), style); }
    std::uint32_t checkFolderAttributes();
    std::uint32_t checkFolderEncryptable();
    bool checkFolderState();
    std::uint32_t afterInitialise();
    std::uint32_t runHeld();
    void runDecryptionSheet(WizardState& state, TrailLog& log);

    int m_mode;
    std::uint32_t m_flags;
    const fs::path& m_folder;
    const GateCalls& m_calls;
    std::uint32_t m_serial = 0;
    bool m_loggedIn = false;
    fs::path m_logFolder;
};

std::uint32_t Gate::run()
{
    if (!m_calls.takeSingleInstance()) {
        say(wiztxt::AlreadyOpen, ui::MB_ICONINFORMATION);
        return gate::Refused;
    }
    if (m_mode != 0 && m_mode != 1) {
        say(wiztxt::ModeUnsupported, ui::MB_ICONINFORMATION);
        return gate::BadMode;
    }
    int passive = 0;
    // Only a successful query that reports passive stops the run; when the query itself fails, the
    // run goes on.
    if (m_calls.filterPassive(passive) == 0 && passive != 0) {
        say(wiztxt::FilterPassive, ui::MB_ICONINFORMATION);
        return gate::Passive;
    }
    // These attributes matter only to encryption, so decryption skips the check. Unreadable
    // attributes refuse the folder too, but without a message.
    if (m_mode == 0 && checkFolderAttributes() != 0)
        return gate::Refused;
    const std::int32_t initialised = m_calls.initialise();
    if (initialised < 0) {
        m_calls.errorReport(static_cast<std::uint32_t>(initialised), 0, wizardText(wiztxt::ApiInitFailed));
        return static_cast<std::uint32_t>(initialised);
    }
    // Every return inside `afterInitialise` comes back here, so `uninitialise` runs exactly once
    // after a successful start and never after a failed one.
    const std::uint32_t result = afterInitialise();
    m_calls.uninitialise();
    return result;
}

std::uint32_t Gate::checkFolderAttributes()
{
    std::uint64_t attributes = 0;
    if (!m_calls.folderAttributes(m_folder, attributes))
        return gate::Refused;
    if ((attributes & gate::AttrCompressed) != 0) {
        say(wiztxt::Compressed, ui::MB_ICONERROR);
        return gate::Refused;
    }
    if ((attributes & gate::AttrEncrypted) != 0) {
        say(wiztxt::FsEncrypted, ui::MB_ICONERROR);
        return gate::Refused;
    }
    return 0;
}

std::uint32_t Gate::checkFolderEncryptable()
{
    // Tested before the early return for decryption, because a slow path is refused in both modes.
    if (m_calls.isSlowPath(m_folder)) {
        say(m_mode == 1 ? wiztxt::NetworkDecrypt : wiztxt::NetworkEncrypt, ui::MB_ICONERROR | ui::MB_SETFOREGROUND);
        return status::Failed;
    }
    if (m_mode == 1)
        return 0;
    // With `FlagAllowProfiles` (0x20) set the mask is 7 | 8 = 15, otherwise 7.
    const std::uint32_t checks =
        kIsEncryptableChecks | ((m_flags & gate::FlagAllowProfiles) != 0 ? kIsEncryptableProfiles : 0);
    std::string found;
    const std::uint32_t s = m_calls.isFolderEncryptable(m_folder, checks, found);
    if (s == 0)
        return 0;
    if (s == gate::ProtectedChild) {
        // The button pressed decides only whether the general message follows; the folder is
        // refused either way.
        if (m_calls.protectedChildren(m_folder) == ui::IDOK)
            say(wiztxt::NotEncryptable, ui::MB_ICONERROR | ui::MB_SETFOREGROUND);
        return s;
    }
    if (s == gate::RoamingProfile) {
        say(wiztxt::RoamingProfile, ui::MB_ICONERROR | ui::MB_SETFOREGROUND);
        return s;
    }
    if (s == gate::Questionable) {
        std::u16string text;
        if (!found.empty()) {
            // Only the last path component goes into the message: "/a/b/x.sys" gives "x.sys", and
            // a name without a slash is used whole.
            const std::size_t slash = found.find_last_of('/');
            const std::string name = slash == std::string::npos ? found : found.substr(slash + 1);
            text = ui::res::formatText(wizardText(wiztxt::SystemFile), {platform::toUtf16Lossy(cutText(name, 255))});
        } else {
            text = wizardText(wiztxt::QuestionableFiles);
        }
        // Yes is the one answer that turns a non-zero status into 0. Otherwise `Questionable`
        // (0x8023000F) goes back, which is negative as a signed number and so ends the run in
        // `afterInitialise`.
        if (m_calls.message(text, ui::MB_YESNO | ui::MB_ICONWARNING | ui::MB_SETFOREGROUND) != ui::IDYES)
            return s;
        return 0;
    }
    say(wiztxt::NotEncryptable, ui::MB_ICONERROR | ui::MB_SETFOREGROUND);
    return s;
}

bool Gate::checkFolderState()
{
    // Status 0 means protected; any other status, errors included, counts as not protected.
    const bool isProtected = m_calls.isFolderProtected(m_folder) == 0;
    if (m_mode == 0 && isProtected) {
        say(wiztxt::AlreadyEncrypted, ui::MB_ICONERROR);
        return false;
    }
    if (m_mode == 1 && !isProtected) {
        say(wiztxt::NotEncrypted, ui::MB_ICONERROR);
        return false;
    }
    std::string base = m_folder.string();
    // Without this, "/home/a/docs/" would give "/home/a/docs/ (ZXP Backup)", a name inside the
    // folder instead of beside it. The size test leaves a bare "/" as it is.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const fs::path backup = base + kBackupSuffix;
    if (m_calls.exists(backup)) {
        const std::uint32_t id = m_mode == 0 ? wiztxt::BackupExistsEncrypt : wiztxt::BackupExistsDecrypt;
        m_calls.message(ui::res::formatText(wizardText(id), {wide(backup), wide(m_folder)}), ui::MB_ICONERROR);
        return false;
    }
    return true;
}

std::uint32_t Gate::afterInitialise()
{
    // Must come first: it fills `m_serial`, which the policy check and the later key lookup need.
    // `m_loggedIn` is only judged further down, after the folder checks.
    if (const std::uint32_t s = m_calls.loggedInToken(m_serial, m_loggedIn); static_cast<std::int32_t>(s) < 0) {
        m_calls.errorReport(s, 0, wizardText(wiztxt::NoToken));
        return s;
    }
    if (m_calls.wizardDisabled(m_serial)) {
        say(wiztxt::Disabled, ui::MB_ICONERROR);
        return 0;
    }
    if (const std::uint32_t s = checkFolderEncryptable(); static_cast<std::int32_t>(s) < 0)
        return s;
    if (!checkFolderState())
        return gate::NotSuitable;
    // Without a log folder the run goes on; its trail log then writes nothing.
    (void)m_calls.makeLogFolder(m_logFolder);
    if ((m_flags & gate::FlagRunLoggedOut) == 0 && !m_loggedIn) {
        say(wiztxt::NotLoggedIn, 0);
        return gate::NotLoggedIn;
    }
    // Any non-zero status shows the message, but only a negative one stops the run. Nothing has to
    // be given back at that point, since the logout block is taken afterwards.
    if (const std::uint32_t s = m_calls.registerWithFilter(); s != 0) {
        say(wiztxt::DriverMissing, ui::MB_ICONERROR);
        if (static_cast<std::int32_t>(s) < 0)
            return s;
    }
    m_calls.acquireLogoutBlock();
    const std::uint32_t result = runHeld();
    m_calls.releaseLogoutBlock();
    m_calls.unregisterWithFilter();
    return result;
}

std::uint32_t Gate::runHeld()
{
    WizardState state;
    state.folder = m_folder;
    state.flags = m_flags;
    state.mode = m_mode;
    state.serial = m_serial;
    // Preset to failure, so a decryption that returns before its sheet opens reports `Failed`.
    state.result = status::Failed;
    state.keySlot = -2;
    state.logPath = m_logFolder / logFileName(m_calls.randomUuid());
    {
        TrailLog log("ZXPENCWZ", state.logPath);
        if (m_mode == 0)
            m_calls.runSheet(state, log);
        else
            runDecryptionSheet(state, log);
    } // the stop line
    return state.result;
}

// Reads the key from the folder itself, as decryption offers no choice of key. An early return
// leaves `state.result` untouched.
void Gate::runDecryptionSheet(WizardState& state, TrailLog& log)
{
    if (m_calls.isFolderProtected(m_folder) != 0) {
        say(wiztxt::NotProtected, ui::MB_ICONERROR);
        return;
    }
    // Supplies the two ids by which `keyInformation` then finds the key on the token, so the order
    // matters.
    if (m_calls.folderKeyIdentity(m_folder, state.key.keyId, state.key.keySubId) != 0) {
        say(wiztxt::InvalidMarker, 0);
        return;
    }
    std::uint32_t extended = 0;
    if (const std::uint32_t s = m_calls.keyInformation(m_serial, state.key, extended); s != 0) {
        m_calls.errorReport(s, extended, wizardText(wiztxt::KeyInfoFailed));
        return;
    }
    state.keySlot = state.key.slot;
    m_calls.runSheet(state, log);
}

} // namespace

bool takeWizardInstance()
{
    // Creating a mutex that already exists still returns a valid handle, and only the last error
    // tells the cases apart; clearing it first keeps an older error from being taken for this
    // call's.
    win::SetLastError(0);
    const win::HANDLE handle = win::CreateMutexA(nullptr, FALSE, kSingleInstanceName);
    const auto error = win::GetLastError();
    // Another process's wizard may also show as access refused by the object layer.
    return handle != nullptr && error != win::ERROR_ALREADY_EXISTS && error != win::ERROR_ACCESS_DENIED;
}

std::uint32_t runFolderWizard(int mode, std::uint32_t flags, const fs::path& folder, const GateCalls& calls)
{
    return Gate(mode, flags, folder, calls).run();
}

std::string logFileName(std::array<std::uint8_t, 16> b)
{
    // Byte 6 gets the version nibble 4 and byte 8 the variant bits 10, so 0xFF becomes 0x4F and
    // 0xBF. The array is a copy, so the caller's bytes stay unchanged.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    // The name takes 7 + 36 + 4 = 47 characters plus the terminator, so 64 is enough.
    char text[64];
    std::snprintf(text, sizeof text, "zxplog_%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X.log",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

LauncherCommand parseLauncherCommand(int argc, const char* const* argv)
{
    // The count includes the program name, so exactly two arguments must follow it; only the first
    // is looked at here.
    if (argc != 3)
        return LauncherCommand::Usage;
    const std::string_view command = argv[1];
    if (platform::equalsNoCase(command, std::string_view("encrypt")))
        return LauncherCommand::Encrypt;
    if (platform::equalsNoCase(command, std::string_view("decrypt")))
        return LauncherCommand::Decrypt;
    return LauncherCommand::Unknown;
}

} // namespace zxp::folderwizard
