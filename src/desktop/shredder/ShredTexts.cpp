/*
 * Keeps the built-in wording of the launcher host and of the shredding program in two constant
 * tables and hands out single texts by number. A call to shredText or grindText goes through
 * shredResources or grindResources, which sets up its module over the matching table on first use,
 * and then asks that module for the string. No set-up call has to come first. A number alone does
 * not say which table it belongs to; the function called decides that.
 */
#include "desktop/shredder/ShredTexts.h"

namespace zxp::shredder {

namespace {

// The texts for the overwrite methods are numbered from a base: methods 1 to 4 sit at base +
// method - 1. For method 3 (Gutmann) the description is 128 + 2 = 130, the link text 132 + 2 = 134
// and the name 136 + 2 = 138. The three blocks must keep the same method order, and they lie side
// by side without a gap: a fifth description would take 132, already the first link text. The href
// in the Gutmann link text is just the word epilogue; the address itself is
// kGutmannEpilogueAddress.
constexpr ui::res::BuiltinString kShredStrings[] = {
    {shredtxt::ErrorCaption, u"Error"},
    {shredtxt::SettingsReadFailed, u"Failed to open settings key (read)"},
    {shredtxt::AboutNotice,
     u"Zentrox+ and the Zentrox+ Shredder are trade marks of Zentrox. The Zentrox+ Shredder overwrites files "
     u"with the method chosen in its settings before it deletes them."},
    {shredtxt::NotLoggedIn, u"You must be logged into Zentrox+ to use the Zentrox+ Shredder"},
    {shredtxt::Product, u"Zentrox+"},
    {shredtxt::PolicyForbids, u"Administrative policy does not permit the use of the Zentrox+ Shredder"},
    {shredtxt::ConfirmShred, u"Are you sure you want to shred the selected files?  This operation can not be "
                             u"undone.\n\nWARNING: All data will be completely deleted."},
    {shredtxt::ConfirmShredCaption, u"Confirm File Shredding"},
    {shredtxt::Cancel, u"Cancel"},
    {shredtxt::Ok, u"OK"},
    {shredtxt::NotStarted, u"The shredder could not be started."},
    {shredtxt::SendTo, u"Send to Zentrox+ Shredder"},
    {shredtxt::NotInstalled,
     u"The shredder support application could not be launched.\nPlease ensure it is installed correctly"},
    {shredtxt::LaunchErrorCaption, u"Error launching shredder"},
    {shredtxt::About, u"&About Zentrox+ Shredder"},
    {shredtxt::Settings, u"S&ettings..."},
    {shredtxt::MethodDescription1, u"The U.S. Department of Defense's DoD 5220.22-M (8-306. /E) Standard"},
    {shredtxt::MethodDescription1 + 1, u"The U.S. Department of Defense's DoD 5220.22-M (8-306. / E, C and E).  "
                                       u"This method is comprised of passes 1,2,7 from the standard wipe"},
    {shredtxt::MethodDescription1 + 2,
     u"This method erases files as described by Peter Gutmann in his paper \"Secure Deletion of Data from "
     u"Magnetic and Solid-State Memory\" (USENIX, 1996)."},
    {shredtxt::MethodDescription1 + 3, u"Wipe files using a cryptographically secure random number generator."},
    {shredtxt::MethodLink1, u" "},
    {shredtxt::MethodLink1 + 1, u" "},
    {shredtxt::MethodLink1 + 2,
     u"Please note the epilogue to the <a href=\"epilogue\">paper</a>.  Included here for completeness."},
    {shredtxt::MethodLink1 + 3, u" "},
    {shredtxt::MethodName1, u"US DoD 5220.22-M (8-306. / E)"},
    {shredtxt::MethodName1 + 1, u"US DoD 5220.22-M (8-306. / E, C and E)"},
    {shredtxt::MethodName1 + 2, u"Gutmann"},
    {shredtxt::MethodName1 + 3, u"Cryptographic Random Number Data"},
    {shredtxt::Title, u"Zentrox+ Shredder"},
    {shredtxt::PageFileTip, u"This system keeps no page file to clear at shutdown."},
    {shredtxt::AboutOwnership, u"Copyright Zentrox. All rights reserved."},
};

// These numbers overlap those of kShredStrings: 136 is the product name here and the first method
// name there, 138 the error caption here and Gutmann there. Both enums convert silently to
// uint32_t, so a grindtxt number passed to shredText compiles and asks for the wrong text.
// ReasonCode is a pattern in printf notation, where %X stands for the code in upper-case
// hexadecimal: 31 reads 1F.
constexpr ui::res::BuiltinString kGrindStrings[] = {
    {grindtxt::NotHandedOver, u"The Zentrox+ Shredder Support App can not be run directly."},
    {grindtxt::ListUnreadable, u"The Zentrox+ Shredder has failed to access the file list."},
    {grindtxt::NoMemory, u"The Zentrox+ Shredder has suffered a memory allocation error."},
    {grindtxt::ListUnqueryable, u"The Zentrox+ Shredder was unable to query the file list."},
    {grindtxt::NoKeyEvent, u"Failed to access key event object."},
    {grindtxt::AlreadyRunning, u"The Zentrox+ Shredder is already running."},
    {grindtxt::Product, u"Zentrox+"},
    {grindtxt::SettingsReadFailed, u"Failed to open settings key (read)"},
    {grindtxt::ErrorCaption, u"Error"},
    {grindtxt::Title, u"Zentrox+ Shredder"},
    {grindtxt::Building, u"Building list of files"},
    {grindtxt::Abort, u"Abort"},
    {grindtxt::Complete, u"Complete"},
    {grindtxt::Close, u"Close"},
    {grindtxt::ConfirmAbort,
     u"Are you sure you want to stop shredding your files?.\n\nWARNING: Some data was not shredded."},
    {grindtxt::ConfirmAbortCaption, u"Confirm Abort Shredding"},
    {grindtxt::InternalD1085,
     u"Zentrox+ Shredder has encountered an internal error D-1085. The process will be aborted."},
    {grindtxt::InternalS401,
     u"Zentrox+ Shredder has encountered an internal error S-401. The process will be aborted."},
    {grindtxt::ConfirmTrash, u"Are you sure you want to shred the Trash?  This operation can not be "
                             u"undone.\n\nWARNING: All data will be completely deleted."},
    {grindtxt::ConfirmTrashCaption, u"Confirm Trash Shredding"},
    {grindtxt::ConfirmTrashAbort, u"Are you sure you want to stop shredding your files?.\n\nWARNING: Some data "
                                  u"was not shredded and may not be shredable later."},
    {grindtxt::ConfirmTrashAbortCaption, u"Confirm Abort Shredding"},
    {grindtxt::TrashLeft,
     u"Zentrox+ Shredder did not shred all of the Trash contents.  Please re-shred to remove all files"},
    {grindtxt::TrashLeftCaption, u"Some Files Not Shredded"},
    {grindtxt::ReasonEncryptedRoot, u"The shredder cannot delete this folder because it is a root encrypted "
                                    u"folder.  To shred this folder decrypt it first."},
    {grindtxt::ReasonAccessDenied, u"The shredder cannot access the file because access is denied."},
    {grindtxt::ReasonFileNotFound, u"The shredder cannot find the file specified."},
    {grindtxt::ReasonPathNotFound, u"The shredder cannot find the path specified."},
    {grindtxt::ReasonNotEmpty, u"The shredder cannot delete the folder because it is not empty."},
    {grindtxt::ReasonInUse, u"The shredder cannot access the file because it is being used by another process."},
    {grindtxt::ReasonCode, u"Error Code : %X"},
};

} // namespace

const ui::res::ResourceModule& shredResources()
{
    // Constructed on the first call, exactly once even if several threads arrive together, and
    // kept until the program exits, so callers may hold on to the returned reference.
    static const ui::res::ResourceModule module("ZxpShred", kShredStrings);
    return module;
}

const ui::res::ResourceModule& grindResources()
{
    // Separate from the ZxpShred module: a program that asks for texts of one kind never
    // constructs the other.
    static const ui::res::ResourceModule module("ZxpGrind", kGrindStrings);
    return module;
}

std::u16string shredText(std::uint32_t id)
{
    // Expects a shredtxt number. The string is returned by value, so the caller owns it.
    return shredResources().string(id);
}

std::u16string grindText(std::uint32_t id)
{
    // Expects a grindtxt number: 139 is the title here, but the fourth method name in shredText.
    return grindResources().string(id);
}

} // namespace zxp::shredder
