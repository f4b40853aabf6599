/*
 * Pairs every text id of the header with its built-in English, where %s takes a file name or path
 * and %d a count. The table comes before the module built from it, which one accessor hands out.
 */
#include "mail/outlook/debundler/DebundlerTexts.h"

namespace zxp::debundler {

namespace {

const ui::res::BuiltinString kBuiltins[] = {
    {txt::Title, u"Zentrox+ Encrypted Attachments"},
    {txt::AttachmentColumn, u"Attachment"},
    {txt::SaveTo, u"Save To.."},
    {txt::EnterPassword, u"Please enter decrypt password"},
    {txt::ReplaceQuestion, u"%s already exists.\n\nAre you sure you wish to replace it?"},
    {txt::NotDecrypted, u"The file \"%s\" could not be decrypted."},
    {txt::SavedOne, u"Saved %s."},
    {txt::SavedMany, u"%d files saved."},
};

const ui::res::ResourceModule kTexts("DeBundler", kBuiltins);

} // namespace

const ui::res::ResourceModule& debundlerTexts()
{
    return kTexts;
}

} // namespace zxp::debundler
