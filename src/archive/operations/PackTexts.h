#pragma once
// The archive application's texts by number: built-in English, replaced text by text by the
// "zxpack" satellite when one is installed. Every part of the application (operations, dialogs,
// windows, batch verbs) reads its numbered texts here, so a satellite reaches all of them.
#include "ui/resources/Format.h"
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace zxp::archive::txt {

inline constexpr std::uint32_t ReadOnlyTag = 1210;
inline constexpr std::uint32_t ReadWrite = 1211;
inline constexpr std::uint32_t Password = 1212;
inline constexpr std::uint32_t FilesOrFolders = 1213;
inline constexpr std::uint32_t KeyTransfersOrUpdates = 1214;
inline constexpr std::uint32_t ArchivesFilter = 1215;
inline constexpr std::uint32_t NotApplicable = 1216;
inline constexpr std::uint32_t CloseButton = 1217;
inline constexpr std::uint32_t NewArchive = 1223;
inline constexpr std::uint32_t AddButton = 1224;
inline constexpr std::uint32_t Information = 1230;
inline constexpr std::uint32_t CreateNewArchive = 1233;
inline constexpr std::uint32_t AnyFile = 1237;
inline constexpr std::uint32_t AddFileToArchive = 1238;
inline constexpr std::uint32_t ArchivesExcluded = 1239;
inline constexpr std::uint32_t ExtractAllQuestion = 1240;
inline constexpr std::uint32_t Properties = 1247;
inline constexpr std::uint32_t RequestFiles = 1254;
inline constexpr std::uint32_t AddToArchive = 1266;
inline constexpr std::uint32_t NoModifyPolicy = 1267;
inline constexpr std::uint32_t ApplicationTitle = 1279;
inline constexpr std::uint32_t OptionsTab = 1280;
inline constexpr std::uint32_t KeyNameColumn = 1282;
inline constexpr std::uint32_t FileColumn = 1283;
inline constexpr std::uint32_t ExtractingFilesEllipsis = 1293;
inline constexpr std::uint32_t UnknownKey = 1300;
inline constexpr std::uint32_t UpdateFiles = 1301;
// The key name of an archive whose key reference is of the oldest form, which holds none.
inline constexpr std::uint32_t UnnamedOldKey = 1303;
inline constexpr std::uint32_t ConstructingFileList = 1305;
inline constexpr std::uint32_t MovingFiles = 1314;
inline constexpr std::uint32_t AddingFilesEllipsis = 1319;
inline constexpr std::uint32_t AddFailed = 1325;
inline constexpr std::uint32_t Renaming = 1328;
inline constexpr std::uint32_t ApplicationName = 1342;
inline constexpr std::uint32_t InvalidCommandLine = 1344;
inline constexpr std::uint32_t DocumentTitle = 1345;
inline constexpr std::uint32_t AboutAddress = 1346;
// The about box's notice, its three parts joined in order.
inline constexpr std::uint32_t AboutNotice1 = 1347;
inline constexpr std::uint32_t AboutNotice2 = 1348;
inline constexpr std::uint32_t AboutNotice3 = 1349;
inline constexpr std::uint32_t ExtractingFiles = 1350;
inline constexpr std::uint32_t UnknownKeyName = 1352;
inline constexpr std::uint32_t KeyNotPresent = 1353;
inline constexpr std::uint32_t NotActive = 1354;
inline constexpr std::uint32_t ReadOnlyNoAdd = 1361;
inline constexpr std::uint32_t ArchiveSizePane = 1376;
inline constexpr std::uint32_t UsesPassword = 1377;
inline constexpr std::uint32_t EncryptionKey = 1378;
inline constexpr std::uint32_t FindFiles = 1393;
inline constexpr std::uint32_t ExtractResourceError = 1394;
inline constexpr std::uint32_t ArchiveNotOpened = 1395;
inline constexpr std::uint32_t FileNotAdded = 1396;
inline constexpr std::uint32_t FilesNotAdded = 1397;
inline constexpr std::uint32_t RenameFolder = 1423;
inline constexpr std::uint32_t CreateNewFolder = 1424;
inline constexpr std::uint32_t FolderPathTooLong = 1425;
inline constexpr std::uint32_t AddingFileCount = 1429;
inline constexpr std::uint32_t Working = 1431;
inline constexpr std::uint32_t ReplaceQuestion = 1432;
inline constexpr std::uint32_t FilenameColumn = 1433;
inline constexpr std::uint32_t PathColumn = 1434;
inline constexpr std::uint32_t NothingFound = 1435;
inline constexpr std::uint32_t FolderNotAdded = 1444;
inline constexpr std::uint32_t NewFolder = 1445;
inline constexpr std::uint32_t KeyTransfersNode = 1446;
inline constexpr std::uint32_t FolderProperties = 1447;
inline constexpr std::uint32_t DeleteAllQuestion = 1460;
inline constexpr std::uint32_t DeleteFolderQuestion = 1462;
inline constexpr std::uint32_t AndSubfolders = 1463;
inline constexpr std::uint32_t BadNameCharacters = 1464;
inline constexpr std::uint32_t InvalidName = 1465;

} // namespace zxp::archive::txt

namespace zxp::archive {

const ui::res::ResourceModule& packTexts();

// A numbered text in UTF-8; empty when neither the satellite nor the program has it.
std::string packText(std::uint32_t id);

// One value for a numbered text's printf-style markers: a UTF-8 text or a number.
class PackArg
{
public:
    PackArg(std::string_view utf8); // NOLINT(google-explicit-constructor): listed as in printf
    PackArg(const std::string& utf8) : PackArg(std::string_view(utf8)) {} // NOLINT(google-explicit-constructor)
    PackArg(const char* utf8) : PackArg(std::string_view(utf8)) {}        // NOLINT(google-explicit-constructor)
    template <typename T>
    requires std::is_integral_v<T> PackArg(T number)
        : m_number(static_cast<std::int64_t>(number)), m_isNumber(true) // NOLINT
    {}

    ui::res::FormatArg formatArg() const;

private:
    std::u16string m_text;
    std::int64_t m_number = 0;
    bool m_isNumber = false;
};

// A numbered text with its markers filled in order by `args`. Satellite texts are outside input,
// so they go through the checked formatter: a marker without a matching argument stays as text.
std::string packFormat(std::uint32_t id, std::initializer_list<PackArg> args);

// `pattern`'s first "%s" replaced by `value`; a pattern without one is returned as it is.
std::string replaceFirstMarker(std::string pattern, const std::string& value);

} // namespace zxp::archive
