/*
 * Stands in for the host around one window, so that tests can install the extension and run its
 * commands without a mail program. A test fills an EditorWindow with body editors and builds a
 * CommandContext over it, which makes the root and the callback, installs the commands and copies
 * the buttons to the toolbar. The extension then reaches the editors through the window handle the
 * callback gives out. Menus, toolbar and selection are plain members, so a test can set them up or
 * look at them directly. The editor window and the message must outlive the context.
 */
#pragma once
// A window for the extension's commands in tests: the host's callback over a message with a menu
// bar (Tools with Options, Help with About), the standard toolbar, a selection, and body editors
// the extension finds through the window handle; the item through the object model, or not.
#include "ExtensionFixture.h"

#include "mail/exchange/ext/ExchCommands.h"
#include "mail/host/MessageEditor.h"
#include "ui/WindowHandle.h"

#include <QWidget>

namespace zxp::exch::testing {

// Both a widget and an editor host: CommandSite::editors() turns the owner handle back into a
// widget and casts it to EditorHost, which succeeds only because of this double base.
class EditorWindow final : public QWidget, public zxp::mail::EditorHost
{
public:
    // The pointers are borrowed from `list` and hold as long as their editors stay in it.
    std::vector<zxp::mail::MessageEditor*> editors() override
    {
        std::vector<zxp::mail::MessageEditor*> out;
        for (auto& e : list)
            out.push_back(e.get());
        return out;
    }
    // The window class name and the styles are what mark this editor as a plain text body. The
    // returned reference survives later additions, because the vector moves the owning pointers
    // and not the editors.
    zxp::mail::TextMessageEditor& addPlain(std::u16string text)
    {
        list.push_back(std::make_unique<zxp::mail::TextMessageEditor>(
            u"RichEdit20W", zxp::mail::ES_SAVESEL | zxp::mail::ES_NOHIDESEL, 100, std::move(text)));
        return *list.back();
    }
    // The browser control's class name marks this body as HTML, which is what brings up the
    // formatted-text warning.
    zxp::mail::TextMessageEditor& addHtml(std::u16string text)
    {
        list.push_back(
            std::make_unique<zxp::mail::TextMessageEditor>(u"Internet Explorer_Server", 0, 100, std::move(text)));
        return *list.back();
    }
    std::vector<std::unique_ptr<zxp::mail::TextMessageEditor>> list;
};

// Session, message and version come from an inner callback made by the host library, while window,
// menu, toolbar and selection are answered here. It is reference counted with a private
// destructor, so it must be made with new and given up with Release.
class WindowCallback final : public zxp::mail::om::RefCounted<ext::IExchExtCallback>
{
public:
    WindowCallback(mapi::MapiSession* session, mapi::MapiMessage* message, QWidget* window, bool offerItem = true)
        : m_inner(ext::makeCallback(session, message, offerItem)), m_window(window)
    {
        // Only the two host commands that the extension looks for are in the menus: Options marks
        // the Tools menu, About the Help menu.
        auto tools = std::make_shared<ext::MenuModel>();
        tools->append({.id = ext::EECMDID_ToolsOptions, .text = u"&Options..."});
        auto help = std::make_shared<ext::MenuModel>();
        help->append({.id = ext::EECMDID_HelpAbout, .text = u"&About"});
        menu.append({.text = u"&Tools", .popup = tools});
        menu.append({.text = u"&Help", .popup = help});
    }
    // Other interfaces come from the inner callback, including the object model one that
    // `offerItem` false withholds.
    HRESULT QueryInterface(const zxp::mail::om::Guid& iid, void** out) override
    {
        return m_inner->QueryInterface(iid, out);
    }
    HRESULT GetVersion(std::uint32_t* v, std::uint32_t f) override { return m_inner->GetVersion(v, f); }
    HRESULT GetWindow(std::uintptr_t* w) override
    {
        *w = reinterpret_cast<std::uintptr_t>(zxp::ui::toHandle(m_window));
        return zxp::mail::S_OK;
    }
    HRESULT GetSession(mapi::MapiSession** s) override { return m_inner->GetSession(s); }
    HRESULT GetObject(mapi::MapiMessage** m) override { return m_inner->GetObject(m); }
    HRESULT GetMenu(ext::MenuModel** m) override
    {
        *m = &menu;
        return zxp::mail::S_OK;
    }
    // Just the standard toolbar exists; another id gets a null pointer together with the error.
    HRESULT GetToolbar(std::uint32_t id, ext::ToolbarModel** t) override
    {
        *t = id == ext::EETBID_STANDARD ? &toolbar : nullptr;
        return *t != nullptr ? zxp::mail::S_OK : zxp::mail::MAPI_E_NO_SUPPORT;
    }
    HRESULT GetMenuPos(std::uint32_t id, ext::MenuModel** m, std::uint32_t* pos) override
    {
        // The position stays 0 when the command is not found, so the caller must go by the result
        // and not by the position.
        std::size_t at = 0;
        *m = menu.findCommand(id, &at);
        *pos = static_cast<std::uint32_t>(at);
        return *m != nullptr ? zxp::mail::S_OK : zxp::mail::MAPI_E_NOT_FOUND;
    }
    HRESULT GetSelectionCount(std::uint32_t* count) override
    {
        *count = static_cast<std::uint32_t>(selection.size());
        return zxp::mail::S_OK;
    }
    HRESULT GetSelectionItem(std::uint32_t index, std::vector<std::uint8_t>* entryId, std::u16string* cls) override
    {
        // Valid indexes run from 0 to the count less one: with one message selected, index 1 is
        // not found.
        if (index >= selection.size())
            return zxp::mail::MAPI_E_NOT_FOUND;
        if (entryId != nullptr)
            *entryId = selection[index].first;
        if (cls != nullptr)
            *cls = selection[index].second;
        return zxp::mail::S_OK;
    }

