/*
 * Starts the suite's companion programs and manages the named objects through which running
 * programs notice each other. Most exports are thin calls to launchProgram that differ in file
 * name and parameters. Some do more: the key file launchers start nothing on an enterprise client,
 * and the text tool launcher waits until the tool's mutex appears. The single-instance mutex and
 * the logout block are handles kept per process, guarded by g_objectsMutex, and other programs
 * test merely whether the names exist. The last functions answer start-up questions from the
 * registry.
 */
#include "frontend-api/Launchers.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/Registry.h"
#include "frontend-api/Settings.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/ipc/MessageBus.h"
#include "platform/process/Process.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace zxp::feapi {

namespace {

// With 41 tries 250 ms apart, the wait in ZxpFEApi_RunTextEncryption lasts about 10.25 seconds at
// most. Both values are atomic because tests may change them.
std::atomic<int> g_textToolTries{41};
std::atomic<std::int64_t> g_textToolIntervalMs{250};

// Per-process handles, as each program holds them.
std::mutex g_objectsMutex;
void* g_singleInstance = nullptr;
void* g_logoutBlock = nullptr;
// Nested acquires in this process that share the one handle in g_logoutBlock; guarded by
// g_objectsMutex like the handles.
std::uint32_t g_logoutCount = 0;

// On an enterprise client nothing is started and TRUE comes back in place of the shell's instance
// value.
std::intptr_t launchUnlessManaged(std::u16string_view file, const char16_t* parameters)
{
    if (isEnterpriseClient())
        return TRUE;
    return launchProgram(file, parameters);
}

} // namespace

std::intptr_t launchProgram(std::u16string_view file, const char16_t* parameters)
{
    // A null parameter pointer becomes an empty view, since building a view from a null pointer is
    // undefined.
    const win::LSTATUS st =
        platform::startProgram(file, parameters != nullptr ? std::u16string_view(parameters) : std::u16string_view());
    return platform::shellInstanceValue(st);
}

void setTextToolWaitForTesting(int tries, std::chrono::milliseconds interval)
{
    g_textToolTries = tries;
    g_textToolIntervalMs = interval.count();
}

} // namespace zxp::feapi

using namespace zxp::feapi;
namespace win = zxp::win;

extern "C" {

std::intptr_t ZxpFEApi_RunKeyFileBackup(void)
{
    return launchUnlessManaged(u"zxtsbk64.exe", nullptr);
}

std::intptr_t ZxpFEApi_RunKeyFileBackupAndShow(void)
{
    return launchUnlessManaged(u"zxtsbk64.exe", u"-show");
}

std::intptr_t ZxpFEApi_RunKeyFileBackupAndShowManual(BOOL manual)
{
    return launchUnlessManaged(u"zxtsbk64.exe", manual ? u"-show -manual" : u"-show");
}

std::intptr_t ZxpFEApi_RunKeyFileUtility(void)
{
    return launchUnlessManaged(u"zxptsu64.exe", nullptr);
}

// Finds a running client by its window title. If one is there it gets a message; otherwise the
// program is started.
void ZxpFEApi_RunEnterpriseClient(void)
{
    startupLog(false, u"ZxpFEApi_RunEnterpriseClient() - In");
    char16_t title[512] = {};
    // Without the client's language file its window carries its built-in title.
    if (ZxpFEAPI_ZxpRLMgr_LoadString(u"zxploy2", 2, title, 512) != 0 || title[0] == u'\0')
        title[kEnterpriseClientTitle.copy(title, std::size(title) - 1)] = u'\0';
    win::HWND window = win::FindWindowW(nullptr, title);
    if (window != nullptr) {
        // The number is registered by name, so sender and receiver agree on it without a shared
        // constant; 0 means registration failed, and then nothing is posted.
        if (const win::UINT message = win::RegisterWindowMessageW(u"ZXP_MSG_Deploy_CheckES"); message != 0) {
            win::PostMessageW(window, message, 7, 0);
            startupLog(false, u"ZxpFEApi_RunEnterpriseClient() - Already running, called PostMesssage().\n");
        }
    } else {
        startupLog(false, u"ZxpFEApi_RunEnterpriseClient() - Not found Window. Running executable.\n");
        launchProgram(u"zxploy2.exe", nullptr);
    }
    startupLog(false, u"ZxpFEApi_RunEnterpriseClient() - Out");
}

std::intptr_t ZxpFEAPI_LaunchSelfEnrol(void)
{
    startupLog(false, u"ZxpFEAPI_LaunchSelfEnrol()");
    return launchProgram(u"selfenrol64.exe", nullptr);
}

// The enterprise client is handled first in any case. The result speaks for the self-enrolment
// program alone: FALSE when that feature is off, otherwise its instance value.
std::intptr_t ZxpFEAPI_LaunchZxpLoy(void)
{
    startupLog(false, u"ZxpFEAPI_LaunchZxpLoy() Trying to run.\n");
    ZxpFEApi_RunEnterpriseClient();
    if (!ZXPFEApi_IsSelfEnrolmentEnabled())
        return FALSE;
    return ZxpFEAPI_LaunchSelfEnrol();
}

std::intptr_t ZxpFEApi_ManageFDE(void)
{
    return launchProgram(u"zxpsde64.exe", nullptr);
}

std::intptr_t ZxpFEApi_ChangeFDEUserPassword(void)
{
    return launchProgram(u"zxpfdeucp.exe", nullptr);
}

std::intptr_t ZxpFEApi_RecoverFDE(void)
{
    return launchProgram(u"zxpepic64.exe", nullptr);
}

std::intptr_t ZxpFEApi_ManageRME(BOOL hide)
{
    return launchProgram(u"zxprdd64.exe", hide ? u"-hide" : nullptr);
}

std::intptr_t ZxpFEApi_RunZovo(void)
{
    return launchProgram(u"Zentrox+ Revo64.exe", nullptr);
}

std::intptr_t ZxpFEApi_RunVDMan(BOOL automount)
{
    return launchProgram(u"zxpvdman64.exe", automount ? u"/automount" : nullptr);
}

// Returns once the tool's mutex exists or the tries run out; the caller is blocked meanwhile and
// is not told which of the two happened.
void ZxpFEApi_RunTextEncryption(void)
{
    launchProgram(u"zxptxtenc.exe", nullptr);
    const int tries = g_textToolTries.load();
    for (int i = 0; i < tries; ++i) {
        if (namedMutexExists(kTextToolMutex))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_textToolIntervalMs.load()));
    }
}

