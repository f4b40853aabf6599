/*
 * Keeps the built-in English texts in one constant table, each row pairing a number from str with
 * its words, and hands the table out as a span. Several texts are printf-style formats, so their
 * %d, %08X and %s must keep the number, order and types of the arguments that callers pass.
 */
#include "frontend-api/Strings.h"

namespace zxp::feapi {

namespace {

// Strings 4 and 5 keep the two-character "\n" pairs of the original table; the composer turns them
// into line feeds for display.
const ui::res::BuiltinString kBuiltins[] = {
    {str::Error, u"Error"},
    {str::Information, u"Information"},
    {str::ErrorWithFacility, u"\\n\\n(Error 0x%08X reported by \"%s\")"},
    {str::ErrorCode, u"\\n\\n(Error 0x%08X)"},
    {str::UnknownWithFacility, u"Unknown Error 0x%08X was reported by \"%s\""},
    {str::Unknown, u"Unknown Error 0x%08X."},
    {str::ErrorOccurred, u"An error occurred %s."},
    {str::Context, u"Context: "},
    {str::AdditionalInformation, u"Additional Information: "},
    {str::SetupRefusedCaption, u"Key-File setup not permitted"},
    {str::SetupRefusedText, u"The policy on this computer prevents the Key-File setup wizard from running.\n\n"
                            u"Please contact your administrator."},
    {str::ScoreCaption, u"Password Policy - hover for details"},
    {str::RequirementMet, u"OK"},
    {str::MinimumLength, u"Minimum Length: %d\t\t"},
    {str::MinimumQuality, u"Minimum Quality: %d bits\t"},
    {str::Uppercase, u"Uppercase A-Z\t\t\t"},
    {str::Lowercase, u"Lowercase a-z\t\t\t"},
    {str::Numbers, u"Numbers 0-9\t\t\t"},
    {str::Symbols, u"Symbols\t\t\t\t"},
    {str::NoWindowsPassword, u"Your login account does not have a password. You must add a password to your "
                             u"account before you can log in to Zentrox+."},
    {str::ApplicationTitle, u"Zentrox+"},
};

} // namespace

std::span<const ui::res::BuiltinString> builtinStrings()
{
    // The span views static storage: nothing is copied and it stays valid while the program runs.
    // Its length follows the array, so a new row needs no change here.
    return kBuiltins;
}

} // namespace zxp::feapi
