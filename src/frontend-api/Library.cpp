/*
 * Builds, hands out and tears down the process-wide Library object, and writes the start-up log.
 * The first call of Library::instance() creates the object, then runs construct, which sets up the
 * log, and initInstance, which fills in folder, assets, crypto-core connection and title. The log
 * comes first so that it is ready for whatever follows. Destruction closes the crypto-core
 * connection again. The free functions startupLog and startupLogf go through instance(), so a
 * first log line also triggers the whole set-up.
 */
#include "frontend-api/Library.h"

#include "clients/cryptcore/CryptCoreDevice.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/CryptCoreClient.h"
#include "frontend-api/LogFile.h"
#include "frontend-api/Settings.h"
#include "frontend-api/Strings.h"
#include "platform/Environment.h"
#include "platform/ipc/MessageBus.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "platform/time/Time.h"
#include "ui/resources/GraphicsAssets.h"

#include <cstdarg>
#include <cstdlib>
#include <memory>

namespace zxp::feapi {

namespace fs = std::filesystem;

namespace {

std::mutex g_instanceMutex;
std::unique_ptr<Library> g_instance;

// XDG_DESKTOP_DIR is taken as it stands if it is absolute; the Desktop folder under HOME must also
// exist. Without either there is no folder, and construct then leaves the log off unless one is
// configured.
std::optional<fs::path> desktopFolder()
{
    if (const char* d = std::getenv("XDG_DESKTOP_DIR"); d != nullptr && *d == '/')
        return fs::path(d);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        std::error_code ec;
        fs::path desktop = fs::path(home) / "Desktop";
        if (fs::is_directory(desktop, ec))
            return desktop;
    }
    return std::nullopt;
}

// Token events for a window registered with the token library travel over the session's message bus.
void postTokenEvent(void* window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
{
    win::PostMessageW(static_cast<win::HWND>(window), message, wParam, lParam);
}

} // namespace

// The lock is held during the whole set-up, so other threads wait for a finished object. The mutex
// is not recursive: code run from construct or initInstance must not call instance(), and so not
// startupLog either.
Library& Library::instance()
{
    std::lock_guard lock(g_instanceMutex);
    if (!g_instance) {
        g_instance.reset(new Library());
        g_instance->construct();
        g_instance->initInstance();
    }
    return *g_instance;
}

// References obtained from instance() earlier are invalid afterwards.
void Library::resetForTesting()
{
    std::unique_ptr<Library> old;
    {
        std::lock_guard lock(g_instanceMutex);
        // Moved out under the lock but destroyed after it is released, so the teardown does not
        // run with the mutex held.
        old = std::move(g_instance);
    }
}

Library::Library() : m_resources("ZxpFEApi", builtinStrings()) {}

Library::~Library()
{
    exitInstance();
}

// A configured folder wins; if it is empty or cannot be converted to UTF-8, the desktop is used.
void Library::construct()
{
    if (queryLogStartup() == code::Ok) {
        std::optional<fs::path> folder;
        if (auto configured = queryLogStartupPath(); configured && !configured->empty()) {
            if (auto narrow = platform::toUtf8(*configured))
                folder = fs::path(*narrow);
        }
        if (!folder)
            folder = desktopFolder();
        if (folder) {
            m_logOn = true;
            m_logPath = *folder / "ZentroxStartup.log";
        }
    }
    if (m_logOn) {
        win::SYSTEMTIME now{};
        win::GetLocalTime(&now);
        // Calls the member directly, since startupLog would enter instance() while its lock is
        // held.
        writeStartupLog(true, std::u16string(79, u'-') + u"\n");
        writeStartupLog(true, formatWide(u"ctor %02d/%02d/%04d\n", now.wDay, now.wMonth, now.wYear));
    }
}

void Library::initInstance()
{
    if (auto dir = installDirSetting()) {
        m_installFolder = *dir;
    } else {
        // The configured install place, never the folder of whatever program loaded the library.
        std::u16string folder = platform::toUtf16Lossy(platform::placePath(platform::Place::InstallDir).string());
        // Callers append file names directly, so "/opt/suite" becomes "/opt/suite/". The empty
        // test must come first because back() needs at least one character.
        if (folder.empty() || folder.back() != u'/')
            folder.push_back(u'/');
        m_installFolder = std::move(folder);
    }
    ui::res::GraphicsAssets::instance().ensureLoaded();
    m_cryptCore = openCryptCore();
    m_title = m_resources.string(str::ApplicationTitle);
    zxpapi::setWindowPoster(postTokenEvent);
}

void Library::exitInstance()
{
    if (m_cryptCore != nullptr) {
        closeCryptCore(m_cryptCore);
        // Cleared so that a second call does not close the device again.
        m_cryptCore = nullptr;
    }
}

const std::vector<QImage>& Library::listImages()
{
    // Loaded at the first request and once per Library object, even if several threads ask
    // together.
    std::call_once(m_imagesOnce, [this] { m_listImages = ui::res::GraphicsAssets::instance().imageList(181); });
    return m_listImages;
}

cryptcore::CryptCoreDevice* Library::cryptCore() const
{
    return m_cryptCore;
}

void Library::writeStartupLog(bool withTime, std::u16string_view text) const
{
    if (!m_logOn)
        return;
    std::u16string line;
    if (withTime) {
        win::SYSTEMTIME now{};
        win::GetLocalTime(&now);
        // Hours, minutes and seconds, as in "09:05.07 ". The prefix is not counted against
        // kMaxLogText, which limits the text alone.
        line = formatWide(u"%02d:%02d.%02d ", now.wHour, now.wMinute, now.wSecond);
    }
    line.append(cutText(text, kMaxLogText));
    // Time and text go out in one write so that another process's line never lands between them.
    appendLogText(m_logPath, line);
}

void startupLog(bool withTime, std::u16string_view text)
{
    Library::instance().writeStartupLog(withTime, text);
}

// The text is formatted before the log is known to be on, so the arguments must fit the format
// even while it is off.
void startupLogf(bool withTime, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::u16string text = vformatWide(format, args);
    va_end(args);
    startupLog(withTime, text);
}

} // namespace zxp::feapi