// TRUE means that the name was new. When it already existed the answer is FALSE, but the handle is
// still kept, so this process then holds the name too until ZxpFEApi_ReleaseSingleInstanceMutex.
BOOL ZxpFEApi_GrabSingleInstanceMutex(void)
{
    std::lock_guard lock(g_objectsMutex);
    bool existed = false;
    void* h = createNamedMutex(kSingleInstanceMutex, existed);
    if (h == nullptr)
        return FALSE;
    // An earlier handle is closed only after the new one is open, so the name does not vanish in
    // between.
    if (g_singleInstance != nullptr)
        closeNamedObject(g_singleInstance);
    g_singleInstance = h;
    return existed ? FALSE : TRUE;
}

BOOL ZxpFEApi_ReleaseSingleInstanceMutex(void)
{
    std::lock_guard lock(g_objectsMutex);
    if (g_singleInstance != nullptr) {
        closeNamedObject(g_singleInstance);
        g_singleInstance = nullptr;
    }
    return TRUE;
}

BOOL ZxpFEApi_TestSingleInstanceMutex(void)
{
    return namedMutexExists(kSingleInstanceMutex) ? TRUE : FALSE;
}

// The first acquire creates the semaphore and later ones just count. After three acquires, two
// releases leave it in place and the third closes it. If it cannot be made, the count stays as it
// was.
std::uint32_t ZxpFEApi_Block_AcquireFrontEndLogout(void)
{
    std::lock_guard lock(g_objectsMutex);
    if (g_logoutBlock == nullptr) {
        g_logoutBlock = createNamedSemaphore(kLogoutBlockSemaphore, 1, 1000);
        if (g_logoutBlock == nullptr)
            return code::GeneralFailure;
        g_logoutCount = 0;
    }
    ++g_logoutCount;
    return code::Ok;
}

std::uint32_t ZxpFEApi_Block_ReleaseFrontEndLogout(void)
{
    std::lock_guard lock(g_objectsMutex);
    // Covers the last release and one without a matching acquire; the latter finds no handle and
    // reports a failure.
    if (g_logoutCount <= 1) {
        g_logoutCount = 0;
        if (g_logoutBlock == nullptr)
            return code::GeneralFailure;
        closeNamedObject(g_logoutBlock);
        g_logoutBlock = nullptr;
        return code::Ok;
    }
    --g_logoutCount;
    return code::Ok;
}

// The semaphore's existence is the whole signal; its count is not consulted. A block taken by any
// program of the session therefore answers Held.
std::uint32_t ZxpFEApi_Block_CanFrontEndLogout(void)
{
    return namedSemaphoreExists(kLogoutBlockSemaphore) ? code::Held : code::Ok;
}

BOOL ZxpFEApi_TestInstallNeedsReboot(void)
{
    return reg::keyExists(win::HKEY_LOCAL_MACHINE, reg::kNeedsReboot) ? TRUE : FALSE;
}

// Asks whether the bubble is due after an install, and also records the answer: the install
// history key's write time is stored for the user, so a later call with the same time returns
// FALSE. If either key cannot be opened, the bubble still counts as due.
BOOL ZxpFEApi_TestShouldShowWelcomeBubble(void)
{
    if (reg::readDword(win::HKEY_LOCAL_MACHINE, reg::kClient, u"DisableWelcomeBubble").value_or(0) != 0)
        return FALSE;
    bool show = true;
    zxp::platform::RegistryKey history;
    if (history.open(win::HKEY_LOCAL_MACHINE, reg::kInstallHistory, reg::kRead) == win::ERROR_SUCCESS) {
        const std::uint64_t written = history.lastWriteTime().value_or(0);
        // The 64-bit time is kept as two 32-bit values: 0x0123456789ABCDEF splits into low
        // 0x89ABCDEF and high 0x01234567.
        const auto low = static_cast<std::uint32_t>(written & 0xFFFFFFFFu);
        const auto high = static_cast<std::uint32_t>(written >> 32);
        zxp::platform::RegistryKey user;
        if (user.create(win::HKEY_CURRENT_USER, reg::kClient, reg::kWrite) == win::ERROR_SUCCESS) {
            // A missing value compares unequal to any number, so a user without a stored time
            // takes the writing branch.
            if (user.readDword(u"LastInstallLow") == low && user.readDword(u"LastInstallHigh") == high) {
                show = false;
            } else {
                (void)user.writeDword(u"LastInstallLow", low);
                (void)user.writeDword(u"LastInstallHigh", high);
            }
        }
    }
    // The token store setting is asked for only when the bubble is still due.
    return show && keepSettingsWithTokenStore() != code::Ok ? TRUE : FALSE;
}

} // extern "C"
