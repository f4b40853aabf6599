/*
 * Draws a mail window's menus and toolbar from models and routes its commands. setUpCommands fills
 * the models with the window's own entries, then brings in either add-in ribbons or an extension
 * context, depending on the session. redrawBars compares the models' generation numbers with those
 * last drawn and rebuilds what differs. Menu clicks, toolbar clicks and posted command events meet
 * in command, which offers an id to the extensions, then to the derived window, then to the shared
 * commands.
 */
#include "mail/window/MailFrame.h"

#include "base/Version.h"
#include "mail/window/MailTexts.h"
#include "mail/window/OptionsSheet.h"
#include "mail/window/RibbonBar.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/WindowHandle.h"
#include "ui/resources/GraphicsAssets.h"

#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPointer>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

namespace zxp::mail::window {

using namespace exchext;

MailFrame::MailFrame(MailSession& session, QWidget* parent) : QMainWindow(parent), m_session(session)
{
    // The window is deleted when it closes, so it must be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* central = new QWidget(this);
    m_layout = new QVBoxLayout(central);
    m_layout->setContentsMargins(0, 0, 0, 0);
    setCentralWidget(central);
    m_toolbarWidget = addToolBar(QStringLiteral("standard"));
    m_toolbarWidget->setObjectName(QStringLiteral("standardToolbar"));
    m_toolbarWidget->setMovable(false);
    // The first call creates the status bar that showHelp writes to.
    statusBar();
}

MailFrame::~MailFrame()
{
    endIntegrations();
}

// Can be called repeatedly: after the first call both the list and the context are empty. Derived
// destructors call it themselves, because the ribbons' press callbacks and the context reach
// virtual methods whose overrides are gone once the base destructor runs. Deleting a bar also
// takes it out of its parent widget, so it is not deleted twice.
void MailFrame::endIntegrations()
{
    for (RibbonBar* r : m_ribbons)
        delete r;
    m_ribbons.clear();
    m_context.reset();
}

om::HostWindow MailFrame::window()
{
    return reinterpret_cast<om::HostWindow>(ui::toHandle(this));
}

ToolbarModel* MailFrame::toolbar(std::uint32_t toolbarId)
{
    // The standard toolbar is the one modelled here; other ids get null.
    return toolbarId == EETBID_STANDARD ? &m_toolbar : nullptr;
}

// Own commands go in first, so that extensions add to finished menus and their buttons follow the
// window's. The closing redraw makes the result visible.
void MailFrame::setUpCommands(const std::vector<OwnMenu>& menus, om::IUnknown* object, std::u16string_view ribbonId,
                              std::uint32_t extensionContext, mapi::MapiMessage* message)
{
    std::size_t buttons = 0;
    for (const OwnMenu& own : menus) {
        auto popup = std::make_shared<MenuModel>();
        for (const OwnCommand& c : own.commands) {
            const QString label = text(static_cast<MailText>(c.textId));
            // The menu keeps the mnemonic mark, while toolbar and status bar show the text without
            // it.
            m_ownTexts[c.id] = QString(label).remove(QLatin1Char('&'));
            popup->append({c.id, std::u16string(ui::u16(label)), false, false, MFS_ENABLED, nullptr});
            // The index advances for toolbar commands alone, so the buttons have no gaps.
            if (c.onToolbar)
                m_toolbar.setButton(buttons++, {-1, c.id, TBSTATE_ENABLED, TBSTYLE_BUTTON, 0, -1});
        }
        const QString title = text(static_cast<MailText>(own.textId));
        m_menu.append({0, std::u16string(ui::u16(title)), false, false, MFS_ENABLED, popup});
    }
    if (m_session.usesAddins()) {
        for (om::IDTExtensibility2* addin : m_session.plugins().addins()) {
            if (RibbonBar* bar = RibbonBar::create(addin, ribbonId, object, this)) {
                bar->setBeforePress([this] { beforeExtensionCommand(); });
                bar->setAfterPress([this] { integrationActed(); });
                m_ribbons.push_back(bar);
                m_layout->addWidget(bar);
            }
        }
    } else {
        m_context = m_session.extensions().openContext(extensionContext, this, message);
        std::uint32_t nextId = kFirstExtensionCommand;
        // Extension buttons start behind the own ones: after three own buttons, at index 3.
        auto nextButton = static_cast<std::uint32_t>(buttons);
        m_context->installCommands(m_menu, &m_toolbar, nextId, nextButton);
    }
    redrawBars();
}

// Opens a menu from code: aboutToShow is emitted by hand, so the menu is initialised and redrawn
// as if the user had opened it. A position outside the bar gives null.
QMenu* MailFrame::openMenu(int position)
{
    const auto actions = menuBar()->actions();
    if (position < 0 || position >= actions.size() || actions[position]->menu() == nullptr)
        return nullptr;
    QMenu* menu = actions[position]->menu();
    emit menu->aboutToShow();
    return menu;
}

void MailFrame::redrawBars()
{
    if (m_menu.generation() != m_menuDrawn) {
        m_menuDrawn = m_menu.generation();
        menuBar()->clear();
        for (std::size_t i = 0; i < m_menu.size(); ++i) {
            const MenuItem& top = m_menu.items()[i];
            if (!top.popup)
                continue;
            QMenu* menu = menuBar()->addMenu(ui::qs(top.text));
            // The lambda shares ownership of the model, so it stays valid even after the item it
            // came from has left m_menu.
            const std::shared_ptr<MenuModel> model = top.popup;
            // InitMenu runs before the menu opens; what it changed is drawn then.
            connect(menu, &QMenu::aboutToShow, this, [this, menu, model] {
                if (m_context)
                    m_context->initMenu();
                drawMenu(menu, *model);
                // Marks the toolbar as not drawn, so drawToolbar rebuilds it even when the model's
                // generation is the same as before.
                m_toolbarDrawn = ~0ull;
                drawToolbar();
            });
            drawMenu(menu, *model);
        }
    }
    drawToolbar();
}

void MailFrame::drawMenu(QMenu* into, const MenuModel& model)
{
    into->clear();
    for (const MenuItem& item : model.items()) {
        if (item.separator) {
            into->addSeparator();
            continue;
        }
        // A popup is drawn by the same method one level down, so nesting can go as deep as the
        // model does.
        if (item.popup) {
            QMenu* sub = into->addMenu(ui::qs(item.text));
            drawMenu(sub, *item.popup);
            continue;
        }
        QAction* action = into->addAction(ui::qs(item.text));
        action->setData(item.id);
        action->setEnabled((item.state & MFS_GRAYED) == 0);
        action->setCheckable(item.checkMarks);
        action->setChecked((item.state & MFS_CHECKED) != 0);
        // Copied because the handlers run later, when the model's items may have been replaced.
        const std::uint32_t id = item.id;
        connect(action, &QAction::triggered, this, [this, id] { command(id); });
        connect(action, &QAction::hovered, this, [this, id] { showHelp(id); });
    }
}

void MailFrame::drawToolbar()
{
    if (m_toolbar.generation() == m_toolbarDrawn)
        return;
    m_toolbarDrawn = m_toolbar.generation();
    m_toolbarWidget->clear();
    // Both branches yield a temporary map, and the reference keeps it alive to the end of the
    // function; without a context it is empty.
    const auto& tips = m_context ? m_context->buttonTips() : std::map<std::uint32_t, std::u16string>{};
    for (const TBBUTTON& b : m_toolbar.buttons()) {
        if ((b.fsStyle & TBSTYLE_SEP) != 0 || b.idCommand == 0) {
            m_toolbarWidget->addSeparator();
            continue;
        }
        // The button's text is the window's own label, else the extension's tip, else the bare id,
        // so a button is never left without a text source.
        const auto own = m_ownTexts.find(b.idCommand);
        const auto tip = tips.find(b.idCommand);
        QAction* action = m_toolbarWidget->addAction(own != m_ownTexts.end() ? own->second
                                                     : tip != tips.end()     ? ui::qs(tip->second)
                                                                             : QString::number(b.idCommand));
        if (tip != tips.end())
            action->setToolTip(ui::qs(tip->second));
        // The extensions' buttons show their bitmap from the graphics-asset bundle; a missing one
        // leaves the text.
        if (const auto resource = m_toolbar.bitmapResource(b.iBitmap)) {
            const QImage bitmap = ui::res::GraphicsAssets::instance().bitmap(*resource);
            if (!bitmap.isNull())
                action->setIcon(QPixmap::fromImage(bitmap));
        }
        action->setData(b.idCommand);
        action->setEnabled((b.fsState & TBSTATE_ENABLED) != 0);
        action->setCheckable((b.fsStyle & TBSTYLE_CHECK) != 0);
        action->setChecked((b.fsState & TBSTATE_CHECKED) != 0);
        const std::uint32_t id = b.idCommand;
        connect(action, &QAction::triggered, this, [this, id] { command(id); });
        connect(action, &QAction::hovered, this, [this, id] { showHelp(id); });
    }
}

// Extension help comes first, then the window's own text; an id known to neither clears the status
// bar.
void MailFrame::showHelp(std::uint32_t id)
{
    std::optional<std::u16string> help;
    if (m_context)
        help = m_context->helpText(id, EECQHT_STATUS);
    const auto own = m_ownTexts.find(id);
    statusBar()->showMessage(help ? ui::qs(*help) : own != m_ownTexts.end() ? own->second : QString());
}

bool MailFrame::event(QEvent* e)
{
    // A command posted as an event takes the same path as a click.
    if (e->type() == exchext::WindowCommandEvent::eventType()) {
        command(static_cast<exchext::WindowCommandEvent*>(e)->commandId());
        return true;
    }
    return QMainWindow::event(e);
}

void MailFrame::command(std::uint32_t id)
{
    // A command may close and destroy the window while it runs. The guarded pointer turns null
    // then, and members are not touched again.
    const QPointer<MailFrame> self(this);
    if (m_context) {
        beforeExtensionCommand();
        const HRESULT answer = m_context->doCommand(id);
        if (!self)
            return;
        // S_FALSE means the extensions left the command alone, and it goes on to the window's own
        // handlers. With another answer it counts as handled, so a Send they took over does not
        // also run ownCommand.
        if (answer != S_FALSE) {
            integrationActed();
            redrawBars();
            return;
        }
    }
    // The derived window has the first say, so it can replace a shared command by returning true
    // for its id.
    if (!ownCommand(id))
        commonCommand(id);
    if (self)
        redrawBars();
}

void MailFrame::commonCommand(std::uint32_t id)
{
    switch (id) {
    case EECMDID_ToolsOptions:
        showOptions(m_session, this);
        break;
    case EECMDID_HelpAbout: {
        const QString version = QString::fromUtf8(zxp::kVersionString);
        const QString folder = QString::fromStdString(m_session.app().settings().maildir.string());
        ui::PromptService::messageBox(this, ui::formatText(text(kTextAboutText), {ui::u16(version), ui::u16(folder)}),
                                      text(kTextTitle), ui::MB_OK | ui::MB_ICONINFORMATION);
        break;
    }
    case EECMDID_WindowClose:
        close();
        break;
    default:
        break;
    }
}

void MailFrame::reportSave(HRESULT result)
{
    // Success is silent, so callers can pass on their result unchecked.
    if (result == S_OK)
        return;
    // Both codes share one message, and a cancelled write is shown as information rather than an
    // error. Remaining failures show their code.
    if (result == MAPI_E_OBJECT_CHANGED || result == MAPI_E_NOT_FOUND)
        ui::PromptService::messageBox(this, text(kTextChanged), text(kTextTitle), ui::MB_OK | ui::MB_ICONWARNING);
    else if (result == E_ABORT)
        ui::PromptService::messageBox(this, text(kTextWriteCancelled), text(kTextTitle),
                                      ui::MB_OK | ui::MB_ICONINFORMATION);
    else
        ui::PromptService::messageBox(this, ui::formatText(text(kTextSaveFailed), {static_cast<std::uint32_t>(result)}),
                                      text(kTextTitle), ui::MB_OK | ui::MB_ICONERROR);
}

} // namespace zxp::mail::window
