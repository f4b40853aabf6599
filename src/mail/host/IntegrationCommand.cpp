/*
 * Runs one command of a mail integration on an item without showing a window. The constructor
 * loads add-ins for host version 12 and later, or a session and extension host below that. Whether
 * m_extensions is set then tells run() which way to go. Add-ins get a ribbon press. Extensions get
 * a HeadlessSite with menus, a toolbar and an editor, install their commands there, and the wanted
 * one is found by its menu text and carried out by id.
 */
#include "mail/host/IntegrationCommand.h"

#include "mail/host/MessageEditor.h"
#include "mail/host/plugins/RibbonPress.h"
#include "platform/SecureBuffer.h"

namespace zxp::mail {

namespace {

// A window of the extension without a window: its menu and toolbar are installed in models nobody
// shows, the body is a plain editor over the item's text, and a main window's selection is the
// entry ids it is given.
class HeadlessSite final : public exchext::ContextSite, public EditorHost
{
public:
    HeadlessSite(std::u16string body, std::vector<std::vector<std::uint8_t>> selection)
        : m_editor(u"RichEdit20W", ES_SAVESEL | ES_NOHIDESEL, 1, std::move(body)), m_selection(std::move(selection))
    {
        auto tools = std::make_shared<exchext::MenuModel>();
        tools->append({.id = exchext::EECMDID_ToolsOptions, .text = u"&Options..."});
        m_menu.append({.text = u"&Tools", .popup = tools});
        auto help = std::make_shared<exchext::MenuModel>();
        help->append({.id = exchext::EECMDID_HelpAbout, .text = u"&About"});
        m_menu.append({.text = u"&Help", .popup = help});
    }
    // The editor may hold decrypted text by now. The copy taken here is wiped, and the wiped
    // string, still of the same length, then replaces the editor's text.
    ~HeadlessSite() override
    {
        std::u16string text = m_editor.text(false);
        secureWipe(text.data(), text.size() * sizeof(char16_t));
        (void)m_editor.setText(text, false);
    }
    om::HostWindow window() override { return 0; }
    exchext::MenuModel* menu() override { return &m_menu; }
    // Just the standard toolbar exists here; a caller asking for another id gets null and must
    // allow for it.
    exchext::ToolbarModel* toolbar(std::uint32_t id) override
    {
        return id == exchext::EETBID_STANDARD ? &m_toolbar : nullptr;
    }
    std::vector<std::vector<std::uint8_t>> selection() override { return m_selection; }
    EditorHost* editorHost() override { return this; }
    std::vector<MessageEditor*> editors() override { return {&m_editor}; }
    exchext::MenuModel& menuModel() { return m_menu; }
    TextMessageEditor& editor() { return m_editor; }

private:
    exchext::MenuModel m_menu;
    exchext::ToolbarModel m_toolbar{exchext::EETBID_STANDARD};
    TextMessageEditor m_editor;
    std::vector<std::vector<std::uint8_t>> m_selection;
};

// The id of the menu item with this text anywhere below `menu`; 0 when there is none.
std::uint32_t commandByText(const exchext::MenuModel& menu, std::u16string_view text)
{
    // Searches depth first. A 0 from a popup means "not in there", so the loop goes on to the next
    // item. The text must match exactly, ampersand included: "&Detach Files" is found, "Detach
    // Files" is not. A popup's own title is not compared.
    for (const exchext::MenuItem& item : menu.items()) {
        if (item.popup) {
            if (const std::uint32_t id = commandByText(*item.popup, text))
                return id;
        } else if (!item.separator && item.text == text) {
            return item.id;
        }
    }
    return 0;
}

} // namespace

HeadlessIntegrations::HeadlessIntegrations(om::HostApplication& app, std::FILE* err) : m_app(app)
{
    if (app.settings().majorVersion() >= 12) {
        m_plugins.loadAddins(&app);
        for (const std::string& problem : m_plugins.problems())
            std::fprintf(err, "zxpmail: add-in not loaded: %s\n", problem.c_str());
        // Returning here leaves m_session and m_extensions empty, which is how run() and
        // extensions() recognise the add-in case.
        return;
    }
    m_session = om::ComPtr<mapi::MapiSession>(new mapi::MapiSession(&app));
    m_extensions = std::make_unique<exchext::ExtensionHost>(m_session.get());
    (void)m_extensions->loadExtensions();
    for (const std::string& problem : m_extensions->problems())
        std::fprintf(err, "zxpmail: extension not loaded: %s\n", problem.c_str());
}

HeadlessIntegrations::~HeadlessIntegrations() = default;

std::optional<HRESULT> HeadlessIntegrations::run(om::_MailItem* item, const IntegrationCommand& command,
                                                 std::u16string* shownText)
{
    if (!m_extensions) {
        HRESULT result = S_OK;
        // A count of 0 means no add-in offered the control, which differs from a control that was
        // pressed and failed: that failure comes back in `result`.
        if (plugins::pressRibbonControl(m_plugins.addins(), item, command.compose, command.ribbonControl,
                                        plugins::Press::Click, &result) == 0)
            return std::nullopt;
        return result;
    }
    // The ComPtr takes over a reference instead of adding one, so the caller's item needs one more
    // first; otherwise it would be released once too often.
    item->AddRef();
    om::ComPtr<mapi::MapiMessage> message(new mapi::MapiMessage(m_session.get(), om::ComPtr<om::_MailItem>(item)));
    // The main window shows no message of its own: the item is its selection.
    HeadlessSite site(command.mainWindow ? std::u16string() : item->Body(),
                      command.mainWindow ? std::vector<std::vector<std::uint8_t>>{m_session->EntryIdOf(item)}
                                         : std::vector<std::vector<std::uint8_t>>{});
    // mainWindow is tested first, so it wins when compose is set as well.
    const std::uint32_t kind = command.mainWindow ? exchext::EECONTEXT_VIEWER
                               : command.compose  ? exchext::EECONTEXT_SENDNOTEMESSAGE
                                                  : exchext::EECONTEXT_READNOTEMESSAGE;
    HRESULT result = S_OK;
    {
        // The inner block ends the context before the editor is read below, and while the site and
        // message it was given still exist.
        std::unique_ptr<exchext::ExtensionContext> context =
            m_extensions->openContext(kind, &site, command.mainWindow ? nullptr : message.get());
        std::uint32_t next = exchext::kFirstExtensionCommand;
        std::uint32_t button = 0;
        context->installCommands(site.menuModel(), site.toolbar(exchext::EETBID_STANDARD), next, button);
        const std::uint32_t id = commandByText(site.menuModel(), command.menuText);
        // Leaving here does not touch `shownText`, so the caller must check for nullopt before
        // using it.
        if (id == 0)
            return std::nullopt;
        // The read events come before the command, and a refused read ends the run without it. A
        // compose window skips them even when readEvents is set.
        if (command.readEvents && !command.compose) {
            if (!context->read())
                return MAPI_E_CALL_FAILED;
            context->readComplete(0);
        }
        result = context->doCommand(id);
    }
    if (shownText != nullptr)
        *shownText = site.editor().text(false);
    return result;
}

} // namespace zxp::mail
