/*
 * Holds the application's built-in English texts and turns a text number into a UTF-8 string for
 * the callers. A lookup goes through one shared resource module, built from the table here, which
 * works in UTF-16; the result is converted on the way out. Texts with markers take their values as
 * PackArg objects, which convert UTF-8 to UTF-16 on the way in, and the formatter joins the two.
 * The plain marker replacement at the end stands apart: it works on a UTF-8 pattern the caller
 * already has and uses neither table nor formatter.
 */
#include "archive/operations/PackTexts.h"

#include "platform/text/Text.h"

#include <vector>

namespace zxp::archive {

namespace {

using ui::res::BuiltinString;

// Markers are filled by position, so their order and kind in a text must fit the values its
// callers pass: AddFailed takes two texts, AddingFileCount two numbers.
const BuiltinString kBuiltins[] = {
    {txt::ReadOnlyTag, u"READONLY"},
    {txt::ReadWrite, u"READ/WRITE"},
    {txt::Password, u"Password"},
    {txt::FilesOrFolders, u"Files or Folders"},
    {txt::KeyTransfersOrUpdates, u"Key Requests or Updates"},
    {txt::ArchivesFilter, u"Zentrox+ Archives"},
    {txt::NotApplicable, u"N/A"},
    {txt::CloseButton, u"Close"},
    {txt::NewArchive, u"New Archive"},
    {txt::AddButton, u"&Add"},
    {txt::Information, u"Information"},
    {txt::CreateNewArchive, u"Create New Archive"},
    {txt::AnyFile, u"Any File"},
    {txt::AddFileToArchive, u"Add file to archive"},
    {txt::ArchivesExcluded, u"One or more files you tried to add were Zentrox+ Archives.\n\nArchives can not contain "
                            u"other Archives, as such these were excluded."},
    {txt::ExtractAllQuestion, u"Extract all files?"},
    {txt::Properties, u"Properties"},
    {txt::RequestFiles, u"Zentrox+ Request Files"},
    {txt::AddToArchive, u"Add to Archive"},
    {txt::NoModifyPolicy, u"Your Administrator has specified that you may not create or modify Zentrox+ Archives"},
    {txt::ApplicationTitle, u"Zentrox+ Archiver"},
    {txt::OptionsTab, u"Options"},
    {txt::KeyNameColumn, u"Key Name"},
    {txt::FileColumn, u"File"},
    {txt::ExtractingFilesEllipsis, u"Extracting Files..."},
    {txt::UnknownKey, u"UnknownKey"},
    {txt::UpdateFiles, u"Zentrox+ Update Files"},
    {txt::UnnamedOldKey, u"Unknown"},
    {txt::ConstructingFileList, u"Please Wait, Constructing File List"},
    {txt::MovingFiles, u"Moving Files ..."},
    {txt::AddingFilesEllipsis, u"Adding Files..."},
    {txt::AddFailed, u"An error occurred whilst trying to add a file:\n%s\n\nError : %s"},
    {txt::Renaming, u"Renaming ..."},
    {txt::ApplicationName, u"Zentrox+"},
    {txt::InvalidCommandLine, u"Invalid command line parameter"},
    {txt::DocumentTitle, u"Zentrox+ Archive"},
    {txt::AboutAddress, u"https://www.zentrox.com/"},
    {txt::AboutNotice1, u"Zentrox+ and the Zentrox+ Archiver are trade marks of Zentrox. "},
    {txt::AboutNotice2, u"The Zentrox+ Archiver keeps files in archives encrypted under a key of your key-file or a "
                        u"password. "},
    {txt::AboutNotice3, u"Copyright Zentrox. All rights reserved."},
    {txt::ExtractingFiles, u"Extracting Files"},
    {txt::UnknownKeyName, u"UNKNOWN"},
    {txt::KeyNotPresent, u"NOT PRESENT"},
    {txt::NotActive, u"Zentrox+ Not Active"},
    {txt::ReadOnlyNoAdd, u"This archive is read only. New files can not be added"},
    {txt::ArchiveSizePane, u"Archive Size : "},
    {txt::UsesPassword, u"Uses Password"},
    {txt::EncryptionKey, u"Encryption Key"},
    {txt::FindFiles, u"Find Files"},
    {txt::ExtractResourceError, u"Archive content could not be extracted due to a resource error"},
    {txt::ArchiveNotOpened, u"The Archive file '%s' could not be opened.\n\n%s\n\nIf the Archive is already open, you "
                            u"can drag files onto its window instead."},
    {txt::FileNotAdded, u"The file you tried to add was not added."},
    {txt::FilesNotAdded, u"The files you tried to add were not added."},
    {txt::RenameFolder, u"Rename Folder"},
    {txt::CreateNewFolder, u"Create New Folder"},
    {txt::FolderPathTooLong, u"Creating a folder at this location would exceed the maximum path"},
    {txt::AddingFileCount, u"Adding File %u of %u"},
    {txt::Working, u"Working..."},
    {txt::ReplaceQuestion, u"File %s already exists in the archive.\nWould you like to replace it?"},
    {txt::FilenameColumn, u"Filename"},
    {txt::PathColumn, u"Path"},
    {txt::NothingFound, u"No Files matching your input could be found"},
    {txt::FolderNotAdded, u"The Folder %s could not be added to the archive."},
    {txt::NewFolder, u"New Folder"},
    {txt::KeyTransfersNode, u"Key Transfers <%u>"},
    {txt::FolderProperties, u"Properties"},
    {txt::DeleteAllQuestion, u"Are you sure you want to delete all files from this archive?"},
    {txt::DeleteFolderQuestion, u"Are you sure you want to delete folder '%s'"},
    {txt::AndSubfolders, u" and all its subfolders"},
    {txt::BadNameCharacters, u"A filename cannot contain any of the following characters :\n                 "},
    {txt::InvalidName, u"The value entered is an invalid file or folder name."},
};

// Must stay below the table: objects at this level are initialized in the order they are defined,
// and this one is built from the table.
const ui::res::ResourceModule kTexts("zxpack", kBuiltins);

} // namespace

// Hands out the one module by reference, so users of the module itself and of packText read the
// same texts.
const ui::res::ResourceModule& packTexts()
{
    return kTexts;
}

// Markers are not touched here; a text such as ArchiveNotOpened comes back with its "%s" still in
// it.
std::string packText(std::uint32_t id)
{
    return platform::toUtf8Lossy(kTexts.string(id));
}

// The converted text is kept in the object because formatArg passes on just a view of it.
PackArg::PackArg(std::string_view utf8) : m_text(platform::toUtf16Lossy(utf8)) {}

// For a text the view points into m_text, so this object must outlive the use of that view.
ui::res::FormatArg PackArg::formatArg() const
{
    // The flag decides, not the content: an empty text is still a text and 0 is still a number.
    if (m_isNumber)
        return ui::res::FormatArg(m_number);
    return ui::res::FormatArg(std::u16string_view(m_text));
}

// With the built-in English, AddingFileCount and the values 3 and 10 give "Adding File 3 of 10".
// The temporaries in the argument list live until the call ends, so the views taken from them hold
// while the text is formatted.
std::string packFormat(std::uint32_t id, std::initializer_list<PackArg> args)
{
    std::vector<ui::res::FormatArg> values;
    values.reserve(args.size());
    for (const PackArg& arg : args)
        values.push_back(arg.formatArg());
    return platform::toUtf8Lossy(ui::res::formatText(kTexts.string(id), values));
}

// The value goes in as it is and is not searched again, so a file name that contains "%s" itself
// does no harm. "File %s could not be extracted" with "a.txt" gives "File a.txt could not be
// extracted".
std::string replaceFirstMarker(std::string pattern, const std::string& value)
{
    const std::size_t at = pattern.find("%s");
    if (at != std::string::npos)
        pattern.replace(at, 2, value);
    return pattern;
}

} // namespace zxp::archive
