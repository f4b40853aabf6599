#include "mail/addin/AddinTexts.h"

#include "platform/text/WideFormat.h"
#include "ui/resources/Satellite.h"

namespace zxp::mail::addin {

namespace {

constexpr std::size_t kFormattedLimit = 1023;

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
    {str::AddAttachmentFailed, u"Failed to add attachment to message item."},
    {str::MailItemAccessFailed, u"Error 0x%X encountered whilst trying to acquire access to mail item."},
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
    {str::EncryptingAttachments, u"Encrypting Attachments"},
    {str::AttachmentNotEncrypted, u"A message attachment could not be encrypted."},
    {str::PropertyPageFailed, u"Error 0x%X encountered whilst trying to create the Zentrox+ Property Page."},
    {str::ImageFailed, u"Failed to load image \"%s\"."},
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

const ui::res::ResourceModule& module()
{
    static const ui::res::ResourceModule m("ZxpOl2K7", kStrings);
    return m;
}

} // namespace

std::u16string loadText(std::uint32_t id)
{
    return module().string(id);
}

std::u16string formatText(std::uint32_t id, ...)
{
    const std::u16string format = loadText(id);
    va_list args;
    va_start(args, id);
    std::u16string text = platform::vformatWide(format.c_str(), args);
    va_end(args);
    if (text.size() > kFormattedLimit)
        text.resize(kFormattedLimit);
    return text;
}

} // namespace zxp::mail::addin
