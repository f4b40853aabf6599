/*
 * Holds the built-in wording of the mail windows and hands it out by number. The table feeds one
 * shared resource module, and both lookup functions go through that module, so a replaced text
 * reaches the Qt widgets and the UTF-16 callers alike. A new text needs its number in MailText and
 * its entry in the table here.
 */
#include "mail/window/MailTexts.h"

#include "ui/QtText.h"

namespace zxp::mail::window {
namespace {

// An & marks the letter that works as keyboard mnemonic, so two entries of one menu should not
// share it. Placeholders are filled by the caller: MainWindow passes kTextLoadFailed one 32-bit
// result for its 0x%08X. Rewording a text must therefore keep the number, order and type of its
// placeholders.
constexpr ui::res::BuiltinString kStrings[] = {
    {kTextTitle, u"Zentrox+ Mail"},
    {kTextFile, u"&File"},
    {kTextMessage, u"&Message"},
    {kTextTools, u"&Tools"},
    {kTextHelp, u"&Help"},
    {kTextNew, u"&New Message"},
    {kTextSave, u"&Save"},
    {kTextPrint, u"&Print..."},
    {kTextClose, u"&Close"},
    {kTextReply, u"&Reply"},
    {kTextReplyAll, u"Reply to &All"},
    {kTextForward, u"&Forward"},
    {kTextDelete, u"&Delete"},
    {kTextOptions, u"&Options..."},
    {kTextAbout, u"&About Zentrox+ Mail"},
    {kTextSend, u"S&end"},
    {kTextAttach, u"&Attach File..."},
    {kTextOpen, u"&Open"},
    {kTextSaveAs, u"Save &As..."},
    {kTextFrom, u"From:"},
    {kTextTo, u"To:"},
    {kTextCc, u"Cc:"},
    {kTextBcc, u"Bcc:"},
    {kTextSubject, u"Subject:"},
    {kTextDate, u"Date:"},
    {kTextAttachments, u"Attachments:"},
    {kTextColumnFrom, u"From"},
    {kTextColumnSubject, u"Subject"},
    {kTextColumnDate, u"Received"},
    {kTextSavePrompt, u"Do you want to save changes to \"%s\"?"},
    {kTextChanged, u"Another program changed, moved or deleted this message while it was open here.\nYour changes "
                   u"were not written over it; copy what you need before closing the window."},
    {kTextSendFailed, u"The message was not sent:\n%s"},
    {kTextSendCancelled, u"The message was not sent: sending was cancelled."},
    {kTextNoRecipients, u"Enter at least one recipient in To, Cc or Bcc."},
    {kTextBadAddress, u"\"%s\" is not a mail address."},
    {kTextReplace, u"%s already exists.\nDo you want to replace it?"},
    {kTextSaveFailed, u"The message could not be saved (0x%08X)."},
    {kTextOpenFailed, u"The attachment could not be opened."},
    {kTextMailPage, u"Mail"},
    {kTextMaildir, u"&Mail folder:"},
    {kTextSendmail, u"Se&nd with:"},
    {kTextIdentity, u"Se&nder:"},
    {kTextOptionsTitle, u"Options"},
    {kTextNoSubject, u"(no subject)"},
    {kTextLoadFailed, u"The message could not be read (0x%08X)."},
    {kTextAttachFailed, u"%s could not be attached."},
    {kTextPageFailed, u"The page %s could not be shown: %s"},
    {kTextAboutText, u"Zentrox+ Mail %s\nReads and writes the mail in %s."},
    {kTextReplyPrefix, u"Re: "},
    {kTextForwardPrefix, u"Fw: "},
    {kTextOriginal, u"-----Original Message-----"},
    {kTextWriteCancelled, u"The message was not saved: an integration kept it from being written."},
    {kTextSaveFileFailed, u"%s could not be written."},
};

} // namespace

const ui::res::ResourceModule& mailModule()
{
    // Built on the first call and kept until the program ends; the language makes this one-time
    // set-up hold even when threads race for it, so callers may keep the reference.
    static const ui::res::ResourceModule module("zxpmail", kStrings);
    return module;
}

QString text(MailText id)
{
    return ui::qs(mailModule().string(id));
}

std::u16string textU16(MailText id)
{
    // The same lookup as text(), left in UTF-16 for code that does not work with QString.
    return mailModule().string(id);
}

} // namespace zxp::mail::window
