/*
 * Connects the folder encryption wizard to the real system and offers it as one C function. The
 * exported function turns the UTF-16 folder name into a path, builds a table of callbacks and
 * passes both to runFolderWizard. One of those callbacks opens the sheet and gives it a second
 * table, built by realSheetCalls. Both tables read key details through readKey, so a key looks the
 * same whether it was found by policy or by its ids. An exception raised on the way ends as
 * status::Failed and does not reach the caller.
 */
#include "desktop/folder-wizard/encwz/Export.h"

#include "clients/zxpapi/zxpapi.h"
#include "desktop/folder-wizard/Gatekeeper.h"
#include "desktop/folder-wizard/WizardTexts.h"
#include "desktop/folder-wizard/encwz/ProtectedChildDialog.h"
#include "desktop/folder-wizard/encwz/WizardSheet.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/process/Process.h"
#include "platform/sys/Random.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace zxp::folderwizard {

namespace fs = std::filesystem;

namespace {

std::u16string wide(const fs::path& path)
{
    return platform::toUtf16Lossy(path.string());
}

// Looks a key up by id and sub id and copies its details into `key`. On failure `key` stays as it
// was and the extended error is fetched at once, before another API call can replace it.
// `extended` is written only on failure, so a caller that reads it regardless must initialise it.
std::uint32_t readKey(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId, maf::MarkerKey& key,
                      std::uint32_t& extended)
{
    std::uint8_t slot = 0;
    char16_t name[17] = {};
    std::uint32_t isDefault = 0, algorithm = 0, length = 0, terminator = 0, high = 0, group = 0, extra = 0;
    std::uint16_t low = 0;
    const std::uint32_t s =
        Zxp_GetEncryptionKeyInformationW(serial, keyId, keySubId, &slot, name, 17, &isDefault, &algorithm, &length,
                                         &terminator, &high, &low, &group, &extra);
    if (s != 0) {
        extended = Internal_Zxp_GetLastError();
        return s;
    }
    // The buffer has 17 units: 16 for the name and one for the end. Writing the last one
    // guarantees a terminator before the array is read as a string.
    name[16] = u'\0';
    key.slot = slot;
    key.keyId = keyId;
    key.keySubId = keySubId;
    key.apiAlgorithm = algorithm;
    key.keyName = name;
    return 0;
}

SheetCalls realSheetCalls()
{
    // Static because the table carries a plain pointer to it, which the sheet hands on to its
    // worker. A local object would be gone as soon as this function returned.
    static WizardFs files;
    SheetCalls calls;
    calls.policyKey = [](std::uint32_t serial, maf::MarkerKey& key) {
        std::uint8_t slot = 0;
        std::uint32_t high = 0;
        std::uint16_t low = 0;
        // False means that no key is forced or that its details could not be read; the start page
        // then goes on to the key page and lets the user choose.
        if (!ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(serial, FALSE, &slot, &high, &low))
            return false;
        std::uint32_t extended = 0;
        if (readKey(serial, high, low, key, extended) != 0)
            return false;
        // readKey has stored the slot from the key lookup; the slot named by the policy call takes
        // its place.
        key.slot = slot;
        return true;
    };
    calls.showHelp = [] { (void)ZxpFEApi_ShowHelpFile(nullptr); };
    calls.algorithmName = [](std::uint32_t algorithm) {
        char16_t name[50] = {};
        if (!ZxpFEApi_GetAlgorithmForIDW(algorithm, name, 50))
            return std::u16string();
        name[49] = u'\0';
        return std::u16string(name);
    };
    calls.folderLayer = folderLayerCalls;
    calls.files = &files;
    return calls;
}

// `owner` is used by the error report alone; message boxes from this table have no parent window.
GateCalls realGateCalls(WindowHandle owner)
{
    GateCalls c;
    c.takeSingleInstance = takeWizardInstance;
    c.message = [](const std::u16string& text, std::uint32_t style) {
        return ui::PromptService::messageBox(nullptr, ui::qs(text), ui::qs(wizardText(wiztxt::Product)), style);
    };
    c.errorReport = [owner](std::uint32_t status, std::uint32_t extended, const std::u16string& text) {
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsgs(extended != 0 ? owner : nullptr, status, extended, text.c_str());
    };
    c.filterPassive = [](int& passive) { return ZxpFldr_IsFilterPassive(&passive); };
    c.folderAttributes = [](const fs::path& folder, std::uint64_t& attributes) {
        struct statx st = {};
        if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &st) != 0)
            return false;
        // The mask tells which attribute bits the file system supports. A bit outside it has no
        // meaning, so it is reported as clear.
        attributes = st.stx_attributes & st.stx_attributes_mask;
        return true;
    };
    c.initialise = [] { return Zxp_Initialise(); };
    c.uninitialise = [] { (void)Zxp_Uninitialise(); };
    c.loggedInToken = [](std::uint32_t& serial, bool& loggedIn) {
        BOOL in = FALSE;
        const std::uint32_t s = ZxpFEApi_GetLoggedInToken(&serial, &in);
        loggedIn = in != FALSE;
        return s;
    };
    c.wizardDisabled = [](std::uint32_t serial) { return ZxpFEApi_Policy_TestFlagsAbsolute(serial, 1) != FALSE; };
    c.isSlowPath = [](const fs::path& folder) { return ZxpFldr_IsSlowPath(wide(folder).c_str()) != 0; };
    c.isFolderEncryptable = [](const fs::path& folder, std::uint32_t checks, std::string& found) {
        std::u16string buffer(4096, u'\0');
        const std::uint32_t s = ZxpFldr_IsFolderEncryptable(wide(folder).c_str(), checks, buffer.data(),
                                                            static_cast<std::uint32_t>(buffer.size()));
        // Cuts the 4096 units back to the text before the first zero; otherwise the converted
        // string would carry the padding along.
        buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
        found = platform::toUtf8Lossy(buffer);
        return s;
    };
    c.protectedChildren = [](const fs::path& folder) {
        // A local object is enough here: the dialog keeps a reference to it, but DoModal returns
        // only after the dialog has closed.
        WizardFs files;
        ProtectedChildDialog dialog(
            folder, files, [](const fs::path& f) { return ZxpFldr_IsFolderProtected(wide(f).c_str()); },
            [](const fs::path& f) { (void)platform::openDocument(f); });
        return dialog.DoModal();
    };
    c.isFolderProtected = [](const fs::path& folder) { return ZxpFldr_IsFolderProtected(wide(folder).c_str()); };
    c.exists = [](const fs::path& path) {
        struct stat st = {};
        // lstat looks at the entry itself, so a symbolic link counts as existing even when its
        // target does not.
        return ::lstat(path.c_str(), &st) == 0;
    };
    c.makeLogFolder = [](fs::path& folder) {
        char16_t buffer[4096] = {};
        if (const std::uint32_t s = ZxpFEApi_MakeLogFilePath(buffer, 4096, u"EncFolders"); s != 0)
            return s;
        folder = platform::toUtf8Lossy(std::u16string(buffer));
        std::error_code error;
        // A folder that is already there is no error. `folder` has been set by now, also when the
        // creation fails.
        fs::create_directories(folder, error);
        return error ? status::Failed : 0u;
    };
    c.registerWithFilter = [] { return ZxpFldr_RegisterWithFilter(); };
    c.unregisterWithFilter = [] { (void)ZxpFldr_UnRegisterWithFilter(); };
    c.acquireLogoutBlock = [] { (void)ZxpFEApi_Block_AcquireFrontEndLogout(); };
    c.releaseLogoutBlock = [] { (void)ZxpFEApi_Block_ReleaseFrontEndLogout(); };
    c.randomUuid = [] {
        std::array<std::uint8_t, 16> bytes{};
        (void)platform::fillRandom(bytes);
        return bytes;
    };
    c.folderKeyIdentity = [](const fs::path& folder, std::uint32_t& keyId, std::uint16_t& keySubId) {
        char16_t token[64] = {}, key[64] = {}, algorithm[64] = {};
        std::uint32_t api = 0;
        std::uint8_t time[16] = {};
        int hide = 0;
        return ZxpFldr_GetFolderInfo(wide(folder).c_str(), token, 64, key, 64, algorithm, 64, &api, time, &keyId,
                                     &keySubId, &hide);
    };
    c.keyInformation = [](std::uint32_t serial, maf::MarkerKey& key, std::uint32_t& extended) {
        // The ids are passed by value, so the same object can name the key to look up and receive
        // its details.
        return readKey(serial, key.keyId, key.keySubId, key, extended);
    };
    c.runSheet = [](WizardState& state, TrailLog& log) {
        // The sheet's own return value is dropped; the status of the run comes back in `state`,
        // where the progress page stores it.
        FolderWizardSheet sheet(state, &log, realSheetCalls());
        (void)sheet.DoModal();
    };
    return c;
}

} // namespace

} // namespace zxp::folderwizard

extern "C" std::uint32_t RunFolderEncryptionWizard(WindowHandle owner, std::int32_t mode, std::uint32_t flags,
                                                   const char16_t* folder)
{
    using namespace zxp::folderwizard;
    try {
        // Checked first, because building a string view from a null pointer is undefined.
        if (folder == nullptr)
            return status::Failed;
        const std::filesystem::path path = zxp::platform::toUtf8Lossy(std::u16string_view(folder));
        return runFolderWizard(mode, flags, path, realGateCalls(owner));
    } catch (...) {
        return status::Failed;
    }
}
