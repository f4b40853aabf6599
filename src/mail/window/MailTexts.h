#pragma once
// The mail window's texts, by number, from its resource module "zxpmail" (a satellite may replace
// any of them).
#include "ui/resources/Satellite.h"

#include <QString>

namespace zxp::mail::window {

enum MailText : std::uint32_t
{
    kTextTitle = 100,          // "Zentrox+ Mail"
    kTextFile = 101,           // "&File"
    kTextMessage = 102,        // "&Message"
    kTextTools = 103,          // "&Tools"
    kTextHelp = 104,           // "&Help"
    kTextNew = 105,            // "&New Message"
    kTextSave = 106,           // "&Save"
    kTextPrint = 107,          // "&Print"
    kTextClose = 108,          // "&Close"
    kTextReply = 109,          // "&Reply"
    kTextReplyAll = 110,       // "Reply to &All"
    kTextForward = 111,        // "&Forward"
    kTextDelete = 112,         // "&Delete"
    kTextOptions = 113,        // "&Options..."
    kTextAbout = 114,          // "&About Zentrox+ Mail"
    kTextSend = 115,           // "S&end"
    kTextAttach = 116,         // "&Attach File..."
    kTextOpen = 117,           // "&Open"
    kTextSaveAs = 118,         // "Save &As..."
    kTextFrom = 120,           // "From:"
    kTextTo = 121,             // "To:"
    kTextCc = 122,             // "Cc:"
    kTextBcc = 123,            // "Bcc:"
    kTextSubject = 124,        // "Subject:"
    kTextDate = 125,           // "Date:"
    kTextAttachments = 126,    // "Attachments:"
    kTextColumnFrom = 127,     // "From"
    kTextColumnSubject = 128,  // "Subject"
    kTextColumnDate = 129,     // "Received"
    kTextSavePrompt = 130,     // "Do you want to save changes to \"%s\"?"
    kTextChanged = 131,        // "The message was changed or moved by another program..."
    kTextSendFailed = 132,     // "The message was not sent:\n%s"
    kTextSendCancelled = 133,  // "The message was not sent: sending was cancelled."
    kTextNoRecipients = 134,   // "Enter at least one recipient in To, Cc or Bcc."
    kTextBadAddress = 135,     // "\"%s\" is not a mail address."
    kTextReplace = 136,        // "%s already exists.\nDo you want to replace it?"
    kTextSaveFailed = 137,     // "The message could not be saved (0x%08X)."
    kTextOpenFailed = 138,     // "The attachment could not be opened."
    kTextMailPage = 139,       // "Mail"
    kTextMaildir = 140,        // "&Mail folder:"
    kTextSendmail = 141,       // "Se&nd with:"
    kTextIdentity = 142,       // "Se&nder:"
    kTextOptionsTitle = 143,   // "Options"
    kTextNoSubject = 144,      // "(no subject)"
    kTextLoadFailed = 145,     // "The message could not be read (0x%08X)."
    kTextAttachFailed = 146,   // "%s could not be attached."
    kTextPageFailed = 147,     // "The page %s could not be shown: %s"
    kTextAboutText = 148,      // "Zentrox+ Mail %s..."
    kTextReplyPrefix = 149,    // "Re: "
    kTextForwardPrefix = 150,  // "Fw: "
    kTextOriginal = 151,       // "-----Original Message-----"
    kTextWriteCancelled = 152, // "The message was not saved: an integration kept it from being written."
    kTextSaveFileFailed = 153, // "%s could not be written."
};

const ui::res::ResourceModule& mailModule();
QString text(MailText id);
std::u16string textU16(MailText id);

} // namespace zxp::mail::window
