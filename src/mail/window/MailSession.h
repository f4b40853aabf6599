#pragma once
// What the mail windows share in one process: the host's application and MAPI session over the
// settings, the integrations the host version asks for (add-ins from version 12 on, extensions
// under 11), the store loop that keeps every list live, and the secure temporary folder attachments
// are opened from. Windows register for store notifications here.
#include "mail/host/MailHostSettings.h"
#include "mail/host/exchext/ExtensionHost.h"
#include "mail/host/mapi/StoreLoop.h"
#include "mail/host/om/HostApplication.h"
#include "mail/host/plugins/PluginHost.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zxp::mail::window {

class MailSession
{
public:
    using StoreListener = std::function<void(const std::vector<StoreNotification>&)>;

    explicit MailSession(MailHostSettings settings);
    ~MailSession();
    MailSession(const MailSession&) = delete;
    MailSession& operator=(const MailSession&) = delete;

    // Loads the add-ins (version 12 and later) or the extensions (11) once; what failed is in
    // problems(). The main window calls it once its explorer is in place.
    void loadIntegrations();
    // The session's windows still open are closed, Quit goes to the add-ins, every integration is
    // unloaded and the temporary folder is shredded.
    void shutdown();

    om::HostApplication& app() const { return *m_app.get(); }
    mapi::MapiSession* mapi() const { return m_session.get(); }
    plugins::PluginHost& plugins() { return m_plugins; }
    exchext::ExtensionHost& extensions() { return *m_extensions; }
    bool usesAddins() const { return m_app->settings().majorVersion() >= 12; }
    const std::vector<std::string>& problems() const { return m_problems; }

    // <session runtime>/mail-temp (0700), emptied by shredding at start and at shutdown; empty when
    // it could not be made (opening attachments is refused then).
    const std::filesystem::path& tempFolder() const { return m_temp; }

    // Store notifications after the advise sinks had them; the id removes the listener.
    int addStoreListener(StoreListener listener);
    void removeStoreListener(int id);
    // Reads pending notifications now (tests, and after the window itself changed the store).
    void pumpStore();

private:
    void dispatch(const std::vector<StoreNotification>& happened);

    om::ComPtr<om::HostApplication> m_app;
    om::ComPtr<mapi::MapiSession> m_session;
    plugins::PluginHost m_plugins;
    std::unique_ptr<exchext::ExtensionHost> m_extensions;
    std::unique_ptr<mapi::StoreLoop> m_loop;
    std::map<int, StoreListener> m_listeners;
    int m_nextListener = 1;
    std::filesystem::path m_temp;
    std::vector<std::string> m_problems;
    bool m_loaded = false;
};

// Shreds every file below `folder` and empties it (the folder stays).
void shredFolderContents(const std::filesystem::path& folder);

} // namespace zxp::mail::window
