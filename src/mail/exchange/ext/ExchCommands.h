#pragma once
// The extension's commands: the "&Zentrox+" popup and the toolbar buttons of the main, compose and
// read windows, their check and enabled states kept in line with the window's state, their help
// texts, the dispatch of its own commands, and the host commands it steps into first (save, new
// message, print, reply and forward, window close).
#include "mail/exchange/ext/ExtensionObjects.h"
#include "ui/WindowHandle.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace zxp::exch {

// The commands, in the order their ids are taken.
enum class Cmd : std::uint8_t
{
    About,
    Configuration,
    MessageProperties,
    PrintDecrypted,
    DecryptForReply,
    EncryptAndSend,
    RequestKey,
    EncryptNow,
    EncryptOnSend,
    ForceViewer,
    DecryptNow,
    DetachFiles,
    EncryptMessage,
    ProcessKeyRequest,
    ProcessKeyUpdate,
    Count,
};

class ExchCommands final : public RootPart<ext::IExchExtCommands>
{
public:
    explicit ExchCommands(ExchRoot* root) : RootPart(root, ext::IID_IExchExtCommands) {}

    HRESULT InstallCommands(ext::IExchExtCallback* callback, mail::om::HostWindow window, ext::MenuModel* menu,
                            std::uint32_t* firstCommandId, ext::TBENTRY* toolbars, std::uint32_t toolbarCount,
                            std::uint32_t flags) override;
    void InitMenu(ext::IExchExtCallback* callback) override;
    HRESULT DoCommand(ext::IExchExtCallback* callback, std::uint32_t commandId) override;
    HRESULT Help(ext::IExchExtCallback* callback, std::uint32_t commandId) override;
    HRESULT QueryHelpText(std::uint32_t commandId, std::uint32_t flags, std::u16string* text) override;
    HRESULT QueryButtonInfo(std::uint32_t toolbarId, std::uint32_t buttonIndex, ext::TBBUTTON* button,
                            std::u16string* text, std::uint32_t flags) override;
    HRESULT ResetToolbar(std::uint32_t, std::uint32_t) override { return mail::S_OK; }

    // The id a command got in this window (0: not installed here).
    std::uint32_t commandId(Cmd c) const { return m_ids[static_cast<std::size_t>(c)]; }

private:
    ~ExchCommands() override = default;
    bool ours() const;
    std::optional<Cmd> commandOf(std::uint32_t id) const;
    HRESULT hostCommand(ext::IExchExtCallback* callback, WindowHandle owner, std::uint32_t id);
    HRESULT printCommand(ext::IExchExtCallback* callback, WindowHandle owner);
    HRESULT ownCommand(ext::IExchExtCallback* callback, WindowHandle owner, Cmd c);
    void enableButtons(ext::ToolbarModel* toolbar, const std::vector<Cmd>& commands, bool enable);

    mail::om::HostWindow m_window = 0;
    std::shared_ptr<ext::MenuModel> m_popup;
    std::array<std::uint32_t, static_cast<std::size_t>(Cmd::Count)> m_ids{};
    std::array<std::int32_t, static_cast<std::size_t>(Cmd::Count)> m_buttons{};
    std::array<std::int32_t, static_cast<std::size_t>(Cmd::Count)> m_bitmaps{};
};

} // namespace zxp::exch
