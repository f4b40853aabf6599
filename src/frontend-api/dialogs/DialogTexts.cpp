/*
 * Supplies the built-in wording of the dialogs as a table keyed by number and wraps it in one
 * shared module object, which dialog templates point to and dialog code asks for a string by id.
 */
#include "frontend-api/dialogs/DialogTexts.h"
#include "platform/Maker.h"

namespace zxp::feapi::dialogs {

namespace {

// Ids 16 to 18 have no names because legalNotice() reaches them by counting from LegalFirst to
// LegalLast, so their numeric order is the order of the sentences.
const ui::res::BuiltinString kBuiltins[] = {
    {txt::LegalFirst, u"Zentrox+ is protected by copyright law and international treaties."},
    {16, u"Unauthorised reproduction or distribution of this program, or any portion of it,"},
    {17, u"may result in severe civil and criminal penalties,"},
    {18, u"and will be prosecuted to the maximum extent possible under the law."},
    {txt::LegalLast, u"Copyright \u00A9 " ZXP_MAKER_NAME u". All rights reserved."},
    {txt::NoticeLine, u"Zentrox+ is a trademark of " ZXP_MAKER_NAME u"."},
    {txt::InactiveMinute, u"Zentrox+ has automatically logged you out after %d minute of inactivity."},
    {txt::InactiveMinutes, u"Zentrox+ has automatically logged you out after %d minutes of inactivity."},
    {txt::More, u"&More >>"},
    {txt::Less, u"&Less <<"},
    {txt::ExitInSecond, u"Zentrox+ will exit in %d second."},
    {txt::ExitInSeconds, u"Zentrox+ will exit in %d seconds."},
    {txt::ManagedClient, u"Managed Client"},
    {txt::UnmanagedClient, u"Unmanaged Client"},
    {txt::Minutes, u"minutes"},
    {txt::Hour, u"hour"},
    {txt::Hours, u"hours"},
    {txt::NextLogin, u"Next Login"},
    {txt::WebAddress, u"https://www.zenkey.example/"},
    {txt::VersionLabel, u"Version:"},
};

} // namespace

// The header's extern declaration gives this const object external linkage, so templates elsewhere
// can hold its address.
const ui::res::ResourceModule kDialogTexts("ZxpFEApi", kBuiltins);

const ui::res::ResourceModule& dialogTexts()
{
    return kDialogTexts;
}

} // namespace zxp::feapi::dialogs
