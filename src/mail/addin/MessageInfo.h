#pragma once
// "Message Info": how the message shown is encrypted, with which key, and whether the logged-in
// key-file holds that key (dialog 215 "Message Properties"). When it does not, Request answers the
// sender with a key request for it: a reply whose text names the key's serial number, with the
// request and its README attached, left for the user to send.
#include "mail/host/om/ObjectModel.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <string>

namespace zxp::mail::addin {

// What the dialog shows of a message.
struct MessageInfoView
{
    std::u16string type;        // algorithm name, "Password", "Not Encrypted" or "Unknown"
    std::u16string serial;      // "%08X%04X" of the key, or "n/a"
    std::u16string explanation; // what this means for the user
    std::u16string keyName;     // the key's name in the key-file (showKeyRows)
    std::u16string terminators; // its terminator count (showKeyRows)
    bool showSerial = true;     // false for a password message
    bool showKeyRows = false;   // the key-file holds the key
    bool canRequest = false;    // the key-file lacks the key: Request is offered
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
};

inline constexpr int kRequestKeyResult = 256;

// The view of `item`'s body: its armoured message's header read, the key looked up in the
// logged-in key-file.
MessageInfoView DescribeMessage(om::_MailItem* item);

// Dialog 215 over `owner`; kRequestKeyResult when the user pressed Request, else 0.
int ShowMessageInfoDialog(WindowHandle owner, const MessageInfoView& view);

// The command: the dialog, and after Request the reply with the key request (shown; without a
// desktop stored in Drafts). 0, or the status of a failed request.
std::uint32_t MessageInfoCommand(WindowHandle owner, om::_Application* application, om::_MailItem* item);

} // namespace zxp::mail::addin
