// The full-disk commands' calls on the real service, keyboard library and system.
#include "clients/keyboard/KeyboardLayouts.h"
#include "clients/keyboard/ZxpUkils.h"
#include "clients/service/ZxpComm.h"
#include "enterprise/client/core/ClientSettings.h"
#include "enterprise/client/core/Language.h"
#include "enterprise/client/fde/FdeCommands.h"
#include "enterprise/client/helpers/ClientHelpers.h"
#include "enterprise/client/helpers/LoaderAuthorization.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::enterprise {

namespace {

// Relative to HKEY_LOCAL_MACHINE, which safeStartValue names when it opens the key.
constexpr char16_t kDriverParameters[] = u"System\\CurrentControlSet\\services\\zxpfde\\Parameters";

// The keyboard library's calls take UTF-16 strings, while the callers hold file system paths.
std::u16string filePath(const std::filesystem::path& file)
{
    return platform::toUtf16Lossy(file.string());
}

// The layout in use in the session, when the pre-boot environment can type with it.
std::uint32_t sessionKlid()
{
    // Only the first layout in the list is considered. The result is 0 when the list is empty, the
    // layout is unknown or it isn't marked for pre-boot use; later layouts are not tried in its
    // place.
    const std::vector<keyboard::SessionLayout> layouts = keyboard::sessionLayouts();
    if (layouts.empty())
        return 0;
    const keyboard::LayoutInfo* info = keyboard::findLayout(layouts.front().layout, layouts.front().variant);
    return info != nullptr && info->preboot ? info->klid : 0;
}

} // namespace

// Binds each call to its real counterpart, mostly by turning references, spans and strings into
// the pointers the service functions take. tempFolder is not set here; when it is empty, the
// keyboard file goes to the system's temporary directory.
FdeCalls SystemFdeCalls()
{
    FdeCalls c;
    c.enableTestMode = [](std::uint32_t value, std::uint32_t reserved) {
        return ZXPCOMM_FDE_EnableTestMode(value, reserved);
    };
    // The key is opened anew on each call, so a changed value is seen, and it is then handed over
    // by move. An open failure is returned as its registry error code, with value left as it was.
    c.safeStartValue = [](std::uint32_t& value) -> std::uint32_t {
        platform::RegistryKey key;
        const win::LSTATUS opened = key.open(win::HKEY_LOCAL_MACHINE, kDriverParameters);
        if (opened != win::ERROR_SUCCESS)
            return static_cast<std::uint32_t>(opened);
        return ReadSafeStartValue(std::move(key), value);
    };
    c.fullDiskAllowed = [] { return CheckFullDiskAllowed(); };
    c.autoLoginAuthorization = [] { return CheckAutoLoginAuthorization(); };
    c.domainMember = [] { return IsDomainJoined(); };
    c.preCheck = [](std::uint32_t flags, std::uint32_t disk, std::uint32_t mask, std::uint32_t mode,
                    std::uint32_t& verdict) { return ZXPCOMM_FDE_PreCheck(flags, disk, mask, mode, &verdict); };
    c.driveScheme = [](std::uint32_t disk, std::uint32_t& scheme) { return ZXPCOMM_FDE_GetDriveScheme(disk, &scheme); };
    c.encryptDirect = [](std::uint32_t flags, std::uint32_t disk, std::uint32_t mask, std::uint32_t scheme,
                         const std::u16string& admin, std::span<const std::uint8_t, 32> digest, std::uint32_t uses,
                         std::uint32_t checks) {
        // Only the digest's address is passed on; the fixed span of 32 in the signature is what
        // guarantees its length.
        return ZXPCOMM_FDE_Encrypt_Direct(flags, disk, mask, scheme, admin.c_str(), digest.data(), uses, checks);
    };
    c.decryptDirect = [](std::uint32_t disk, std::uint32_t mask, const std::u16string& admin,
                         std::span<const std::uint8_t, 32> digest, std::uint32_t scheme) {
        // The order differs from the wrapper's: a constant 0 goes first and the scheme last.
        return ZXPCOMM_FDE_Decrypt_Direct(0, disk, mask, admin.c_str(), digest.data(), scheme);
    };
    c.queryProgress = [](std::uint32_t disk, FdeProgress& p) {
        return ZXPCOMM_FDE_QueryProgressEx(disk, &p.done, &p.total, &p.state, &p.second);
    };
    c.commenceManagedStart = [](std::span<const std::uint8_t> record) {
        // The length is dropped here, so the span has to cover a complete record; CommitStartFde
        // passes the whole ManagedStartRecord.
        return ZXPCOMM_FDE_CommenceManagedStart(record.data());
    };
    c.setCommandMessageId = [](const std::string& id) { return ZXPCOMM_ES_SetCommandMessageId(id.c_str()); };
    c.defaultKeyboard = sessionKlid;
    c.makeKeyboardFile = [](const std::filesystem::path& file, std::uint32_t klid, std::uint32_t first) {
        // The converted path is a temporary that lives until the full expression ends, so its
        // pointer is valid throughout the call but must not be kept in a variable.
        return ZXPUKILS_MakeKeyboardFile(filePath(file).c_str(), klid, first);
    };
    // The service reads the caller's file by its kernel form.
    c.installKeyboardMap = [](const std::filesystem::path& file) {
        return ZXPUKILS_InstallKeyboardMap((u"\\??\\" + filePath(file)).c_str());
    };
    // One entry serves both directions, so a caller has to match each call with true by one with
    // false.
    c.keyboardLibrary = [](bool open) {
        if (open)
            ZXPUKILS_Initialize();
        else
            ZXPUKILS_Uninitialize();
    };
    // This runs once while the table is built; what it returns is the callable that
    // SetFDEUserSSOParams is later given.
    c.setUserAuthParams = ServiceSetUserAuthParams();
    c.startProgram = [](std::string_view program, std::span<const std::string> args,
                        const std::filesystem::path& folder) {
        platform::StartOptions options;
        // An empty folder leaves the start options at their default working directory.
        if (!folder.empty())
            options.workingDir = folder;
        return static_cast<std::uint32_t>(platform::startProgram(program, args, options));
    };
    c.updateBootLoaderLanguage = [](const common::BootLanguageOptions& options) {
        common::UpdateBootLoaderLanguage(options);
    };
    // Gives 0 when the language can't be read, so callers can't tell that from a stored 0. The
    // volatile flag is required by the function but not used.
    c.clientLanguage = []() -> std::uint16_t {
        std::uint16_t language = 0;
        bool isVolatile = false;
        return GetClientUILanguage(language, isVolatile) ? language : 0;
    };
    return c;
}

} // namespace zxp::enterprise
