#include "mail/window/MailSession.h"

#include "common/securedelete/SecureDelete.h"
#include "mail/host/AttachmentFiles.h"
#include "mail/window/ItemFrame.h"
#include "mail/window/ItemPrinting.h"
#include "mail/window/MailFrame.h"
#include "platform/Environment.h"

#include <QApplication>
#include <QPointer>

#include <sys/stat.h>
#include <unistd.h>

namespace zxp::mail::window {

namespace fs = std::filesystem;

void shredFolderContents(const fs::path& folder)
{
    std::error_code ec;
    struct stat st
    {};
    // Only a real folder of our own: a link or someone else's folder is left alone.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->symlink_status(ec).type() == fs::file_type::regular)
            files.push_back(it->path());
    }
    for (const fs::path& file : files)
        (void)shred::ShredPath(file);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        fs::remove_all(entry.path(), ec); // links and folders: removed, never followed
}

MailSession::MailSession(MailHostSettings settings)
{
    m_app = om::ComPtr<om::HostApplication>(om::HostApplication::create(std::move(settings)));
    m_session = om::ComPtr<mapi::MapiSession>(new mapi::MapiSession(m_app.get()));
    installItemPrinter(*m_app.get());
    // An item an integration displays (a reply it made, a draft waiting in Drafts) opens in its window.
    m_app->setItemShower(
        [this](om::_MailItem& item) { return openInspector(*this, &item) != nullptr ? S_OK : E_ABORT; });
    m_extensions = std::make_unique<exchext::ExtensionHost>(m_session.get());
    for (const std::string& folder : {m_app->settings().draftsFolder, m_app->settings().sentFolder,
                                      m_app->settings().trashFolder, std::string(kInbox)})
        (void)m_app->store().ensureFolder(folder);
    // Plaintext a previous run left behind is shredded before the folder is emptied and reused.
    std::error_code ec;
    const fs::path runtime = platform::placePath(platform::Place::SessionRuntime);
    if (!runtime.empty())
        shredFolderContents(runtime / "mail-temp");
    if (prepareSecureTempFolder(m_temp) != S_OK)
        m_temp.clear();
    m_loop = std::make_unique<mapi::StoreLoop>(m_session.get(),
                                               [this](const std::vector<StoreNotification>& n) { dispatch(n); });
}

MailSession::~MailSession()
{
    m_app->setItemShower({});
    shutdown();
    m_loop.reset();
}

void MailSession::loadIntegrations()
{
    if (m_loaded)
        return;
    m_loaded = true;
    if (usesAddins()) {
        m_plugins.loadAddins(m_app.get());
        m_problems = m_plugins.problems();
    } else {
        m_extensions->loadExtensions();
        m_problems = m_extensions->problems();
    }
}

void MailSession::shutdown()
{
    // Windows still open hold the integrations' objects (ribbons, contexts): they end first.
    if (QApplication::instance() != nullptr) {
        // Collected first: deleting a window deletes its own top-level children (menus) too.
        std::vector<QPointer<MailFrame>> frames;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* frame = dynamic_cast<MailFrame*>(w);
            if (frame != nullptr && &frame->session() == this)
                frames.emplace_back(frame);
        }
        for (const QPointer<MailFrame>& frame : frames)
            delete frame.data();
    }
    if (m_loaded) {
        m_app->RaiseQuit();
        m_plugins.unloadAll();
        m_loaded = false;
    }
    if (!m_temp.empty())
        shredFolderContents(m_temp);
}

int MailSession::addStoreListener(StoreListener listener)
{
    const int id = m_nextListener++;
    m_listeners[id] = std::move(listener);
    return id;
}

void MailSession::removeStoreListener(int id)
{
    m_listeners.erase(id);
}

void MailSession::pumpStore()
{
    m_loop->pump();
}

void MailSession::dispatch(const std::vector<StoreNotification>& happened)
{
    // A listener may close its window (and remove itself) while it runs.
    const auto listeners = m_listeners;
    for (const auto& [id, listener] : listeners) {
        if (m_listeners.count(id) != 0)
            listener(happened);
    }
}

} // namespace zxp::mail::window
