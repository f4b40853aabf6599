#pragma once
// The commands of the extension's menu and toolbar, each over the window that gave it: Encrypt Now,
// the compose and read window commands, the key exchange by mail and Message Properties.
#include "mail/host/MessageEditor.h"
#include "mail/host/exchext/ExchangeExtension.h"
#include "ui/WindowHandle.h"

#include <cstdint>

namespace zxp::exch {

class ExchRoot;
namespace ext = mail::exchext;

// What a command works on: the host's callback for the window, the window (owner of every message)
// and the root that keeps the window's state.
struct CommandSite
{
    ext::IExchExtCallback* callback = nullptr;
    WindowHandle owner = nullptr;
    ExchRoot* root = nullptr;
    // The window's body editors; null for a window without any (the main window, a headless host).
    mail::EditorHost* editors() const;
};

// Encrypt Now: the body in the compose window becomes an armoured block, every attachment its
// encrypted file, one at a time. 0, or E_FAIL after an error or a cancelled key choice.
std::uint32_t EncryptNow(const CommandSite& site);

std::uint32_t DecryptNowCommand(const CommandSite& site);
std::uint32_t DecryptForReplyCommand(const CommandSite& site);
void EncryptOnSendCommand(const CommandSite& site);
// 1 when the user declined at the formatted-text warning (nothing is sent), else 0.
std::uint32_t EncryptAndSendCommand(const CommandSite& site);
// True when the message was encrypted.
bool EncryptMessageCommand(const CommandSite& site);
bool DetachFilesCommand(const CommandSite& site);

// The key exchange by mail.
std::uint32_t RequestKeyCommand(const CommandSite& site);
std::uint32_t ProcessKeyRequestCommand(const CommandSite& site);
std::uint32_t ProcessKeyUpdateCommand(const CommandSite& site);

// Message Properties of the main window's selected message: true when it showed the message's
// details or that it is not encrypted, false when it showed nothing or could not read them.
bool MessagePropertiesCommand(const CommandSite& site);
// The details of a message for its properties sheet; false (after saying why) when it has none.
struct MessagePropertiesInfo;
bool FillMessageProperties(mail::mapi::MapiMessage* message, MessagePropertiesInfo& info, WindowHandle owner);

// The formatted-text warning before a formatted body is encrypted; false when the user said No.
bool AskFormattedText(WindowHandle owner);

} // namespace zxp::exch
