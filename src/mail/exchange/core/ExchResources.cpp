#include "mail/exchange/core/ExchResources.h"

#include "platform/text/Text.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::exch {

namespace {

// The banner names the maker's page on mail encryption and stays short enough that mail programs
// leave its line whole.
constexpr ui::res::BuiltinString kStrings[] = {
    {str::AskEncryptEncrypted, u"You are sending a message that was encrypted.\nDo you wish to encrypt the message?"},
    {str::AskEncryptBeforeSend, u"Would you like to encrypt this message before it is sent?"},
    {str::SubjectPrefix, u"Subject : "},
    {str::EncryptedSubject, u"A Zentrox+ Encrypted Message"},
    {str::MessageMayBeCorrupt, u"Message Decryption Problem\n\nMessage may be corrupt\nDo you wish to continue?"},
    {str::EnterDataPassword, u"Enter password for this data."},
    {str::ConfigurationCaption, u"Zentrox+ Configuration"},
    {str::BodyUnreadable, u"Unable to access the message body."},
    {str::BodyUnreadableAllowAccess, u"\nIf you received a security prompt, please choose Yes to permit access."},
    {str::BodyAccessError, u"An error occurred accessing the message body."},
    {str::ShowPartialText, u"Whilst trying to decrypt this message, an error occurred.\nHowever, there does appear to "
                           u"be some decrypted data.\nWould you like to display it?"},
    {str::NoAttachmentsToDetach, u"There are no encrypted attachments to detach."},
    {str::ChooseFolderOne, u"Please choose the folder where the attachment will be placed."},
    {str::ChooseFolderMany, u"Please choose the folder where the attachments will be placed."},
    {str::AttachmentsDetached, u"Encrypted attachments have been detached"},
    {str::NoKeyFileToLogIn, u"You are not logged in to Zentrox+ and there is no Key-File to log in to."},
    {str::AskLogIn, u"You are not logged in to Zentrox+, would you like to log in?"},
    {str::Banner, u"Encrypted with Zentrox+. https://www.zentrox.com/mail-encryption"},
    {str::MapiFunctionsMissing, u"One or more MAPI functions required by the Zentrox+ Outlook plugin could not be "
                                u"found.\nThe plugin has been disabled.\n\nPlease report %X to Zentrox+ tech support."},
    {str::MapiMissing,
     u"The Zentrox+ Outlook plugin could not load the MAPI subsystem.\nThe plugin has been disabled."},
    {str::NoSubsystem, u" Unable to establish connection to Zentrox+ subsystem.\nPlugin will not be loaded."},
    {str::NotNow, u"Unable to perform action at this time."},
    {str::HostTooOld, u"The Zentrox+ Outlook plugin only supports Outlook 98 and above.\nTherefore the plugin will "
                      u"not be loaded."},
    {str::HostSetupFailed, u"Plug-in thought this was Outlook,\nbut was unable to initialise correctly.\n\nPlug-in "
                           u"will not be loaded."},
    {str::CtxDecryptMessage, u"decrypt the message"},
    {str::CtxKeyRequest, u"generate a key request"},
    {str::CtxEncryptMessage, u"encrypt your message"},
    {str::CtxEncryptAll, u"encrypt your message/attachments"},
    {str::CtxProcessRequest, u"process the key request"},
    {str::CtxProcessUpdate, u"process the key update"},
    {str::CtxDecryptAttachments, u"decrypt attachments"},
    {str::EnterFilePassword, u"Enter password for this file."},
    {str::Caption, u"Zentrox+"},
};

} // namespace

const ui::res::ResourceModule& exchResources()
{
    static const ui::res::ResourceModule module("ZxpExch", kStrings);
    return module;
}

std::u16string LoadTextW(std::uint32_t id)
{
    if (auto text = exchResources().findString(id))
        return *text;
    return platform::toUtf16Lossy("Error loading string " + std::to_string(id));
}

std::string LoadTextA(std::uint32_t id, std::size_t capacity)
{
    std::string text = platform::toUtf8Lossy(LoadTextW(id));
    if (capacity == 0)
        return {};
    if (text.size() > capacity - 1) {
        std::size_t cut = capacity - 1;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return text;
}

std::optional<QImage> LoadPngImage(std::uint32_t id)
{
    QImage image = ui::res::GraphicsAssets::instance().png(id);
    if (image.isNull())
        return std::nullopt;
    return image;
}

} // namespace zxp::exch
