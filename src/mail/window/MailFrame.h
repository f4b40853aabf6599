#pragma once
// What the three mail windows share: the menu bar and standard toolbar as host models (so the
// extensions install into them and the window draws them), the add-ins' ribbons above the content,
// the status bar that shows a command's help text, and one way every command goes: to the
// extensions first (DoCommand), to the window only when they answer S_FALSE.
#include "mail/host/MessageEditor.h"
#include "mail/host/exchext/ExtensionHost.h"
#include "mail/host/om/Ribbon.h"
#include "mail/window/MailSession.h"

#include <QMainWindow>

#include <map>
#include <memory>

class QMenu;
class QToolBar;
class QVBoxLayout;

namespace zxp::mail::window {

class RibbonBar;

// The windows' own commands beside the host commands of ExchangeExtension.h.
inline constexpr std::uint32_t kCmdDelete = 0x3001;
inline constexpr std::uint32_t kCmdSend = exchext::EECMDID_Send;
inline constexpr std::uint32_t kCmdAttach = 0x3003;

struct OwnCommand
{
    std::uint32_t id;
    std::uint32_t textId; // MailText
    bool onToolbar;
};
struct OwnMenu
{
    std::uint32_t textId;
    std::vector<OwnCommand> commands;
};

class MailFrame : public QMainWindow, public exchext::ContextSite
{
public:
    MailFrame(MailSession& session, QWidget* parent);
    ~MailFrame() override;

    MailSession& session() const { return m_session; }
    // Every command of the window, menus, toolbar and keys alike.
    void command(std::uint32_t id);

    exchext::MenuModel& menuModel() { return m_menu; }
    exchext::ToolbarModel& toolbarModel() { return m_toolbar; }
    exchext::ExtensionContext* extensionContext() const { return m_context.get(); }
    const std::vector<RibbonBar*>& ribbons() const { return m_ribbons; }
    QToolBar* commandToolbar() const { return m_toolbarWidget; }
    // The drawn menu of a top-level entry (by its position) after InitMenu, as a user opening it sees.
    QMenu* openMenu(int position);

    om::HostWindow window() override;
    exchext::MenuModel* menu() override { return &m_menu; }
    exchext::ToolbarModel* toolbar(std::uint32_t toolbarId) override;
    std::vector<std::vector<std::uint8_t>> selection() override { return {}; }

protected:
    // Commands an integration posted to the window arrive here and take the command's way.
    bool event(QEvent* e) override;
    // Builds the menus and toolbar from the window's own commands, then the integrations' part: the
    // ribbons of every add-in (with `object` as the controls' context), or the extensions' context
    // with its commands. Call once the window's object exists.
    void setUpCommands(const std::vector<OwnMenu>& menus, om::IUnknown* object, std::u16string_view ribbonId,
                       std::uint32_t extensionContext, mapi::MapiMessage* message);
    // The window's own work for a command; false when it has none for the id (Options, About and
    // Close are every window's and done here then).
    virtual bool ownCommand(std::uint32_t id) = 0;
    // Before every command the extensions see first and every ribbon press: what the window shows
    // goes into its item (an integration works on the item, as on an inspector's).
    virtual void beforeExtensionCommand() {}
    // Says what a failed save met: another program changed the message, an integration kept it
    // from being written, or another failure.
    void reportSave(HRESULT result);
    // Where the window's content goes (below the ribbons).
    QVBoxLayout* contentLayout() const { return m_layout; }
    // After an integration's command (an extension's or a ribbon button's), which may have changed
    // the item the window shows.
    virtual void integrationActed() {}
    // Redraws the menu bar and toolbar when the models changed (after InitMenu and commands).
    void redrawBars();
    // The extensions' context goes first when the window ends (they may still call back).
    void endIntegrations();

private:
    void commonCommand(std::uint32_t id);
    void drawMenu(QMenu* into, const exchext::MenuModel& model);
    void drawToolbar();
    void showHelp(std::uint32_t id);

    MailSession& m_session;
    exchext::MenuModel m_menu;
    exchext::ToolbarModel m_toolbar{exchext::EETBID_STANDARD};
    std::unique_ptr<exchext::ExtensionContext> m_context;
    std::vector<RibbonBar*> m_ribbons;
    std::map<std::uint32_t, QString> m_ownTexts;
    QToolBar* m_toolbarWidget = nullptr;
    QVBoxLayout* m_layout = nullptr;
    std::uint64_t m_menuDrawn = ~0ull, m_toolbarDrawn = ~0ull;
};

} // namespace zxp::mail::window
