/*
 * Holds the built-in English texts and looks them up by number. text() goes through the one module
 * object, which txtEncResources() builds from the table at its first use, so a satellite's
 * replacement reaches callers without a change to them. The numbers are the contract: a satellite
 * replaces a text by its number, so renumbering a text here or in the header would part it from
 * its translation.
 */
#include "desktop/text-encryption/TxtEncTexts.h"

namespace zxp::txtenc {
namespace {

// Rows 159 to 166 carry bare numbers; of these only the first has a name, HotKeyFailed0. Rows 159
// to 161 repeat the wording of 150, 151 and 155, and 162 to 164 that of 144, 145 and 149, yet they
// need rows of their own: a lookup goes by number, and a satellite can word each one differently.
// The Title row is more than a caption, since a second start passes that text to FindWindowW to
// find the running dialog.
constexpr ui::res::BuiltinString kStrings[] = {
    {txt::Title, u"Zentrox+ Text Encryption"},
    {txt::Product, u"Zentrox+"},
    {txt::PolicyForbids, u"Policy prevents running the Text Encryption Tools."},
    {txt::PolicyUnknown, u"Unable to determine current Key-File policies"},
    {txt::NotLoggedIn, u"You are not logged into Zentrox+. Please log in and try again."},
    {txt::LoginUnknown, u"Unable to determine current logged in state"},
    {txt::TabWindow, u"Encrypt Window"},
    {txt::TabSelection, u"Encrypt Selection"},
    {txt::TabClipboard, u"Encrypt Clipboard"},
    {txt::ClipboardEncryptFailed, u"There was an error attempting to encrypt the clipboard."},
    {txt::ClipboardDecryptFailed, u"There was an error attempting to decrypt the clipboard."},
    {txt::ClipboardViewerFailed, u"There was an error attempting to decrypt the clipboard to the Message Viewer."},
    {txt::ErrorCaption, u"Error"},
    {txt::SelectionEncryptFailed, u"There was an error attempting to encrypt the selected text."},
    {txt::SelectionDecryptFailed, u"There was an error attempting to decrypt the selected text."},
    {txt::SelectionFocusBeforeEncrypt, u"Could not set focus to the previous window. The text to be encrypted could "
                                       u"not be copied from this window."},
    {txt::SelectionNoWindow, u"Could not find previous window. Please select the window that contains the "
                             u"selection and try again."},
    {txt::SelectionFocusBeforeDecrypt, u"Could not set focus to the previous window. The text to be decrypted could "
                                       u"not be copied from this window."},
    {txt::SelectionViewerFailed, u"There was an error attempting to decrypt the selected text to the Message Viewer."},
    {txt::WindowEncryptFailed, u"There was an error attempting to encrypt the window text."},
    {txt::WindowDecryptFailed, u"There was an error attempting to decrypt the window text."},
    {txt::WindowFocusBeforeEncrypt, u"Could not set focus to the previous window. The text to be encrypted could not "
                                    u"be copied from this window."},
    {txt::WindowNoWindow, u"Could not find previous window. Please select the window containing your text and try "
                          u"again."},
    {txt::WindowFocusBeforeDecrypt, u"Could not set focus to the previous window. The text to be decrypted could not "
                                    u"be copied from this window."},
    {txt::WindowViewerFailed, u"There was an error attempting to decrypt the windows text to the Message Viewer."},
    {txt::KeysRepeated, u"One or more hotkeys are the same"},
    {txt::CloseUnsaved, u"Are you sure you wish to close the window without saving?"},
    {txt::CloseUnsavedCaption, u"Unsaved settings"},
    {159, u"There was an error attempting to encrypt the window text."},
    {160, u"There was an error attempting to decrypt the window text."},
    {161, u"There was an error attempting to decrypt the windows text to the Message Viewer."},
    {162, u"There was an error attempting to encrypt the selected text."},
    {163, u"There was an error attempting to decrypt the selected text."},
    {164, u"There was an error attempting to decrypt the selected text to the Message Viewer."},
    {165, u"There was an error attempting to encrypt the selected text."},
    {166, u"There was an error attempting to decrypt the selected text."},
    {txt::RegisterContext, u"attempting to register one or more hotkeys"},
    {txt::NeedsX11, u"Encrypting the text of another program's window needs an X11 session: this desktop lets no "
                    u"program type into other windows. The clipboard page works here."},
};

} // namespace

const ui::res::ResourceModule& txtEncResources()
{
    // A function-local static is built once, at the first call, even with several threads calling,
    // and lives until the process ends, so the returned reference stays valid.
    static const ui::res::ResourceModule module("ZxpTxtEnc", kStrings);
    return module;
}

// Returns the string by value, so a caller that needs a raw pointer has to keep the result in a
// variable, as run() does with the title before it calls c_str().
std::u16string text(std::uint32_t id)
{
    return txtEncResources().string(id);
}

} // namespace zxp::txtenc
