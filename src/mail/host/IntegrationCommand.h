#pragma once
// The integrations' commands on one item without a window, as the command line runs them: the
// add-ins' ribbon buttons (host version 12 and later) pressed in an inspector nobody shows, the
// extensions' menu commands (version 11) run in a window context over a plain editor of the item's
// text, or in a main window whose one selected message is the item. Both load here, once per command
// line.
#include "mail/host/exchext/ExtensionHost.h"
#include "mail/host/mapi/MapiMessage.h"
#include "mail/host/om/HostApplication.h"
#include "mail/host/plugins/PluginHost.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace zxp::mail {

// One command as each kind of integration names it.
struct IntegrationCommand
{
    std::u16string_view ribbonControl; // the add-ins' control id
    bool compose = false;              // in a compose window (else a read window)
    std::u16string_view menuText;      // the extensions' menu item
    // The extension's read window raises its message events first, as opening the message does (its
    // commands may depend on what they noted, such as encrypted attachments).
    bool readEvents = false;
    // In the main window with the item as its one selected message (the extension's viewer context).
    bool mainWindow = false;
};

class HeadlessIntegrations
{
public:
    // Loads the add-ins or the extensions, as the host's version asks; problems go to `err`.
    HeadlessIntegrations(om::HostApplication& app, std::FILE* err);
    ~HeadlessIntegrations();
    HeadlessIntegrations(const HeadlessIntegrations&) = delete;
    HeadlessIntegrations& operator=(const HeadlessIntegrations&) = delete;

    bool extensions() const { return m_extensions != nullptr; }

    // Runs the command on `item`: what the integration answered (S_OK, or its failure), or nullopt
    // when no loaded integration offers the command for this item. `shownText`, when given, gets
    // the text the extension's window showed afterwards (an extension's command may decrypt into it).
    std::optional<HRESULT> run(om::_MailItem* item, const IntegrationCommand& command,
                               std::u16string* shownText = nullptr);

private:
    om::HostApplication& m_app;
    plugins::PluginHost m_plugins;
    om::ComPtr<mapi::MapiSession> m_session;
    std::unique_ptr<exchext::ExtensionHost> m_extensions;
};

} // namespace zxp::mail
