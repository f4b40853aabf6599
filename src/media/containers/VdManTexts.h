/*
 * Gives each message, label and title of the manager a fixed number and turns a number into
 * wording at run time. A caller picks a constant from txt and passes it to managerText, which
 * returns the text as UTF-16; managerResources gives access to the resource module itself. The
 * numbers tie code and texts together, so wording may change where a number may not. The built-in
 * window title is a plain literal because it serves as a search key between programs.
 */
#pragma once
// The virtual disk manager's texts by number: built in, replaced by its "ZxpVDMan" satellite.
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <string>

namespace zxp::vdman {

namespace txt {
// The numbers follow no order and have gaps, such as 5 and 34, so check a new one against the
// whole list: the compiler accepts two constants with the same value, and both names would then
// fetch the same text.
inline constexpr std::uint32_t BrowseTitle = 1;
inline constexpr std::uint32_t DefaultName = 2;
inline constexpr std::uint32_t ReserveFailed = 3;
inline constexpr std::uint32_t NoFileName = 4;
inline constexpr std::uint32_t NoFolder = 6;
inline constexpr std::uint32_t NotAFolder = 7;
inline constexpr std::uint32_t CompressedFolder = 8;
inline constexpr std::uint32_t ReplaceQuestion = 9;
inline constexpr std::uint32_t ExistingLocked = 10;
inline constexpr std::uint32_t FolderNotWritable = 11;
inline constexpr std::uint32_t NotEnoughSpace = 12;
inline constexpr std::uint32_t NoFreeSpace = 13;
inline constexpr std::uint32_t PathGone = 14;
inline constexpr std::uint32_t InvalidPath = 15;
inline constexpr std::uint32_t FatMaximum = 17;
inline constexpr std::uint32_t MinimumSize = 18;
inline constexpr std::uint32_t SummarySparse = 19;
inline constexpr std::uint32_t SummaryNew = 20;
inline constexpr std::uint32_t SummaryOld = 21;
inline constexpr std::uint32_t SummaryFile = 22;
inline constexpr std::uint32_t SummarySize = 23;
inline constexpr std::uint32_t SummaryKey = 24;
inline constexpr std::uint32_t SummaryPassword = 25;
inline constexpr std::uint32_t SummaryAnyDrive = 26;
inline constexpr std::uint32_t SummaryDrive = 27;
inline constexpr std::uint32_t SummaryAutomount = 28;
inline constexpr std::uint32_t SummaryNoAutomount = 29;
inline constexpr std::uint32_t SummaryForced = 30;
inline constexpr std::uint32_t SummaryUnmount = 31;
inline constexpr std::uint32_t SummaryNoUnmount = 32;
inline constexpr std::uint32_t LoadingKeys = 33;
inline constexpr std::uint32_t PasswordsNotAutomounted = 35;
inline constexpr std::uint32_t ChooseKey = 36;
inline constexpr std::uint32_t HashFailed = 37;
inline constexpr std::uint32_t CancelQuestion = 38;
inline constexpr std::uint32_t CreationCancelled = 39;
inline constexpr std::uint32_t CreationFailed = 40;
inline constexpr std::uint32_t RetryHint = 41;
inline constexpr std::uint32_t WizardTitle = 42;
// 16 belongs by value between InvalidPath and FatMaximum, though it stands far below them. Look
// for a free number by value, not by the last line of a group.
inline constexpr std::uint32_t FileFilter = 16;
inline constexpr std::uint32_t MountButton = 43;
inline constexpr std::uint32_t UnmountButton = 44;
inline constexpr std::uint32_t EnumerateFailed = 56;
inline constexpr std::uint32_t NewNotStored = 57;
inline constexpr std::uint32_t NewUnreadable = 58;
inline constexpr std::uint32_t AddFailed = 140;
inline constexpr std::uint32_t UnknownEncryption = 141;
inline constexpr std::uint32_t PreferredDriveFailed = 143;
inline constexpr std::uint32_t RemovableMedia = 144;
inline constexpr std::uint32_t LoggedOut = 153;
inline constexpr std::uint32_t PolicyChanged = 154;
inline constexpr std::uint32_t CreateTitle = 169;
inline constexpr std::uint32_t ImportTitle = 170;
// 57350 directly follows OptionsMounted at 57349, listed at the end: 57345 to 57350 form a block
// of their own, far above the rest, whose highest is 170.
inline constexpr std::uint32_t ColumnMounted = 57350;
inline constexpr std::uint32_t AppName = 51;
inline constexpr std::uint32_t ReadOnlySuffix = 45;
inline constexpr std::uint32_t Unknown = 46;
inline constexpr std::uint32_t KeyNamed = 47;
inline constexpr std::uint32_t KeyNotFound = 48;
inline constexpr std::uint32_t KeyFailure = 49;
inline constexpr std::uint32_t Password = 50;
inline constexpr std::uint32_t FileNotFound = 52;
inline constexpr std::uint32_t TypeCompatible = 53;
inline constexpr std::uint32_t TypeSparse = 54;
inline constexpr std::uint32_t TypeEnhanced = 55;
inline constexpr std::uint32_t DatabaseUpdateFailed = 142;
inline constexpr std::uint32_t PasswordPrompt = 145;
inline constexpr std::uint32_t InUseElsewhere = 146;
inline constexpr std::uint32_t FileReadOnly = 147;
inline constexpr std::uint32_t WrongPassword = 148;
inline constexpr std::uint32_t MountFailed = 149;
inline constexpr std::uint32_t UnmountBusy = 150;
inline constexpr std::uint32_t PasswordFailed = 151;
inline constexpr std::uint32_t UnmountFailed = 152;
// The start-up tests expect this number and some of the next ones as literals, for example 155
// here, 156 for MustLogIn and 157 for LoginFailed, so renumbering one of these breaks them.
inline constexpr std::uint32_t InvalidCommandLine = 155;
inline constexpr std::uint32_t MustLogIn = 156;
inline constexpr std::uint32_t LoginFailed = 157;
// The hand-over tests open their window under this text and search by it, so both sides must take
// it from the same lookup.
inline constexpr std::uint32_t WindowTitle = 158;
inline constexpr std::uint32_t WindowNotFound = 159;
inline constexpr std::uint32_t DisabledByPolicy = 160;
inline constexpr std::uint32_t RenameFailed = 161;
inline constexpr std::uint32_t RenameExists = 162;
inline constexpr std::uint32_t DeleteQuestion = 163;
inline constexpr std::uint32_t RemoveMissingQuestion = 164;
inline constexpr std::uint32_t DeleteInUse = 165;
inline constexpr std::uint32_t DeleteFailed = 166;
inline constexpr std::uint32_t DeleteButton = 167;
inline constexpr std::uint32_t RemoveButton = 168;
inline constexpr std::uint32_t OptionsPassword = 57345;
inline constexpr std::uint32_t OptionsKey = 57346;
inline constexpr std::uint32_t OptionsAuto = 57347;
inline constexpr std::uint32_t OptionsInUse = 57348;
inline constexpr std::uint32_t OptionsMounted = 57349;
} // namespace txt

// The main window's built-in title, by which other programs find a running manager.
inline constexpr char16_t kBuiltinWindowTitle[] = u"Zentrox+ Virtual Disk Manager";

// Returned by reference: the caller doesn't own the module and must not destroy it.
const ui::res::ResourceModule& managerResources();
// Returns a string of its own, which the caller may keep or change without touching the resources.
std::u16string managerText(std::uint32_t id);

} // namespace zxp::vdman
