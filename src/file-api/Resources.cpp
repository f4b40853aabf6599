#include "file-api/Resources.h"

namespace zxp::maf {

namespace {

// The banner's address is the maker's page on mail encryption; readers only look for "Enc", and the
// line stays short enough that mail programs do not wrap it.
constexpr ui::res::BuiltinString kStrings[] = {
    {str::Encrypting, u"Encrypting %s"},
    {str::SaveFilter, u"Zentrox+ Encrypted Files|*.zxp|All Files|*.*||"},
    {str::TargetReadOnly, u"Target Location Is Read Only"},
    {str::AppTitle, u"Zentrox+"},
    {str::OverwriteQuestion, u"A file of the same name already exists.\nDo you wish to overwrite it?"},
    {str::ChooseNewLocation, u"Choose New File Location"},
    {str::Decrypting, u"Decrypting %s"},
    {str::Password, u"Password"},
    {str::EnterDecryptionPassword, u"Please enter the decryption password"},
    {str::Unknown, u"Unknown"},
    {str::Banner, u"Encrypted with Zentrox+. https://www.zentrox.com/mail-encryption"},
    {str::MessageMayBeCorrupt, u"Message Decryption Problem\n\nMessage may be corrupt\nDo you wish to continue?"},
    {str::KeepPartialText, u"Whilst attempting to decrypt this message, an error occurred.\n\nThe error was: "
                           u"%s\n\nWould you like to display any text decrypted before encountering this error?"},
    {str::ForceViewerNotice, u"The sender of this message has opted to use the Force Viewer option.\nTherefore "
                             u"this message will now be opened in the Viewer."},
};

} // namespace

const ui::res::ResourceModule& mafResources()
{
    static const ui::res::ResourceModule module("ZxpMAFApi", kStrings);
    return module;
}

std::u16string mafString(std::uint32_t id)
{
    return mafResources().string(id);
}

} // namespace zxp::maf
