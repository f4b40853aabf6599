/*
 * Supplies the extension's user-visible texts and its PNG images by number. The table pairs each
 * id with a built-in English text, and exchResources wraps it in one shared module. LoadTextW asks
 * that module and falls back to an error text, and LoadTextA builds on LoadTextW to give UTF-8 of
 * limited length, so neither reports a missing text as a failure. Images take a separate path
 * through the graphics assets and do report a missing one. Placeholders such as %s and %X come
 * back from the text functions unfilled.
 */
#include "mail/exchange/core/ExchResources.h"
#include "platform/Maker.h"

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
    {str::DraftKeepCopy,
     u"A Temporary copy of this message has been saved in your drafts folder.\nWould you like to keep it?"},
    {str::WordEditorUnsupported,
     u"Microsoft Word is selected as your default mail editor.\nThe Zentrox+ Outlook plugin does "
     u"not support this mode.\n\nPlease see the README.txt supplied with Zentrox+ for more "
     u"information."},
    {str::PrintNeedsViewer, u"This message requires the use of the viewer, and can not be printed decrypted.\n\nDo you "
                            u"still wish to print it?"},
    {str::PrintEncryptedOnly,
     u"You are currently unable to print this message decrypted,\ndo you still wish to print it?"},
    {str::PrintDecrypted, u"Would you like to print this message decrypted?"},
    {str::MenuPopup, u"&Zentrox+"},
    {277, u"&Configuration"},
    {278, u"&Message Properties"},
    {280, u"About Zentrox+"},
    {281, u"Decrypt For Reply"},
    {282, u"Encrypt and &Send"},
    {283, u"&Request Key"},
    {284, u"Encrypt &Now"},
    {285, u"&Encrypt on Send"},
    {286, u"&Force Viewer"},
    {287, u"Decrypt &Now"},
    {288, u"&Detach Files"},
    {289, u"Encrypt Message"},
    {290, u"Process Key Request"},
    {291, u"Process Key Update"},
    {str::PrintFailed, u"An error occurred whilst trying to print the message."},
    {str::PluginDescription, u"This is the Zentrox+ Outlook\nPlugin for Email Encryption.\n\nIt encrypts and decrypts "
                             u"messages and their attachments with the keys of your Zentrox+ Key-File."},
    {str::PluginDescriptionCaption, u"About Zentrox+ Plugin"},
    {296, u"Configure plugin options"},
    {297, u"Message Properties"},
    {298, u"Decrypt Now For Reply"},
    {299, u"Encrypt and Send"},
    {300, u"Encrypt text in current message now"},
    {301, u"Encrypt text when message is sent"},
    {302, u"Force Viewer"},
    {303, u"Decrypt text currently in viewer"},
    {304, u"Detach all encrypted attachments to folder"},
    {305, u"Encrypt Message"},
    {306, u"Configure plugin"},
    {307, u"Message Properties"},
    {308, u"Decrypt Now For Reply"},
    {309, u"Encrypt and Send"},
    {310, u"Encrypt Now"},
    {311, u"Encrypt On Send"},
    {312, u"Force Viewer"},
    {313, u"Decrypt Now"},
    {314, u"Detach all encrypted attachments"},
    {315, u"Encrypt This Message"},
    {str::ForceViewerTooLate,
     u"This message has already been encrypted.\nThe Force Viewer option must be turned on "
     u"BEFORE this happens.\nHowever, if you choose to use Encrypt On Send, the option will be "
     u"used."},
    {str::ReadmeName, u"README.TXT"},
    {str::RequestReadme,
     u"Zentrox+ Key Transfer Request\r\n=============================\r\n\r\nThe zxr file attached contains a request "
     u"for a copy of one of your keys.\r\n\r\nIf you are using Outlook and the Zentrox+ plugin, you can automatically "
     u"process\r\nthe request by opening the Zentrox+ menu on the message and clicking on the\r\n\"Process Key "
     u"Request\" menu item.\r\n\r\nThis will automatically guide you through the transfer process and send a reply "
     u"email\r\nback to the sender of this message.\r\n\r\nIf you are not using Outlook and/or the Zentrox+ "
     u"plugin,\r\nyou need to save the Request .zxr file to disk and run the Key Transfer Wizard by hand.\r\nWhen "
     u"prompted for a file, use the one just saved.\r\n\r\n\r\nYou may pick any key you like, remembering that should "
     u"you delete it, the recipient\r\nmight be unable to decrypt messages that you send and vice versa.\r\n\r\nYou "
     u"can "
     u"either use an existing key or generate a new one just for this person.\r\n\r\nSuggested methods:\r\n\r\n    1) "
     u"Have one key just for email, and use it for everyone\r\n    2) Have a key for each person\r\n    3) Have a key "
     u"for specific groups of people\r\n\r\n    The manual contains further information regarding email "
     u"encryption.\r\n\r\nAs the encryption keys are bidirectional, you do not need to request a key from \r\nthe "
     u"sender.\r\n"},
    {str::PropertiesCaption, u"Zentrox+ : %s"},
    {str::PropertiesCaptionPlain, u"Zentrox+ Encryption Information"},
    {str::NewDraftWaiting, u"A new message is in the drafts folder, waiting to be sent."},
    {str::NotEncrypted, u"This message is not encrypted with Zentrox+"},
    {str::NoPropertiesNow, u"Unable to display properties for this message at this time."},
    {str::EmbeddedAttachments,
     u"This message may contain embedded attachments.\nContinuing with encryption will remove "
     u"these\nand you will need to add them again.\nDo you wish to continue?"},
    {str::NothingToEncrypt, u"There is nothing to encrypt.\nEncryption Aborted"},
    {str::CannotEncryptFile, u"Unable to encrypt file %s"},
    {str::CannotEncryptAttachment, u"Unable to encrypt an attachment"},
    {str::NoTempFolder,
     u"Your attachments could not be encrypted because a temporary file location could not be found"},
    {str::RequestNotGenerated,
     u"A Key Request could not be generated.\nIf this persists, try generating a request from "
     u"the Zentrox+ tray icon"},
    {str::HeadersUnreadable, u"Message could not be decrypted because the headers could not be read"},
    {str::MessageEncryptedReopen, u"Your message and any attachments are now encrypted.\nYou will need to close the "
                                  u"message and reopen it to see this."},
    {str::RequestFailedContinue, u"Failed to process request file %s.\nWould you like to continue with next one?"},
    {str::PropertiesPageTitle, u"Properties"},
    {str::ViewerUnavailable, u"The Message Viewer could not be initialised.\nIf you did not choose to use the viewer, "
                             u"you will be unable to view this message."},
    {str::InvalidRequest, u"The file %s is not a valid request and has not been processed"},
    {str::InvalidUpdate, u"The file %s is not a valid update and has not been processed"},
    {str::RequestAttached, u"A Key Request has been generated.\nThe required files will be included when THIS message "
                           u"is sent"},
    {str::UpdateSubject, u"Zentrox+ key update"},
    {str::UpdateReadme,
     u"Attached to this message should be a Zentrox+ Key Transfer File, having a zxu\r\nfile "
     u"extension.\r\n\r\n\r\nWhat "
     u"do you need to do now?\r\n\r\nIf you are using Outlook and have the Zentrox+ Outlook plugin loaded,\r\nsimply "
     u"open the Zentrox+ menu and click on \"Process Key Update\"\r\nThis will launch the Transfer Wizard and allow "
     u"you "
     u"to complete the process.\r\n\r\n\r\nNot using Outlook and/or the Zentrox+ plugin?\r\n\r\nSave the file to disk "
     u"and manually run the Transfer Wizard.\r\nWhen prompted for a file, point it to the file you just "
     u"saved.\r\n\r\n\r\n\r\nIf you need additional help, please consult the Zentrox+ manual.\r\n"},
    {str::UpdateSubjectOpen, u" (RE: "},
    {str::UpdateSubjectClose, u")"},
    {str::RequestSubject, u"Re : "},
    {str::RequestBody1, u"The message you sent with the above subject could not be decrypted.\n\n"},
    {str::RequestBody2, u"This was because I don't have the required encryption key.\n"},
    {str::RequestBody3, u"The serial number of the required key is "},
    {str::RequestBody4, u"\n\nAttached is my Key Transfer Request file."},
    {str::FormattedWarning, u"Please note that encrypting a formatted message\nwill remove all formatting in the "
                            u"message\nleaving it as plain text.\nDo you wish to continue?"},
    {str::FormattedAllow, u"&Always allow this"},
    {str::FormattedTitle, u"Formatted Text"},
    {str::NotRunning, u"Zentrox+ is not running.\nYou will be unable to encrypt/decrypt messages until you have logged "
                      u"into Zentrox+."},
    {str::NotRunningTitle, u"Zentrox+ not loaded"},
    {str::ViewerForced, u"The sender of this message has opted to use the Force Viewer option.\nTherefore this message "
                        u"will now be opened in the Viewer."},
    {str::ViewerForcedTitle, u"Viewer Forced"},
    {str::MakerAddress, u"https://www.zentrox.com/"},
    {str::VersionLine, u"%s version %s"},
    {str::PluginName, u"Zentrox+ Outlook plug-in"},
    {390, u"E-mail encryption for Microsoft Outlook"},
    {391, u"Supporting Outlook 2003."},
    {392, u"Copyright (C) " ZXP_MAKER_NAME u". All rights reserved."},
    {393, u"Zentrox+ is a trademark of " ZXP_MAKER_NAME u"."},
    {394, u"This program is protected by copyright law and"},
    {395, u"international treaties."},
    {396, u"Unauthorised copying or distribution of this program"},
    {397, u"or any part of it is prohibited."},
    {str::CloseButton, u"Close"},
    {str::NotApplicable, u"N/A"},
    {str::UsesPassword, u"Uses Password"},
    {str::KeyNotPresent, u"Key Not Present"},
    {str::NotActive, u"Zentrox+ Not Active"},
    {str::ViewerOnlyInReader, u"The message being decrypted requires the use of the Viewer.\n\nThis option is not "
                              u"available when composing or editing messages."},
};

} // namespace

