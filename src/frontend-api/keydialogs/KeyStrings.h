/*
 * Gives the key dialogs their text ids and the functions that turn an id into text or into a
 * password policy tip. The ids are plain numbers shared by three places: the code that asks for a
 * text, the built-in table in the source file and the satellite that may replace it. A new text
 * therefore needs a constant here and an entry in that table. The numbers follow neither the order
 * of declaration nor an unbroken run, so check that a number is free before using it.
 */
#pragma once
// The numbered texts of the key dialogs. They belong to the front-end library's module, so its
// satellite replaces them as it does the library's other texts.
#include "ui/resources/Satellite.h"

#include <cstdint>

// A forward declaration is enough for the return types and references below. Code that calls
// policyTip has to include the QString header itself.
class QString;

namespace zxp::feapi::keys {

namespace str {
// Renumbering a constant compiles without complaint but cuts the text off from a satellite entry
// made under the old number, so treat these values as fixed.
inline constexpr std::uint32_t LoginNotSetUp = 75;
inline constexpr std::uint32_t EmptySlot = 76;
inline constexpr std::uint32_t SlotHeader = 77;
inline constexpr std::uint32_t NameHeader = 78;
inline constexpr std::uint32_t TypeHeader = 79;
inline constexpr std::uint32_t LengthHeader = 80;
inline constexpr std::uint32_t TerminatorHeader = 81;
inline constexpr std::uint32_t InvalidCharacters = 82;
inline constexpr std::uint32_t DuplicateName = 83;
inline constexpr std::uint32_t RenameFailed = 84;
inline constexpr std::uint32_t KeyFileNameLabel = 21;
inline constexpr std::uint32_t KeyFileNameUnread = 22;
inline constexpr std::uint32_t SerialLabel = 23;
inline constexpr std::uint32_t SerialUnread = 24;
inline constexpr std::uint32_t GroupCodeLabel = 25;
inline constexpr std::uint32_t GroupCodeUnread = 27;
inline constexpr std::uint32_t PasswordPolicy = 53;
inline constexpr std::uint32_t SettingNewPassword = 54;
inline constexpr std::uint32_t WasPasswordCorrect = 55;
inline constexpr std::uint32_t PasswordChanged = 56;
inline constexpr std::uint32_t ErrorWhen = 57;
// Has the same built-in wording as EmptySlot but an id of its own, so a satellite can word the two
// differently. The same goes for WasPasswordCorrect and WrongPassword.
inline constexpr std::uint32_t NoKeyName = 70;
inline constexpr std::uint32_t DeleteQuestion = 73;
inline constexpr std::uint32_t DeleteFailed = 74;
inline constexpr std::uint32_t KeyFileInvalidCharacters = 93;
inline constexpr std::uint32_t PickerCaption = 123;
inline constexpr std::uint32_t ChooseKey = 124;
inline constexpr std::uint32_t ChooseMessageKey = 125;
inline constexpr std::uint32_t NextButton = 126;
inline constexpr std::uint32_t OkButton = 127;
// A format taking the key name and then the slot, the slot padded to two digits: slot 5 shows as
// "05".
inline constexpr std::uint32_t MessageKeyChosen = 128;
inline constexpr std::uint32_t ChooseAttachmentKey = 129;
inline constexpr std::uint32_t KeyFileName = 94;
inline constexpr std::uint32_t KeyFileSerial = 95;
inline constexpr std::uint32_t KeyFileComment = 96;
inline constexpr std::uint32_t DefaultKeyFileName = 97;
inline constexpr std::uint32_t TimeLocked = 98;
inline constexpr std::uint32_t NotSetUp = 99;
inline constexpr std::uint32_t EnterPasswordToLogin = 100;
inline constexpr std::uint32_t RebootToUnlock = 101;
inline constexpr std::uint32_t WrongPassword = 130;
inline constexpr std::uint32_t RetriesExceeded = 131;
inline constexpr std::uint32_t LoginCaption = 142;
inline constexpr std::uint32_t WizardCaption = 102;
inline constexpr std::uint32_t WizardWelcome = 103;
inline constexpr std::uint32_t WizardNameTitle = 104;
inline constexpr std::uint32_t WizardTypeTitle = 105;
inline constexpr std::uint32_t WizardFinished = 106;
inline constexpr std::uint32_t KeyFileFull = 107;
inline constexpr std::uint32_t NewKeyName = 108;
// Built in with the same wording as NewKeyName, yet looked up separately, so a change to one does
// not reach the other.
inline constexpr std::uint32_t NewKeyNameBase = 109;
inline constexpr std::uint32_t WhenGenerating = 110;
inline constexpr std::uint32_t WizardStep = 111;
inline constexpr std::uint32_t WizardSlot = 112;
inline constexpr std::uint32_t FirstKeyIsDefault = 113;
inline constexpr std::uint32_t WizardDuplicateName = 115;
inline constexpr std::uint32_t AboutBlowfish = 116;
inline constexpr std::uint32_t AboutTripleDes = 117;
inline constexpr std::uint32_t AboutAes = 118;
inline constexpr std::uint32_t AboutUnknown = 119;
inline constexpr std::uint32_t KeyGenerated = 120;
// The text starts with a space because it is a sentence to be put straight after another, such as
// KeyGenerated. Keep that space when rewording it.
inline constexpr std::uint32_t KeyAlsoDefault = 122;
inline constexpr std::uint32_t CompleteBeforeShutdown = 156;
inline constexpr std::uint32_t PreBootCaption = 157;
inline constexpr std::uint32_t PreBootPolicyTitle = 158;
inline constexpr std::uint32_t TransactionInProgress = 159;
inline constexpr std::uint32_t LayoutNotSupported = 160;
inline constexpr std::uint32_t ChooseAnotherLayout = 161;
inline constexpr std::uint32_t LayoutSetToUs = 162;
inline constexpr std::uint32_t LayoutSetToDefault = 163;
inline constexpr std::uint32_t LayoutUnsupportedUs = 164;
inline constexpr std::uint32_t NewPreBootUser = 166;
inline constexpr std::uint32_t WizardCloseWithoutKey = 168;
} // namespace str

const ui::res::ResourceModule& keyResources();
// Returns a string of its own, so the caller may keep or change the result without touching the
// module.
std::u16string keyString(std::uint32_t id);
// The password policy tip of the quality bars: the title (a key string) in bold over the hint lines
// for the requirements `met` of the policy words, every text shown as text.
QString policyTip(std::uint32_t titleId, std::uint32_t met, std::uint32_t flags, std::uint32_t strength);
// The same tip over a title and hint of the caller's own; empty when there is no hint to show.
QString policyTip(const QString& title, const QString& hint);

} // namespace zxp::feapi::keys
