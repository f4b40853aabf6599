/*
 * Supplies the add-in's wording by number, either as it stands or filled in as a printf format.
 * Both ways go through loadText(), which asks one shared resource module; that module joins the
 * built-in table with the satellite's replacements. formatText() then expands the placeholders of
 * whatever text came back, so a replacement text decides the wording but has to accept the
 * arguments the caller passes. An unknown number leads to an empty text in both functions, not to
 * an error, so a caller that must show something has to check for that itself.
 */
#include "mail/addin/AddinTexts.h"

#include "platform/text/WideFormat.h"
#include "ui/resources/Satellite.h"

namespace zxp::mail::addin {

namespace {

// Counted in UTF-16 units and applied to the finished text, not to the format. loadText() does not
// use it, which matters for the long read-me texts: RequestReadme is longer than this and would
// lose its end if it were fetched through formatText().
constexpr std::size_t kFormattedLimit = 1023;

// Each number in the str namespace has one entry here, in ascending order; a new number needs its
// entry too, or it loads as an empty text. Placeholders are a contract with the callers of
// formatText(): their kind and order must stay, since the arguments are not checked against them.
// In RequestReplyBody, %08X%04X joins two numbers without a gap, so 0x1234 and 0xAB read as
// 0000123400AB. A literal percent sign in a formatted text has to be doubled. The two read-me
// texts end their lines with \r\n, while the other texts with line breaks use \n alone.
constexpr ui::res::BuiltinString kStrings[] = {
    {str::AlwaysAllow, u"&Always allow this"},
    {str::FormattedTextQuestion, u"Please note that encrypting a formatted message\nwill remove all formatting in the "
                                 u"message\nleaving it as plain text.\n\nDo you wish to continue?"},
    {str::ErrorCaption, u"Zentrox+ Outlook 2007 Add-in Error"},
    {str::NoMessageAccess, u"An error occurred whilst trying to acquire access to message."},
    {str::DetachFolderTitle, u"Please select a folder into which you wish to extract and decrypt the attachments."},
    {str::AttachmentNotDecrypted, u"A message attachment could not be decrypted."},
    {str::ProcessComplete, u"Process Complete"},
    {str::OneDetached, u"1 attachment detached."},
    {str::SomeDetached, u"%u attachments detached."},
    {str::CreateFileFailed, u"Error 0x%X encountered whilst trying to create file."},
    {str::AddAttachmentFailed, u"Failed to add attachment to message item."},
    {str::MailItemAccessFailed, u"Error 0x%X encountered whilst trying to acquire access to mail item."},
    {str::ReadmeName, u"README.txt"},
    {str::NoKeyFile, u"Error, either Zentrox+ is not running or no Key-File is currently active."},
    {str::OpenFileFailed, u"Error 0x%X encountered whilst trying to open file."},
    {str::ReplyFailed, u"Error 0x%X encountered whilst trying to create mail item for reply."},
    {str::ProcessingKeyIssue, u"processing key issue"},
    {str::ProcessingKeyRequest, u"processing key request"},
    {str::UpdateFailed, u"Error 0x%X encountered whilst attempting to process update."},
    {str::RequestReplyBody,
     u"The message you sent with the above subject could not be decrypted.\n\nThis was because I "
     u"don't have the required encryption key.\nThe serial number of the required key is "
     u"%08X%04X\n\nAttached is my Key Transfer Request file.\n\n"},
    {str::ProductName, u"Zentrox+"},
    {str::GroupEncryption, u"Encryption"},
    {str::EncryptNow, u"Encrypt Now!"},
    {str::EncryptNowTip, u"Encrypt the message now, but allow further modification before sending"},
    {str::EncryptOnSend, u"Encrypt On Send"},
    {str::EncryptOnSendTip, u"Encrypt the message when the user elects to send it"},
    {str::EncryptAndSend, u"Encrypt And Send"},
    {str::EncryptAndSendTip, u"Encrypt the message, and send it immediately"},
    {str::ForceViewer, u"Force Viewer"},
    {str::ForceViewerTip, u"Force the recipient to view the decrypted message in the viewer"},
    {str::GroupDecryption, u"Decryption"},
    {str::GroupKeyTransfer, u"Encryption Key Transfer"},
    {str::RequestKey, u"Request Encryption Key"},
    {str::DecryptNow, u"Decrypt Now!"},
    {str::DetachAttachments, u"Detach Attachments"},
    {str::MessageInfo, u"Message Info"},
    {str::ProcessKeyUpdate, u"Process Key Update"},
    {str::ProcessKeyRequest, u"Process Key Request"},
    {str::SelectionEventsFailed, u"The Zentrox+ Outlook 2007 Add-In has encountered a problem:\nFailed to register for "
                                 u"application selection change events, error 0x%X"},
    {str::MessageEventsFailed,
     u"Failed to register for one or more message events. The Zentrox+ Outlook 2007 Add-in "
     u"may not function correctly in this state.\n\nConsult Zentrox+ Support for assistance."},
    {str::PolicyForbids, u"Policy on this workstation has changed and now prevents message encryption. You can no "
                         u"longer use these features."},
    {str::EncryptionError, u"Encryption Error"},
    {str::NoMessageText, u"Cannot get message box text"},
    {str::SubjectPrefix, u"Subject :"},
    {str::EncryptedSubject, u"Zentrox+ Encrypted Message"},
    {str::BodyNotEncrypted, u"The message body could not be encrypted."},
    {str::BodyLengthFailed, u"Error 0x%X encountered whilst trying to determine length of message body."},
    {str::DependencyMissing, u"The Zentrox+ Outlook 2007 Add-in could not locate all of the required dependencies. "
                             u"This may indicate Zentrox+ is not correctly installed.\n\nSome features will be "
                             u"unavailable."},
    {str::DependencyCaption, u"Failed Dependancy"},
    {str::RequestReadme,
     u"Zentrox+ Key Transfer Request\r\n=============================\r\n\r\nThe zxr file attached contains a "
     u"request for a copy of one of your keys.\r\n\r\nIf you are using Outlook and the Zentrox+ plugin, you can "
     u"automatically process\r\nthe request by opening the Zentrox+ menu on the message and clicking on the\r\n"
     u"\"Process Key Request\" menu item.\r\n\r\nThis will automatically guide you through the transfer process "
     u"and send a reply email\r\nback to the sender of this message.\r\n\r\nIf you are not using Outlook and/or the "
     u"Zentrox+ plugin,\r\nyou need to save the Request .zxr file to disk and run the Key Transfer Wizard by "
     u"hand.\r\nWhen prompted for a file, use the one just saved.\r\n\r\n\r\nYou may pick any key you like, "
     u"remembering that should you delete it, the recipient\r\nmight be unable to decrypt messages that you send "
     u"and vice versa.\r\n\r\nYou can either use an existing key or generate a new one just for this person.\r\n"
     u"\r\nSuggested methods:\r\n\r\n    1) Have one key just for email, and use it for everyone\r\n    2) Have a "
     u"key for each person\r\n    3) Have a key for specific groups of people\r\n\r\n    The manual contains "
     u"further information regarding email encryption.\r\n\r\nAs the encryption keys are bidirectional, you do "
     u"not need to request a key from \r\nthe sender.\r\n"},
    {str::EncryptingAttachments, u"Encrypting Attachments"},
    {str::AttachmentNotEncrypted, u"A message attachment could not be encrypted."},
    {str::PropertyPageFailed, u"Error 0x%X encountered whilst trying to create the Zentrox+ Property Page."},
    {str::UpdateReadme,
     u"Attached to this message should be a Zentrox+ Key Transfer File, having a zxu\r\nfile extension.\r\n\r\n"
     u"\r\nWhat do you need to do now?\r\n\r\nIf you are using Outlook and have the Zentrox+ Outlook plugin "
     u"loaded,\r\nsimply open the Zentrox+ menu and click on \"Process Key Update\"\r\nThis will launch the "
     u"Transfer Wizard and allow you to complete the process.\r\n\r\n\r\nNot using Outlook and/or the Zentrox+ "
     u"plugin?\r\n\r\nSave the file to disk and manually run the Transfer Wizard.\r\nWhen prompted for a file, "
     u"point it to the file you just saved.\r\n\r\n\r\n\r\nIf you need additional help, please consult the "
     u"Zentrox+ manual.\r\n"},
    {str::ImageFailed, u"Failed to load image \"%s\"."},
    {str::InfoPassword, u"This message is encrypted with a user defined password which must be known in order to "
                        u"decrypt the message."},
    {str::InfoPasswordType, u"Password"},
    {str::InfoNotApplicable, u"n/a"},
    {str::InfoKeyHeld, u"Your Key-File has a copy of this encryption key, with the following details:"},
    {str::InfoKeyMissing, u"Your Key-File does not appear to contain this encryption key so you should request it "
                          u"from the sender."},
    {str::InfoKeyUnknown, u"It was not possible to determine if your Key-File has a copy of this encryption key. "
                          u"Ensure Zentrox+ is running and logged in."},
    {str::InfoNotEncrypted, u"This message does not appear to be encrypted"},
    {str::InfoNotEncryptedType, u"Not Encrypted"},
    {str::InfoError, u"Error 0x%X encountered retrieving message info."},
    {str::InfoUnknownType, u"Unknown"},
    {str::NotDecrypted, u"The message could not be decrypted."},
    {str::FriendlyName, u"Zentrox+ Outlook 2007 Add-in"},
    {str::BodyReadFailed, u"Error 0x%X encountered whilst trying to access to message body text."},
    {str::OptionsLabel, u"Options"},
    {str::OptionsGroupMain, u"Zentrox+ Options"},
    {str::OptionsGroup, u"Options"},
    {str::OptionsLabelInspector, u"Options"},
    {str::PlainTextConverted, u"Decryption of this message is not possible while it is converted to Plain Text.\n\n"
                              u"Before you can decrypt it either click Display As HTML, Reply to the message or "
                              u"disable the Read as Plain Text option in the Outlook Trust Center."},
};

// Gives both text functions the same module. Keeping it inside a function delays its construction
// until the first text is asked for, instead of running it while the library loads, and the
// language guarantees that two threads asking at once still construct it only once.
const ui::res::ResourceModule& module()
{
    // "ZxpOl2K7" is the name by which the satellite is found, so it has to match the satellite's
    // own. The table has static storage and therefore outlives each use the module makes of it.
    static const ui::res::ResourceModule m("ZxpOl2K7", kStrings);
    return m;
}

} // namespace

std::u16string loadText(std::uint32_t id)
{
    // Returns a string of its own, so the caller may keep or change it without touching the table.
    // Placeholders come back unexpanded: SomeDetached still contains its %u.
    return module().string(id);
}

// The number is taken by value as a plain 32-bit integer because va_start needs a last named
// parameter that is neither a reference nor a type widened in variadic calls. The arguments after
// it are passed without type checks: a string has to be given as a pointer to terminated UTF-16
// text, not as a std::u16string object. For example, SomeDetached with 3 gives "3 attachments
// detached."
std::u16string formatText(std::uint32_t id, ...)
{
    // Held in a local because the formatter gets a bare pointer into it, which must stay valid
    // until the call returns. If the number is unknown, this is empty, and with no placeholders in
    // it the arguments go unread.
    const std::u16string format = loadText(id);
    va_list args;
    va_start(args, id);
    std::u16string text = platform::vformatWide(format.c_str(), args);
    // Has to run in this same function before it returns, so it comes straight after the only use
    // of the list.
    va_end(args);
    // The test is needed because resize() also lengthens: without it a short text would be padded
    // with null characters up to the limit. A result of 1500 units becomes 1023, and one of
    // exactly 1023 stays whole.
    if (text.size() > kFormattedLimit)
        text.resize(kFormattedLimit);
    return text;
}

} // namespace zxp::mail::addin