// The module is built on the first call, and C++ makes that first construction happen once even
// when several threads arrive together. Callers share the one object by reference, and it lives
// until the program's static objects are destroyed.
const ui::res::ResourceModule& exchResources()
{
    // kStrings is constexpr data at namespace scope, ready before any code runs, so this is usable
    // even from another file's static initialiser. The name "ZxpExch" is what ties a satellite to
    // this module; changing it would part the module from its replacement texts.
    static const ui::res::ResourceModule module("ZxpExch", kStrings);
    return module;
}

// Returns a string of its own, so the caller may change it freely. Because an unknown id still
// gives a non-empty text, a caller cannot learn from the result's length whether the id exists.
std::u16string LoadTextW(std::uint32_t id)
{
    // Tests whether the module found an entry, not what the entry contains.
    if (auto text = exchResources().findString(id))
        return *text;
    // The id is part of the text so that a gap in the table can be traced from what the user sees.
    // For example 279 has no built-in entry, and if nothing is found for it the result is "Error
    // loading string 279".
    return platform::toUtf16Lossy("Error loading string " + std::to_string(id));
}

// The limit is in UTF-8 bytes, not in characters, and includes the terminating NUL, so the result
// holds at most capacity - 1 bytes. No NUL is counted in the returned string's size; the room is
// left for a caller that copies it into a fixed buffer. The error text of LoadTextW is cut in the
// same way: "Error loading string 279" has 24 bytes, so it needs a capacity of 25, and with 24 it
// ends in "27" and names the wrong id.
std::string LoadTextA(std::uint32_t id, std::size_t capacity)
{
    // The conversion comes before the length test because the UTF-8 size is not the UTF-16 size: é
    // is one unit in UTF-16 but two bytes here.
    std::string text = platform::toUtf8Lossy(LoadTextW(id));
    // Must come before the subtractions below. With a capacity of 0, capacity - 1 would wrap round
    // to the largest size_t, the length test would never hold and the whole text would be returned
    // for a buffer without room.
    if (capacity == 0)
        return {};
    // A text that fits exactly is left alone. "N/A" has 3 bytes: with capacity 4 the test is 3 > 3
    // and nothing is cut, with capacity 3 it is 3 > 2 and "N/" remains.
    if (text.size() > capacity - 1) {
        // The index of the first byte to be dropped, which is also the length to be kept. It is
        // below text.size() here, so reading text[cut] stays inside the string.
        std::size_t cut = capacity - 1;
        // A UTF-8 continuation byte has the form 10xxxxxx, so masking with 0xC0 gives 0x80. If the
        // first dropped byte is one, the cut would split a character, and it moves back to that
        // character's lead byte. Take "aé", bytes 61 C3 A9, with capacity 3: cut starts at 2 on
        // A9, steps to 1 on C3 and stops, leaving "a". If the first dropped byte starts a
        // character, nothing moves. The cut > 0 test keeps the index from wrapping below zero.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        // Only ever shortens. The result can be several bytes below the limit, or empty when not
        // even the first character fits, as with é and a capacity of 2. Whole code points are
        // kept, but a letter may still lose a combining mark that follows it.
        text.resize(cut);
    }
    return text;
}

// The id belongs to the graphics assets' own numbering. The str constants and the satellite texts
// play no part in this lookup, so an equal number in str means nothing here.
std::optional<QImage> LoadPngImage(std::uint32_t id)
{
    QImage image = ui::res::GraphicsAssets::instance().png(id);
    // A null QImage is the asset store's sign for no picture. Turning it into an empty optional
    // makes the caller test for it, where a null image could be drawn or measured without any
    // visible error.
    if (image.isNull())
        return std::nullopt;
    return image;
}

} // namespace zxp::exch