    ext::MenuModel menu;
    ext::ToolbarModel toolbar{ext::EETBID_STANDARD};
    // Entry id and message class of each selected message, which a test fills in by hand.
    std::vector<std::pair<std::vector<std::uint8_t>, std::u16string>> selection;

private:
    ~WindowCallback() override { m_inner->Release(); }
    // Owned: the reference that makeCallback returned is released in the destructor.
    ext::IExchExtCallback* m_inner;
    QWidget* m_window;
};

// One window of a context with the extension's commands installed.
struct CommandContext
{
    ExchRoot* root = nullptr;
    WindowCallback* callback = nullptr;
    ext::IExchExtCommands* commands = nullptr;
    // Stays at the first id handed out, while `next` is moved on by InstallCommands. The
    // difference is the number of ids taken.
    std::uint32_t first = ext::kFirstExtensionCommand;
    std::uint32_t next = ext::kFirstExtensionCommand;
    std::int32_t firstButton = 10;

    // `offerItem` false: a host that keeps its object model from the window.
    CommandContext(std::uint32_t context, mapi::MapiSession* session, mapi::MapiMessage* message, QWidget* window,
                   bool offerItem = true)
    {
        // Installs in the host's order: the root is bound to the callback, then gives its command
        // interface, then adds its menu items. When a step fails `commands` stays null, which
        // tests check before going on.
        root = NewRoot(extensionProcess().hostMajor);
        callback = new WindowCallback(session, message, window, offerItem);
        if (root->Install(callback, context, 0) != zxp::mail::S_OK)
            return;
        if (root->QueryInterface(ext::IID_IExchExtCommands, reinterpret_cast<void**>(&commands)) != zxp::mail::S_OK)
            return;
        ext::TBENTRY entry{.tbid = ext::EETBID_STANDARD, .itbbBase = firstButton};
        (void)commands->InstallCommands(callback, 0, &callback->menu, &next, &entry, 1, 0);
        // InstallCommands moves itbbBase past the buttons it claims. If it goes from 10 to 15,
        // positions 10 to 14 are asked for and placed on the toolbar.
        for (std::int32_t i = firstButton; i < entry.itbbBase; ++i) {
            ext::TBBUTTON b;
            std::u16string tip;
            if (commands->QueryButtonInfo(ext::EETBID_STANDARD, static_cast<std::uint32_t>(i), &b, &tip, 0) ==
                zxp::mail::S_OK)
                callback->toolbar.setButton(static_cast<std::size_t>(i), b);
        }
    }
    ~CommandContext()
    {
        // Null when the installation failed. The command interface is given back before the root
        // it came from.
        if (commands != nullptr)
            commands->Release();
        root->Release();
        callback->Release();
    }
    // The popup's texts in order ("-" for separators).
    std::vector<std::u16string> popupTexts() const
    {
        std::vector<std::u16string> out;
        if (const ext::MenuModel* popup = find(callback->menu))
            for (const auto& i : popup->items())
                out.push_back(i.separator ? u"-" : i.text);
        return out;
    }
    // Searches depth first, since the extension's popup hangs below one of the host's menus. Null
    // when the popup is in none of them.
    static const ext::MenuModel* find(const ext::MenuModel& menu)
    {
        for (const auto& item : menu.items()) {
            if (!item.popup)
                continue;
            if (item.text == u"&Zentrox+")
                return item.popup.get();
            if (const ext::MenuModel* below = find(*item.popup))
                return below;
        }
        return nullptr;
    }
    HRESULT run(std::uint32_t id) { return commands->DoCommand(callback, id); }
    // The interface came from the extension's own root, so the cast down to its command class
    // holds.
    std::uint32_t id(Cmd c) const { return static_cast<const ExchCommands*>(commands)->commandId(c); }
    // A button that is not on the toolbar counts as disabled.
    bool buttonEnabled(Cmd c) const
    {
        const ext::TBBUTTON* b = callback->toolbar.button(id(c));
        return b != nullptr && (b->fsState & ext::TBSTATE_ENABLED) != 0;
    }
};

} // namespace zxp::exch::testing
